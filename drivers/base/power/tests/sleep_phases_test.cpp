// The system-sleep phases over devices of the test bus whose tables (a type's, a bus's, a
// driver's, a power domain's) record every call: the walk order of each phase, which
// source's member runs, asynchronous devices and the waits, failures and wake-ups in the
// middle of a phase, and the lists a cycle leaves behind.
#include "pm_fixture.h"

#include <mutex>

#include <ombri/async.h>
#include <ombri/pm.h>
#include <ombri/sched.h>
#include <ombri/suspend.h>

using namespace pm_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

std::mutex calls_lock;
std::vector<std::string> calls;
// Scripted answers: "phase device" → error.
std::map<std::string, int> answers;
// Run inside a callback: "phase device" → what to do.
std::map<std::string, std::function<void(struct device *)>> during;

int note(const char *source, const char *phase, struct device *dev)
{
	std::string key = std::string(phase) + " " + dev_name(dev);
	{
		std::lock_guard<std::mutex> g(calls_lock);
		calls.push_back(std::string(source) + ":" + key);
	}
	auto d = during.find(key);
	if (d != during.end())
		d->second(dev);
	auto a = answers.find(key);
	return a == answers.end() ? 0 : a->second;
}

std::string calls_text()
{
	std::lock_guard<std::mutex> g(calls_lock);
	std::string s;
	for (auto &c : calls)
		s += (s.empty() ? "" : ", ") + c;
	return s;
}

void reset_calls()
{
	std::lock_guard<std::mutex> g(calls_lock);
	calls.clear();
	answers.clear();
	during.clear();
}

// A table whose every system-sleep member records itself under the source's name.
#define SLEEP_TABLE(NAME, SRC)                                                                            \
	const struct dev_pm_ops NAME = {                                                                  \
		.prepare = [](struct device *d) { return note(SRC, "prepare", d); },                      \
		.complete = [](struct device *d) { (void)note(SRC, "complete", d); },                     \
		.suspend = [](struct device *d) { return note(SRC, "suspend", d); },                      \
		.resume = [](struct device *d) { return note(SRC, "resume", d); },                        \
		.freeze = [](struct device *d) { return note(SRC, "freeze", d); },                        \
		.thaw = [](struct device *d) { return note(SRC, "thaw", d); },                            \
		.suspend_late = [](struct device *d) { return note(SRC, "suspend_late", d); },            \
		.resume_early = [](struct device *d) { return note(SRC, "resume_early", d); },            \
		.freeze_late = [](struct device *d) { return note(SRC, "freeze_late", d); },              \
		.suspend_noirq = [](struct device *d) { return note(SRC, "suspend_noirq", d); },          \
		.resume_noirq = [](struct device *d) { return note(SRC, "resume_noirq", d); },            \
		.freeze_noirq = [](struct device *d) { return note(SRC, "freeze_noirq", d); },            \
	}

SLEEP_TABLE(type_table, "type");
SLEEP_TABLE(driver_table, "driver");
SLEEP_TABLE(class_table, "class");
SLEEP_TABLE(bus_table, "bus");
SLEEP_TABLE(domain_table, "domain");

struct device_type sleep_type = {.name = "sleeptest", .pm = &type_table};
// A type table that has only the runtime members: present, but empty for system sleep.
const struct dev_pm_ops runtime_only = {.runtime_suspend = cb_suspend, .runtime_resume = cb_resume};
struct device_type runtime_only_type = {.name = "sleeptest-rt", .pm = &runtime_only};

// The devices of the test bus that are not ours sit in the list too; a trace of ours only.
std::vector<std::string> list_order(const std::vector<struct device *> &ours)
{
	struct ctx {
		const std::vector<struct device *> *ours;
		std::vector<std::string> names;
	} c{&ours, {}};
	dpm_for_each_dev(&c, [](struct device *dev, void *data) {
		auto *c = static_cast<ctx *>(data);
		for (auto *d : *c->ours)
			if (d == dev)
				c->names.push_back(dev_name(dev));
	});
	return c.names;
}

int full_suspend(pm_message_t msg)
{
	int error = dpm_suspend_start(msg);
	if (error)
		return error;
	return dpm_suspend_end(msg);
}

void full_resume(pm_message_t msg)
{
	dpm_resume_start(msg);
	dpm_resume_end(msg);
}

