/* The result slots the time-call programs fill in and the kernel suite reads back: one
 * list for both, so that the two sides never disagree on a slot. */
#ifndef USR_TIME_CALLS_SLOTS_H
#define USR_TIME_CALLS_SLOTS_H

enum {
	R_DONE = 0,
	R_MONO_FIRST = 1,
	R_MONO_LAST = 2,
	R_MONO_BACKWARDS = 3,
	R_LOOP_FAILURES = 4,
	R_REAL_MATCHES_GTOD = 5,
	R_GTOD_MINUS_REAL = 6,
	R_GTOD_NULL = 7,
	R_GETRES = 8,	 /* 13 pairs: result, nanoseconds, for ids 0 to 12 */
	R_GETTIME = 34, /* 13 results, for ids 0 to 12 */
	R_GETTIME_FAULT = 47,
	R_GETRES_NULL = 48,
	R_SETTOD_USEC = 49,
	R_SETTOD_ZONE = 50,
	R_SETTIME_NSEC = 51,
	R_ADJTIMEX = 52,
	R_TIMEX_PADDING = 53,
	R_PROCESS_FIRST = 54,
	R_PROCESS_LAST = 55,
	R_THREAD_FIRST = 56,
	R_THREAD_LAST = 57,
	R_PROF_RES = 58,
	R_PROF_RES_RET = 59,
	R_KIND3 = 60,
	R_TIME64_AGREES = 61,
	R_GTOD_FAULT = 62,
	R_TIME64_RES = 63,
	R_GETTIME64_FAULT = 64,
	/* The zone: the first one set warps the wall clock, later ones do not. */
	R_ZONE_FIRST = 65,
	R_ZONE_FIRST_SHIFT = 66,
	R_ZONE_AGAIN = 67,
	R_ZONE_AGAIN_SHIFT = 68,
	R_ZONE_901 = 69,
	R_ZONE_900 = 70,
	R_ZONE_MINUS_900 = 71,
	R_ZONE_RESTORE = 72,
	R_ZONE_READ = 73,
	/* Without privilege nothing is set. */
	R_SETRESUID = 74,
	R_UNPRIV_SETTOD = 75,
	R_UNPRIV_SETTIME = 76,
	R_UNPRIV_SHIFT = 77,
	R_UNPRIV_ZONE = 78,
	/* Clocks named by pid: the program's own process, and a pid nobody has. */
	R_PID_PROF_RES_RET = 79,
	R_PID_PROF_RES = 80,
	R_PID_SCHED_RET = 81,
	R_NO_PID_RET = 82,
};

#endif
