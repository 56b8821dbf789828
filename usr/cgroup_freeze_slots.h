/* The result slots of the freezer program (usr/cgroup_freeze.c) and the kernel suite that
 * reads them. */
#ifndef USR_CGROUP_FREEZE_SLOTS_H
#define USR_CGROUP_FREEZE_SLOTS_H

enum {
	FZ_DONE = 0,
	FZ_MOUNT = 1,		/* mount of "cgroup2" (0, or -EBUSY when already there) */
	FZ_MKDIR = 2,		/* mkdir fz */
	FZ_RUNNING = 3,		/* threads of the child in fz that were seen spinning (16) */
	FZ_FREEZE = 4,		/* "1" into fz/cgroup.freeze: its byte count */
	FZ_FROZEN = 5,		/* fz/cgroup.events read "populated 1\nfrozen 1\n" */
	FZ_FROZEN_MS = 6,	/* guest milliseconds from the write to that read (best of two tries) */
	FZ_TIMES_KEPT = 7,	/* utime and stime of the child the same after one more second */
	FZ_TURNS_KEPT = 8,	/* no thread made a turn in that second */
	FZ_THAW = 9,		/* "0" written: its byte count */
	FZ_THAWED = 10,		/* then "populated 1\nfrozen 0\n" */
	FZ_TURNS_AGAIN = 11,	/* threads that turned again after the thaw (16) */
	FZ_KILL = 12,		/* frozen again, SIGKILL to the child: kill's result */
	FZ_KILL_STATUS = 13,	/* its wait status (9) */
	FZ_EMPTY = 14,		/* then "populated 0\nfrozen 1\n" */
	FZ_BAD_RANGE = 15,	/* "2" into cgroup.freeze */
	FZ_BAD_WORD = 16,	/* "x" */
	FZ_BAD_KEPT = 17,	/* cgroup.freeze still "1\n" after both */
	FZ_RMDIR = 18,		/* rmdir fz */
	FZ_SLEEPER_KEPT = 19,	/* a thread in a loop of 2 ms sleeps made no turn while frozen */
	FZ_THREADS = 20,	/* 16 turn counters, one per spinning thread */
	FZ_SLEEPER = 36,	/* the sleeping thread's turns */
	FZ_SLEEPER_AGAIN = 37,	/* it turned again after the thaw */
	FZ_SLOTS = 40,
};

#define FZ_NR_THREADS 16

#endif
