/* The result slots of usr/audit_calls.c and the kernel suites that read them. */
#ifndef USR_AUDIT_CALLS_SLOTS_H
#define USR_AUDIT_CALLS_SLOTS_H

enum {
	A_DONE = 0,
	A_OPEN = 1,	       /* openat of "/nonexist" (mode A_MODE_OPEN) */
	A_MOUNT = 2,	       /* proc on /proc, -EBUSY counting as mounted (mode A_MODE_LOGIN) */
	A_LOGINUID_UNSET = 3,  /* 1 when /proc/self/loginuid read "4294967295" */
	A_FIRST_WRITE = 4,     /* writing "1000" there */
	A_CAPSET = 5,	       /* dropping every capability */
	A_SECOND_WRITE = 6,    /* writing "1001" without them */
	A_EXEC = 7,	       /* an execve that failed (mode A_MODE_EXEC); success runs mode 0 */
	A_DAEMON_SET = 8,      /* the acknowledgement of registering as the daemon (mode A_MODE_DAEMON) */
	A_DAEMON_COUNT = 9,    /* records read, up to the first end of an event */
	A_DAEMON_TYPES = 10,   /* their types, at most A_DAEMON_MAX */
	A_DAEMON_MAX = 12,
	A_SLOTS = A_DAEMON_TYPES + A_DAEMON_MAX
};

#define A_MODE_OPEN 0
#define A_MODE_LOGIN 1
#define A_MODE_EXEC 2
#define A_MODE_DAEMON 3

#endif
