/* The result slots of the group-program user program and the kernel suite that reads them. */
#ifndef USR_CGROUP_BPF_SLOTS_H
#define USR_CGROUP_BPF_SLOTS_H

enum {
	CB_DONE = 0,
	CB_MOUNT = 1,		/* cgroup2 at /sys/fs/cgroup (0, or -EBUSY taken as 0) */
	CB_MKDIR = 2,		/* the group "dev" */
	CB_STORAGE_FD = 3,	/* 1 when the storage map was made */
	CB_DEV_FD = 4,		/* 1 when the device program loaded */
	CB_DEV_ATTACH = 5,	/* its attach to "dev" in multi mode */
	CB_QUERY = 6,		/* the query's result */
	CB_QUERY_CNT = 7,	/* the count it reported */
	CB_QUERY_FLAGS = 8,	/* the flags it reported */
	CB_QUERY_ID = 9,	/* 1 when its one id is the program's */
	CB_IN_ZERO = 10,	/* open of /dev/zero for reading inside the group */
	CB_IN_NULL = 11,	/* 1 when /dev/null opened inside the group */
	CB_IN_MKNOD = 12,	/* mknod of a character device inside the group */
	CB_IN_STATUS = 13,	/* the child's exit status */
	CB_OUT_ZERO = 14,	/* 1 when /dev/zero opened outside the group */
	CB_COUNT_TYPE = 15,	/* the attach type of the storage map's first key */
	CB_COUNT = 16,		/* the runs the program counted for ("dev", device) */
	CB_DEV_DETACH = 17,	/* its detach */
	CB_AFTER_ZERO = 18,	/* 1 when /dev/zero opened inside the group once detached */
	CB_SYSCTL_FD = 19,	/* 1 when the sysctl program loaded */
	CB_SYSCTL_ATTACH = 20,	/* its attach */
	CB_PID_MAX = 21,	/* a write of kernel/pid_max inside the group */
	CB_REWRITE = 22,	/* a write of "x" to kernel/core_pattern inside the group */
	CB_REWRITTEN = 23,	/* 1 when core_pattern then reads "abc\n" */
	CB_OUT_PID_MAX = 24,	/* a write of the same pid_max value outside the group */
	CB_SYSCTL_DETACH = 25,	/* its detach */
	CB_RMDIR = 26,		/* removal of the group at the end */
	CB_SETOPT_FD = 27,	/* 1 when the setsockopt program loaded */
	CB_GETOPT_FD = 28,	/* 1 when the getsockopt program loaded */
	CB_SETOPT_ATTACH = 29,	/* their attaches, the one's result or the other's */
	CB_RCVBUF_SET = 30,	/* SO_RCVBUF set on a Unix socket of the group, the programs taking it */
	CB_RCVBUF_SAME = 31,	/* 1 when the receive buffer is what it was */
	CB_SNDBUF_8000 = 32,	/* SO_SNDBUF set with 8000 bytes, which the program wants as 4096 */
	CB_GET_REWRITTEN = 33,	/* SO_RCVBUF as the getsockopt program rewrote it */
	CB_GET_LONG = 34,	/* SO_TYPE, whose length the program sets past the buffer */
	CB_GET_ERROR = 35,	/* SO_PROTOCOL, to which the program gives a new error */
	CB_GET_CLEARED = 36,	/* an unknown option, whose error the program clears */
	CB_SOCKOPT_STATUS = 37,	/* the child's exit status */
	CB_NR_SLOTS = 38,
};

#endif
