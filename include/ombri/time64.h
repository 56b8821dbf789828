/* Kernel time values: 64-bit timespecs, the unit constants, calendar time, and the
 * conversions between nanoseconds, timespecs and timevals. */
#ifndef OMBRI_TIME64_H
#define OMBRI_TIME64_H

#include <ombri/types.h>
#include <uapi/ombri/time_types.h>

typedef s64 time64_t;
typedef u64 timeu64_t;
typedef long clock_t;
/* A clock id: the static clocks are small numbers, CPU-time and descriptor clocks negative. */
typedef int clockid_t;

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

#define TIME64_MAX ((s64)(~(u64)0 >> 1))
#define TIME64_MIN (-TIME64_MAX - 1)
#define KTIME_MAX ((s64)(~(u64)0 >> 1))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
/* Seconds a settable wall time must stay below: the largest ktime seconds minus 30 years
 * of uptime, so that monotonic time cannot overflow while the system runs. */
#define TIME_SETTOD_SEC_MAX (KTIME_SEC_MAX - 30LL * 365 * 24 * 3600)

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

/* Broken-down calendar time. */
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	long tm_year;
	int tm_wday;
	int tm_yday;
};

__BEGIN_DECLS
/* The kernel's time zone, as settimeofday last set it. */
extern struct timezone sys_tz;
struct timespec64 ns_to_timespec64(s64 nsec);
struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
/* User copies of the native layouts: 0, or -EFAULT when the user memory cannot be reached. */
int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec *uts);
int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts);
int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec *uit);
int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec *uit);
__END_DECLS

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	if (a->tv_nsec != b->tv_nsec)
		return a->tv_nsec < b->tv_nsec ? -1 : 1;
	return 0;
}

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
	return r;
}

static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
	return r;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}

/* Valid and far enough from the top of the ktime range to be set as the wall time. */
static inline bool timespec64_valid_settod(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < TIME_SETTOD_SEC_MAX;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline void timespec64_add_ns(struct timespec64 *ts, u64 ns)
{
	set_normalized_timespec64(ts, ts->tv_sec + (s64)(ns / NSEC_PER_SEC),
				  ts->tv_nsec + (s64)(ns % NSEC_PER_SEC));
}

#endif
