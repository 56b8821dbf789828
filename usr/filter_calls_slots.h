/* The result slots of the socket filter program and the kernel suite that reads them. */
#ifndef USR_FILTER_CALLS_SLOTS_H
#define USR_FILTER_CALLS_SLOTS_H

enum {
	FC_DONE = 0,
	FC_PAIR = 1,	       /* socketpair(AF_UNIX, SOCK_DGRAM) */
	FC_ATTACH8 = 2,	       /* SO_ATTACH_FILTER of "ret #8" on the receiver */
	FC_SEND8 = 3,	       /* the sender's count for 20 bytes */
	FC_RECV8 = 4,	       /* what the receiver gets of them */
	FC_RECV8_BYTES = 5,    /* 1 when those are the first 8 bytes sent */
	FC_GET_COUNT = 6,      /* SO_GET_FILTER with length 0: the length it reports */
	FC_GET = 7,	       /* SO_GET_FILTER with room for 4: the length it reports */
	FC_GET_SAME = 8,       /* 1 when the instruction read back is the one attached */
	FC_ATTACH0 = 9,	       /* SO_ATTACH_FILTER of "ret #0" */
	FC_SEND0 = 10,	       /* the sender's count for 20 bytes */
	FC_RECV0 = 11,	       /* a non-blocking receive afterwards */
	FC_DETACH = 12,	       /* SO_DETACH_FILTER */
	FC_DETACH_AGAIN = 13,  /* SO_DETACH_FILTER with nothing attached */
	FC_RECV_WHOLE = 14,    /* the receive of 20 bytes sent after the detach */
	FC_LOCK = 15,	       /* SO_LOCK_FILTER 1 */
	FC_LOCKED_ATTACH = 16, /* SO_ATTACH_FILTER after it */
	FC_LOCKED_DETACH = 17, /* SO_DETACH_FILTER after it */
	FC_BAD_LEN = 18,       /* SO_ATTACH_FILTER with an option length one short */
	FC_BAD_PROG = 19,      /* SO_ATTACH_FILTER of a program not ending in a return */
	FC_COOKIE_READERS = 20, /* how many of four threads read SO_COOKIE of one new socket */
	FC_COOKIE_SAME = 21,   /* 1 when all four read one value, and not 0 */
	FC_COOKIE_AGAIN = 22,  /* 1 when a later read gives that value again */
};

#endif
