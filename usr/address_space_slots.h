/* The result slots of usr/address_space.c, read back by the kernel suite. */
#ifndef USR_ADDRESS_SPACE_SLOTS_H
#define USR_ADDRESS_SPACE_SLOTS_H

enum {
	A_DONE = 0,
	A_MINCORE_BEFORE = 1,  /* mincore of a fresh page, then after its first touch */
	A_MINCORE_AFTER = 2,
	A_COW_CHILD_SAW = 3,   /* what the child read after the parent's write */
	A_COW_PARENT_SEES = 4, /* what the parent reads after the child's write */
	A_COW_CHILD_STATUS = 5,
	A_SYNC = 6,            /* parent to child: its write is done */
	A_FILE_OPEN = 7,
	A_FILE_MAP_SEES = 8,   /* the parent's shared mapping after the child's write */
	A_FILE_READ_SEES = 9,  /* read() of the same byte */
	A_PRIVATE_SEES = 10,   /* a private mapping's own write */
	A_PRIVATE_READ = 11,   /* read() under it */
	A_PROT_NONE_STATUS = 12, /* wait status of a child touching PROT_NONE memory */
	A_UNMAPPED_STATUS = 13,  /* ... unmapped memory */
	A_BRK_GROW = 14,       /* 1 when brk moved up by three pages and the top page held a write */
	A_BRK_SHRINK = 15,     /* 1 when it moved back */
	A_BRK_GONE_STATUS = 16,  /* a child touching the released top */
	A_STACK_STATUS = 17,   /* a child recursing under a 1 MiB stack limit */
	A_STACK_PAGES = 18,    /* the deepest page it reached, counted in pages of recursion */
	A_MREMAP_MOVED = 19,   /* 1 when the area moved */
	A_MREMAP_KEPT = 20,    /* 1 when its bytes came along */
	A_SYSCALL_READ = 21,   /* read() into a never-touched page */
	A_SYSCALL_BYTE = 22,
	A_SYSCALL_WRITE = 23,  /* write() from a never-touched page */
	A_SOAK_ROUNDS = 24,    /* fork/exit rounds done, in the soak mode */
	A_SOAK_FAILED = 25,    /* rounds whose child did not end with status 0 */
	A_THREADS = 26,        /* threads that finished faulting their pages in */
	A_PROTECT_ROUNDS = 27, /* mprotect calls made beside them */
	A_STACK_SETRLIMIT = 28, /* the child's setrlimit before it recursed */
	A_TRUNCATED_STATUS = 29, /* a child touching the shared file mapping once the file is cut to nothing */
	A_SLOTS = 32,
};

/* Modes (argv[1]): the low four bits say what to do, the rest how many times for the
 * benchmark loops. */
#define A_MODE_CHECKS 0
#define A_MODE_SOAK 1
#define A_MODE_BENCH_TOUCH 2   /* first touches of n pages */
#define A_MODE_BENCH_COW 3     /* copy-on-write faults on n pages shared with a stopped child */
#define A_MODE_BENCH_CALL 4    /* n empty system calls */
#define A_MODE_BENCH_VM_READ 5 /* n process_vm_readv calls of 1 MiB from the program itself */
#define A_MODE_BENCH_MEMCPY 6  /* n copies of 1 MiB by the program's own loop */
#define A_BENCH_MAX_PAGES 4096 /* the area every benchmark run maps, whatever its n */

#endif
