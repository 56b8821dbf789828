/* The result slots of usr/pmsg_write.c, shared with the suite that judges them. */
#ifndef USR_PMSG_WRITE_SLOTS_H
#define USR_PMSG_WRITE_SLOTS_H

enum {
	P_OPEN = 0,  /* the descriptor of /dev/pmsg0, or the error */
	P_WRITE = 1, /* the message's write */
	P_EMPTY = 2, /* a write of no bytes */
	P_DONE = 3,
};

/* What the program writes. */
#define PMSG_CHECK_TEXT "pmsg check 1\n"

#endif
