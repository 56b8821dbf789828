// The "power" directory of devices through a sysfs mount: the runtime, QoS and wakeup
// attributes, what they refuse, and the "wakeup" class devices of wakeup sources.
#include "pm_fixture.h"

#include <ombri/timekeeping.h>

using namespace pm_test;
using devmodel_test::test_bus;

namespace {

TEST(PowerAttrs, RuntimeGroup)
{
	run([] {
		test_bus bus("attrbus");
		power_files fs;
		pm_device d(&bus.bus, "attr-rt");
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "unsupported\n");
		d.suspended_enabled();
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "suspended\n");
		EXPECT_EQ(fs.get(d.dev, "power/control"), "auto\n");
		// "on" resumes and holds the device, "auto" lets it go.
		EXPECT_EQ(fs.put(d.dev, "power/control", "on\n"), 3);
		EXPECT_EQ(fs.get(d.dev, "power/control"), "on\n");
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "active\n");
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 1);
		EXPECT_EQ(fs.put(d.dev, "power/control", "maybe"), -EINVAL);
		EXPECT_EQ(fs.get(d.dev, "power/control"), "on\n");
		EXPECT_EQ(fs.put(d.dev, "power/control", "auto"), 4);
		flush_workqueue(pm_wq);
		EXPECT_EQ(atomic_read(&d.dev->power.usage_count), 0);
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "suspended\n");
		// Times in whole milliseconds.
		u64 before = pm_runtime_suspended_time(d.dev);
		advance_ns(7 * NSEC_PER_MSEC + 999999);
		EXPECT_EQ(fs.get(d.dev, "power/runtime_suspended_time"),
			  std::to_string((before + 7999999) / 1000000) + "\n");
		d.s().resume = -EIO;
		EXPECT_EQ(pm_runtime_resume(d.dev), -EIO);
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "error\n");
		EXPECT_EQ(pm_runtime_set_suspended(d.dev), 0);

		// Without runtime callbacks there is nothing to show.
		pm_runtime_no_callbacks(d.dev);
		EXPECT_EQ(fs.get(d.dev, "power/runtime_status"), "error -2");
		EXPECT_EQ(fs.get(d.dev, "power/control"), "error -2");
	});
}

TEST(PowerAttrs, AutosuspendDelay)
{
	run([] {
		test_bus bus("attrbus");
		power_files fs;
		pm_device d(&bus.bus, "attr-delay");
		EXPECT_EQ(fs.get(d.dev, "power/autosuspend_delay_ms"), "error -5");
		EXPECT_EQ(fs.put(d.dev, "power/autosuspend_delay_ms", "10"), -EIO);
		pm_runtime_use_autosuspend(d.dev);
		struct {
			const char *text;
			long ret;
			const char *reads;
		} writes[] = {
			{"-1", 2, "-1\n"},
			{"4294967296", -EINVAL, "-1\n"},
			{"12x", -EINVAL, "-1\n"},
			{"2147483647\n", 11, "2147483647\n"},
			{"2147483648", -EINVAL, "2147483647\n"},
			{"-2147483648", 11, "-2147483648\n"},
			{"-2147483649", -EINVAL, "-2147483648\n"},
			{"0x10", -EINVAL, "-2147483648\n"},
			{"250", 3, "250\n"},
		};
		for (auto &w : writes) {
			EXPECT_EQ(fs.put(d.dev, "power/autosuspend_delay_ms", w.text), w.ret) << w.text;
			EXPECT_EQ(fs.get(d.dev, "power/autosuspend_delay_ms"), w.reads) << w.text;
		}
	});
}

std::vector<s32> tolerances;

TEST(PowerAttrs, QosGroups)
{
	run([] {
		test_bus bus("attrbus");
		power_files fs;
		pm_device d(&bus.bus, "attr-qos");
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_resume_latency_us"), "error -2");
		ASSERT_EQ(dev_pm_qos_expose_latency_limit(d.dev, PM_QOS_RESUME_LATENCY_NO_CONSTRAINT), 0);
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_resume_latency_us"), "0\n");
		struct {
			const char *text;
			long ret;
			const char *reads;
			s32 aggregate;
		} latency[] = {
			{"n/a", 3, "n/a\n", 0},
			{"0", 1, "0\n", S32_MAX},
			{"n/a\n", 4, "n/a\n", 0},
			{"2147483646", 10, "2147483646\n", 2147483646},
			{"2147483647", -EINVAL, "2147483646\n", 2147483646},
			{"-1", -EINVAL, "2147483646\n", 2147483646},
			{"0x10", 4, "16\n", 16},
			{"1", 1, "1\n", 1},
			{"none", -EINVAL, "1\n", 1},
		};
		for (auto &w : latency) {
			EXPECT_EQ(fs.put(d.dev, "power/pm_qos_resume_latency_us", w.text), w.ret) << w.text;
			EXPECT_EQ(fs.get(d.dev, "power/pm_qos_resume_latency_us"), w.reads) << w.text;
			EXPECT_EQ(dev_pm_qos_read_value(d.dev, DEV_PM_QOS_RESUME_LATENCY), w.aggregate) << w.text;
		}
		dev_pm_qos_hide_latency_limit(d.dev);
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_resume_latency_us"), "error -2");

		ASSERT_EQ(dev_pm_qos_expose_flags(d.dev, 0), 0);
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_no_power_off"), "0\n");
		struct {
			const char *text;
			long ret;
			const char *reads;
		} flags[] = {
			{"1", 1, "1\n"}, {"2", -EINVAL, "1\n"}, {"-1", -EINVAL, "1\n"}, {"0\n", 2, "0\n"}, {"yes", -EINVAL, "0\n"},
		};
		for (auto &w : flags) {
			EXPECT_EQ(fs.put(d.dev, "power/pm_qos_no_power_off", w.text), w.ret) << w.text;
			EXPECT_EQ(fs.get(d.dev, "power/pm_qos_no_power_off"), w.reads) << w.text;
		}
		dev_pm_qos_hide_flags(d.dev);

		// Latency tolerance needs the device's callback, which hears every change of the
		// aggregate.
		EXPECT_EQ(dev_pm_qos_expose_latency_tolerance(d.dev), -EINVAL);
		tolerances.clear();
		d.dev->power.set_latency_tolerance = [](struct device *, s32 v) { tolerances.push_back(v); };
		ASSERT_EQ(dev_pm_qos_expose_latency_tolerance(d.dev), 0);
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_latency_tolerance_us"), "auto\n");
		struct {
			const char *text;
			long ret;
			const char *reads;
		} tolerance[] = {
			{"any", 3, "any\n"}, {"-2", -EINVAL, "any\n"}, {"5", 1, "5\n"},    {"auto\n", 5, "auto\n"},
			{"-1", -EINVAL, "auto\n"}, {"0", 1, "0\n"}, {"sometimes", -EINVAL, "0\n"},
		};
		for (auto &w : tolerance) {
			EXPECT_EQ(fs.put(d.dev, "power/pm_qos_latency_tolerance_us", w.text), w.ret) << w.text;
			EXPECT_EQ(fs.get(d.dev, "power/pm_qos_latency_tolerance_us"), w.reads) << w.text;
		}
		EXPECT_EQ(tolerances, (std::vector<s32>{S32_MAX, 5, -1, 0}));
		dev_pm_qos_hide_latency_tolerance(d.dev);
		EXPECT_EQ(fs.get(d.dev, "power/pm_qos_latency_tolerance_us"), "error -2");
		d.dev->power.set_latency_tolerance = nullptr;
	});
}

