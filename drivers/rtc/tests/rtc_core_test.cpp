// The RTC core on the host over a clock model of the test's own: registration with a declared
// range and a start year, the timer queue sharing the one hardware alarm (alarms already due,
// a driver that will not take an alarm, the update timer), RTC_ALM_SET's choice of day, the
// character device's opens, reads and privileges, and the class's start-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../drivers/base/tests/devmodel_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"
#include "../rtc_core.h"

#include <ombri/cdev.h>
#include <ombri/device/devres.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/pm.h>
#include <ombri/rtc.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/capability.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/rtc.h>

namespace {

using namespace devmodel_test;

// A clock chip: whole seconds the test moves, an alarm register, and a driver that can be
// told to refuse alarms.
struct clock_model {
	time64_t secs = 1000000000;
	time64_t hw_alarm = 0;
	bool hw_alarm_enabled = false;
	int set_alarm_calls = 0;
	int set_alarm_failures = 0; // this many set_alarm calls fail with -EIO
	std::vector<time64_t> alarms;
};
clock_model *model;

int m_read_time(struct device *, struct rtc_time *tm)
{
	rtc_time64_to_tm(model->secs, tm);
	return 0;
}
int m_set_time(struct device *, struct rtc_time *tm)
{
	model->secs = rtc_tm_to_time64(tm);
	return 0;
}
int m_read_alarm(struct device *, struct rtc_wkalrm *a)
{
	rtc_time64_to_tm(model->hw_alarm, &a->time);
	a->enabled = model->hw_alarm_enabled;
	return 0;
}
int m_set_alarm(struct device *, struct rtc_wkalrm *a)
{
	model->set_alarm_calls++;
	if (model->set_alarm_failures > 0) {
		model->set_alarm_failures--;
		return -EIO;
	}
	model->hw_alarm = rtc_tm_to_time64(&a->time);
	model->hw_alarm_enabled = a->enabled;
	model->alarms.push_back(model->hw_alarm);
	return 0;
}
int m_alarm_irq_enable(struct device *, unsigned int enabled)
{
	model->hw_alarm_enabled = enabled;
	return 0;
}

constexpr struct rtc_class_ops model_ops = {
	nullptr, m_read_time, m_set_time, m_read_alarm, m_set_alarm, nullptr, m_alarm_irq_enable, nullptr, nullptr,
};

void class_up()
{
	static bool up;
	if (!up) {
		up = true;
		cred_test::boot_once();
		ASSERT_EQ(rtc_class_boot_init(), 0);
	}
}

// One RTC over the model for the body; the parent goes away after it.
void with_rtc(clock_model &m, std::function<void(struct rtc_device *)> body, time64_t range_min = 0,
	      timeu64_t range_max = 0)
{
	run([&] {
		class_up();
		model = &m;
		static test_bus bus("rtctest");
		struct device *parent = new_device(&bus.bus, "rtcparent", nullptr);
		ASSERT_EQ(device_add(parent), 0);
		struct rtc_device *rtc = devm_rtc_allocate_device(parent);
		ASSERT_FALSE(IS_ERR(rtc));
		rtc->ops = &model_ops;
		rtc->range_min = range_min;
		rtc->range_max = range_max;
		ASSERT_EQ(rtc_register_device(rtc), 0);
		body(rtc);
		flush_work(&rtc->irqwork);
		devres_drain_device(parent);
		device_unregister(parent);
		model = nullptr;
	});
}

unsigned long take_events(struct rtc_device *rtc)
{
	flush_work(&rtc->irqwork);
	unsigned long v = rtc->irq_data;
	rtc->irq_data = 0;
	return v;
}

TEST(RtcCore, RangeWithStartYearShiftsReadsAndWrites)
{
	clock_model m;
	m.secs = 946684800; // raw 2000-01-01
	with_rtc(m, [&](struct rtc_device *rtc) {
		// The start year comes from the parent's property; set it as the registration
		// would have read it.
		rtc->start_secs = 4102444800; // 2100-01-01
		rtc->set_start_time = true;
		rtc->offset_secs = 4102444800 - 946684800;
		struct rtc_time tm;
		ASSERT_EQ(rtc_read_time(rtc, &tm), 0);
		EXPECT_EQ(tm.tm_year, 200);
		EXPECT_EQ(tm.tm_mon, 0);
		EXPECT_EQ(tm.tm_mday, 1);
		rtc_time64_to_tm(4102444800, &tm);
		ASSERT_EQ(rtc_set_time(rtc, &tm), 0);
		EXPECT_EQ(m.secs, 946684800);
		// The last second of the shifted window is taken, the one after is not.
		rtc_time64_to_tm(4102444800 + (4102444799 - 946684800), &tm);
		EXPECT_EQ(rtc_set_time(rtc, &tm), 0);
		rtc_time64_to_tm(4102444800 + (4102444799 - 946684800) + 1, &tm);
		EXPECT_EQ(rtc_set_time(rtc, &tm), -ERANGE);
	}, 946684800, 4102444799);
}

TEST(RtcCore, DeclaredRangeRefusesTimesPastIt)
{
	clock_model m;
	with_rtc(m, [&](struct rtc_device *rtc) {
		struct rtc_time tm;
		rtc_time64_to_tm(4294967295, &tm);
		EXPECT_EQ(rtc_set_time(rtc, &tm), 0);
		EXPECT_EQ(m.secs, 4294967295);
		rtc_time64_to_tm(4294967296, &tm);
		EXPECT_EQ(rtc_set_time(rtc, &tm), -ERANGE);
		EXPECT_EQ(m.secs, 4294967295);
		struct rtc_wkalrm alarm = {};
		alarm.enabled = 1;
		rtc_time64_to_tm(4354819200, &alarm.time); // 2108
		EXPECT_EQ(rtc_set_alarm(rtc, &alarm), -ERANGE);
	}, 0, 4294967295);
}

TEST(RtcCore, AlarmAlreadyDueFiresFromTheWork)
{
	clock_model m;
	with_rtc(m, [&](struct rtc_device *rtc) {
		struct rtc_wkalrm alarm = {};
		alarm.enabled = 1;
		rtc_time64_to_tm(m.secs - 5, &alarm.time);
		EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
		EXPECT_EQ(take_events(rtc), 0x1A0UL);
		EXPECT_EQ(m.set_alarm_calls, 0); // nothing due in the past is programmed
		EXPECT_FALSE(rtc->aie_timer.enabled);
		// An alarm at the very second of now is due as well.
		rtc_time64_to_tm(m.secs, &alarm.time);
		EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
		EXPECT_EQ(take_events(rtc), 0x1A0UL);
		// One second ahead is programmed and waits.
		rtc_time64_to_tm(m.secs + 1, &alarm.time);
		EXPECT_EQ(rtc_set_alarm(rtc, &alarm), 0);
		EXPECT_EQ(take_events(rtc), 0UL);
		ASSERT_EQ(m.alarms.size(), 1u);
		EXPECT_EQ(m.alarms[0], m.secs + 1);
		// The chip's interrupt: the work finds the alarm due once the second has come.
		m.secs++;
		rtc_update_irq(rtc, 1, RTC_AF | RTC_IRQF);
		EXPECT_EQ(take_events(rtc), 0x1A0UL);
	});
}

TEST(RtcCore, DriverRefusingAnAlarmFourTimesDropsItsTimer)
{
	for (int failures : {3, 4}) {
		clock_model m;
		std::string log;
		with_rtc(m, [&](struct rtc_device *rtc) {
			struct rtc_timer later, due;
			rtc_timer_init(&later, nullptr, rtc);
			rtc_timer_init(&due, rtc_aie_update_irq, rtc);
			ASSERT_EQ(rtc_timer_start(rtc, &later, ktime_set(m.secs + 100, 0), 0), 0);
			m.set_alarm_calls = 0;
			m.set_alarm_failures = failures;
			log = captured([&] {
				// Due at once: the work fires it and then programs `later`.
				ASSERT_EQ(rtc_timer_start(rtc, &due, ktime_set(m.secs - 1, 0), 0), 0);
				flush_work(&rtc->irqwork);
			});
			if (failures == 4) {
				EXPECT_EQ(m.set_alarm_calls, 4);
				EXPECT_FALSE(later.enabled);
			} else {
				EXPECT_EQ(m.set_alarm_calls, 4); // three refusals, then taken
				EXPECT_TRUE(later.enabled);
				rtc_timer_cancel(rtc, &later);
			}
			EXPECT_EQ(take_events(rtc), 0x1A0UL);
		});
		EXPECT_EQ(log.find("__rtc_set_alarm: err=-5") != std::string::npos, failures == 4) << log;
	}
}

TEST(RtcCore, UpdateEventsEverySecond)
{
	clock_model m;
	m.secs = 10;
	with_rtc(m, [&](struct rtc_device *rtc) {
		ASSERT_EQ(rtc_update_irq_enable(rtc, 1), 0);
		ASSERT_EQ(m.alarms.size(), 1u);
		EXPECT_EQ(m.alarms.back(), 11);
		for (time64_t s = 11; s <= 13; s++) {
			// An interrupt before the second changes fires nothing.
			rtc_update_irq(rtc, 1, RTC_AF | RTC_IRQF);
			EXPECT_EQ(take_events(rtc), 0UL) << s;
			m.secs = s;
			rtc_update_irq(rtc, 1, RTC_AF | RTC_IRQF);
			EXPECT_EQ(take_events(rtc), 0x190UL) << s;
			EXPECT_EQ(m.alarms.back(), s + 1);
		}
		ASSERT_EQ(rtc_update_irq_enable(rtc, 0), 0);
		EXPECT_FALSE(m.hw_alarm_enabled);
	});
}

// The character device through its file operations, as open(2), read(2) and ioctl(2) reach
// them.
struct rtc_file {
	struct inode inode = {};
	struct file file = {};
	const struct file_operations *fops;
	explicit rtc_file(struct rtc_device *rtc) : fops(rtc->char_dev.ops)
	{
		inode.i_cdev = &rtc->char_dev;
	}
	int open() { return fops->open(&inode, &file); }
	void release() { fops->release(&inode, &file); }
	long ioctl(unsigned int cmd, unsigned long arg) { return fops->unlocked_ioctl(&file, cmd, arg); }
	ssize_t read(void *ubuf, size_t n) { return fops->read(&file, (char *)ubuf, n, nullptr); }
};

TEST(RtcCore, CharacterDevice)
{
	clock_model m;
	cred_test::user_memory um;
	with_rtc(m, [&](struct rtc_device *rtc) {
		ASSERT_NE(rtc->dev.devt, 0u);
		rtc_file f(rtc), g(rtc);
		ASSERT_EQ(f.open(), 0);
		EXPECT_EQ(g.open(), -EBUSY);
		f.file.f_flags = O_NONBLOCK;
		auto buf = um.alloc<unsigned long>(2);
		EXPECT_EQ(f.read(buf.u, 4), -EAGAIN);
		// Events as the update timer reports them, five of them, then a read of each size.
		for (size_t n : {2, 5, 3, 7})
			EXPECT_EQ(f.read(buf.u, n), -EINVAL) << n;
		rtc->irq_data = 0x1234567890ULL | 0x190;
		buf[0] = ~0UL;
		EXPECT_EQ(f.read(buf.u, 4), 4);
		EXPECT_EQ(buf[0] & 0xffffffffUL, 0x34567890UL | 0x190);
		EXPECT_EQ(buf[0] >> 32, 0xffffffffUL); // nothing past the 4 bytes
		rtc->irq_data = 0x1234567890ULL | 0x190;
		EXPECT_EQ(f.read(buf.u, 8), 8);
		EXPECT_EQ(buf[0], 0x1234567890ULL | 0x190);
		EXPECT_EQ(f.read(buf.u, 16), -EAGAIN); // taken and cleared

		auto tm = um.alloc<struct rtc_time>();
		rtc_time64_to_tm(1939291200, tm.k);
		{
			cred_test::without_capability no_time(CAP_SYS_TIME);
			EXPECT_EQ(f.ioctl(RTC_SET_TIME, (unsigned long)tm.u), -EACCES);
		}
		EXPECT_EQ(m.secs, 1000000000);
		EXPECT_EQ(f.ioctl(RTC_SET_TIME, (unsigned long)tm.u), 0);
		EXPECT_EQ(m.secs, 1939291200);

		{
			cred_test::without_capability no_res(CAP_SYS_RESOURCE);
			EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 64), 0);
			EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 65), -EACCES);
			EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 128), -EACCES);
		}
		EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 8192), 0);
		EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 8193), -EINVAL);
		EXPECT_EQ(f.ioctl(RTC_IRQP_SET, 0), -EINVAL);
		auto freq = um.alloc<unsigned long>();
		EXPECT_EQ(f.ioctl(RTC_IRQP_READ, (unsigned long)freq.u), 0);
		EXPECT_EQ(*freq, 8192UL);

		// RTC_ALM_SET: the time of day 11:00:00 is past at 12:00, so tomorrow.
		auto alm = um.alloc<struct rtc_time>();
		*alm.k = {0, 0, 11, 1, 1, 1, 9, 9, 9};
		EXPECT_EQ(f.ioctl(RTC_ALM_SET, (unsigned long)alm.u), 0);
		struct rtc_wkalrm got;
		ASSERT_EQ(rtc_read_alarm(rtc, &got), 0);
		EXPECT_EQ(rtc_tm_to_time64(&got.time), 1939291200 + 23 * 3600);
		EXPECT_EQ(got.enabled, 0);
		// 13:00:00 is still ahead today.
		*alm.k = {0, 0, 13, 1, 1, 1, 9, 9, 9};
		EXPECT_EQ(f.ioctl(RTC_ALM_SET, (unsigned long)alm.u), 0);
		ASSERT_EQ(rtc_read_alarm(rtc, &got), 0);
		EXPECT_EQ(rtc_tm_to_time64(&got.time), 1939291200 + 3600);
		EXPECT_EQ(f.ioctl(_IO('p', 0x7f), 0), -ENOTTY);
		f.release();
		EXPECT_EQ(g.open(), 0);
		g.release();
	});
}

