/* The RTC device as a user program drives it, built for both ABIs: /dev/rtc0 made from the
 * class device's "dev" file, set and read back, an alarm 2 s ahead, update and periodic
 * events, the unsigned-long rate commands in the ABI's own width, bad records, and an alarm
 * timer on CLOCK_BOOTTIME_ALARM. Every answer goes into the results area; the suite that
 * starts the program judges them. */
#include "lib/user.h"

#if USER_ABI_64
#define NR_IOCTL 29
#define NR_MKNODAT 33
#define NR_MKDIRAT 34
#define NR_MOUNT 40
#define NR_OPENAT 56
#define NR_CLOSE 57
#define NR_READ 63
#define NR_TIMER_CREATE 107
#define NR_TIMER_SETTIME 110
#define NR_CLOCK_GETTIME 113
#define NR_CLOCK_GETRES 114
#define NR_RT_SIGPROCMASK 135
#define NR_RT_SIGTIMEDWAIT 137
#define RTC_IRQP_READ_ABI 0x8008700BUL
#define RTC_IRQP_SET_ABI 0x4008700CUL
#else
#define NR_READ 3
#define NR_CLOSE 6
#define NR_MOUNT 21
#define NR_IOCTL 54
#define NR_RT_SIGPROCMASK 175
#define NR_RT_SIGTIMEDWAIT 177
#define NR_TIMER_CREATE 257
#define NR_TIMER_SETTIME 258
#define NR_CLOCK_GETTIME 263
#define NR_CLOCK_GETRES 264
#define NR_OPENAT 322
#define NR_MKDIRAT 323
#define NR_MKNODAT 324
#define RTC_IRQP_READ_ABI 0x8004700BUL
#define RTC_IRQP_SET_ABI 0x4004700CUL
#endif

#include "rtc_calls_slots.h"

/* Each build makes its own node: both run in one boot. */
#if USER_ABI_64
#define NODE "/rtc0-a64"
#else
#define NODE "/rtc0-a32"
#endif

#define AT_FDCWD (-100)
#define O_RDONLY 0
#define S_IFCHR 0020000
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define SIGALRM 14

#define RTC_UIE_ON 0x7003UL
#define RTC_UIE_OFF 0x7004UL
#define RTC_PIE_ON 0x7005UL
#define RTC_PIE_OFF 0x7006UL
#define RTC_ALM_SET 0x40247007UL
#define RTC_RD_TIME 0x80247009UL
#define RTC_SET_TIME 0x4024700AUL
#define RTC_WKALM_SET 0x4028700FUL

struct rtc_time {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
struct rtc_wkalrm {
	unsigned char enabled, pending;
	struct rtc_time time;
};
struct user_timespec {
	long tv_sec, tv_nsec;
};
struct user_itimerspec {
	struct user_timespec interval, value;
};

#if !USER_ABI_64
/* What the A32 compiler calls for the records' initialisers. */
void __aeabi_memclr8(void *d, unsigned long n) { memset(d, 0, n); }
void __aeabi_memset8(void *d, unsigned long n, int c) { memset(d, c, n); }
#endif

static long sys(long nr, long a, long b, long c, long d) { return user_syscall6(nr, a, b, c, d, 0, 0); }

static s64 mono_ms(void)
{
	struct user_timespec ts = {0, 0};
	sys(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)&ts, 0, 0);
	return (s64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The whole of a small file, NUL-terminated; its length or an error. */
static long read_file(const char *path, char *buf, long size)
{
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long used = 0;
	for (;;) {
		long n = sys(NR_READ, fd, (long)(buf + used), size - 1 - used, 0);
		if (n <= 0)
			break;
		used += n;
	}
	buf[used] = 0;
	sys(NR_CLOSE, fd, 0, 0, 0);
	return used;
}

static long parse_dec(const char *s, const char **end)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	if (end)
		*end = s;
	return v;
}

static int contains(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		const char *h = hay, *n = needle;
		while (*n && *h == *n) {
			h++;
			n++;
		}
		if (!*n)
			return 1;
	}
	return 0;
}

static long since_epoch(void)
{
	char buf[64];
	if (read_file("/sys/class/rtc/rtc0/since_epoch", buf, sizeof(buf)) <= 0)
		return -1;
	return parse_dec(buf, 0);
}