TEST(SleepPhases, FullCycleWalksEachListInItsDirectionAndRestoresTheOrder)
{
	run([] {
		test_bus bus("sleepbus");
		pm_device a(&bus.bus, "sp-a", nullptr, &sleep_type);
		pm_device b(&bus.bus, "sp-b", a.dev, &sleep_type);
		pm_device c(&bus.bus, "sp-c", nullptr, &sleep_type);
		std::vector<struct device *> ours = {a.dev, b.dev, c.dev};
		reset_calls();
		ASSERT_EQ(full_suspend(PMSG_SUSPEND), 0);
		EXPECT_TRUE(b.dev->power.is_suspended && b.dev->power.is_late_suspended &&
			    b.dev->power.is_noirq_suspended && b.dev->power.is_prepared);
		full_resume(PMSG_RESUME);
		EXPECT_EQ(calls_text(),
			  "type:prepare sp-a, type:prepare sp-b, type:prepare sp-c, "
			  "type:suspend sp-c, type:suspend sp-b, type:suspend sp-a, "
			  "type:suspend_late sp-c, type:suspend_late sp-b, type:suspend_late sp-a, "
			  "type:suspend_noirq sp-c, type:suspend_noirq sp-b, type:suspend_noirq sp-a, "
			  "type:resume_noirq sp-a, type:resume_noirq sp-b, type:resume_noirq sp-c, "
			  "type:resume_early sp-a, type:resume_early sp-b, type:resume_early sp-c, "
			  "type:resume sp-a, type:resume sp-b, type:resume sp-c, "
			  "type:complete sp-c, type:complete sp-b, type:complete sp-a");
		EXPECT_FALSE(b.dev->power.is_suspended || b.dev->power.is_late_suspended ||
			     b.dev->power.is_noirq_suspended || b.dev->power.is_prepared);
		EXPECT_EQ(list_order(ours), (std::vector<std::string>{"sp-a", "sp-b", "sp-c"}));
		// The prepare's usage reference is given back; late suspend's disable is undone.
		EXPECT_EQ(atomic_read(&a.dev->power.usage_count), 0);
		EXPECT_EQ(a.dev->power.disable_depth, 1u);
	});
}

TEST(SleepPhases, EventsOtherThanSuspendRunOnlyPrepareAndComplete)
{
	run([] {
		test_bus bus("sleepbus");
		pm_device a(&bus.bus, "sp-f", nullptr, &sleep_type);
		for (pm_message_t msg : {PMSG_FREEZE, PMSG_QUIESCE, PMSG_HIBERNATE}) {
			reset_calls();
			ASSERT_EQ(full_suspend(msg), 0) << msg.event;
			// Every device still passes through the lists.
			EXPECT_TRUE(a.dev->power.is_noirq_suspended) << msg.event;
			full_resume((pm_message_t){.event = PM_EVENT_THAW});
			EXPECT_EQ(calls_text(), "type:prepare sp-f, type:complete sp-f") << msg.event;
		}
	});
}

// Which table's member runs, per source arrangement: the first present source decides, and a
// null member there falls through to the driver only.
TEST(SleepPhases, TheFirstPresentSourceDecidesAndANullMemberFallsToTheDriver)
{
	run([] {
		static struct dev_pm_domain empty_domain = {};
		static struct dev_pm_domain full_domain = {.ops = domain_table};
		static struct class_ cls = {.name = "sleepcls", .pm = &class_table};
		struct row {
			const char *name;
			struct dev_pm_domain *domain;
			struct device_type *type;
			bool with_class;
			const char *suspended_by; // who ran the suspend
		} rows[] = {
			{"sp-dom", &full_domain, &sleep_type, true, "domain:suspend sp-dom"},
			{"sp-domnull", &empty_domain, &sleep_type, true, "driver:suspend sp-domnull"},
			{"sp-typenull", nullptr, &runtime_only_type, true, "driver:suspend sp-typenull"},
			{"sp-class", nullptr, nullptr, true, "class:suspend sp-class"},
			{"sp-bus", nullptr, nullptr, false, "bus:suspend sp-bus"},
		};
		test_bus bus("sleepsrc");
		bus.bus.pm = &bus_table;
		devmodel_test::test_driver drv("sleepdrv", &bus.bus);
		drv.drv.pm = &driver_table;
		ASSERT_EQ(driver_register(&drv.drv), 0);
		for (auto &r : rows) {
			struct device *dev = devmodel_test::new_device(&bus.bus, r.name, "sleepdrv");
			dev->type = r.type;
			ASSERT_EQ(device_add(dev), 0);
			ASSERT_TRUE(dev->driver) << r.name;
			// Set once the device is in place: only the sleep phases look at them here.
			dev->pm_domain = r.domain;
			if (r.with_class)
				dev->class_ = &cls;
			reset_calls();
			ASSERT_EQ(dpm_prepare(PMSG_SUSPEND), 0);
			ASSERT_EQ(dpm_suspend(PMSG_SUSPEND), 0);
			std::string text = calls_text();
			EXPECT_NE(text.find(r.suspended_by), std::string::npos) << r.name << ": " << text;
			// Exactly one table suspends the device.
			EXPECT_EQ(vfs_test::count_of(text, std::string("suspend ") + r.name), 1u) << r.name << ": " << text;
			dpm_resume_end(PMSG_RESUME);
			dev->pm_domain = nullptr;
			dev->class_ = nullptr;
			device_unregister(dev);
		}
		driver_unregister(&drv.drv);
	});
}

