// Conversions between the kernel's time units. Pure arithmetic: nothing here sleeps or locks,
// except the copies of timespecs to and from user space at the end.
#include <asm/thread_info.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/ktime.h>
#include <ombri/kernel.h>
#include <ombri/uaccess.h>

// HZ is 250 and USER_HZ 100: every constant below is derived for those, and checked.
static_assert(HZ == 250 && USER_HZ == 100, "the conversions are written for HZ 250, USER_HZ 100");
static_assert(MAX_JIFFY_OFFSET == 0x3FFFFFFFFFFFFFFEL, "saturation value");

// Fixed-point scales for timespec to jiffies: seconds times HZ and nanoseconds times
// HZ / 1e9, both shifted left by 24; 2251799814 is 2^53 / 4e6 rounded up, and the
// nanosecond product is shifted by 29 more so that it meets the seconds at scale 2^24.
static constexpr int SEC_JIFFIE_SC = 24;
static constexpr u64 SEC_CONVERSION = (u64)HZ << SEC_JIFFIE_SC;
static constexpr u64 NSEC_CONVERSION = 2251799814ULL;
static constexpr int NSEC_JIFFIE_SC = 29;
static constexpr unsigned long MAX_JIFFIES_FROM_SECONDS = 549755813750UL;

unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }
u64 jiffies64_to_msecs(u64 j) { return j * (MSEC_PER_SEC / HZ); }
u64 jiffies64_to_nsecs(u64 j) { return j * (NSEC_PER_SEC / HZ); }

unsigned long __msecs_to_jiffies(unsigned int m)
{
	// A negative int is a caller's "forever".
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	if (u > (unsigned int)((unsigned long)MAX_JIFFY_OFFSET * (USEC_PER_SEC / HZ)))
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

u64 nsecs_to_jiffies64(u64 n) { return n / (NSEC_PER_SEC / HZ); }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

clock_t jiffies_to_clock_t(unsigned long x)
{
	return (clock_t)((u64)x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ));
}

u64 jiffies_64_to_clock_t(u64 x) { return x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ); }

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / HZ * USER_HZ)
		return ~0UL;
	// x * HZ would overflow for any x above ULONG_MAX / HZ, far below the bound above:
	// split x so that every partial product stays in range.
	return x / USER_HZ * HZ + x % USER_HZ * HZ / USER_HZ;
}

u64 nsec_to_clock_t(u64 x) { return x / (NSEC_PER_SEC / USER_HZ); }

unsigned long timespec64_to_jiffies(const struct timespec64 *value)
{
	u64 sec = (u64)value->tv_sec;
	long nsec = value->tv_nsec + TICK_NSEC - 1;

	if (sec >= (u64)MAX_SEC_IN_JIFFIES)
		return MAX_JIFFIES_FROM_SECONDS;
	return (unsigned long)((sec * SEC_CONVERSION +
				(((u64)nsec * NSEC_CONVERSION) >> NSEC_JIFFIE_SC)) >>
			       SEC_JIFFIE_SC);
}

unsigned long timeval_to_jiffies(const struct __kernel_old_timeval *value)
{
	struct timespec64 ts = { value->tv_sec, value->tv_usec * NSEC_PER_USEC };
	return timespec64_to_jiffies(&ts);
}

void jiffies_to_timespec64(unsigned long jiffies_, struct timespec64 *value)
{
	u64 ns = (u64)jiffies_ * TICK_NSEC;
	value->tv_sec = (time64_t)(ns / NSEC_PER_SEC);
	value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(unsigned long jiffies_, struct __kernel_old_timeval *value)
{
	struct timespec64 ts;
	jiffies_to_timespec64(jiffies_, &ts);
	value->tv_sec = ts.tv_sec;
	value->tv_usec = ts.tv_nsec / NSEC_PER_USEC;
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	struct timespec64 ts = { 0, 0 };
	if (!nsec)
		return ts;
	ts.tv_sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = (long)rem;
	return ts;
}

struct __kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	struct __kernel_old_timeval tv = { (long)ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC };
	return tv;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs)
{
	struct timespec64 res;
	// Wrapping addition, then the overflow shows as a sum below an operand.
	set_normalized_timespec64(&res, (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec),
				  (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec)
{
	unsigned int mon = mon0, year = year0;

	// The year starts in March, so that the leap day is the year's last day.
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	time64_t days = (time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			(time64_t)year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

static constexpr u16 month_starts[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

static bool is_leap_year(long year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

static long floor_div(long a, long b)
{
	return a / b - (a % b < 0);
}

// Leap years from year 0 to the end of year y, counting year 0 as one.
static long leaps_thru_end_of(long y)
{
	return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

void time64_to_tm(time64_t totalsecs, int offset, struct tm *result)
{
	constexpr long SECS_PER_DAY = 86400, SECS_PER_HOUR = 3600;
	long days = (long)(totalsecs / SECS_PER_DAY);
	long rem = (long)(totalsecs % SECS_PER_DAY) + offset;

	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}
	result->tm_hour = (int)(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	// 1970-01-01 was a Thursday.
	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long year = 1970;
	while (days < 0 || days >= (is_leap_year(year) ? 366 : 365)) {
		long yg = year + floor_div(days, 365);
		days -= (yg - year) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(year - 1);
		year = yg;
	}
	result->tm_year = year - 1900;
	result->tm_yday = (int)days;

	const u16 *ip = month_starts[is_leap_year(year)];
	int mon = 11;
	while (days < ip[mon])
		mon--;
	result->tm_mon = mon;
	result->tm_mday = (int)(days - ip[mon] + 1);
}

// The native user forms. A 32-bit task's 64-bit timespec carries its nanoseconds in a
// 32-bit long padded to 64 bits: the upper half is whatever its C library left there, so
// only the low 32 bits count.
int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts;
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	if (is_compat_task())
		kts.tv_nsec &= 0xFFFFFFFFUL;
	ts->tv_nsec = (long)kts.tv_nsec;
	return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec __user *uts)
{
	struct __kernel_timespec kts = {ts->tv_sec, ts->tv_nsec};
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec __user *uit)
{
	int ret = get_timespec64(&it->it_interval, &uit->it_interval);
	if (ret)
		return ret;
	return get_timespec64(&it->it_value, &uit->it_value);
}

int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec __user *uit)
{
	int ret = put_timespec64(&it->it_interval, &uit->it_interval);
	if (ret)
		return ret;
	return put_timespec64(&it->it_value, &uit->it_value);
}
