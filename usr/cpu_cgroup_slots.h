/* The result slots of the cpu-controller program (usr/cpu_cgroup.c) and the kernel suite
 * that reads them. */
#ifndef USR_CPU_CGROUP_SLOTS_H
#define USR_CPU_CGROUP_SLOTS_H

enum {
	CC_DONE = 0,
	CC_MOUNT = 1,		/* mount of "cgroup2" (0, or -EBUSY when already there) */
	CC_ENABLE = 2,		/* "+cpu" into the root's and a's cgroup.subtree_control: both 4 */
	CC_ROOT_NONE = 3,	/* none of the five cpu.uclamp files opens at the root (5) */
	CC_CHILD_FILES = 4,	/* a/b shows "0.00\n", "max\n" and "0\n" (3) */
	CC_THREAD_ROOT = 5,	/* "+cpu" into a thread root's cgroup.subtree_control: 4 */
	CC_SPINNERS = 6,	/* both spinners exited with status 0 (2) */
	CC_DEBUG_PATH = 7,	/* /proc/sched_debug listed a task with " /a/b" while the spinner ran */
	CC_SUM = 8,		/* a's usage_usec within 1 of b's plus c's */
	CC_SPLIT = 9,		/* user_usec + system_usec within 1 of usage_usec in a, a/b and a/c (3) */
	CC_RMDIR = 10,		/* rmdir a/b */
	CC_RMDIR_KEPT = 11,	/* a's usage_usec the same after it */
	CC_BAD = 12,		/* the refused writes, one slot each from here */
	CC_BAD_COUNT = 8,
	CC_BAD_KEPT = 20,	/* a/c's files read as before after them (2) */
	CC_USAGE_A = 21,	/* usage_usec of a, a/b and a/c */
	CC_USAGE_B = 22,
	CC_USAGE_C = 23,
	CC_SET = 24,		/* "33.33" into a/c's cpu.uclamp.max and its read back "33.33\n" */
	CC_SLOTS = 32,
};

#endif
