// Devices, buses and drivers: naming, the sysfs files devices and buses show, driver
// registration, and the binding engine's answers to what probes return.
#include "devmodel_fixture.h"

#include <ombri/irqflags.h>
#include <ombri/platform_device.h>
#include <ombri/syscore_ops.h>

namespace {

using namespace devmodel_test;

// Each device is gone before the next one is made, so the three name sources are seen one at a
// time. The bus "bare" gets no dev_name, which leaves its device with neither a name, an init_name
// nor a prefix.
TEST(DeviceNames, FromInitNameBusPrefixOrNone)
{
	run([] {
		test_bus foo("foo", "foo");
		// A bus prefix and an id name a device that has none.
		struct device *d = new_device(&foo.bus, nullptr, nullptr);
		// Prefix and id are joined without a separator, so "foo" and 3 give "foo3", where a
		// platform device would be "foo.3".
		d->id = 3;
		ASSERT_EQ(device_add(d), 0);
		EXPECT_STREQ(dev_name(d), "foo3");
		device_unregister(d);

		// An initial name wins over the prefix and is consumed.
		d = new_device(&foo.bus, nullptr, nullptr);
		d->init_name = "named";
		ASSERT_EQ(device_add(d), 0);
		EXPECT_STREQ(dev_name(d), "named");
		EXPECT_EQ(d->init_name, nullptr);
		device_unregister(d);

		// No name at all: refused, the private part goes, the caller's reference stays.
		test_bus bare("bare");
		d = new_device(&bare.bus, nullptr, nullptr);
		EXPECT_EQ(device_add(d), -EINVAL);
		EXPECT_EQ(d->p, nullptr);
		// A failed add must not be followed by device_unregister; dropping the reference taken by
		// device_initialize in new_device is what frees the device, through test_device::release.
		put_device(d);
	});
}

TEST(PlatformNames, FixedNoneAndAutomaticIds)
{
	run([] {
		struct {
			const char *name;
			int id;
			const char *expect;
		} rows[] = {
			{"gpio", 3, "gpio.3"},
			{"gpio", PLATFORM_DEVID_NONE, "gpio"},
			{"serial", PLATFORM_DEVID_AUTO, "serial.0.auto"},
		};
		for (auto &r : rows) {
			struct platform_device *pdev = platform_device_alloc(r.name, r.id);
			ASSERT_EQ(platform_device_add(pdev), 0) << r.expect;
			EXPECT_STREQ(dev_name(&pdev->dev), r.expect);
			// Removal is split into del and put, instead of one unregister, so that pdev is still
			// held when its id is read in between.
			platform_device_del(pdev);
			// After the del the id is the automatic marker again, not the 0 that appeared in the
			// name.
			if (r.id == PLATFORM_DEVID_AUTO)
				EXPECT_EQ(pdev->id, PLATFORM_DEVID_AUTO);
			platform_device_put(pdev);
		}
		// The automatic number went back to the pool: the next one is 0 again.
		struct platform_device *pdev = platform_device_alloc("serial", PLATFORM_DEVID_AUTO);
		ASSERT_EQ(platform_device_add(pdev), 0);
		EXPECT_STREQ(dev_name(&pdev->dev), "serial.0.auto");
		platform_device_unregister(pdev);
	});
}

TEST(PlatformResources, OverlapIsRefusedAndUnwound)
{
	run([] {
		struct resource r = {.start = 0x70000000, .end = 0x70000fff, .flags = IORESOURCE_MEM};
		struct platform_device *a = platform_device_alloc("a", PLATFORM_DEVID_NONE);
		ASSERT_EQ(platform_device_add_resources(a, &r, 1), 0);
		ASSERT_EQ(platform_device_add(a), 0);

		// The first window is free when b is added. The second shares 0x70000800-0x70000fff with
		// a's window, so the claim fails at index 1, with index 0 already taken and needing to be
		// undone.
		struct resource two[2] = {
			{.start = 0x70001000, .end = 0x70001fff, .flags = IORESOURCE_MEM},
			{.start = 0x70000800, .end = 0x700017ff, .flags = IORESOURCE_MEM},
		};
		struct platform_device *b = platform_device_alloc("b", PLATFORM_DEVID_NONE);
		ASSERT_EQ(platform_device_add_resources(b, two, 2), 0);
		std::string log = captured([&] { EXPECT_EQ(platform_device_add(b), -EBUSY); });
		EXPECT_NE(log.find("b: failed to claim resource 1: [mem 0x70000800-0x700017ff]"), std::string::npos) << log;
		// Its first window, claimed before the conflict, was given back.
		EXPECT_EQ(b->resource[0].parent, nullptr);
		// b was never added, so only its reference is dropped, while a was added and needs the
		// full unregister.
		platform_device_put(b);
		platform_device_unregister(a);
	});
}

TEST(DriverRegistration, SecondOfOneNameIsRefused)
{
	run([] {
		test_bus bus("dup");
		// Constructing a test_driver only fills in its fields, so two of one name can exist side
		// by side; the clash arises at driver_register.
		test_driver first("twin", &bus.bus), second("twin", &bus.bus);
		ASSERT_EQ(driver_register(&first.drv), 0);
		std::string log = captured([&] { EXPECT_EQ(driver_register(&second.drv), -EBUSY); });
		EXPECT_NE(log.find("Error: Driver 'twin' is already registered, aborting...\n"), std::string::npos) << log;
		EXPECT_EQ(second.drv.p, nullptr);
		// The refused registration must not disturb the first: the name still leads to it, and it
		// alone has to be unregistered.
		EXPECT_EQ(driver_find("twin", &bus.bus), &first.drv);
		driver_unregister(&first.drv);

		// A bus that was never registered has no private part.
		struct bus_type never = {.name = "never"};
		test_driver lost("lost", &never);
		log = captured([&] { EXPECT_EQ(driver_register(&lost.drv), -EINVAL); });
		EXPECT_NE(log.find("Driver 'lost' was unable to register with bus_type 'never' because the bus was not initialized.\n"),
			  std::string::npos)
			<< log;
	});
}

TEST(DeviceFiles, NumberAndUevent)
{
	run([] {
		sysfs_mount m;
		struct class_ *cls = class_create(nullptr, "disks");
		ASSERT_FALSE(IS_ERR(cls));
		// The null parent is what places the device under "virtual", and the one number 8:1 feeds
		// both the "dev" file and the MAJOR and MINOR lines.
		struct device *d = device_create(cls, nullptr, MKDEV(8, 1), nullptr, "sda1");
		ASSERT_FALSE(IS_ERR(d));
		EXPECT_EQ(m.read(&d->kobj, "dev"), "8:1\n");
		EXPECT_EQ(m.read(&d->kobj, "uevent"), "MAJOR=8\nMINOR=1\nDEVNAME=sda1\n");
		// The class device lives in the class's glue directory under "virtual".
		EXPECT_STREQ(kobject_name(d->kobj.parent), "disks");
		EXPECT_STREQ(kobject_name(d->kobj.parent->parent), "virtual");

		// A device without a number has no "dev" file.
		struct device *n = device_create(cls, nullptr, 0, nullptr, "nonum");
		ASSERT_FALSE(IS_ERR(n));
		// The mount helper returns a failed read as text; -2 is -ENOENT, so the file is absent
		// rather than empty.
		EXPECT_EQ(m.read(&n->kobj, "dev"), "error -2");
		// Devices are looked up by number here, so 0 picks "nonum". Both must go before their
		// class does.
		device_destroy(cls, 0);
		device_destroy(cls, MKDEV(8, 1));
		class_destroy(cls);
	});
}

TEST(DeviceNodeName, BangBecomesSlash)
{
	run([] {
		struct device d = {};
		device_initialize(&d);
		ASSERT_EQ(dev_set_name(&d, "a!b"), 0);
		umode_t mode = 0;
		kuid_t uid;
		kgid_t gid;
		const char *tmp;
		// The name holds a '!', so the result is a changed copy whose buffer is handed back in tmp
		// for the caller to free.
		EXPECT_STREQ(device_get_devnode(&d, &mode, &uid, &gid, &tmp), "a/b");
		kfree(tmp);
		// This device is on the stack and has no release function, so it is not put; the name that
		// dev_set_name allocated is freed by hand instead.
		kfree(d.kobj.name);
		d.kobj.name = nullptr;
	});
}

TEST(DeviceExtAttributes, IntBoundsAndBase)
{
	int var = 0;
	// The store function is given only the inner attr and reaches var through the structure around
	// it, so attr must be part of a dev_ext_attribute.
	struct dev_ext_attribute ea = {{{"v", 0644}, device_show_int, device_store_int}, &var};
	struct {
		const char *text;
		ssize_t result;
		int stored;
	} rows[] = {
		{"0x10", 4, 16},
		{"2147483647", 10, 2147483647},
		{"2147483648", -EINVAL, 2147483647},
		{"-2147483648", 11, -2147483647 - 1},
		{"-2147483649", -EINVAL, -2147483647 - 1},
		{"4294967296", -EINVAL, -2147483647 - 1},
	};
	// The rows share var and depend on their order: a refused text must leave the value of the row
	// before. A success returns the length of the text, so "0x10" gives 4 and stores 16.
	// 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
	for (auto &r : rows) {
		EXPECT_EQ(device_store_int(nullptr, &ea.attr, r.text, strlen(r.text)), r.result) << r.text;
		EXPECT_EQ(var, r.stored) << r.text;
	}
}

// The journal pointer in test_driver is static and shared by all test drivers, so it is aimed at
// this fixture's vector for one test and cleared before that vector is destroyed.
class Binding : public ::testing::Test {
protected:
	std::vector<std::string> journal;
	void SetUp() override { test_driver::journal = &journal; }
	void TearDown() override { test_driver::journal = nullptr; }
};

TEST_F(Binding, ProbeResultsAndTheirMessages)
{
	run([this] {
		test_bus bus("answers");
		struct {
			int answer;
			const char *message; // nullptr: silent
		} rows[] = {
			{-ENODEV, nullptr},
			{-ENXIO, nullptr},
			{-EPROBE_DEFER, nullptr},
			{-EIO, "drv: probe of dev failed with error -5\n"},
		};
		for (auto &r : rows) {
			test_driver drv("drv", &bus.bus);
			// The script holds one answer and a further probe would get 0 and bind, so finding the
			// device unbound also shows that no retry had succeeded by then.
			drv.answers = {r.answer};
			ASSERT_EQ(driver_register(&drv.drv), 0);
			struct device *d = new_device(&bus.bus, "dev", "drv");
			// A failed probe does not fail the add: the device stays registered without a driver,
			// and device_add returns 0 for every row.
			std::string log = captured([&] { ASSERT_EQ(device_add(d), 0); });
			EXPECT_EQ(d->driver, nullptr);
			EXPECT_FALSE(device_is_bound(d));
			if (r.message)
				EXPECT_NE(log.find(r.message), std::string::npos) << log;
			else
				EXPECT_EQ(log.find("probe of"), std::string::npos) << r.answer << ": " << log;
			device_unregister(d);
			driver_unregister(&drv.drv);
		}
	});
}

TEST_F(Binding, DeferredDeviceRetriesWhenAnotherBindsDuringItsProbe)
{
	run([this] {
		test_bus bus("defer");
		test_driver waits("waits", &bus.bus), other("other", &bus.bus);
		struct device *late = new_device(&bus.bus, "late", "other");
		// The first probe defers while another device binds: it must be retried at once,
		// without waiting for a further trigger.
		waits.answers = {-EPROBE_DEFER, 0};
		waits.during_probe = [&](struct device *) {
			// The hook runs before the answer is removed from the script, so the size is 2 in the
			// first probe and 1 in the retry. Without this test the retry would add "late" a
			// second time.
			if (waits.answers.size() == 2) // the first probe, before its answer is taken
				EXPECT_EQ(device_add(late), 0);
		};
		// "other" has to be registered before "first" is added, so that "late" binds inside the
		// first probe of "waits", before that probe returns its deferral.
		ASSERT_EQ(driver_register(&other.drv), 0);
		ASSERT_EQ(driver_register(&waits.drv), 0);
		struct device *d = new_device(&bus.bus, "first", "waits");
		ASSERT_EQ(device_add(d), 0);
		// The retry does not run within device_add, so it must be waited for before the journal is
		// compared.
		wait_for_device_probe();
		EXPECT_TRUE(device_is_bound(late));
		EXPECT_TRUE(device_is_bound(d));
		EXPECT_EQ(journal, (std::vector<std::string>{"probe waits first", "probe other late", "probe waits first"}));
		device_unregister(d);
		device_unregister(late);
		driver_unregister(&waits.drv);
		driver_unregister(&other.drv);
	});
}

TEST_F(Binding, BlockedProbesDefer)
{
	run([this] {
		test_bus bus("blocked");
		test_driver drv("drv", &bus.bus);
		ASSERT_EQ(driver_register(&drv.drv), 0);
		// Automatic probing off, so that the device is offered by hand only.
		bus.bus.p->drivers_autoprobe = 0;
		struct device *d = new_device(&bus.bus, "dev", "drv");
		ASSERT_EQ(device_add(d), 0);
		probe_block_all();
		EXPECT_EQ(device_attach(d), -EPROBE_DEFER);
		// An empty journal shows that the deferral came from the block itself, without the
		// driver's probe being called.
		EXPECT_TRUE(journal.empty());
		probe_unblock_all();
		wait_for_device_probe();
		// The result 1 means that the device has a driver; 0 would mean that none took it.
		EXPECT_EQ(device_attach(d), 1);
		device_unregister(d);
		driver_unregister(&drv.drv);
	});
}

TEST_F(Binding, UnbindAllGoesLastBoundFirst)
{
	run([this] {
		test_bus bus("order");
		test_driver drv("drv", &bus.bus);
		ASSERT_EQ(driver_register(&drv.drv), 0);
		struct device *devs[3];
		const char *names[3] = {"one", "two", "three"};
		for (int i = 0; i < 3; i++) {
			devs[i] = new_device(&bus.bus, names[i], "drv");
			ASSERT_EQ(device_add(devs[i]), 0);
		}
		// Drops the three probe entries, leaving just the removals to compare.
		journal.clear();
		driver_unregister(&drv.drv);
		EXPECT_EQ(journal, (std::vector<std::string>{"remove drv three", "remove drv two", "remove drv one"}));
		for (struct device *d : devs)
			device_unregister(d);
	});
}

TEST_F(Binding, BindAndUnbindFiles)
{
	run([this] {
		sysfs_mount m;
		test_bus bus("files");
		test_driver drv("drv", &bus.bus), stranger("stranger", &bus.bus);
		ASSERT_EQ(driver_register(&drv.drv), 0);
		ASSERT_EQ(driver_register(&stranger.drv), 0);
		struct device *d = new_device(&bus.bus, "dev", "drv");
		ASSERT_EQ(device_add(d), 0);
		ASSERT_TRUE(device_is_bound(d));
		struct kobject *drv_dir = &drv.drv.p->dir_obj, *stranger_dir = &stranger.drv.p->dir_obj;
		// Another driver's device, and a name that is no device.
		EXPECT_EQ(m.write(stranger_dir, "unbind", "dev\n"), -ENODEV);
		EXPECT_EQ(m.write(drv_dir, "unbind", "nothing\n"), -ENODEV);
		// The second round shows that a device bound through the file can be unbound and bound
		// again in the same way.
		for (int round = 0; round < 2; round++) {
			// A successful write returns the bytes consumed, newline included: "dev\n" is 4.
			EXPECT_EQ(m.write(drv_dir, "unbind", "dev\n"), 4);
			EXPECT_FALSE(device_is_bound(d));
			// A driver that does not match the device cannot take it.
			EXPECT_EQ(m.write(stranger_dir, "bind", "dev\n"), -ENODEV);
			EXPECT_EQ(m.write(drv_dir, "bind", "dev\n"), 4);
			EXPECT_TRUE(device_is_bound(d));
		}
		EXPECT_EQ(m.read(&bus.bus.p->dir_set.kobj, "drivers_autoprobe"), "1\n");
		EXPECT_EQ(m.write(&bus.bus.p->dir_set.kobj, "drivers_autoprobe", "0\n"), 2);
		EXPECT_EQ(m.read(&bus.bus.p->dir_set.kobj, "drivers_autoprobe"), "0\n");
		device_unregister(d);
		driver_unregister(&drv.drv);
		driver_unregister(&stranger.drv);
	});
}

// System-core operations: a failing suspend resumes those already suspended, in the reverse
// of their suspend order, and stops there.
std::vector<std::string> syscore_calls;
// The number of the operation whose suspend fails; -1 matches none, since they are numbered from
// 0.
int syscore_fail_at = -1;

// The callbacks take no arguments, so the number is a template parameter and each operation gets
// its own function. The call is recorded before the result is chosen, so a failing suspend shows
// in the list too.
template <int N> int sc_suspend()
{
	syscore_calls.push_back("suspend" + std::to_string(N));
	return N == syscore_fail_at ? -EIO : 0;
}
template <int N> void sc_resume() { syscore_calls.push_back("resume" + std::to_string(N)); }

// Registration appends 0 to 4 and suspend walks back from the tail: 4, 3, then 2, which fails. The
// unwinding goes forward from the entry after 2, resuming 3 and then 4. Operation 2 is not
// resumed, and 1 and 0 are never called.
TEST(Syscore, FailedSuspendResumesTheSuspendedOnes)
{
	struct syscore_ops ops[5] = {{{}, sc_suspend<0>, sc_resume<0>, nullptr}, {{}, sc_suspend<1>, sc_resume<1>, nullptr},
				     {{}, sc_suspend<2>, sc_resume<2>, nullptr}, {{}, sc_suspend<3>, sc_resume<3>, nullptr},
				     {{}, sc_suspend<4>, sc_resume<4>, nullptr}};
	run([&] {
		for (auto &o : ops)
			register_syscore_ops(&o);
		// The third from the tail fails.
		syscore_fail_at = 2;
		// syscore_suspend expects interrupts off and warns otherwise, both on entry and after each
		// successful callback.
		local_irq_disable();
		int ret = syscore_suspend();
		local_irq_enable();
		EXPECT_EQ(ret, -EIO);
		EXPECT_EQ(syscore_calls,
			  (std::vector<std::string>{"suspend4", "suspend3", "suspend2", "resume3", "resume4"}));
		// The list links through the nodes inside ops, a local array, so every entry must be taken
		// off before the array goes out of scope.
		for (auto &o : ops)
			unregister_syscore_ops(&o);
	});
}

} // namespace
