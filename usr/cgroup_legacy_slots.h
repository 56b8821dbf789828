/* The result slots of the legacy-hierarchy program (usr/cgroup_legacy.c) and the kernel
 * suite that reads them. */
#ifndef USR_CGROUP_LEGACY_SLOTS_H
#define USR_CGROUP_LEGACY_SLOTS_H

enum {
	LG_DONE = 0,
	LG_MOUNT = 1,	      /* mount "cgroup" with none,name=rel,release_agent=/cgroup_agent on /lg */
	LG_MKDIR = 2,	      /* mkdir /lg/g */
	LG_NOTIFY = 3,	      /* "1" into g/notify_on_release: its byte count */
	LG_CHILD = 4,	      /* the child's exit status (0: all of its steps passed) */
	LG_CHILD_PROCS = 5,   /* g/cgroup.procs read the child's pid alone (1) */
	LG_CHILD_TASKS = 6,   /* g/tasks read the child's pid alone (1) */
	LG_AGENT_MS = 7,      /* milliseconds until the agent's output appeared, or -1 */
	LG_RMDIR = 8,	      /* rmdir /lg/g */
	LG_BAD_NONE = 9,      /* a second mount with "none" alone */
	LG_BAD_NOPREFIX = 10, /* a mount with "noprefix,name=np" */
	LG_UMOUNT = 11,	      /* umount /lg */
	LG_OPTIONS = 12,      /* /proc/self/mountinfo has " - cgroup rel rw,name=rel" or similar (1) */
	LG_FZ_MOUNT = 13,     /* mount "cgroup" with "freezer" on /lf */
	LG_FZ_MKDIR = 14,     /* mkdir /lf/x */
	LG_FZ_FREEZE = 15,    /* "FROZEN" into x/freezer.state, its spinning child inside: the byte count */
	LG_FZ_FROZEN = 16,    /* x/freezer.state read "FROZEN\n" within two seconds (1) */
	LG_FZ_PROC = 17,      /* /proc/cgroups shows the freezer on a legacy hierarchy (1) */
	LG_FZ_TASK = 18,      /* the child's /proc/<pid>/cgroup has ":freezer:/x\n" (1) */
	LG_FZ_KILL = 19,      /* the frozen child's wait status after SIGKILL and the thaw (9) */
	LG_FZ_THAW = 23,      /* "THAWED" written after the SIGKILL: the byte count */
	LG_FZ_BAD = 20,       /* "FREEZING" into x/freezer.state */
	LG_FZ_RMDIR = 21,     /* rmdir /lf/x */
	LG_FZ_UMOUNT = 22,    /* umount /lf */
	LG_PROC_CGROUP = 64,  /* the child's /proc/self/cgroup, as text (up to 448 bytes) */
	LG_AGENT_OUT = 128,   /* /cgroup_agent.out, as text (up to 960 bytes) */
	LG_SLOTS = 256,
};

#endif
