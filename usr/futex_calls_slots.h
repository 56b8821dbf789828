/* The result slots of the futex program and the kernel suite that reads them. */
#ifndef USR_FUTEX_CALLS_SLOTS_H
#define USR_FUTEX_CALLS_SLOTS_H

enum {
	FC_DONE = 0,
	FC_SETUP = 1,	      /* 0 when the buffer mapping is there */
	FC_CHANGED = 2,	      /* FUTEX_WAIT on a word that holds another value */
	FC_UNALIGNED = 3,     /* FUTEX_WAIT at an address not divisible by 4 */
	FC_REALTIME = 4,      /* FUTEX_WAIT with FUTEX_CLOCK_REALTIME */
	FC_NSEC_BIG = 5,      /* a timeout of 1000000000 ns */
	FC_NSEC_NEG = 6,      /* a timeout of -1 ns */
	FC_RELATIVE = 7,      /* a 1 s FUTEX_WAIT timed out after 1 s or more (1), not 5 (2) */
	FC_RELATIVE_RET = 8,  /* its result */
	FC_ABSOLUTE = 9,      /* FUTEX_WAIT_BITSET until monotonic time 1 ns: already past */
	FC_WAKE_NONE = 10,    /* FUTEX_WAKE with nobody waiting */
	FC_WAKE_OP = 11,      /* FUTEX_WAKE_OP shifting by 40: done as 8 */
	FC_WAKE_OP_WORD = 12, /* the word it set */
	FC_ROBUST_BAD = 13,   /* set_robust_list with length 16 */
	FC_ROBUST_SET = 14,   /* set_robust_list with the head's size */
	FC_ROBUST_GET = 15,   /* get_robust_list(0) */
	FC_ROBUST_LEN = 16,   /* the length it gave */
	FC_ROBUST_HEAD = 17,  /* 1 when it gave the registered head */
	FC_TIME64 = 18,	      /* futex_time64: -ENOSYS in the 64-bit table */
	FC_CMP_REQUEUE = 19,  /* FUTEX_CMP_REQUEUE with a stale value */
	FC_PI_SELF = 20,      /* FUTEX_LOCK_PI on a word holding our own id */
	FC_PI_NOTASK = 21,    /* FUTEX_LOCK_PI on a word naming no task */
	FC_PI_LOCK = 22,      /* FUTEX_LOCK_PI on a free word */
	FC_PI_LOCK_WORD = 23, /* 1 when the word then held our id alone */
	FC_PI_UNLOCK = 24,    /* FUTEX_UNLOCK_PI of it */
	FC_PI_UNLOCK_WORD = 25, /* the word after */
	FC_PI_TRYLOCK = 26,   /* FUTEX_TRYLOCK_PI on a word another thread holds */
	FC_PI_TRYLOCK_WORD = 27, /* 1 when it then held the owner's id with the waiters bit */
	FC_PI_HOLDER = 28,    /* the holder's unlock of that word */
	FC_PI_HOLDER_WORD = 29, /* the word after: 0, waiters bit and all */
	FC_COUNT
};

#endif
