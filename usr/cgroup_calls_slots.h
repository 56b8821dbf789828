/* The result slots of the control-group program and the kernel suite that reads them. Text
 * checks are 1 when the file read exactly what was expected. */
#ifndef USR_CGROUP_CALLS_SLOTS_H
#define USR_CGROUP_CALLS_SLOTS_H

enum {
	CG_DONE = 0,
	CG_BEFORE_EMPTY = 1,	/* /proc/self/cgroup reads nothing before the first mount */
	CG_MOUNT = 2,		/* mount of "cgroup2" on /sys/fs/cgroup */
	CG_AFTER_ROOT = 3,	/* then "0::/\n" */
	CG_ROOT_LISTS = 4,	/* the root's cgroup.procs lists pid 1 and this process */
	CG_MKDIR = 5,		/* mkdir a and a/b: both 0 gives 0 */
	CG_MOVE = 6,		/* "0" into a/b/cgroup.procs */
	CG_SELF_AB = 7,		/* "0::/a/b\n" */
	CG_EVENTS_1 = 8,	/* a/cgroup.events "populated 1\nfrozen 0\n" */
	CG_ROOT_STAT = 9,	/* "nr_descendants 2\nnr_dying_descendants 0\n" */
	CG_RMDIR_BUSY = 10,	/* rmdir a while populated */
	CG_POLL = 11,		/* ppoll on a/cgroup.events at the last exit: its revents */
	CG_EVENTS_0 = 12,	/* then "populated 0\nfrozen 0\n" */
	CG_ZOMBIE = 13,		/* an unreaped child of removed a/b: "0::/a/b (deleted)\n" */
	CG_FEATURES = 14,	/* /sys/kernel/cgroup/features */
	CG_DELEGATE = 15,	/* /sys/kernel/cgroup/delegate */
	CG_PROC_CGROUPS = 16,	/* /proc/cgroups: the header, the cpuset, cpu, cpuacct and memory rows and the legacy freezer */
	CG_BAD_PROCS = 17,	/* "abc", "-1", "1x" refused with -EINVAL: count */
	CG_BAD_PID = 18,	/* "99999" */
	CG_BAD_KTHREAD = 19,	/* the pid of "migration/0" */
	CG_BAD_SUBTREE = 20,	/* "a" into cgroup.subtree_control */
	CG_BAD_TYPE = 21,	/* "domain" into a/cgroup.type */
	CG_BAD_DEPTH = 22,	/* "-1" and "2147483648" refused with -ERANGE: count */
	CG_BAD_NAME = 23,	/* mkdir "a\nb" */
	CG_BAD_KEPT = 24,	/* 1 when the files read as before */
	CG_THREADED = 25,	/* "threaded" into P/t/cgroup.type */
	CG_TYPES = 26,		/* 1 when P reads "domain threaded\n" and P/d "domain invalid\n" */
	CG_INVALID_MOVE = 27,	/* a move into P/d */
	CG_THREADED_PROCS = 28, /* reading P/t/cgroup.procs */
	CG_NS_LIMIT = 29,	/* unshare(CLONE_NEWCGROUP) with max_cgroup_namespaces 0 */
	CG_SETNS = 30,		/* setns into the namespace of a process made in a */
	CG_SETNS_PATH = 31,	/* then "0::/b\n" from a/b */
	CG_DELEG_IN = 32,	/* uid 1000 moves itself inside its chowned subtree */
	CG_DELEG_OUT = 33,	/* and out of it */
	CG_NS_DEPTH = 34,	/* root in a namespace rooted at D: D/cgroup.max.depth */
	CG_NS_OUTSIDE = 35,	/* and moving a task from outside D */
	CG_CHILD_STATUS = 36,	/* the children's wait statuses or'ed */
	CG_SYSFS = 37,		/* sysfs on /sys (or there already) */
	CG_TID = 38,		/* the thread a process in P made */
	CG_TID_MOVE = 39,	/* its TID written to P/t/cgroup.threads */
	CG_TID_PATH = 40,	/* its "cgroup" file then reads "0::/P/t\n" */
	CG_LEADER_PATH = 41,	/* and its leader's still "0::/P\n" */
	CG_DEAD_LEADER = 43,	/* Q2/cgroup.procs names a process whose leader exited, threads alive */
	CG_ALL_GONE = 44,	/* and nothing once its last thread exited too */
	CG_FSCONFIG = 45,	/* fsconfig of the flag "foo" on an fsopen("cgroup2") descriptor */
	CG_FSCONFIG_LOG = 46,	/* 1 when the descriptor then reads "e cgroup2: Unknown parameter 'foo'" */
	CG_SLOTS = 42,		/* a flag the program and its children share; slots 256 on are a thread's stack */
};

#endif