TEST(SleepPhases, OldStyleBusMethodsSuspendAndResumeWithoutTheDriver)
{
	run([] {
		test_bus bus("sleeplegacy");
		static std::vector<std::string> legacy;
		legacy.clear();
		bus.bus.suspend = [](struct device *dev, int event) {
			legacy.push_back("bus-suspend " + std::string(dev_name(dev)) + " " + std::to_string(event));
			return 0;
		};
		bus.bus.resume = [](struct device *dev) {
			legacy.push_back("bus-resume " + std::string(dev_name(dev)));
			return 0;
		};
		devmodel_test::test_driver drv("legacydrv", &bus.bus);
		drv.drv.pm = &driver_table;
		ASSERT_EQ(driver_register(&drv.drv), 0);
		struct device *dev = devmodel_test::new_device(&bus.bus, "sp-legacy", "legacydrv");
		ASSERT_EQ(device_add(dev), 0);
		reset_calls();
		ASSERT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
		dpm_resume_end(PMSG_RESUME);
		EXPECT_EQ(legacy, (std::vector<std::string>{"bus-suspend sp-legacy 2", "bus-resume sp-legacy"}));
		// The driver's table sees only prepare and complete (which have no old-style form).
		EXPECT_EQ(calls_text(), "driver:prepare sp-legacy, driver:complete sp-legacy");
		// A failing old-style suspend is reported under its own name.
		bus.bus.suspend = [](struct device *, int) { return -EIO; };
		std::string log = captured([&] {
			EXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), -EIO);
			dpm_resume_end(PMSG_RESUME);
		});
		EXPECT_NE(log.find("PM: legacy_suspend(): "), std::string::npos) << log;
		EXPECT_NE(log.find("PM: Device sp-legacy failed to suspend: error -5"), std::string::npos) << log;
		device_unregister(dev);
		driver_unregister(&drv.drv);
	});
}

TEST(SleepPhases, AParentWaitsForItsAsynchronousAndSynchronousChildren)
{
	run([] {
		test_bus bus("sleepasync");
		pm_device p(&bus.bus, "sp-parent", nullptr, &sleep_type);
		pm_device slow(&bus.bus, "sp-slow", p.dev, &sleep_type);
		pm_device sync(&bus.bus, "sp-sync", p.dev, &sleep_type);
		slow.dev->power.async_suspend = true;
		for (bool async_on : {true, false}) {
			async_suspend_enabled = async_on;
			reset_calls();
			std::atomic<bool> slow_done{false};
			// The asynchronous child takes its time; a parent that did not wait would pass it.
			during["suspend sp-slow"] = [&](struct device *) {
				for (int i = 0; i < 2000; i++)
					yield();
				slow_done = true;
			};
			during["suspend sp-parent"] = [&](struct device *) { EXPECT_TRUE(slow_done.load()); };
			ASSERT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
			std::string text = calls_text();
			EXPECT_GT(text.find("type:suspend sp-parent"), text.find("type:suspend sp-slow")) << text;
			EXPECT_GT(text.find("type:suspend sp-parent"), text.find("type:suspend sp-sync")) << text;
			// Resuming, both children wait for the parent.
			reset_calls();
			dpm_resume_end(PMSG_RESUME);
			text = calls_text();
			EXPECT_LT(text.find("type:resume sp-parent"), text.find("type:resume sp-slow")) << text;
			EXPECT_LT(text.find("type:resume sp-parent"), text.find("type:resume sp-sync")) << text;
		}
		async_suspend_enabled = 1;
	});
}