// What RTC_ALM_SET hands on: the date of tomorrow and -1 in the fields it does not know.
TEST(RtcCore, AlmSetFillsTheDate)
{
	clock_model m;
	m.secs = 1939291200; // 2031-06-15 12:00:00
	cred_test::user_memory um;
	with_rtc(m, [&](struct rtc_device *rtc) {
		rtc_file f(rtc);
		ASSERT_EQ(f.open(), 0);
		auto alm = um.alloc<struct rtc_time>();
		*alm.k = {30, 59, 11, 0, 0, 0, 0, 0, 0};
		EXPECT_EQ(f.ioctl(RTC_ALM_SET, (unsigned long)alm.u), 0);
		struct rtc_wkalrm got;
		ASSERT_EQ(rtc_read_alarm(rtc, &got), 0);
		EXPECT_EQ(got.time.tm_mday, 16);
		EXPECT_EQ(got.time.tm_mon, 5);
		EXPECT_EQ(got.time.tm_year, 131);
		f.release();
	});
}

TEST(RtcCore, ClassSleepSlots)
{
	run([] { class_up(); });
	const struct dev_pm_ops *pm = rtc_class->pm;
	ASSERT_EQ(pm, &rtc_class_dev_pm_ops);
	EXPECT_EQ(pm->suspend, rtc_suspend);
	EXPECT_EQ(pm->freeze, rtc_suspend);
	EXPECT_EQ(pm->poweroff, rtc_suspend);
	EXPECT_EQ(pm->resume, rtc_resume);
	EXPECT_EQ(pm->thaw, rtc_resume);
	EXPECT_EQ(pm->restore, rtc_resume);
	// Every other slot stays empty.
	struct dev_pm_ops rest = *pm;
	rest.suspend = rest.freeze = rest.poweroff = rest.resume = rest.thaw = rest.restore = nullptr;
	struct dev_pm_ops none = {};
	EXPECT_EQ(memcmp(&rest, &none, sizeof(none)), 0);
}

TEST(RtcCore, FailedClassRefusesRegistration)
{
	run([] {
		class_up();
		struct class_ *saved = rtc_class;
		rtc_class = (struct class_ *)ERR_PTR(-ENOMEM);
		static test_bus bus("rtcfail");
		struct device *parent = new_device(&bus.bus, "rtcfailparent", nullptr);
		ASSERT_EQ(device_add(parent), 0);
		EXPECT_EQ(PTR_ERR(devm_rtc_allocate_device(parent)), -ENODEV);
		rtc_class = nullptr;
		EXPECT_EQ(PTR_ERR(devm_rtc_allocate_device(parent)), -ENODEV);
		rtc_class = saved;
		device_unregister(parent);
	});
}

TEST(RtcCore, NoRegionMeansNoNodes)
{
	clock_model m;
	run([&] { class_up(); });
	dev_t saved = rtc_devt;
	rtc_devt = 0;
	with_rtc(m, [&](struct rtc_device *rtc) {
		EXPECT_TRUE(rtc->registered);
		EXPECT_EQ(rtc->dev.devt, 0u);
	});
	rtc_devt = saved;
}

} // namespace
