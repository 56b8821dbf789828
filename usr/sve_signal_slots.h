/* The result slots of the SVE signal program, shared by the program and the kernel suite
 * that judges it. Every slot is 64 bits; round n (0: the default vector length, 1: the
 * longest one) uses the slots from ROUND_BASE(n). */
#ifndef USR_SVE_SIGNAL_SLOTS_H
#define USR_SVE_SIGNAL_SLOTS_H

#define S_DONE 0
#define S_GET_VL 1	/* PR_SVE_GET_VL at the start: negative without SVE */
#define S_SET_VL 2	/* PR_SVE_SET_VL asking for the longest length */
#define S_SIGACTION_RET 3
#define S_SIGALTSTACK_RET 4
#define S_MMAP 5
#define S_ROUND 6	/* the round running, for the handler (the program has no data of its own) */
#define ROUND_BASE(n) (8 + (n) * 24)
/* Within a round. */
#define S_VL 0		/* RDVL before the signal */
#define S_HANDLED 1	/* the handler's runs */
#define S_Z_MISMATCH 2	/* a bit per Z register that did not come back as expected */
#define S_REC_VL 3	/* the SVE record's vl field */
#define S_REC_SIZE 4	/* the SVE record's size */
#define S_DATAP_OK 5	/* 1: the extra record's datap points right after its terminator */
#define S_EXTRA_SIZE 6	/* the extra record's size field */
#define S_NMAGIC 7	/* how many records the handler walked */
#define S_MAGIC0 8	/* their magics in order, up to eight */
#define S_MAGICS 8
#define S_SLOTS 64

#endif
