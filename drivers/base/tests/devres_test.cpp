// Managed resources and device links: release order, groups, the refusal of a probe that
// finds resources already there, and the links' refusals, reference counts and states.
#include "devmodel_fixture.h"

namespace {

using namespace devmodel_test;

// Names in the order their resources were let go, appended by both note_release and note_action.
// Tests compare the whole vector, so a missing, extra or misplaced release fails alike. It
// outlives a test: devres_case clears it in SetUp, while the DevresAtProbe tests clear it by hand.
std::vector<std::string> released;

// res is the record's payload, which holds a pointer to the name, hence the double indirection.
// note_action gets the name itself as its data.
void note_release(struct device *, void *res) { released.push_back(*(const char **)res); }

void *named_record(struct device *dev, const char *name)
{
	// The payload is one pointer, filled in before devres_add makes the record reachable by a
	// release. Only the pointer is kept, so name has to outlive the record, as the string literals
	// passed here do.
	auto *p = (const char **)devres_alloc(note_release, sizeof(char *), GFP_KERNEL);
	*p = name;
	devres_add(dev, p);
	return p;
}

void note_action(void *data) { released.push_back((const char *)data); }

// The device is initialised but not added to a bus, so no probe or unbind releases anything: what
// goes, and when, is decided by the calls in the test.
struct devres_case : ::testing::Test {
	struct device dev = {};
	void SetUp() override
	{
		released.clear();
		device_initialize(&dev);
	}
};

TEST_F(devres_case, DrainReleasesNewestFirst)
{
	run([this] {
		named_record(&dev, "m1");
		named_record(&dev, "m2");
		named_record(&dev, "m3");
		ASSERT_EQ(devm_add_action(&dev, note_action, (void *)"action"), 0);
		// An action is a record like the others, so three named records and one action make 4. The
		// second drain returning 0 shows that the first left nothing on the list.
		EXPECT_EQ(devres_drain_device(&dev), 4);
		EXPECT_EQ(released, (std::vector<std::string>{"action", "m3", "m2", "m1"}));
		EXPECT_EQ(devres_drain_device(&dev), 0);
	});
}

TEST_F(devres_case, ClosedInnerGroupReleasesAloneInsideOpenOuter)
{
	run([this] {
		// With a NULL id the group is known by the pointer returned, which later calls pass to
		// close or release it.
		void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
		named_record(&dev, "outer1");
		void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
		named_record(&dev, "inner1");
		named_record(&dev, "inner2");
		devres_close_group(&dev, inner);
		named_record(&dev, "outer2");
		// Only what was added between the inner open and close goes: outer1 came before the span
		// and outer2 after it, so the count is 2.
		EXPECT_EQ(devres_release_group(&dev, inner), 2);
		EXPECT_EQ(released, (std::vector<std::string>{"inner2", "inner1"}));
		// The outer group is still the open one: a NULL id closes it.
		devres_close_group(&dev, nullptr);
		released.clear();
		EXPECT_EQ(devres_release_group(&dev, outer), 2);
		EXPECT_EQ(released, (std::vector<std::string>{"outer2", "outer1"}));
		EXPECT_EQ(devres_drain_device(&dev), 0);
	});
}

TEST_F(devres_case, GroupOpenedBeforeTheSpanKeepsItsMarkers)
{
	run([this] {
		// outer opens, inner opens, outer's resource, inner closes... release outer (open):
		// inner lies wholly inside and goes with it.
		void *outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
		void *inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
		named_record(&dev, "in");
		devres_close_group(&dev, inner);
		named_record(&dev, "out");
		// outer was never closed, so its span runs to the newest record. The 2 counts "in" and
		// "out", not the group markers that go with them.
		EXPECT_EQ(devres_release_group(&dev, outer), 2);
		EXPECT_EQ(released, (std::vector<std::string>{"out", "in"}));
		// Both groups are gone: releasing inner again warns and does nothing.
		std::string log = captured([&] { EXPECT_EQ(devres_release_group(&dev, inner), 0); });
		EXPECT_NE(log.find("WARNING"), std::string::npos);
	});
}

TEST_F(devres_case, RemovedGroupLeavesItsResourcesToTheDevice)
{
	run([this] {
		void *g = devres_open_group(&dev, nullptr, GFP_KERNEL);
		named_record(&dev, "kept");
		devres_close_group(&dev, g);
		// Removing a group drops its markers only. "kept" stays on the device's list, so nothing
		// is released here and the drain below still finds 1.
		devres_remove_group(&dev, g);
		EXPECT_TRUE(released.empty());
		EXPECT_EQ(devres_drain_device(&dev), 1);
		EXPECT_EQ(released, (std::vector<std::string>{"kept"}));
	});
}

TEST_F(devres_case, KmallocFreeAndActions)
{
	run([this] {
		// A zero-size request gives a non-null pointer with no record behind it, and devm_kfree
		// takes it back quietly. NULL, further down, draws a warning instead.
		void *zero = devm_kmalloc(&dev, 0, GFP_KERNEL);
		ASSERT_NE(zero, nullptr);
		devm_kfree(&dev, zero);
		char *s = devm_kasprintf(&dev, GFP_KERNEL, "%s-%d", "abc", 7);
		EXPECT_STREQ(s, "abc-7");
		std::string log = captured([&] { devm_kfree(&dev, nullptr); });
		EXPECT_NE(log.find("WARNING"), std::string::npos);

		ASSERT_EQ(devm_add_action(&dev, note_action, (void *)"once"), 0);
		// Runs the action at once and takes its record off the list.
		devm_release_action(&dev, note_action, (void *)"once");
		EXPECT_EQ(released, (std::vector<std::string>{"once"}));
		// The string is the only record left; the action does not run again.
		EXPECT_EQ(devres_drain_device(&dev), 1);
		EXPECT_EQ(released, (std::vector<std::string>{"once"}));
		// SIZE_MAX / 2 times 4 does not fit in size_t, so the array allocation gives NULL instead
		// of a block of the wrapped size.
		EXPECT_EQ(devm_kmalloc_array(&dev, SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
	});
}

TEST(DevresAtProbe, ResourcesPresentBeforeProbingRefuse)
{
	run([] {
		test_bus bus("early");
		test_driver drv("drv", &bus.bus);
		ASSERT_EQ(driver_register(&drv.drv), 0);
		// The driver is already registered, so with autoprobe on device_add would bind the device
		// before the stale record could be planted.
		bus.bus.p->drivers_autoprobe = 0;
		struct device *d = new_device(&bus.bus, "dev", "drv");
		ASSERT_EQ(device_add(d), 0);
		released.clear();
		named_record(d, "stale");
		std::string log = captured([&] { EXPECT_EQ(device_attach(d), -EBUSY); });
		EXPECT_NE(log.find("early dev: Resources present before probing\n"), std::string::npos) << log;
		// Nothing was torn down for the refusal.
		EXPECT_TRUE(released.empty());
		device_unregister(d);
		EXPECT_EQ(released, (std::vector<std::string>{"stale"}));
		driver_unregister(&drv.drv);
	});
}

TEST(DevresAtProbe, FailedProbeReleasesWhatItTook)
{
	run([] {
		test_bus bus("fails");
		test_driver drv("drv", &bus.bus);
		drv.answers = {-ENODEV};
		drv.during_probe = [](struct device *dev) { named_record(dev, "taken"); };
		released.clear();
		ASSERT_EQ(driver_register(&drv.drv), 0);
		struct device *d = new_device(&bus.bus, "dev", "drv");
		// The driver is there first, so this call runs the probe. It returns 0 even though the
		// probe fails, and "taken" is checked before device_unregister, which would release
		// leftovers itself.
		ASSERT_EQ(device_add(d), 0);
		EXPECT_EQ(released, (std::vector<std::string>{"taken"}));
		device_unregister(d);
		driver_unregister(&drv.drv);
	});
}

std::string link_status(struct sysfs_mount &m, struct device_link *link)
{
	return m.read(&link->link_dev.kobj, "status");
}

TEST(DeviceLinks, RefusalsCountsAndStates)
{
	run([] {
		sysfs_mount m;
		test_bus bus("linked");
		struct device *parent = new_device(&bus.bus, "parent", nullptr);
		ASSERT_EQ(device_add(parent), 0);
		struct device *child = new_device(&bus.bus, "child", nullptr, parent);
		ASSERT_EQ(device_add(child), 0);
		struct device *other = new_device(&bus.bus, "other", nullptr);
		ASSERT_EQ(device_add(other), 0);

		// device_link_add takes the consumer first, then the supplier; a device cannot supply
		// itself.
		EXPECT_EQ(device_link_add(parent, parent, DL_FLAG_STATELESS), nullptr);
		// The parent consuming its own child would close a cycle.
		EXPECT_EQ(device_link_add(parent, child, 0), nullptr);
		// DL_FLAG_MANAGED is not a caller's to pass: a link is managed when DL_FLAG_STATELESS is
		// absent. The next two mix flags that exclude each other.
		EXPECT_EQ(device_link_add(child, other, DL_FLAG_MANAGED), nullptr);
		EXPECT_EQ(device_link_add(child, other, DL_FLAG_SYNC_STATE_ONLY | DL_FLAG_AUTOREMOVE_CONSUMER), nullptr);
		EXPECT_EQ(device_link_add(child, other, DL_FLAG_STATELESS | DL_FLAG_AUTOPROBE_CONSUMER), nullptr);

		// Two stateless adds are one link with two references.
		struct device_link *l1 = device_link_add(child, other, DL_FLAG_STATELESS);
		ASSERT_NE(l1, nullptr);
		EXPECT_EQ(device_link_add(child, other, DL_FLAG_STATELESS), l1);
		EXPECT_EQ(link_status(m, l1), "not tracked\n");
		// The first delete drops one of the two references, so the link is still on the supplier's
		// list; the second removes it.
		device_link_del(l1);
		EXPECT_FALSE(list_empty(&other->links.consumers));
		device_link_del(l1);
		EXPECT_TRUE(list_empty(&other->links.consumers));

		// A managed link between two unbound devices is dormant.
		struct device_link *l2 = device_link_add(child, other, 0);
		ASSERT_NE(l2, nullptr);
		EXPECT_EQ(link_status(m, l2), "dormant\n");
		EXPECT_STREQ(dev_name(&l2->link_dev), "other--child");
		// Unregistering the consumer takes the managed link away without a device_link_del, so l2
		// must not be used after this.
		device_unregister(child);
		EXPECT_TRUE(list_empty(&other->links.consumers));
		device_unregister(other);
		device_unregister(parent);
	});
}

TEST(DeviceLinks, SupplierUnbindUnbindsConsumerFirst)
{
	std::vector<std::string> journal;
	test_driver::journal = &journal;
	run([&] {
		test_bus bus("supply");
		test_driver sup_drv("sup", &bus.bus), con_drv("con", &bus.bus);
		ASSERT_EQ(driver_register(&sup_drv.drv), 0);
		ASSERT_EQ(driver_register(&con_drv.drv), 0);
		struct device *sup = new_device(&bus.bus, "s", "sup");
		struct device *con = new_device(&bus.bus, "c", "con");
		ASSERT_EQ(device_add(sup), 0);
		// The consumer comes first and links to its supplier before it may probe.
		bus.bus.p->drivers_autoprobe = 0;
		ASSERT_EQ(device_add(con), 0);
		bus.bus.p->drivers_autoprobe = 1;
		struct device_link *link = device_link_add(con, sup, 0);
		ASSERT_NE(link, nullptr);
		// The supplier was bound by its device_add, so the new link starts as available, not
		// dormant.
		EXPECT_EQ(link->status, DL_STATE_AVAILABLE);
		EXPECT_EQ(device_attach(con), 1);
		EXPECT_EQ(link->status, DL_STATE_ACTIVE);
		journal.clear();
		device_release_driver(sup);
		EXPECT_EQ(journal, (std::vector<std::string>{"remove con c", "remove sup s"}));
		EXPECT_EQ(link->status, DL_STATE_DORMANT);
		device_unregister(con);
		device_unregister(sup);
		driver_unregister(&con_drv.drv);
		driver_unregister(&sup_drv.drv);
	});
	// The journal vector is local to this test, so the static pointer must not outlive it.
	test_driver::journal = nullptr;
}

TEST(DeviceLinks, ConsumerWaitsForItsSupplier)
{
	run([] {
		test_bus bus("waiting");
		test_driver con_drv("con", &bus.bus), sup_drv("sup", &bus.bus);
		ASSERT_EQ(driver_register(&con_drv.drv), 0);
		bus.bus.p->drivers_autoprobe = 0;
		struct device *sup = new_device(&bus.bus, "s", "sup");
		struct device *con = new_device(&bus.bus, "c", "con");
		ASSERT_EQ(device_add(sup), 0);
		ASSERT_EQ(device_add(con), 0);
		bus.bus.p->drivers_autoprobe = 1;
		ASSERT_NE(device_link_add(con, sup, 0), nullptr);
		// No supplier driver: the consumer's probe is deferred, then retried when the
		// supplier binds.
		EXPECT_EQ(device_attach(con), -EPROBE_DEFER);
		EXPECT_FALSE(device_is_bound(con));
		ASSERT_EQ(driver_register(&sup_drv.drv), 0);
		// The retry of deferred probes runs from a work item, so checking the consumer without
		// this wait could come too early.
		wait_for_device_probe();
		EXPECT_TRUE(device_is_bound(sup));
		EXPECT_TRUE(device_is_bound(con));
		device_unregister(con);
		device_unregister(sup);
		driver_unregister(&sup_drv.drv);
		driver_unregister(&con_drv.drv);
	});
}

} // namespace
