/* The result slots of the scheduling program and the kernel suite that reads them. */
#ifndef USR_SCHED_CALLS_SLOTS_H
#define USR_SCHED_CALLS_SLOTS_H

enum {
	SC_DONE = 0,
	SC_SET_FIFO = 1,       /* sched_setscheduler(0, FIFO | reset-on-fork, 10) */
	SC_GET_POLICY = 2,     /* then sched_getscheduler(0) */
	SC_CHILD_POLICY = 3,   /* the fork child's sched_getscheduler(0) */
	SC_CHILD_PRIO = 4,     /* the child's getpriority(PRIO_PROCESS, 0): 20 - nice */
	SC_CHILD_STATUS = 5,   /* its wait status */
	SC_SET_DEADLINE = 6,   /* sched_setattr of 10 ms in 100 ms */
	SC_DEADLINE_FORK = 7,  /* a fork of the deadline task */
	SC_BACK_NORMAL = 8,    /* sched_setattr back to SCHED_NORMAL */
	SC_GETATTR48 = 9,      /* sched_getattr with size 48 */
	SC_GETATTR48_SIZE = 10, /* the size it wrote */
	SC_GETATTR100 = 11,    /* with size 100 */
	SC_GETATTR100_SIZE = 12,
	SC_SETATTR_BIG = 13,   /* sched_setattr of 64 bytes with byte 60 set */
	SC_SETATTR_BIG_SIZE = 14, /* the size written back */
	SC_GETAFF4 = 15,       /* sched_getaffinity with 4 bytes */
	SC_GETAFF16 = 16,      /* with 16 bytes */
	SC_SETAFF3 = 17,       /* sched_setaffinity to CPU 3 */
	SC_GETCPU = 18,        /* then getcpu */
	SC_SETUID = 19,        /* RLIMIT_RTPRIO 0, then setresuid(1000) */
	SC_USER_FIFO = 20,     /* then SCHED_FIFO 10 */
	SC_USER_DEADLINE = 21, /* SCHED_DEADLINE */
	SC_USER_NICE_DOWN = 22, /* sched_setattr nice -1 */
	SC_USER_NICE_UP = 23,  /* nice +5 */
	SC_USER_NICE_READ = 24, /* then getpriority(PRIO_PROCESS, 0) */
	SC_SLOTS
};

#endif
