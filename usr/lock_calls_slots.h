/* The result slots the lock program fills in and the kernel suite reads back. */
#ifndef USR_LOCK_CALLS_SLOTS_H
#define USR_LOCK_CALLS_SLOTS_H

enum {
	L_DONE = 0,
	L_SETUP = 1,          /* mkdir, the tmpfs and proc mounts, the file: 0 when all went */
	L_WAITERS = 2,        /* children that ended with status 0, of four */
	L_ROUNDS = 3,         /* lock rounds the four completed together */
	L_OVERLAPS = 4,       /* times a child found a neighbour inside its range */
	L_PROC_LOCKS = 5,     /* bytes of /proc/locks at the end */
	L_SET = 6,            /* the write lock at 100..149 through A */
	L_PROBE = 7,          /* F_OFD_GETLK through B at 0: the call, type, start, len, pid is ours */
	L_PROBE_TYPE = 8,
	L_PROBE_START = 9,
	L_PROBE_LEN = 10,
	L_PROBE_PID = 11,
	L_OFD_SET = 12,       /* an OFD read lock at 200.. through A */
	L_OFD_PROBE = 13,     /* F_GETLK through B at 150: the OFD lock with pid -1 */
	L_OFD_TYPE = 14,
	L_OFD_START = 15,
	L_OFD_LEN = 16,
	L_OFD_PID = 17,
	L_BAD_WHENCE = 18,    /* l_whence 3 */
	L_BAD_TYPE = 19,      /* l_type 7 */
	L_BAD_ADDR = 20,      /* a record at an unmapped address */
	L_UNCHANGED = 21,     /* the probe after the bad calls still finds 100..149 */
	L_FLOCK_EX = 22,      /* flock LOCK_EX through A */
	L_FLOCK_SH_NB = 23,   /* LOCK_SH | LOCK_NB through B meanwhile */
	L_FLOCK_UN = 24,
	L_FLOCK_SH_AFTER = 25,
	L_LEASE = 26,         /* F_SETSIG then F_SETLEASE F_RDLCK on a read-only descriptor */
	L_LEASE_SIG = 27,     /* the signal the holder took when a child opened for writing */
	L_LEASE_SIG_FD = 28,  /* its si_fd */
	L_LEASE_SIG_CODE = 29,
	L_LEASE_BREAKING = 30, /* F_GETLEASE meanwhile */
	L_LEASE_CHILD = 31,   /* the opener's wait status after the lease was given up */
	L_LEASE_FD = 32,      /* the holder's descriptor */
	L_CHILD_OPENED = 33,  /* set by the opener once its open returned */
	L_OPENED_EARLY = 34,  /* the opener's open had returned before the lease was given up */
	L_SLOTS = 40,
	L_RANGE_OWNER = 40,   /* four words, one per child: who is inside range i now */
};

#endif
