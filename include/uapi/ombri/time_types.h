/* Time records shared with user space: the native and 32-bit timespecs and interval-timer
 * specifications, the old timeval, and the clock identifiers. */
#ifndef UAPI_OMBRI_TIME_TYPES_H
#define UAPI_OMBRI_TIME_TYPES_H

#include <uapi/ombri/types.h>

struct __kernel_timespec {
	__s64 tv_sec;
	__s64 tv_nsec;
};

struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};

struct old_timespec32 {
	__s32 tv_sec;
	__s32 tv_nsec;
};

struct old_itimerspec32 {
	struct old_timespec32 it_interval;
	struct old_timespec32 it_value;
};

struct __kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};

/* Interval timers (setitimer/getitimer): the reload interval and the current value. */
struct __kernel_old_itimerval {
	struct __kernel_old_timeval it_interval;
	struct __kernel_old_timeval it_value;
};

/* The system time zone: minutes west of Greenwich and the daylight-saving kind. A hosted
 * compilation (a host test) has the C library's record of this name and layout already. */
#if __STDC_HOSTED__
#include <sys/time.h>
#else
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};
#endif

/* The interval timers (a hosted compilation has the C library's names already). */
#ifndef ITIMER_REAL
#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2
#endif

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
/* Absolute expiry for timers and clock_nanosleep. */
#define TIMER_ABSTIME 0x01

#ifdef __cplusplus
static_assert(sizeof(struct __kernel_timespec) == 16, "native timespec is 16 bytes");
static_assert(sizeof(struct __kernel_itimerspec) == 32, "native itimerspec is 32 bytes");
static_assert(sizeof(struct old_timespec32) == 8, "32-bit timespec is 8 bytes");
static_assert(sizeof(struct old_itimerspec32) == 16, "32-bit itimerspec is 16 bytes");
static_assert(sizeof(struct timezone) == 8, "the time zone is two ints");
static_assert(__builtin_offsetof(struct __kernel_itimerspec, it_value) == 16, "value follows interval");
static_assert(__builtin_offsetof(struct old_itimerspec32, it_value) == 8, "value follows interval");
#endif

#endif
