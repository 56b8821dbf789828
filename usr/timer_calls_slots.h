/* The result slots of usr/timer_calls.c, shared with the suite that judges them. */
#ifndef USR_TIMER_CALLS_SLOTS_H
#define USR_TIMER_CALLS_SLOTS_H

/* Modes (argv[1]). */
enum { MODE_SLEEPS = 0, MODE_TIMERS = 1, MODE_CPU = 2, MODE_RLIMIT = 3 };

enum {
	/* Sleeps. */
	S_SLEEP_RET = 0,
	S_SLEEP_NS = 1,
	S_SLEEP_BAD_NSEC = 2,
	S_SLEEP_NEG_NSEC = 3,
	S_SLEEP_FAULT = 4,
	S_INTR_RET = 5,
	S_INTR_REM_NS = 6,
	S_CLOCK_INTR_RET = 7,
	S_CLOCK_INTR_REM_NS = 8,
	S_ALARM_SLEEP = 9,
	S_THREAD_CLOCK_SLEEP = 10,
	S_ABS_SLEEP_RET = 11,
	S_ABS_SLEEP_LATE_NS = 12,
	S_SETITIMER_NULL = 13,
	S_SETITIMER_NULL_OLD_US = 14,
	S_STOPPED_RET = 15,
	S_STOPPED_NS = 16,
	S_STOPPED_STATUS = 17,
	S_ALARMS = 18,
	/* Timers. */
	T_CREATE_10 = 20,
	T_CREATE_RAW = 21,
	T_CREATE_ALARM = 22,
	T_CREATE = 23,
	T_ID = 24,
	T_SIGNO = 25,
	T_CODE = 26,
	T_VALUE = 27,
	T_TID = 28,
	T_FIRED_GETTIME = 29,
	T_OTHER_PROCESS_TID = 30,
	T_IGNORED_OVERRUN = 31,
	T_GETOVERRUN = 32,
	T_DELETE = 33,
	T_DELETE_AGAIN = 34,
	T_SETTIME_BAD = 35,
	T_HANDLED = 36,
	/* CPU time. */
	C_VIRT_AT_SIGNAL = 40,
	C_VIRT_LEFT_US = 41,
	C_VIRT_SIGNALS = 42,
	/* CPU-time limit. */
	L_STATUS = 50,
	L_XCPU = 51,
	L_XCPU_PROF_NS = 52, /* the first two SIGXCPU: the process's CPU time then */
	L_LAST_PROF_NS = 54,
	S_DONE = 60,
};

#endif
