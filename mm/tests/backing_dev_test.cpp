// Backing devices: registration under a name and an id that is never reused, lookup by id,
// the attribute files, the congestion waits, and a superblock's own device.
#include "writeback_fixture.h"

#include <string>

#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/kdev_t.h>
#include <ombri/kernfs.h>

using namespace writeback_test;

namespace {

TEST(BackingDev, IdsIncreaseAndAreNeverReused)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *a = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(a, nullptr);
		EXPECT_STREQ(bdi_dev_name(a), "(unknown)");
		ASSERT_EQ(bdi_register(a, "test-%d", 1), 0);
		u64 first = a->id;
		EXPECT_GE(first, 1u);
		EXPECT_STREQ(bdi_dev_name(a), "test-1");
		// A second registration changes nothing.
		EXPECT_EQ(bdi_register(a, "other"), 0);
		EXPECT_STREQ(bdi_dev_name(a), "test-1");
		EXPECT_EQ(a->id, first);

		struct backing_dev_info *found = bdi_get_by_id(first);
		EXPECT_EQ(found, a);
		bdi_put(found);
		bdi_unregister(a);
		EXPECT_EQ(bdi_get_by_id(first), nullptr);
		EXPECT_STREQ(bdi_dev_name(a), "(unknown)");
		bdi_put(a);

		struct backing_dev_info *b = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(b, nullptr);
		ASSERT_EQ(bdi_register(b, "test-2"), 0);
		EXPECT_EQ(b->id, first + 1);
		// Freeing a registered device unregisters it first.
		bdi_put(b);
		EXPECT_EQ(bdi_get_by_id(first + 1), nullptr);
	});
}

TEST(BackingDev, NamesAreCutTo63Characters)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		std::string name(70, 'n');
		ASSERT_EQ(bdi_register(bdi, "%s", name.c_str()), 0);
		EXPECT_EQ(std::string(bdi_dev_name(bdi)), std::string(63, 'n'));
		bdi_put(bdi);
	});
}

TEST(BackingDev, AttributeFiles)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		char buf[PAGE_SIZE];
		struct Case {
			const char *written;
			unsigned long ra_pages;
			const char *read;
		} cases[] = {{"128", 32, "128\n"}, {"6", 1, "4\n"}, {"3", 0, "0\n"}};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.written);
			EXPECT_EQ(bdi_read_ahead_kb_store(bdi, c.written, strlen(c.written)), (ssize_t)strlen(c.written));
			EXPECT_EQ(bdi->ra_pages, c.ra_pages);
			ASSERT_GT(bdi_read_ahead_kb_show(bdi, buf), 0);
			EXPECT_STREQ(buf, c.read);
		}
		EXPECT_EQ(bdi_read_ahead_kb_store(bdi, "x", 1), -EINVAL);
		EXPECT_EQ(bdi->ra_pages, 0u);

		unsigned int sum = bdi_min_ratio;
		EXPECT_EQ(bdi_max_ratio_store(bdi, "101", 3), -EINVAL);
		EXPECT_EQ(bdi_max_ratio_store(bdi, "40", 2), 2);
		EXPECT_EQ(bdi_min_ratio_store(bdi, "41", 2), -EINVAL);
		EXPECT_EQ(bdi_min_ratio_store(bdi, "10", 2), 2);
		bdi_max_ratio_show(bdi, buf);
		EXPECT_STREQ(buf, "40\n");
		bdi_min_ratio_show(bdi, buf);
		EXPECT_STREQ(buf, "10\n");
		bdi_stable_pages_required_show(bdi, buf);
		EXPECT_STREQ(buf, "0\n");
		bdi->capabilities |= BDI_CAP_STABLE_WRITES;
		bdi_stable_pages_required_show(bdi, buf);
		EXPECT_STREQ(buf, "1\n");

		// Unregistering gives the device's minimum share back.
		ASSERT_EQ(bdi_register(bdi, "ratios"), 0);
		EXPECT_EQ(bdi_min_ratio, sum + 10);
		bdi_unregister(bdi);
		EXPECT_EQ(bdi_min_ratio, sum);
		bdi_put(bdi);
	});
}

// The text of a registered device's file in class "bdi", or of a write to it.
std::string read_file(struct device *dev, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
	if (!kn)
		return "(missing)";
	char buf[PAGE_SIZE] = {};
	ssize_t n = dev->kobj.ktype->sysfs_ops->show(&dev->kobj, static_cast<struct attribute *>(kn->priv), buf);
	kernfs_put(kn);
	return n < 0 ? "(error)" : std::string(buf, (size_t)n);
}
ssize_t write_file(struct device *dev, const char *name, const char *text)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	ssize_t n = dev->kobj.ktype->sysfs_ops->store(&dev->kobj, static_cast<struct attribute *>(kn->priv), text,
						      strlen(text));
	kernfs_put(kn);
	return n;
}

