// QEMU's PL031 under the running kernel: bound as rtc0, the wall clock set from it at start,
// its class files and /proc/driver/rtc as a reader of /sys and /proc sees them, the alarm
// and update events, and the NTP write-back. The runner passes "ktest.rtc_base" when it
// fixed the clock's start, and always "ktest.host_time", the host's clock at QEMU's start.
#include <ombri/alarmtimer.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/timex.h>
#include <uapi/ombri/timex.h>

#include "../../../fs/tests/kernel_mount.h"

namespace {

constexpr time64_t RTC_BASE_2030 = 1893456000;

void wall_clock_is_set_from_rtc0(struct ktest *t)
{
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	unsigned long long base = ktest_param_ull("ktest.rtc_base", 0);
	if (base) {
		KTEST_EXPECT_EQ(t, base, (unsigned long long)RTC_BASE_2030);
		KTEST_EXPECT(t, now.tv_sec >= RTC_BASE_2030 && now.tv_sec < RTC_BASE_2030 + 60);
	} else {
		// The machine's clock starts at the host's: boot time later, within 5 s.
		time64_t host = (time64_t)ktest_param_ull("ktest.host_time", 0);
		time64_t boot = ktime_get_boottime() / NSEC_PER_SEC;
		KTEST_EXPECT(t, host > RTC_BASE_2030 - 10 * 365 * 86400LL);
		KTEST_EXPECT(t, now.tv_sec >= host + boot - 5 && now.tv_sec <= host + boot + 5);
	}
	printk("ktest: wall clock %lld\n", (long long)now.tv_sec);
}

void class_files(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	if (!sys.mnt)
		return;
	char buf[128];
	KTEST_EXPECT(t, sys.read("class/rtc/rtc0/name", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "rtc-pl031 9010000.pl031\n"));
	if (ktest_param_ull("ktest.rtc_base", 0)) {
		KTEST_EXPECT(t, sys.read("class/rtc/rtc0/date", buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strcmp(buf, "2030-01-01\n"));
	}
	KTEST_EXPECT(t, sys.read("class/rtc/rtc0/hctosys", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "1\n"));
	KTEST_EXPECT(t, sys.read("class/rtc/rtc0/max_user_freq", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "64\n"));
	KTEST_EXPECT(t, sys.read("class/rtc/rtc0/range", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "[0,4294967295]\n"));
	KTEST_EXPECT_EQ(t, sys.read("class/rtc/rtc0/offset", buf, sizeof(buf)), -ENOENT);
	// The rate limit: 1 and 8192 are taken, 0 and 8193 are not.
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/max_user_freq", "0", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/max_user_freq", "8193", 4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/max_user_freq", "8192", 4), 4);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/max_user_freq", "64", 2), 2);
	// The wake alarm: "+=" needs one pending, text is refused, one at a time.
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "+=5", 3), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "abc", 3), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "+100", 4), 4);
	KTEST_EXPECT(t, sys.read("class/rtc/rtc0/wakealarm", buf, sizeof(buf)) > 0);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "+200", 4), -EBUSY);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "+=5", 3), 3);
	KTEST_EXPECT_EQ(t, sys.write("class/rtc/rtc0/wakealarm", "0", 1), 1);
	KTEST_EXPECT_EQ(t, sys.read("class/rtc/rtc0/wakealarm", buf, sizeof(buf)), 0);
}

void proc_file(struct ktest *t)
{
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt != NULL);
	if (!proc.mnt)
		return;
	char buf[512];
	long n = proc.read("driver/rtc", buf, sizeof(buf));
	KTEST_EXPECT(t, n > 0);
	int lines = 0;
	for (long i = 0; i < n; i++)
		lines += buf[i] == '\n';
	KTEST_EXPECT_EQ(t, lines, 11);
	KTEST_EXPECT(t, !strncmp(buf, "rtc_time\t: ", 11));
	const char *tail = "max user IRQ frequency\t: 64\n24hr\t\t: yes\n";
	KTEST_EXPECT(t, n >= (long)strlen(tail) && !strcmp(buf + n - strlen(tail), tail));
	KTEST_EXPECT(t, strstr(buf, "\nalarm_IRQ\t: no\n") != NULL);
	printk("ktest: /proc/driver/rtc:\n%s", buf);
}