TEST(PowerAttrs, WakeupGroupAndClassDevice)
{
	run([] {
		test_bus bus("attrbus");
		power_files fs;
		pm_device d(&bus.bus, "attr-wake");
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "error -2") << "not capable: no group";
		device_set_wakeup_capable(d.dev, true);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "disabled\n");
		EXPECT_EQ(fs.get(d.dev, "power/wakeup_count"), "\n");
		EXPECT_EQ(fs.put(d.dev, "power/wakeup", "enable"), -EINVAL);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "disabled\n");
		EXPECT_EQ(fs.put(d.dev, "power/wakeup", "enabled\n"), 8);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "enabled\n");
		struct wakeup_source *ws = d.dev->power.wakeup;
		ASSERT_NE(ws, nullptr);
		ASSERT_NE(ws->dev, nullptr);
		EXPECT_EQ(std::string(dev_name(ws->dev)), "wakeup" + std::to_string(ws->id));
		EXPECT_EQ(ws->dev->parent, d.dev);
		EXPECT_EQ(fs.put(d.dev, "power/wakeup", "enable"), -EINVAL);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "enabled\n");

		// One event of 5 ms, then 3 ms idle: the statistics of both views.
		__pm_stay_awake(ws);
		advance_ns(5 * NSEC_PER_MSEC);
		EXPECT_EQ(fs.get(ws->dev, "active_time_ms"), "5\n");
		EXPECT_EQ(fs.get(ws->dev, "total_time_ms"), "5\n");
		EXPECT_EQ(fs.get(ws->dev, "max_time_ms"), "5\n");
		EXPECT_EQ(fs.get(d.dev, "power/wakeup_active"), "1\n");
		__pm_relax(ws);
		long long changed_ms = ktime_get() / 1000000;
		pm_wakeup_ws_event(ws, 0, false);
		advance_ns(3 * NSEC_PER_MSEC);
		struct {
			const char *file, *reads;
		} class_files[] = {
			{"name", "attr-wake\n"},   {"active_count", "2\n"}, {"event_count", "2\n"},
			{"wakeup_count", "0\n"},   {"expire_count", "0\n"}, {"active_time_ms", "0\n"},
			{"total_time_ms", "5\n"},  {"max_time_ms", "5\n"},  {"prevent_suspend_time_ms", "0\n"},
		};
		for (auto &c : class_files)
			EXPECT_EQ(fs.get(ws->dev, c.file), c.reads) << c.file;
		EXPECT_EQ(fs.get(ws->dev, "last_change_ms"), std::to_string(changed_ms) + "\n");
		struct {
			const char *file, *reads;
		} power_files_of_dev[] = {
			{"power/wakeup_count", "0\n"},         {"power/wakeup_active_count", "2\n"},
			{"power/wakeup_abort_count", "0\n"},   {"power/wakeup_expire_count", "0\n"},
			{"power/wakeup_active", "0\n"},        {"power/wakeup_total_time_ms", "5\n"},
			{"power/wakeup_max_time_ms", "5\n"},
		};
		for (auto &c : power_files_of_dev)
			EXPECT_EQ(fs.get(d.dev, c.file), c.reads) << c.file;

		EXPECT_EQ(fs.put(d.dev, "power/wakeup", "disabled"), 8);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "disabled\n");
		EXPECT_EQ(d.dev->power.wakeup, nullptr);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup_active_count"), "\n");
		// The field cleared behind the group's back: an empty line, writes refused.
		d.dev->power.can_wakeup = false;
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "\n");
		EXPECT_EQ(fs.put(d.dev, "power/wakeup", "enabled"), -EINVAL);
		d.dev->power.can_wakeup = true;
		device_set_wakeup_capable(d.dev, false);
		EXPECT_EQ(fs.get(d.dev, "power/wakeup"), "error -2");
	});
}

} // namespace
