/* The result slots of the task statistics client and the kernel suite that reads them. */
#ifndef USR_TSTATS_CLIENT_SLOTS_H
#define USR_TSTATS_CLIENT_SLOTS_H

enum {
	TC_DONE = 0,
	TC_FAMILY = 1,	      /* the family's number from the controller */
	TC_PID_LEN = 2,	      /* the PID reply's message length */
	TC_PID_VERSION = 3,   /* its record's version */
	TC_PID_SELF = 4,      /* 1 when the nest's pid and the record's are ours */
	TC_PID_COMM = 5,      /* 1 when the record names this program */
	TC_PID_PPID = 6,      /* the record's parent */
	TC_MY_PPID = 7,	      /* the parent the program sees */
	TC_TGID_VERSION = 8,  /* the TGID reply's record version */
	TC_TGID_IDENT = 9,    /* its pid and uid fields together (0) */
	TC_REGISTER = 10,     /* the acknowledgement of the CPU list 0-3 */
	TC_CHILD = 11,	      /* the child's pid */
	TC_EXIT_SEEN = 12,    /* 1 when its exit notification came */
	TC_EXIT_CODE = 13,    /* the notification's exit code */
	TC_EXIT_COMM = 14,    /* 1 when the notification names the program */
	TC_EXIT_PPID = 15,    /* 1 when its parent is this program */
	TC_DUMP_COUNT = 16,   /* processes the snapshot dump listed */
	TC_DUMP_SELF = 17,    /* 1 when it listed this program */
	TC_DUMP_DONE = 18,    /* 1 when it ended with NLMSG_DONE */
	TC_SNAP_VERSION = 19, /* the single snapshot's version */
	TC_SNAP_SELF = 20,    /* 1 when it is this program's */
	TC_SYS_VERSION = 21,  /* the system record's version */
	TC_SYS_LEN = 22,      /* its attribute's payload length */
	TC_SYS_MEMTOTAL = 23, /* its total memory, KiB */
	TC_DEREGISTER = 24,   /* the acknowledgement of the deregistration */
	TC_ERRORS = 25,	      /* unexpected answers */
	TC_BENCH_QUERY = 26,  /* mode 1: ns of 1000 PID queries */
	TC_BENCH_STAT = 27,   /* mode 1: ns of 1000 reads of /proc/self/stat */
	TC_THREAD_LEN = 28,   /* the message of a two-thread child's first thread to exit */
	TC_GROUP_LEN = 29,    /* the message of its last thread */
	TC_GROUP_VERSION = 30, /* the version of the group record in it */
	TC_GROUP_SUM = 31,    /* 1 when the group's elapsed time holds both threads' */
	TC_GROUP_TGID = 32,   /* 1 when the group record's id is the child's */
	TC_CG_MOUNT = 33,     /* mounting a legacy hierarchy of no controller */
	TC_CG_LEN = 34,	      /* the counts' attribute length for its root's descriptor */
	TC_CG_TASKS = 35,     /* the tasks those counts add up to */
	TC_CG_CLOSED = 36,    /* the error for a descriptor that is not open */
};

#endif
