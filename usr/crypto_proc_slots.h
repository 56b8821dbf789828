/* The result slots of usr/crypto_proc.c and the kernel suite that reads them. */
#ifndef USR_CRYPTO_PROC_SLOTS_H
#define USR_CRYPTO_PROC_SLOTS_H

enum {
	CP_DONE = 0,
	CP_READ = 1,        /* bytes read from /proc/crypto */
	CP_BLOCKS = 2,      /* blocks, each ended by an empty line */
	CP_BAD_LINES = 3,   /* lines of a block whose label does not end in ": " at column 14 */
	CP_ENDS_EMPTY = 4,  /* 1 when the file ends with an empty line */
	CP_CRC32C = 5,      /* bit i: line i of the expected "crc32c" block is in it */
	CP_ECB_NULL = 6,    /* the same for "ecb(cipher_null)" */
	CP_CRC32C_LINES = 7, /* lines of the "crc32c" block */
	CP_XTS = 8,         /* bit i: line i of the expected "xts(aes)" block is in it */
	CP_INSTANCES = 9,   /* bit i: a block named the i-th expected template instance */
	CP_SLOTS = 10,
};

#endif
