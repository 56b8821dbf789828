// Host tests of device power management: devices on the driver-model fixture's test bus
// whose runtime callbacks record the order they run in, return chosen errors and can take
// time on the virtual clock; the clock, pm_wq and the "wakeup" class up once per process.
#pragma once

#include "../../tests/devmodel_fixture.h"
#include "../../../../kernel/time/tests/time_fixture.h"

#include <map>
#include <string>
#include <vector>

#include <ombri/pm_qos.h>
#include <ombri/pm_runtime.h>
#include <ombri/pm_wakeup.h>

namespace pm_test {

using time_fixture::advance_ns;

inline void clock_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	jiffies_64 = INITIAL_JIFFIES;
	time_fixture::virt_cycles = 1000000;
	timekeeping_init();
	jiffies_clocksource_init();
	cs_boot_finish();
	clocksource_register_hz(&time_fixture::virt_counter, 62500000);
	hrtimers_init();
	// Timers stay on the CPU that arms them, where the test runs their queues.
	timer_migration_switch = false;
	// Expired timers run when the test runs the queues, not from a clock-event device.
	hrtimer_highres_allowed = false;
}

// The start-up's pieces that host tests do not run as initcalls.
inline void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			clock_up();
			ASSERT_EQ(pm_start_workqueue(), 0);
			ASSERT_EQ(wakeup_class_init(), 0);
		}
		fn();
	});
}

// Moves the clock in steps, running expired high-resolution timers, then the pm requests.
inline void pass_ms(unsigned int ms)
{
	for (unsigned int i = 0; i < ms * 10; i++) {
		advance_ns(NSEC_PER_MSEC / 10);
		hrtimer_run_queues();
	}
	flush_workqueue(pm_wq);
}

// What each device's callbacks do, by device name.
struct script {
	int suspend = 0, resume = 0, idle = 0;
	u64 takes_ns = 0; // time each callback spends on the virtual clock
	std::function<void(struct device *)> during_suspend, during_resume;
};
inline std::map<std::string, script> scripts;
inline std::vector<std::string> journal;

inline int record(struct device *dev, const char *what, int script::*ret,
		  std::function<void(struct device *)> script::*during)
{
	journal.push_back(std::string(what) + " " + dev_name(dev));
	script &s = scripts[dev_name(dev)];
	if (s.takes_ns)
		advance_ns(s.takes_ns);
	if (during && s.*during)
		(s.*during)(dev);
	return s.*ret;
}

inline int cb_suspend(struct device *dev) { return record(dev, "suspend", &script::suspend, &script::during_suspend); }
inline int cb_resume(struct device *dev) { return record(dev, "resume", &script::resume, &script::during_resume); }
inline int cb_idle(struct device *dev) { return record(dev, "idle", &script::idle, nullptr); }

inline const struct dev_pm_ops with_idle = {
	.runtime_suspend = cb_suspend, .runtime_resume = cb_resume, .runtime_idle = cb_idle};
inline const struct dev_pm_ops without_idle = {.runtime_suspend = cb_suspend, .runtime_resume = cb_resume};
inline struct device_type type_with_idle = {.name = "pmtest", .pm = &with_idle};
inline struct device_type type_without_idle = {.name = "pmtest-noidle", .pm = &without_idle};

inline std::string joined()
{
	std::string s;
	for (auto &e : journal)
		s += (s.empty() ? "" : ", ") + e;
	return s;
}

// A registered device of the test bus (no driver wants it) with the recording callbacks.
struct pm_device {
	struct device *dev;
	pm_device(struct bus_type *bus, const char *name, struct device *parent = nullptr,
		  struct device_type *type = &type_without_idle)
	{
		scripts[name] = script{};
		dev = devmodel_test::new_device(bus, name, nullptr, parent);
		dev->type = type;
		EXPECT_EQ(device_add(dev), 0);
	}
	~pm_device() { device_unregister(dev); }
	// Active and enabled, as a driver's probe leaves a device it powered up.
	void active()
	{
		EXPECT_EQ(pm_runtime_set_active(dev), 0);
		pm_runtime_enable(dev);
	}
	void suspended_enabled()
	{
		EXPECT_EQ(pm_runtime_set_suspended(dev), 0);
		pm_runtime_enable(dev);
	}
	script &s() { return scripts[dev_name(dev)]; }
};

} // namespace pm_test

namespace pm_test {

// The files of devices' "power" directories through a sysfs mount.
struct power_files : sysfs_mount {
	std::string get(struct device *dev, const std::string &path) { return read(&dev->kobj, path.c_str()); }
	ssize_t put(struct device *dev, const std::string &path, const std::string &text)
	{
		return write(&dev->kobj, path.c_str(), text);
	}
};

} // namespace pm_test