// The hardware alarm through the core: armed 2 s ahead, the PL031's interrupt delivers it.
void alarm_fires_through_the_pl031(struct ktest *t)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	KTEST_EXPECT(t, rtc != NULL);
	if (!rtc)
		return;
	struct rtc_time tm;
	KTEST_EXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
	struct rtc_wkalrm alarm = {};
	alarm.enabled = 1;
	rtc_time64_to_tm(rtc_tm_to_time64(&tm) + 2, &alarm.time);
	rtc->irq_data = 0;
	ktime_t start = ktime_get();
	KTEST_EXPECT_EQ(t, rtc_set_alarm(rtc, &alarm), 0);
	KTEST_EXPECT(t, wait_event_interruptible_timeout(rtc->irq_queue, READ_ONCE(rtc->irq_data) != 0, 5 * HZ) > 0);
	s64 ms = (ktime_get() - start) / NSEC_PER_MSEC;
	KTEST_EXPECT_EQ(t, rtc->irq_data, 0x1A0UL);
	KTEST_EXPECT(t, ms >= 1000 && ms <= 3000);
	printk("ktest: alarm after %lld ms\n", (long long)ms);
	rtc_class_close(rtc);
}

void alarm_timers_are_bound(struct ktest *t)
{
	KTEST_EXPECT(t, alarmtimer_get_rtcdev() != NULL);
}

// Clearing STA_UNSYNC makes the NTP code write the system time to rtc0.
void ntp_write_back(struct ktest *t)
{
	struct rtc_device *rtc = rtc_class_open("rtc0");
	KTEST_EXPECT(t, rtc != NULL);
	if (!rtc)
		return;
	struct rtc_time tm;
	KTEST_EXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
	rtc_time64_to_tm(rtc_tm_to_time64(&tm) + 365 * 86400, &tm);
	KTEST_EXPECT_EQ(t, rtc_set_time(rtc, &tm), 0);
	// A synchronised clock as a time daemon leaves it: with an error bound of 0 (one already
	// past the phase limit would mark the clock unsynchronised again at the next second,
	// before a write at the RTC's phase could happen).
	struct __kernel_timex tx = {};
	tx.modes = ADJ_STATUS | ADJ_MAXERROR;
	tx.status = 0;
	tx.maxerror = 0;
	KTEST_EXPECT(t, do_adjtimex(&tx) >= 0);
	// The write lands at a chosen phase of a second; a host that stalls the guest can make it
	// miss that phase a few times, so the wait is long (and ends at the first match).
	time64_t diff = 0;
	for (int i = 0; i < 300; i++) {
		msleep(100);
		KTEST_EXPECT_EQ(t, rtc_read_time(rtc, &tm), 0);
		struct timespec64 now;
		ktime_get_real_ts64(&now);
		diff = rtc_tm_to_time64(&tm) - now.tv_sec;
		if (diff >= -2 && diff <= 2)
			break;
	}
	KTEST_EXPECT(t, diff >= -2 && diff <= 2);
	printk("ktest: RTC minus system time after the write-back: %lld s\n", (long long)diff);
	tx.modes = ADJ_STATUS;
	tx.status = STA_UNSYNC;
	do_adjtimex(&tx);
	rtc_class_close(rtc);
}

const struct ktest_case rtc_cases[] = {
	KTEST_CASE(wall_clock_is_set_from_rtc0),
	KTEST_CASE(class_files),
	KTEST_CASE(proc_file),
	KTEST_CASE(alarm_fires_through_the_pl031),
	KTEST_CASE(alarm_timers_are_bound),
	KTEST_CASE(ntp_write_back),
	{},
};

} // namespace

KTEST_SUITE(rtc, rtc_cases);
