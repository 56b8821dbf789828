/* The results of usr/exec_chain.c: 64-bit slots. */
#ifndef USR_EXEC_CHAIN_SLOTS_H
#define USR_EXEC_CHAIN_SLOTS_H

#define EXEC_CHAIN_COUNT 0	 /* links run so far */
#define EXEC_CHAIN_EXEC_ERROR 1	 /* a failed execve's result */
#define EXEC_CHAIN_VECTORS_WORD 2 /* the word at 0xffff0ffc, read by a 32-bit link */
#define EXEC_CHAIN_HIGH_MAP 3	 /* mmap2 of the page at 0xfffff000 with MAP_FIXED */
#define EXEC_CHAIN_LINKS 8	 /* each link's word size, in order */
#define EXEC_CHAIN_MAX_LINKS 8

#endif