static unsigned long read_event(long fd)
{
	unsigned long word = 0;
	long n = sys(NR_READ, fd, (long)&word, sizeof(word), 0);
	return n == (long)sizeof(word) ? word : (unsigned long)n;
}

static s64 rtc_second_of_day(long fd)
{
	struct rtc_time tm = {0, 0, 0, 0, 0, 0, 0, 0, 0};
	long err = sys(NR_IOCTL, fd, RTC_RD_TIME, (long)&tm, 0);
	return err ? err : (s64)tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

static void bad_records(s64 *r, long fd)
{
	/* One field out of range each; the rest is 2031-06-15 12:00:00. */
	static const int bad[RTC_BAD_RECORDS][6] = {
		/* sec, min, hour, mday, mon, year */
		{60, 0, 12, 15, 5, 131}, {0, -1, 12, 15, 5, 131}, {0, 0, 24, 15, 5, 131},
		{0, 0, 12, 0, 5, 131},	 {0, 0, 12, 32, 5, 131},  {0, 0, 12, 31, 3, 131},
		{0, 0, 12, 15, 12, 131}, {0, 0, 12, 15, 5, 69},	  {0, 0, 12, 15, 5, 0x7fffffff - 1000},
	};
	struct rtc_time before, after;
	sys(NR_IOCTL, fd, RTC_RD_TIME, (long)&before, 0);
	for (int i = 0; i < RTC_BAD_RECORDS; i++) {
		struct rtc_time tm = {bad[i][0], bad[i][1], bad[i][2], bad[i][3], bad[i][4], bad[i][5], 0, 0, 0};
		r[R_BAD_SET + i] = sys(NR_IOCTL, fd, RTC_SET_TIME, (long)&tm, 0);
		r[R_BAD_SET + RTC_BAD_RECORDS + i] = sys(NR_IOCTL, fd, RTC_ALM_SET, (long)&tm, 0);
		struct rtc_wkalrm w = {1, 0, tm};
		r[R_BAD_SET + 2 * RTC_BAD_RECORDS + i] = sys(NR_IOCTL, fd, RTC_WKALM_SET, (long)&w, 0);
	}
	sys(NR_IOCTL, fd, RTC_RD_TIME, (long)&after, 0);
	/* Within the same minute of the same day: nothing was stored. */
	r[R_BAD_UNCHANGED] = after.tm_year == before.tm_year && after.tm_mon == before.tm_mon &&
			     after.tm_mday == before.tm_mday && after.tm_hour == before.tm_hour &&
			     after.tm_min - before.tm_min <= 1;
}

static void alarm_timer(s64 *r)
{
	struct user_timespec res = {-1, -1};
	r[R_GETRES_ALARM] = sys(NR_CLOCK_GETRES, CLOCK_REALTIME_ALARM, (long)&res, 0, 0);
	/* SIGALRM blocked and waited for: the timer's default signal. */
	unsigned long mask[2] = {1UL << (SIGALRM - 1), 0};
	sys(NR_RT_SIGPROCMASK, 0 /* SIG_BLOCK */, (long)mask, 0, 8);
	int id = -1;
	r[R_ALARM_TIMER_CREATE] = sys(NR_TIMER_CREATE, CLOCK_BOOTTIME_ALARM, 0, (long)&id, 0);
	struct user_itimerspec one = {{0, 0}, {1, 0}};
	s64 start = mono_ms();
	sys(NR_TIMER_SETTIME, id, 0, (long)&one, 0);
	struct user_timespec wait = {3, 0};
	r[R_ALARM_TIMER_SIG] = sys(NR_RT_SIGTIMEDWAIT, (long)mask, 0, (long)&wait, 8);
	r[R_ALARM_TIMER_MS] = mono_ms() - start;
}

int user_main(s64 *r, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	struct user_timespec now = {0, 0};
	sys(NR_CLOCK_GETTIME, CLOCK_REALTIME, (long)&now, 0, 0);
	r[R_REALTIME_SEC] = now.tv_sec;

	/* The node from the class device's "dev" file, as a start-up's device manager would. */
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/sys", 0755, 0);
	sys(NR_MKDIRAT, AT_FDCWD, (long)"/proc", 0755, 0);
	user_syscall6(NR_MOUNT, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	user_syscall6(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	char dev[32];
	r[R_NODE] = -1;
	if (read_file("/sys/class/rtc/rtc0/dev", dev, sizeof(dev)) > 0) {
		const char *p;
		long major = parse_dec(dev, &p);
		long minor = parse_dec(p + 1, 0);
		/* The user-visible encoding of a device number. */
		long devnum = (minor & 0xff) | ((major & 0xfff) << 8) | ((minor & ~0xffL) << 12);
		r[R_NODE] = sys(NR_MKNODAT, AT_FDCWD, (long)NODE, S_IFCHR | 0600, devnum);
	}
	long fd = sys(NR_OPENAT, AT_FDCWD, (long)NODE, 2 /* O_RDWR */, 0);
	r[R_OPEN] = fd < 0 ? fd : 0;
	if (fd < 0)
		return 1;

	struct rtc_time set = {0, 0, 12, 15, 5, 131, 0, 0, 0};
	r[R_SET_TIME] = sys(NR_IOCTL, fd, RTC_SET_TIME, (long)&set, 0);
	struct rtc_time got = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
	r[R_RD_TIME] = sys(NR_IOCTL, fd, RTC_RD_TIME, (long)&got, 0);
	r[R_RD_FIELDS + 0] = got.tm_sec;
	r[R_RD_FIELDS + 1] = got.tm_min;
	r[R_RD_FIELDS + 2] = got.tm_hour;
	r[R_RD_FIELDS + 3] = got.tm_mday;
	r[R_RD_FIELDS + 4] = got.tm_mon;
	r[R_RD_FIELDS + 5] = got.tm_year;
	r[R_SINCE_EPOCH] = since_epoch();

	/* An alarm 2 s ahead, enabled, read back as an event word. */
	sys(NR_IOCTL, fd, RTC_RD_TIME, (long)&got, 0);
	struct rtc_wkalrm alarm = {1, 0, got};
	alarm.time.tm_sec += 2;
	s64 start = mono_ms();
	r[R_WKALM_SET] = sys(NR_IOCTL, fd, RTC_WKALM_SET, (long)&alarm, 0);
	char proc[512];
	r[R_ALARM_IRQ_YES] = read_file("/proc/driver/rtc", proc, sizeof(proc)) > 0 && contains(proc, "alarm_IRQ\t: yes\n");
	r[R_ALARM_WORD] = (s64)read_event(fd);
	r[R_ALARM_MS] = mono_ms() - start;

	/* Update events, once a second of RTC time. */
	r[R_UIE_RTC] = rtc_second_of_day(fd);
	start = mono_ms();
	r[R_UIE_ON] = sys(NR_IOCTL, fd, RTC_UIE_ON, 0, 0);
	for (int i = 0; i < 3; i++) {
		r[R_UIE_WORDS + i] = (s64)read_event(fd);
		r[R_UIE_MS + i] = mono_ms() - start;
		r[R_UIE_RTC + 1 + i] = rtc_second_of_day(fd);
	}
	sys(NR_IOCTL, fd, RTC_UIE_OFF, 0, 0);

	/* The periodic interrupt at 64 Hz, counted over one second. */
	r[R_PIE_SET] = sys(NR_IOCTL, fd, RTC_IRQP_SET_ABI, 64, 0);
	r[R_PIE_ON] = sys(NR_IOCTL, fd, RTC_PIE_ON, 0, 0);
	start = mono_ms();
	s64 events = 0;
	while (mono_ms() - start < 1000)
		events += (s64)(read_event(fd) >> 8);
	sys(NR_IOCTL, fd, RTC_PIE_OFF, 0, 0);
	r[R_PIE_EVENTS] = events;

	/* The rate commands in the ABI's width of unsigned long. */
	r[R_IRQP_SET] = sys(NR_IOCTL, fd, RTC_IRQP_SET_ABI, 32, 0);
	unsigned int rate[2] = {0x5a5a5a5a, 0x5a5a5a5a};
	r[R_IRQP_READ_RET] = sys(NR_IOCTL, fd, RTC_IRQP_READ_ABI, (long)rate, 0);
	r[R_IRQP_READ] = rate[0];
	r[R_IRQP_READ_HIGH] = rate[1];

	bad_records(r, fd);
	sys(NR_CLOSE, fd, 0, 0, 0);
	alarm_timer(r);
	r[R_DONE] = 0x600d;
	return 0;
}
