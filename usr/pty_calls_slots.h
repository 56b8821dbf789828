/* The result slots of usr/pty_calls.c, shared with the suite that judges them. */
#ifndef USR_PTY_CALLS_SLOTS_H
#define USR_PTY_CALLS_SLOTS_H

enum {
	P_MOUNT_DEVPTS = 0,
	P_OPEN_PTMX = 1,
	P_GET_PTN = 2,
	P_PTN = 3,
	P_OPEN_LOCKED = 4,   /* the slave while locked */
	P_UNLOCK = 5,
	P_OPEN_SLAVE = 6,
	P_FDINFO_READ = 7,   /* bytes of the master's fdinfo, the text at P_TEXT_OFF */
	P_SIG_KILL = 8,      /* TIOCSIG with SIGKILL */
	P_SIG_INT = 9,
	P_PKT_ON = 10,
	P_CLEAR_IXON = 11,
	P_PKT_READ = 12,     /* bytes the master read after IXON went off */
	P_PKT_BYTE = 13,
	P_FLUSH = 14,
	P_FLUSH_READ = 15,
	P_FLUSH_BYTE = 16,
	P_SET_CS7 = 17,
	P_CFLAG = 18,        /* the slave's control flags read back */
	P_PEER = 19,         /* TIOCGPTPEER's descriptor */
	P_PEER_WRITE = 20,
	P_PEER_READ = 21,    /* what the master read of it, packet mode on: 2 bytes */
	P_PEER_BYTE = 22,
	P_CLOSE_MASTER = 23,
	P_SLAVE_EOF = 24,    /* the slave's read after the master closed */
	P_PEER_EOF = 25,
	P_HWRNG_OPEN = 26,
	P_HWRNG_READ = 27,
	P_HWRNG_OPEN_RW = 28,
	P_DONE = 29,
	P_STAT_TTY_NONE = 30,  /* /proc/self/stat's terminal and its group, before the session */
	P_STAT_PGRP_NONE = 31,
	P_SETSID = 32,
	P_SESSION_PID = 33,
	P_PTN2 = 34,           /* the second pair's number */
	P_OPEN_CTTY = 35,      /* its slave, opened by the session leader */
	P_STAT_TTY = 36,       /* /proc/self/stat's terminal and its group after that */
	P_STAT_PGRP = 37,
};

#define P_TEXT_OFF 1024
#define P_TEXT_MAX 256

#endif
