/* The modes of the probed program and the layout of its results area, shared with the
 * in-kernel probe suite. */
#ifndef USR_UPROBE_TARGET_SLOTS_H
#define USR_UPROBE_TARGET_SLOTS_H

enum {
	UT_RUN = 1,      /* every routine once, a block of registers each */
	UT_MAPS = 2,     /* one stepped hit, then /proc/self/maps as text from word 1 */
	UT_FOREIGN = 3,  /* a breakpoint word no probe owns */
	UT_NOPS = 4,     /* the stepped routine arg times */
	UT_FORK = 5,     /* the stepped routine in a forked child, then in the parent */
	UT_FUNC = 6,     /* up_func(arg) */
	UT_RECURSE = 7,  /* up_recurse(arg) */
	UT_TAIL = 8,     /* up_tail_a(arg) */
	UT_LONGJMP = 9,  /* up_longjmp_run() */
	UT_THREADS = 10, /* UT_THREAD_COUNT children in one address space, arg stepped hits each */
	UT_COUNTER = 11, /* maps its own file's page at offset arg writable, reads the counter */
	UT_WAIT = 12,    /* the stepped routine until the suite sets UT_S_DONE */
	UT_SIGNAL = 13,  /* the stepped ADD routine with a SIGUSR1 handler that notes where it hit */
	UT_VFORK = 14,   /* a vfork inside up_vfork_fn; the child returns from it and exits */
	UT_BENCH = 15,   /* arg >> 8 calls of routine arg & 0xff; their count in UT_S_VALUE */
	UT_SEGV = 16,    /* a literal load from a page unmapped first: where SIGSEGV hit, what it named */
};

/* The routines of UT_RUN, in order. */
enum {
	UT_ADRP, UT_ADR, UT_B, UT_BL, UT_BCOND, UT_CBZ_W, UT_CBZ_X, UT_CBNZ_W, UT_CBNZ_X, UT_TBZ, UT_TBNZ,
	UT_BR, UT_BLR, UT_RET, UT_LDR_W, UT_LDR_X, UT_LDRSW, UT_NOP, UT_ADD, UT_LDXR, UT_DAIF, UT_TPIDR,
	UT_ROUTINES
};

/* A block: x0-x17, NZCV, x21, x22. */
#define UT_BLOCK_WORDS 21
#define UT_THREAD_COUNT 16

/* Result words of the other modes. */
enum {
	UT_S_VALUE = 0,
	UT_S_CHILD = 1,
	UT_S_DONE = 2,
	UT_S_SIG_PC = 3,  /* the PC and x0 a SIGUSR1 handler saw, and how many it took */
	UT_S_SIG_X0 = 4,
	UT_S_SIGNALS = 5,
	UT_S_SIG_ADDR = 6, /* the SIGSEGV's address and code */
	UT_S_SIG_CODE = 7,
};

#endif