// A registered device is a device of class "bdi" under its name, with its four files over
// the device's own values; it goes at unregistration. A name taken already refuses the
// registration and leaves nothing registered.
TEST(BackingDev, ClassDevicesCarryTheFiles)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		ASSERT_EQ(bdi_register(bdi, "class-%d", 7), 0);
		struct device *dev = bdi->dev;
		ASSERT_NE(dev, nullptr);
		EXPECT_STREQ(dev_name(dev), "class-7");
		EXPECT_EQ(dev->class_, bdi_class);
		EXPECT_EQ(dev_get_drvdata(dev), bdi);
		EXPECT_EQ(read_file(dev, "read_ahead_kb"), "0\n");
		EXPECT_EQ(write_file(dev, "read_ahead_kb", "256"), 3);
		EXPECT_EQ(bdi->ra_pages, 64u);
		EXPECT_EQ(read_file(dev, "max_ratio"), "100\n");
		EXPECT_EQ(write_file(dev, "max_ratio", "101"), -EINVAL);
		EXPECT_EQ(read_file(dev, "min_ratio"), "0\n");
		EXPECT_EQ(read_file(dev, "stable_pages_required"), "0\n");

		struct backing_dev_info *twin = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(twin, nullptr);
		EXPECT_LT(bdi_register(twin, "class-7"), 0);
		EXPECT_EQ(twin->dev, nullptr);
		EXPECT_EQ(twin->id, 0u);
		EXPECT_STREQ(bdi_dev_name(twin), "(unknown)");
		bdi_put(twin);

		get_device(dev);
		bdi_unregister(bdi);
		EXPECT_EQ(bdi->dev, nullptr);
		EXPECT_EQ(class_find_device_by_name(bdi_class, "class-7"), nullptr);
		put_device(dev);
		bdi_put(bdi);
	});
}

// Registered for an owner: named by its device number split 12:20, the owner held until the
// backing device is unregistered.
TEST(BackingDev, RegisteredForAnOwner)
{
	writeback_up();
	vfs_test::run_in_task([] {
		struct device *owner = device_create(bdi_class, nullptr, MKDEV(259, 0x12345), nullptr, "owner");
		ASSERT_FALSE(IS_ERR_OR_NULL(owner));
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		unsigned int refs = kref_read(&owner->kobj.kref);
		ASSERT_EQ(bdi_register_owner(bdi, owner), 0);
		EXPECT_STREQ(bdi_dev_name(bdi), "259:74565");
		EXPECT_EQ(bdi->owner, owner);
		EXPECT_EQ(kref_read(&owner->kobj.kref), refs + 1);
		bdi_unregister(bdi);
		EXPECT_EQ(bdi->owner, nullptr);
		EXPECT_EQ(kref_read(&owner->kobj.kref), refs);
		bdi_put(bdi);
		device_unregister(owner);
	});
}

TEST(BackingDev, CongestionWaitsOnlyWhileSomethingIsCongested)
{
	writeback_up();
	vfs_test::run_in_task([] {
		// Nothing congested: no sleep, and the whole timeout is left.
		EXPECT_EQ(wait_iff_congested(BLK_RW_ASYNC, 5), 5);
		struct backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
		ASSERT_NE(bdi, nullptr);
		set_wb_congested(bdi->wb.congested, BLK_RW_ASYNC);
		EXPECT_TRUE(wb_congested(&bdi->wb, 1 << WB_async_congested));
		// Setting it twice counts it once: one clear ends the congestion.
		set_wb_congested(bdi->wb.congested, BLK_RW_ASYNC);
		clear_wb_congested(bdi->wb.congested, BLK_RW_ASYNC);
		EXPECT_FALSE(wb_congested(&bdi->wb, 1 << WB_async_congested));
		EXPECT_EQ(wait_iff_congested(BLK_RW_ASYNC, 5), 5);
		bdi_put(bdi);
	});
}

TEST(BackingDev, ASuperblocksOwnDeviceGoesWithIt)
{
	writeback_up();
	vfs_test::run_in_task([] {
		vfs_test::libtest fs;
		EXPECT_EQ(fs.sb->s_bdi, &noop_backing_dev_info);
		ASSERT_EQ(super_setup_bdi(fs.sb), 0);
		struct backing_dev_info *bdi = fs.sb->s_bdi;
		EXPECT_NE(bdi, &noop_backing_dev_info);
		EXPECT_EQ(std::string(bdi_dev_name(bdi)).rfind("libtest-", 0), 0u);
		u64 id = bdi->id;
		struct backing_dev_info *held = bdi_get_by_id(id);
		ASSERT_EQ(held, bdi);
		fs.umount();
		EXPECT_EQ(bdi_get_by_id(id), nullptr);
		EXPECT_FALSE(test_bit(WB_registered, &held->wb.state));
		bdi_put(held);
	});
}

} // namespace
