/* The result slots the descriptor-control program fills in and the kernel suite reads back. */
#ifndef USR_FCNTL_POLL_SLOTS_H
#define USR_FCNTL_POLL_SLOTS_H

enum {
	F_DONE = 0,
	F_MEMFD = 1,          /* the memory file's descriptor */
	F_GETFL_MODE = 2,     /* F_GETFL's access mode */
	F_DUPFD_10 = 3,       /* F_DUPFD from 10 */
	F_CLOEXEC_DUP = 4,    /* F_DUPFD_CLOEXEC from 10 */
	F_CLOEXEC_FLAG = 5,   /* F_GETFD of that copy */
	F_SETFL_NONBLOCK = 6, /* F_SETFL O_NONBLOCK, then whether F_GETFL has it */
	F_SEAL_BUSY = 7,      /* F_ADD_SEALS F_SEAL_WRITE over a shared writable mapping */
	F_SEAL_AFTER = 8,     /* the same once it is unmapped */
	F_SEALS = 9,          /* F_GET_SEALS afterwards */
	F_PIPE_SZ = 10,       /* F_GETPIPE_SZ on the memory file */
	F_POLL_COUNT = 11,    /* poll over the memory file, -1 and a closed descriptor */
	F_POLL_READY = 12,    /* their revents */
	F_POLL_NEG = 13,
	F_POLL_CLOSED = 14,
	F_SELECT_CLOSED = 15, /* select on a closed descriptor */
	F_PSELECT = 16,       /* pselect6 on the ready file with a 3 s timeout */
	F_PSELECT_SEC = 17,   /* the time it wrote back */
	F_PSELECT_NSEC = 18,
	F_IOCTL_CLEX = 19,    /* FIOCLEX (32-bit: the ioctl call itself) */
	F_IOCTL_FLAG = 20,    /* F_GETFD after it */
	F_DIR = 21,           /* the root directory's descriptor */
	F_DENTS = 22,         /* getdents64 of it: bytes */
	F_DENTS_FIRST = 23,   /* the first record's name, its first two bytes */
	F_DENTS_RECLEN = 24,  /* and its length */
	F_DENTS32 = 25,       /* 32-bit only: the old getdents, bytes */
	F_DENTS32_RECLEN = 26,
	F_DENTS32_TYPE = 27,  /* the type byte at the first record's end */
	F_OWNER = 28,         /* F_SETOWN to the program, then F_GETOWN */
	F_SETSIG_65 = 29,     /* F_SETSIG 65 */
	F_TIMED = 30,         /* pselect6 with no sets and a 20 ms timeout: it sleeps it out */
	F_TIMED_LEFT = 31,    /* the time it wrote back, in ns */
	F_TIMED_POLL = 32,    /* poll for an event that never comes, 20 ms */
	F_PIPE = 33,          /* pipe2 */
	F_PIPE_SEALS = 34,    /* F_GET_SEALS on it */
	F_PIPE_SETSIG = 35,   /* F_SETSIG SIGRTMIN, then owner and O_ASYNC, on its read end */
	F_SIG_WAIT = 36,      /* the signal rt_sigtimedwait took after a write */
	F_SIG_CODE = 37,      /* its si_code, si_band and si_fd */
	F_SIG_BAND = 38,
	F_SIG_FD = 39,
	F_PIPE_RD = 40,       /* the read end's descriptor */
	F_STOP_STATUS = 41,   /* a child stopped in a 1 s poll: the stop, as wait4 saw it */
	F_RESUMED_STATUS = 42, /* ... its exit once continued 2 s later */
	F_RESUMED_MS = 43,    /* ... how long after the SIGCONT it ended */
	F_IN_POLL = 44,       /* child to parent: it is about to poll */
	F_SLOTS
};

#endif
