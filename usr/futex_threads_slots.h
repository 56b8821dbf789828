/* The result slots of the threaded futex program and the kernel suite that reads them. */
#ifndef USR_FUTEX_THREADS_SLOTS_H
#define USR_FUTEX_THREADS_SLOTS_H

enum {
	FT_DONE = 0,
	FT_SETUP = 1,	       /* 0 when the memory and the priority are there */
	FT_ORDER = 2,	       /* 2..5: the place in which waiters 0..3 were woken (3 is FIFO, queued last) */
	FT_BITSET_WAKE = 6,    /* FUTEX_WAKE_BITSET 0x1 with one waiter of bitset 0x2 */
	FT_BITSET_ASLEEP = 7,  /* waiters still queued after it */
	FT_BITSET_WAKE2 = 8,   /* FUTEX_WAKE_BITSET 0x6 then */
	FT_CMP_STALE = 9,      /* FUTEX_CMP_REQUEUE with a stale value over 5 waiters */
	FT_CMP_STALE_LEFT = 10, /* waiters still on word 1 after it */
	FT_REQUEUE = 11,       /* FUTEX_REQUEUE waking 1, moving up to 10, over 5 waiters */
	FT_REQUEUE_MOVED = 12, /* waiters on word 2 after it */
	FT_WAKE_OP_ZERO = 13,  /* FUTEX_WAKE_OP ADD 1 if old > 0, the second word 0 */
	FT_WAKE_OP_POS = 14,   /* the same with the second word 1 */
	FT_PI_HANDOVER = 15,   /* 1 when the woken PI waiter found its id with the waiters bit */
	FT_PI_UNLOCK = 16,     /* the holder's FUTEX_UNLOCK_PI with a waiter in the kernel */
	FT_INVERSION_PI = 17,  /* 1 when the FIFO 50 waiter got the PI lock while the FIFO 30 spinner ran */
	FT_INVERSION_PLAIN = 18, /* the same with a plain futex lock */
	FT_ROBUST_WORD = 19,   /* the word a thread died holding, with waiters */
	FT_ROBUST_WOKEN = 20,  /* waiters woken by its death */
	FT_PENDING_WORD = 21,  /* a pending entry's word, 0 at the death */
	FT_PENDING_WOKEN = 22, /* waiters woken by it */
	FT_LOOP_LAST = 23,     /* 1 when the 2048th entry of a looped list was marked */
	FT_LOOP_NEXT = 24,     /* 1 when the 2049th was left alone */
	FT_ROBUST_EPERM = 25,  /* get_robust_list of a root process by another user */
	FT_STUCK = 26,	       /* 0, or the program's line of a child that never ended */
	FT_COUNT
};

#endif
