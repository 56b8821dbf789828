// Asynchronous probing: which drivers probe in a task of their own (their preference, the
// boot option's list of names, a forced synchronous one), devices added and drivers
// registered both ways, and unregistering a driver while its probes are still queued.
#include <atomic>
#include <initializer_list>
#include <map>
#include <string>

#include "devmodel_fixture.h"

#include <ombri/completion.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>

namespace {

using namespace devmodel_test;

// The task each device was probed in, by device name. The names are entered before any
// probe runs, so that concurrent probes of different devices each write their own slot.
struct probe_tasks {
	std::map<std::string, struct task_struct *> by_dev;
	explicit probe_tasks(std::initializer_list<const char *> names)
	{
		for (const char *n : names)
			by_dev[n] = nullptr;
	}
	void note(struct device *dev) { by_dev.at(dev_name(dev)) = current; }
	struct task_struct *of(const char *name) { return by_dev.at(name); }
};

// Which drivers probe away from the task that offers the device: the driver's own
// preference first, then the boot option's comma-separated names, matched whole.
TEST(AsyncProbe, WhoProbesAsynchronously)
{
	struct Case {
		const char *driver;
		enum probe_type type;
		const char *names; // "driver_async_probe=" list
		bool async;
	} cases[] = {
		{"plain", PROBE_DEFAULT_STRATEGY, "", false},
		{"prefers", PROBE_PREFER_ASYNCHRONOUS, "", true},
		{"listed", PROBE_DEFAULT_STRATEGY, "other,listed", true},
		{"list", PROBE_DEFAULT_STRATEGY, "other,listed", false},   // a prefix is no match
		{"listedx", PROBE_DEFAULT_STRATEGY, "other,listed", false}, // nor a longer name
		{"forced", PROBE_FORCE_SYNCHRONOUS, "forced", false},
	};
	run([&cases] {
		test_bus bus("asyncwho");
		for (const Case &c : cases) {
			memcpy(async_probe_names, c.names, strlen(c.names) + 1);
			probe_tasks seen{"added", "waiting"};
			test_driver drv(c.driver, &bus.bus);
			drv.drv.probe_type = c.type;
			drv.during_probe = [&seen](struct device *dev) { seen.note(dev); };
			ASSERT_EQ(driver_register(&drv.drv), 0);
			// Added with the driver present, and present before the driver came.
			struct device *added = new_device(&bus.bus, "added", c.driver);
			ASSERT_EQ(device_add(added), 0);
			driver_unregister(&drv.drv);
			struct device *waiting = new_device(&bus.bus, "waiting", c.driver);
			ASSERT_EQ(device_add(waiting), 0);
			ASSERT_EQ(driver_register(&drv.drv), 0);
			wait_for_device_probe();
			for (struct device *d : {added, waiting}) {
				EXPECT_TRUE(device_is_bound(d)) << c.driver << " " << dev_name(d);
				struct task_struct *t = seen.of(dev_name(d));
				EXPECT_NE(t, nullptr) << c.driver << " " << dev_name(d);
				EXPECT_EQ(t != current, c.async) << c.driver << " " << dev_name(d);
			}
			device_unregister(added);
			device_unregister(waiting);
			driver_unregister(&drv.drv);
		}
		async_probe_names[0] = '\0';
	});
}

// A device offered to a synchronous and an asynchronous driver: the synchronous one is
// tried first in the offering task, whatever the registration order; when it declines, the
// other probes in a task of its own.
TEST(AsyncProbe, SynchronousDriversAreTriedFirst)
{
	run([] {
		test_bus bus("asyncmix");
		// A device matches every driver whose name starts with the text it wants.
		bus.bus.match = [](struct device *dev, struct device_driver *drv) {
			const char *wants = (const char *)dev->platform_data;
			return wants && !strncmp(drv->name, wants, strlen(wants)) ? 1 : 0;
		};
		std::vector<std::string> journal;
		test_driver::journal = &journal;
		probe_tasks seen{"dev"};
		test_driver async_drv("mix-async", &bus.bus), sync_drv("mix-sync", &bus.bus);
		async_drv.drv.probe_type = PROBE_PREFER_ASYNCHRONOUS;
		async_drv.during_probe = [&seen](struct device *dev) { seen.note(dev); };
		sync_drv.answers = {-ENODEV};
		ASSERT_EQ(driver_register(&async_drv.drv), 0);
		ASSERT_EQ(driver_register(&sync_drv.drv), 0);
		struct device *d = new_device(&bus.bus, "dev", "mix-");
		ASSERT_EQ(device_add(d), 0);
		wait_for_device_probe();
		EXPECT_EQ(journal, (std::vector<std::string>{"probe mix-sync dev", "probe mix-async dev"}));
		EXPECT_EQ(d->driver, &async_drv.drv);
		EXPECT_NE(seen.of("dev"), nullptr);
		EXPECT_NE(seen.of("dev"), current);
		test_driver::journal = nullptr;
		device_unregister(d);
		driver_unregister(&sync_drv.drv);
		driver_unregister(&async_drv.drv);
	});
}

// Unregistering a driver right after its probes were queued waits for them, then unbinds
// every device they bound: nothing stays bound to a driver that is gone.
TEST(AsyncProbe, UnregisterWaitsForQueuedProbes)
{
	run([] {
		test_bus bus("asyncgone");
		test_driver drv("slow", &bus.bus);
		drv.drv.probe_type = PROBE_PREFER_ASYNCHRONOUS;
		std::atomic<int> probed{0};
		drv.during_probe = [&probed](struct device *) {
			probed++;
		};
		struct device *devs[3];
		const char *names[3] = {"a", "b", "c"};
		for (int i = 0; i < 3; i++) {
			devs[i] = new_device(&bus.bus, names[i], "slow");
			ASSERT_EQ(device_add(devs[i]), 0);
		}
		ASSERT_EQ(driver_register(&drv.drv), 0);
		driver_unregister(&drv.drv);
		EXPECT_EQ(probed.load(), 3);
		for (struct device *d : devs) {
			EXPECT_FALSE(device_is_bound(d)) << dev_name(d);
			EXPECT_EQ(d->driver, nullptr) << dev_name(d);
			device_unregister(d);
		}
	});
}

struct unregister_job {
	struct device_driver *drv;
	struct completion done;
	std::atomic<bool> returned{false};
};

int unregister_thread(void *arg)
{
	auto *job = static_cast<unregister_job *>(arg);
	driver_unregister(job->drv);
	job->returned = true;
	complete(&job->done);
	return 0;
}

// A probe that blocks (as one waiting for its hardware does) holds up the driver's
// unregistering until it returns; the device it bound is then unbound. The probe waits on a
// completion, not a timed sleep: the host's clock moves only when a test ticks it.
TEST(AsyncProbe, UnregisterWaitsForABlockedProbe)
{
	run([] {
		test_bus bus("asyncblock");
		test_driver drv("blocked", &bus.bus);
		drv.drv.probe_type = PROBE_PREFER_ASYNCHRONOUS;
		static struct completion gate;
		init_completion(&gate);
		std::atomic<int> entered{0};
		drv.during_probe = [&entered](struct device *) {
			entered++;
			wait_for_completion(&gate);
		};
		struct device *d = new_device(&bus.bus, "dev", "blocked");
		ASSERT_EQ(device_add(d), 0);
		ASSERT_EQ(driver_register(&drv.drv), 0);
		while (entered.load() == 0)
			schedule();

		unregister_job job;
		job.drv = &drv.drv;
		init_completion(&job.done);
		struct task_struct *k = kthread_create(unregister_thread, &job, "unregister");
		ASSERT_FALSE(IS_ERR(k));
		wake_up_process(k);
		for (int i = 0; i < 100; i++)
			schedule();
		EXPECT_FALSE(job.returned.load());
		complete_all(&gate);
		wait_for_completion(&job.done);
		EXPECT_EQ(entered.load(), 1);
		EXPECT_FALSE(device_is_bound(d));
		EXPECT_EQ(d->driver, nullptr);
		device_unregister(d);
	});
}

} // namespace
