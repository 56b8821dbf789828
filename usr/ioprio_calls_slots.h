/* The result slots of the I/O priority program and the kernel suite that reads them. */
#ifndef USR_IOPRIO_CALLS_SLOTS_H
#define USR_IOPRIO_CALLS_SLOTS_H

enum {
	IP_DONE = 0,
	IP_GET_NEVER = 1,   /* ioprio_get(PROCESS, 0) before any set: 4 */
	IP_BE8 = 2,         /* set BE level 8 */
	IP_BE7 = 3,         /* set BE level 7 */
	IP_NONE1 = 4,       /* set NONE level 1 */
	IP_NEGATIVE = 5,    /* set -1 */
	IP_WHICH0 = 6,      /* which 0 */
	IP_WHICH4 = 7,      /* which 4 */
	IP_NO_PID = 8,      /* who a pid that never existed */
	IP_IDLE5 = 9,       /* set IDLE level 5 */
	IP_GET_IDLE = 10,   /* then get */
	IP_RT8_ROOT = 11,   /* RT level 8 with CAP_SYS_ADMIN */
	IP_RT7_ROOT = 12,   /* RT level 7 with it */
	IP_SET_CHILD = 13,  /* set the group member to BE 2 */
	IP_GET_PGRP = 14,   /* get the group: IDLE 5, BE 2, never set */
	IP_SET_CHILD6 = 15, /* the member to BE 6 */
	IP_GET_PGRP2 = 16,  /* the group again: the unset member counts as BE 4 */
	IP_GET_PGRP_NONE = 17, /* a group that does not exist */
	IP_SET_USER0 = 18,  /* as user 1000, set the caller's user's tasks to BE 3 */
	IP_GET_CHILD = 19,  /* then the member's priority */
	IP_SET_NO_USER = 20, /* a user who owns no task */
	IP_GET_NO_USER = 21,
	IP_SETUID = 22,     /* setresuid(1000) */
	IP_USER_RT = 23,    /* RT without CAP_SYS_ADMIN */
	IP_USER_OWN = 24,   /* BE 1 on itself */
	IP_USER_SHARED = 25, /* BE 1 on the root task that shares its context */
	IP_GET_SHARED = 26, /* that task's priority: shared, so BE 1 */
	IP_CHILDREN = 27,   /* the four children's wait statuses, or-ed */
	IP_RELEASE = 28,    /* the children spin until this is set */
	IP_FORKS = 29,      /* the first failing fork, or 0 */
	IP_GET_NO_PID = 30, /* get of a pid that never existed */
	IP_GET_WHICH0 = 31,
	IP_SETPGID = 32,    /* setpgid(0, 0): a group of our own */
	IP_GET_SELF = 33,   /* our own after the user's change */
	IP_GET_ROOT_MEMBER = 34, /* a root task the change did not reach */
	IP_LAST = 35,
};

#endif
