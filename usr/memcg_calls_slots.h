/* The result slots of the memory-controller program and the kernel suite that reads them.
 * Text checks are 1 when the file read exactly (or, for events, in the form) expected. */
#ifndef USR_MEMCG_CALLS_SLOTS_H
#define USR_MEMCG_CALLS_SLOTS_H

enum {
	MC_DONE = 0,
	MC_MOUNT = 1,		/* mount of "cgroup2" on /sys/fs/cgroup */
	MC_ENABLE = 2,		/* "+memory" into the root's cgroup.subtree_control */
	MC_ENABLE_P = 3,	/* and into p's */
	MC_STAT_NAMES = 4,	/* p/a/memory.stat names the statistics in their order */
	MC_ANON_DELTA = 5,	/* "anon" growth of p/a over 8 MiB touched there */
	MC_PGFAULT_DELTA = 6,	/* "pgfault" growth over the same */
	MC_MAX_SET = 7,		/* "32M" into p/lim/memory.max */
	MC_MAX_READ = 8,	/* then "33554432\n" */
	MC_MAX_BAD = 9,		/* "10x", "1.5G", "-5", "\n" refused with -EINVAL: count */
	MC_MAX_KEPT = 10,	/* memory.max still "33554432\n" */
	MC_TOUCH_STATUS = 11,	/* wait status of a 64 MiB toucher in p/lim */
	MC_EVENTS_LIM = 12,	/* p/lim/memory.events "low 0 high 0 max M oom N oom_kill 1" */
	MC_EVENTS_P = 13,	/* p/memory.events the same */
	MC_EVENTS_P_LOCAL = 14, /* p/memory.events.local all zero */
	MC_CURRENT = 15,	/* p/lim/memory.current at the end, in bytes */
	MC_GROUP_BAD = 16,	/* "2" into memory.oom.group */
	MC_GROUP_HEX = 17,	/* "0x1" into memory.oom.group */
	MC_GROUP_READ = 18,	/* then "1\n" */
	MC_GROUP_SLEEPER = 19,	/* wait status of a sleeper in p/lim when a toucher there runs out */
	MC_GROUP_TOUCHER = 20,	/* and of the toucher */
	MC_LOW_SPACES = 21,	/* " 4096 " into p/lim/memory.low */
	MC_LOW_READ = 22,	/* then "4096\n" */
	MC_FLAG = 23,		/* hand-shake with a child */
	MC_ANON_BEFORE = 24,	/* p/a's "anon" before the touch (for the log) */
	MC_DISABLED_ROW = 25,	/* cgroup_disable=memory: /proc/cgroups has "memory\t0\t1\t0" */
	MC_DISABLED_ENABLE = 26, /* and "+memory" into the root's cgroup.subtree_control */
	MC_OWNER_NEW = 27,	/* memory.current growth of p/own2 when a process there that shares the
				 * address space of p/own1's exited owner touches 4 MiB of it */
	MC_OWNER_OLD = 28,	/* and of p/own1 */
	MC_OWNER_REAPED = 29,	/* the sharer's wait status */
	MC_SHMEM_DELTA = 40,	/* "shmem" growth of p/a over 2 MiB written to a tmpfs file there */
	MC_FILE_DELTA = 41,	/* "file" growth over the same */
	/* Mode 2, a legacy hierarchy of the memory controller on /mem: */
	MC_V1_MOUNT = 30,	/* its mount */
	MC_V1_ROOT_LIMIT = 31,	/* "16M" into the root's memory.limit_in_bytes */
	MC_V1_UNLIMIT = 32,	/* "-1" into g's */
	MC_V1_UNLIMIT_READ = 33, /* then "9223372036854771712\n" */
	MC_V1_MAX_WORD = 34,	/* "max" into it */
	MC_V1_OOM_CONTROL = 35, /* g's memory.oom_control "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n" */
	MC_V1_BAD = 36,		/* swappiness "101", use_hierarchy "2", oom_control "2" refused with
				 * -EINVAL: count */
	MC_V1_NESTED = 37,	/* mkdir g/h */
	MC_V1_UNDER_OOM = 38,	/* 1 when a toucher over 16M with the killer off made under_oom 1 */
	MC_V1_TOUCHER = 39,	/* its wait status once the limit was raised */
	MC_V1_MOVE_SET = 42,	/* "1" into m2's memory.move_charge_at_immigrate */
	MC_V1_MOVE_ATTACH = 43, /* a process of m1 that touched 8 MiB written into m2's cgroup.procs */
	MC_V1_MOVE_TO = 44,	/* m2's memory.usage_in_bytes growth over the move */
	MC_V1_MOVE_FROM = 45,	/* m1's fall over it */
	MC_V1_THRESH_SET = 46,	/* "<eventfd> <usage_in_bytes> 16777216" into t's cgroup.event_control */
	MC_V1_THRESH_UP = 47,	/* the eventfd's count once a process in t touched 24 MiB */
	MC_V1_THRESH_DOWN = 48, /* and once it exited */
	MC_V1_THRESH_BAD = 49,	/* "5" into cgroup.event_control */
	MC_STACK_DELTA = 54,	/* "kernel_stack" growth of p/a while 8 children of a process there sleep */
	/* Mode 3, with swap on: */
	MC_SWAP_MAX_SET = 50,	/* "16M" into p/sw/memory.swap.max ("32M" into its memory.max: MC_MAX_SET) */
	MC_SWAP_TOUCHER = 51,	/* wait status of a 64 MiB toucher there */
	MC_SWAP_PEAK = 52,	/* the largest p/sw/memory.swap.current seen while it ran */
	MC_SWAP_EVENTS_MAX = 53, /* "max" of p/sw/memory.swap.events after it */
	MC_NR_SLOTS
};

#endif
