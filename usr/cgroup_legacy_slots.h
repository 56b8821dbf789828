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
	LG_PROC_CGROUP = 64,  /* the child's /proc/self/cgroup, as text (up to 448 bytes) */
	LG_AGENT_OUT = 128,   /* /cgroup_agent.out, as text (up to 960 bytes) */
	LG_SLOTS = 256,
};

#endif
