/* The result slots of the CPU-set program (usr/cgroup_cpuset.c) and the kernel suite that
 * reads them. */
#ifndef USR_CGROUP_CPUSET_SLOTS_H
#define USR_CGROUP_CPUSET_SLOTS_H

enum {
	CS_DONE = 0,
	CS_ENABLE = 1,	       /* "+cpuset" into the root's cgroup.subtree_control: its byte count */
	CS_PIN_CPUS = 2,       /* "2-3" into pin/cpuset.cpus: its byte count */
	CS_PIN_EFFECTIVE = 3,  /* pin/cpuset.cpus.effective read "2-3\n" (1) */
	CS_ROOT_EFFECTIVE = 4, /* the root's cpuset.cpus.effective read "0-3\n" (1) */
	CS_MOVE = 5,	       /* the child's pid into pin/cgroup.procs: its byte count */
	CS_AFFINITY_OK = 6,    /* threads whose sched_getaffinity read 0xc (4) */
	CS_ONLY_2_3 = 7,       /* threads that ran, and only on CPUs 2 and 3, for a second (4) */
	CS_SEEN = 8,	       /* the CPUs all threads were seen on, as a mask */
	CS_PROC_CPUSET = 9,    /* /proc/<child>/cpuset read "/pin\n" (1) */
	CS_MEMS_LIST = 10,     /* /proc/<child>/status has "Mems_allowed_list:\t0\n" (1) */
	CS_SETAFF_0 = 11,      /* sched_setaffinity of the child to CPU 0 alone (-EINVAL) */
	CS_PARTITION = 12,     /* "root" into pin/cpuset.cpus.partition: its byte count */
	CS_ROOT_AFTER = 13,    /* then the root's effective CPUs read "0-1\n" (1) */
	CS_OFF3 = 14,	       /* "0" into cpu3/online: its byte count */
	CS_PIN_2 = 15,	       /* then pin's effective CPUs read "2\n" (1) */
	CS_OFF2 = 16,	       /* "0" into cpu2/online: its byte count */
	CS_INVALID = 17,       /* then pin's partition read "root invalid\n" (1) */
	CS_ON2 = 18,	       /* "1" into cpu2/online: its byte count */
	CS_ON3 = 19,	       /* "1" into cpu3/online: its byte count */
	CS_ROOT_AGAIN = 20,    /* then pin's partition read "root\n" (1) */
	CS_PIN_AGAIN = 21,     /* and its effective CPUs "2-3\n" (1) */
	CS_ROOT_KEPT = 22,     /* and the root's "0-1\n" (1) */
	CS_V2_CLEAN = 23,      /* the child killed, "member", pin removed, "-cpuset": all succeeded (1) */
	CS_OLD_MOUNT = 24,     /* mount of the "cpuset" file system */
	CS_OLD_FILES = 25,     /* its root read "cpus" "0-3\n" and "mems" "0\n" (1) */
	CS_OLD_AGENT = 26,     /* its release_agent read "/sbin/cpuset_release_agent\n" (1) */
	CS_LG_MOUNT = 27,      /* mount "cgroup" with "cpuset,freezer" */
	CS_LG_PROC = 28,       /* /proc/cgroups lists both on hierarchy 1 (1) */
	CS_LG_SETUP = 29,      /* x with CPUs 2-3 and node 0, x/y with CPU 3 and node 0 (1) */
	CS_LG_EMPTY = 30,      /* the child's pid into e/cgroup.procs, e without CPUs (-ENOSPC) */
	CS_LG_MOVE = 31,       /* the child's pid into x/cgroup.procs: its byte count */
	CS_LG_CGROUP = 32,     /* /proc/<child>/cgroup starts "1:cpuset,freezer:/x\n" (1) */
	CS_LG_FROZEN = 33,     /* "FROZEN" into x/freezer.state, then it read "FROZEN\n" (1) */
	CS_LG_THAWED = 34,     /* "THAWED" written: its byte count */
	CS_LG_MOVE_Y = 35,     /* the child's pid into x/y/cgroup.procs: its byte count */
	CS_LG_EVACUATED = 36,  /* with CPU 3 offline the child is back in x (1) */
	CS_LG_CLEAN = 37,      /* the child killed, CPU 3 back, groups removed, unmounted (1) */
	CS_NR_SLOTS = 38,
	CS_THREADS = 64,     /* per thread: a go flag, CPUs seen, affinity read, samples */
	CS_PROC_CGROUPS = 96, /* /proc/cgroups with the legacy hierarchy mounted, as text (512 bytes) */
	CS_CHILD_CGROUP = 160, /* the child's /proc/<pid>/cgroup in x, as text (256 bytes) */
};

#define CS_NR_THREADS 4

#endif