TEST(SleepPhases, ALateFailureRollsBackOnlyWhatWasLateSuspended)
{
	run([] {
		test_bus bus("sleeplate");
		pm_device d1(&bus.bus, "sp-l1", nullptr, &sleep_type);
		pm_device d2(&bus.bus, "sp-l2", nullptr, &sleep_type);
		pm_device d3(&bus.bus, "sp-l3", nullptr, &sleep_type);
		int failed_before = suspend_stats.failed_suspend_late;
		ASSERT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
		reset_calls();
		// The third device the walk meets is the first registered.
		answers["suspend_late sp-l1"] = -EIO;
		bool on_late_list = false;
		during["resume_early sp-l2"] = [&](struct device *) {
			// The failing device was moved with the others, to the head: its early step ran
			// first and only enabled runtime PM again (late suspend disabled it once more).
			on_late_list = !d1.dev->power.is_late_suspended && d1.dev->power.disable_depth == 1;
		};
		std::string log = captured([&] { EXPECT_EQ(dpm_suspend_late(PMSG_SUSPEND), -EIO); });
		EXPECT_TRUE(on_late_list);
		EXPECT_EQ(calls_text(), "type:suspend_late sp-l3, type:suspend_late sp-l2, type:suspend_late sp-l1, "
					"type:resume_early sp-l2, type:resume_early sp-l3");
		EXPECT_NE(log.find("PM: Device sp-l1 failed to suspend late: error -5"), std::string::npos) << log;
		EXPECT_EQ(suspend_stats.failed_suspend_late, failed_before + 1);
		// Runtime PM of all three is enabled as far as it was before the phase.
		for (auto *d : {d1.dev, d2.dev, d3.dev})
			EXPECT_EQ(d->power.disable_depth, 1u) << dev_name(d);
		EXPECT_FALSE(d1.dev->power.is_late_suspended);
		reset_calls();
		dpm_resume_end(PMSG_RESUME);
		EXPECT_EQ(calls_text(), "type:resume sp-l1, type:resume sp-l2, type:resume sp-l3, "
					"type:complete sp-l3, type:complete sp-l2, type:complete sp-l1");
	});
}

TEST(SleepPhases, FailuresAndWakeupsStopTheSuspendPhase)
{
	run([] {
		test_bus bus("sleepfail");
		pm_device d1(&bus.bus, "sp-w1", nullptr, &sleep_type);
		pm_device d2(&bus.bus, "sp-w2", nullptr, &sleep_type);
		pm_device d3(&bus.bus, "sp-w3", nullptr, &sleep_type);

		// A failing callback: its message, the device recorded, the rest undone.
		reset_calls();
		answers["suspend sp-w2"] = -EIO;
		int failed = suspend_stats.failed_suspend;
		std::string log = captured([&] {
			EXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), -EIO);
			dpm_resume_end(PMSG_RESUME);
		});
		EXPECT_NE(log.find("PM: Device sp-w2 failed to suspend: error -5\n"), std::string::npos) << log;
		EXPECT_NE(log.find("PM: dpm_run_callback(): "), std::string::npos) << log;
		EXPECT_EQ(suspend_stats.failed_suspend, failed + 1);
		EXPECT_STREQ(suspend_stats.failed_devs[(suspend_stats.last_failed_dev + 1) % 2], "sp-w2");
		std::string text = calls_text();
		EXPECT_EQ(text.find("type:suspend sp-w1"), std::string::npos) << text;
		EXPECT_NE(text.find("type:resume sp-w3"), std::string::npos) << text;
		EXPECT_EQ(text.find("type:resume sp-w2"), std::string::npos) << text;

		// A wake-up reported while the first device suspends: the next step returns 0 and
		// the phase -EBUSY, with no device blamed.
		reset_calls();
		during["suspend sp-w3"] = [](struct device *) { pm_system_wakeup(); };
		failed = suspend_stats.failed_suspend;
		log = captured([&] { EXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), -EBUSY); });
		pm_wakeup_clear(0);
		dpm_resume_end(PMSG_RESUME);
		EXPECT_EQ(log.find("failed to suspend"), std::string::npos) << log;
		EXPECT_EQ(suspend_stats.failed_suspend, failed + 1);
		text = calls_text();
		EXPECT_EQ(text.find("type:suspend sp-w2"), std::string::npos) << text;
		EXPECT_FALSE(d2.dev->power.is_suspended);
		EXPECT_EQ(text.find("type:resume sp-w2"), std::string::npos) << text;

		// A prepare that refuses stops the phase at that device; -EAGAIN is asked again.
		reset_calls();
		static int again;
		again = 2;
		answers["prepare sp-w2"] = -EINVAL;
		log = captured([&] { EXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), -EINVAL); });
		dpm_resume_end(PMSG_RESUME);
		EXPECT_NE(log.find("PM: Device sp-w2 not prepared for power transition: code -22"), std::string::npos)
			<< log;
		EXPECT_EQ(calls_text(), "type:prepare sp-w1, type:prepare sp-w2, type:complete sp-w1");
		reset_calls();
		during["prepare sp-w1"] = [](struct device *) {
			if (again > 0)
				answers["prepare sp-w1"] = -EAGAIN, again--;
			else
				answers.erase("prepare sp-w1");
		};
		answers["prepare sp-w1"] = -EAGAIN;
		ASSERT_EQ(dpm_prepare(PMSG_SUSPEND), 0);
		dpm_complete(PMSG_RESUME);
		EXPECT_EQ(vfs_test::count_of(calls_text(), "prepare sp-w1"), 3u) << calls_text();
	});
}

