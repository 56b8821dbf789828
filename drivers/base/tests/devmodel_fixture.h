// Host tests of the driver model: the simulated machine with sysfs, the driver core started
// once per process as the boot starts it, deferred probing switched on as at the end of
// start-up, and small buses and drivers of the tests' own whose probes do what a case asks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../fs/kernfs/tests/kernfs_fixture.h"
#include "../../../fs/sysfs/tests/sysfs_mount.h"
#include "../base.h"

#include <ombri/device.h>
#include <ombri/amba/bus.h>
#include <ombri/init.h>
#include <ombri/slab.h>

namespace devmodel_test {

// The driver core, up once per process; every test body runs in a kernel task.
inline void run(std::function<void()> fn)
{
	kernfs_test::run_in_task([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			driver_init();
			// The buses of the start-up's initcalls, which host tests do not run.
			ASSERT_EQ(amba_init(), 0);
			ASSERT_EQ(deferred_probe_start(), 0);
		}
		fn();
	});
}

inline std::string captured(std::function<void()> fn) { return vfs_test::captured(std::move(fn)); }

// A bus of the test: devices and drivers match when the driver's name is the device's
// "platform data" string; drivers record what happened to them.
struct test_bus {
	struct bus_type bus = {};
	explicit test_bus(const char *name, const char *dev_name = nullptr)
	{
		bus.name = name;
		bus.dev_name = dev_name;
		bus.match = [](struct device *dev, struct device_driver *drv) {
			return dev->platform_data && !strcmp((const char *)dev->platform_data, drv->name) ? 1 : 0;
		};
		EXPECT_EQ(bus_register(&bus), 0);
	}
	~test_bus() { bus_unregister(&bus); }
};

// A device of the test, freed by its release.
struct test_device {
	struct device dev;
	static void release(struct device *dev) { kfree(container_of(dev, test_device, dev)); }
};

inline struct device *new_device(struct bus_type *bus, const char *name, const char *wants,
				 struct device *parent = nullptr)
{
	auto *td = (test_device *)kzalloc(sizeof(test_device), GFP_KERNEL);
	device_initialize(&td->dev);
	td->dev.bus = bus;
	td->dev.parent = parent;
	td->dev.release = test_device::release;
	td->dev.platform_data = (void *)wants;
	if (name)
		EXPECT_EQ(dev_set_name(&td->dev, "%s", name), 0);
	return &td->dev;
}

// A driver whose probe answers from a script and logs every probe and remove.
struct test_driver {
	struct device_driver drv = {};
	std::vector<int> answers; // the probes' results in turn; 0 once they run out
	std::function<void(struct device *)> during_probe;
	static inline std::vector<std::string> *journal;

	// drv is the first member.
	static test_driver *of(struct device_driver *drv) { return reinterpret_cast<test_driver *>(drv); }
	explicit test_driver(const char *name, struct bus_type *bus)
	{
		drv.name = name;
		drv.bus = bus;
		drv.probe = [](struct device *dev) {
			test_driver *td = of(dev->driver);
			if (journal)
				journal->push_back(std::string("probe ") + td->drv.name + " " + dev_name(dev));
			if (td->during_probe)
				td->during_probe(dev);
			int r = 0;
			if (!td->answers.empty()) {
				r = td->answers.front();
				td->answers.erase(td->answers.begin());
			}
			return r;
		};
		drv.remove = [](struct device *dev) {
			if (journal)
				journal->push_back(std::string("remove ") + dev->driver->name + " " + dev_name(dev));
			return 0;
		};
	}
};

} // namespace devmodel_test
