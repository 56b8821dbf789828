/* The result slots of the system-call filter program and the kernel suite that reads them. */
#ifndef USR_SECCOMP_CALLS_SLOTS_H
#define USR_SECCOMP_CALLS_SLOTS_H

enum {
	SC_DONE = 0,
	SC_STRICT = 1,		/* strict mode entered */
	SC_STRICT_WRITE = 2,	/* a write of 3 bytes to the output afterwards */
	SC_STRICT_AFTER = 3,	/* set only when getpid came back */
	SC_STRICT_STATUS = 4,	/* the wait status of that child */
	SC_STRICT_FLAGS = 5,	/* strict with flags 1 */
	SC_STRICT_PTR = 6,	/* strict with a pointer */
	SC_FILTER_THEN_STRICT = 7,
	SC_SIGRETURN_STATUS = 8,  /* 32-bit: strict, then sigreturn (119) */
	SC_RT_SIGRETURN_STATUS = 9, /* 32-bit: strict, then rt_sigreturn (173) with no frame */
	SC_ERRNO_5000 = 10,	/* getppid under errno with data 5000 */
	SC_ERRNO_1 = 11,	/* and with data 1 */
	SC_TRAP_SIGNO = 12,	/* the SIGSYS handler's siginfo */
	SC_TRAP_CODE = 13,
	SC_TRAP_ERRNO = 14,
	SC_TRAP_ARCH = 15,
	SC_TRAP_SYSCALL = 16,
	SC_TRAP_ADDR_OK = 17,	/* 1 when the call address is right after the call's svc */
	SC_TRAP_RAN = 18,	/* set only when the trapped call came back */
	SC_TRACE_NO_TRACER = 19,
	SC_LOG_RUNS = 20,	/* getppid under log: the parent's pid */
	SC_KILL_PROCESS_STATUS = 21,
	SC_UNKNOWN_STATUS = 22,
	SC_TWO_FILTERS_SIGNO = 23, /* errno under trap: the signal the handler saw */
	SC_BIG_ACCEPTED = 24,	/* how many 4096-instruction filters were accepted */
	SC_BIG_EIGHTH = 25,	/* the answer to the eighth */
	SC_LEN_0 = 26,
	SC_LEN_4097 = 27,
	SC_NO_PRIVS = 28,	/* uid 1000 without no-new-privileges */
	SC_TSYNC_LISTENER = 29,
	SC_AVAIL_NOTIF = 30,	/* SECCOMP_GET_ACTION_AVAIL of 0x7fc00000 */
	SC_AVAIL_BAD = 31,	/* of 0x12340000 */
	SC_SIZES = 32,		/* the three sizes, 16 bits each from the low end */
	SC_PRCTL_MODE = 33,	/* PR_GET_SECCOMP under a filter */
	SC_BAD_FLAGS = 34,	/* filter flags 16 */
	SC_KILL_THREAD_STATUS = 35, /* the group's status after one of its two threads was killed */
	SC_KILL_THREAD_OTHER = 36,  /* 1 when the other thread went on */
	SC_TSYNC_SIBLING = 37,	/* TSYNC result minus the sibling's thread id: 0 */
	SC_NOTIF_RECV = 38,	/* the supervisor's receive */
	SC_NOTIF_NR = 39,	/* the call number it saw */
	SC_NOTIF_ARCH = 40,
	SC_NOTIF_ARG0 = 41,
	SC_NOTIF_PID_OK = 42,	/* 1 when the pid is the filtered child's */
	SC_NOTIF_VALID = 43,
	SC_NOTIF_SEND = 44,
	SC_NOTIF_SEND_AGAIN = 45,
	SC_NOTIF_RESULT = 46,	/* what the filtered call returned: 42 */
	SC_NOTIF_EPERM = 47,	/* the second call, answered with -EPERM */
	SC_NOTIF_DIRTY = 48,	/* a receive buffer that is not all zero */
	SC_NOTIF_BUSY = 49,	/* a second listener on the chain */
	SC_NOTIF_CLOSED = 50,	/* the waiting call after the listener was closed */
	SC_AVAIL_TEXT = 51,	/* 1 when actions_avail reads as the eight names */
	SC_LOGGED_TEXT = 52,	/* 1 when actions_logged starts as all but allow */
	SC_LOGGED_ALLOW = 53,	/* writing "log allow" */
	SC_LOGGED_TRAP = 54,	/* writing "trap" */
	SC_LOGGED_TRAP_TEXT = 55, /* 1 when it then reads "trap" */
	SC_LOGGED_UID = 56,	/* the write of a descriptor opened as root, as uid 1000 */
	SC_HOSTNAME = 57,	/* writing "phone" to the hostname */
	SC_HOSTNAME_UNAME = 58,	/* 1 when uname then gives "phone" */
	SC_OSTYPE_OPEN = 59,	/* opening ostype for writing */
	SC_NLINK_DELTA = 60,	/* the proc root's link count with three more processes, less before */
	SC_NLINK_BACK = 61,	/* 1 when it is back once they are reaped */
	SC_TRACE_STOP = 62,	/* the tracer's wait status at the filter's trace stop, above the 0x7f */
	SC_TRACE_MSG = 63,	/* its event message */
	SC_TRACE_SKIPPED = 64,	/* the call the tracer numbered -1: its first argument comes back */
	SC_TRACE_CHANGED = 65,	/* the call the tracer renumbered to one the filter answers -9 */
	SC_TRACE_EXIT = 66,	/* the tracee's final wait status */
	SC_NOTIF_POLL_IN = 67,	/* poll's events with a request waiting */
	SC_NOTIF_POLL_OUT = 68,	/* and once it is received */
	SC_NOTIF_RESTARTED = 69, /* 1 when a signal made the call come again under a new id */
	SC_NOTIF_OLD_ID = 70,	/* the old id's validity afterwards */
	SC_NOTIF_HANDLER = 71,	/* 1 when the handler ran */
	SC_TRAP_LOG_SIGNO = 72,	/* the signal of a trap whose filter asked for logging */
};

#endif