TEST(SleepPhases, ADeviceAddedUnderAPreparedParentIsWarnedAboutAndLeftOut)
{
	run([] {
		test_bus bus("sleepadd");
		pm_device p(&bus.bus, "sp-p", nullptr, &sleep_type);
		pm_device q(&bus.bus, "sp-q", nullptr, &sleep_type);
		reset_calls();
		ASSERT_EQ(dpm_prepare(PMSG_SUSPEND), 0);
		std::string log = captured([&] {
			struct device *late = devmodel_test::new_device(&bus.bus, "sp-late", nullptr, p.dev);
			late->type = &sleep_type;
			EXPECT_EQ(device_add(late), 0);
			ASSERT_EQ(dpm_suspend(PMSG_SUSPEND), 0);
			dpm_resume_end(PMSG_RESUME);
			EXPECT_EQ(list_order({p.dev, q.dev, late}), (std::vector<std::string>{"sp-p", "sp-q", "sp-late"}));
			device_unregister(late);
		});
		EXPECT_NE(log.find("parent sp-p should not be sleeping"), std::string::npos) << log;
		EXPECT_EQ(calls_text().find("sp-late"), std::string::npos) << calls_text();
	});
}

TEST(SleepPhases, ALeaveSuspendedDeviceStaysSuspendedThroughTheCycle)
{
	run([] {
		test_bus bus("sleepleave");
		devmodel_test::test_driver drv("leavedrv", &bus.bus);
		drv.drv.pm = &driver_table;
		ASSERT_EQ(driver_register(&drv.drv), 0);
		struct device *dev = devmodel_test::new_device(&bus.bus, "sp-leave", "leavedrv");
		// A type table without system-sleep members: no subsystem callback.
		dev->type = &runtime_only_type;
		ASSERT_EQ(device_add(dev), 0);
		ASSERT_EQ(pm_runtime_set_suspended(dev), 0);
		pm_runtime_enable(dev);
		dev->power.driver_flags = DPM_FLAG_LEAVE_SUSPENDED | DPM_FLAG_NEVER_SKIP;
		reset_calls();
		ASSERT_EQ(full_suspend(PMSG_SUSPEND), 0);
		EXPECT_FALSE(dev->power.must_resume);
		full_resume(PMSG_RESUME);
		// Its driver suspended it; no resume member ran, and it is still suspended.
		EXPECT_EQ(calls_text(), "driver:prepare sp-leave, driver:suspend sp-leave, driver:suspend_late sp-leave, "
					"driver:suspend_noirq sp-leave, driver:complete sp-leave");
		EXPECT_EQ(dev->power.runtime_status, RPM_SUSPENDED);
		EXPECT_FALSE(dev->power.is_suspended || dev->power.is_late_suspended);
		// Without the flag the same device is resumed.
		dev->power.driver_flags = DPM_FLAG_NEVER_SKIP;
		reset_calls();
		ASSERT_EQ(full_suspend(PMSG_SUSPEND), 0);
		EXPECT_TRUE(dev->power.must_resume);
		full_resume(PMSG_RESUME);
		EXPECT_NE(calls_text().find("driver:resume_noirq sp-leave, driver:resume_early sp-leave, driver:resume sp-leave"),
			  std::string::npos)
			<< calls_text();
		device_unregister(dev);
		driver_unregister(&drv.drv);
	});
}

} // namespace
