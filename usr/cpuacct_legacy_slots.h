/* The result slots of the legacy cpu-accounting program (usr/cpuacct_legacy.c) and the
 * kernel suite that reads them. */
#ifndef USR_CPUACCT_LEGACY_SLOTS_H
#define USR_CPUACCT_LEGACY_SLOTS_H

enum {
	CA_DONE = 0,
	CA_MOUNT = 1,	     /* mount "cgroup" with "cpu,cpuacct" */
	CA_MKDIR = 2,	     /* the groups s, u, k and t made (4) */
	CA_PERCPU_ONLY = 3,  /* a spinner pinned to CPU 2 grew only the third of the four numbers (1) */
	CA_PERCPU_GROWTH = 4, /* by how much, ns */
	CA_USER = 5,	     /* a spinner's usage_user, ns */
	CA_USER_SYS = 6,     /* and its usage_sys */
	CA_STAT_FORM = 7,    /* its cpuacct.stat read "user N\nsystem M\n" (1) */
	CA_STAT_USER = 8,    /* N, hundredths of a second */
	CA_STAT_SYSTEM = 9,  /* M */
	CA_KERNEL_USER = 10, /* the /dev/zero reader's usage_user, ns */
	CA_KERNEL_SYS = 11,  /* and its usage_sys */
	CA_A32_USER = 12,    /* the 32-bit spinner's usage_user, ns */
	CA_A32_SYS = 13,     /* and its usage_sys */
	CA_A32_STATUS = 14,  /* its wait status (0) */
	CA_ROOT_NONE = 15,   /* none of the five cpu.uclamp files opens at the root (5) */
	CA_FILES = 16,	     /* u shows "0.00\n", "max\n" and "0\n" (3) */
	CA_SET = 17,	     /* "33.33" into u's cpu.uclamp.max and its read back "33.33\n" (1) */
	CA_BAD_RANGE = 18,   /* "101" into u's cpu.uclamp.min (-ERANGE) */
	CA_BAD_WORD = 19,    /* "abc" into it (-EINVAL) */
	CA_BAD_USAGE = 20,   /* "5" into u's cpuacct.usage (-EINVAL) */
	CA_CLEAN = 21,	     /* the groups removed and the hierarchy unmounted (1) */
	CA_SLOTS = 32,
	CA_FLAGS = 40,	     /* shared flags of the pinned spinner: ready, go */
	CA_BEFORE = 48,	     /* the four numbers of usage_percpu before the pinned spin */
	CA_AFTER = 52,	     /* and after it */
};

#endif
