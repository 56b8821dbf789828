// SoC devices: a record given before the bus exists is kept (a second one is refused) and
// registered with the bus; its files show only the fields it has; glob matching.
#include "devmodel_fixture.h"

#include <ombri/sys_soc.h>

namespace {

using namespace devmodel_test;

TEST(SocDevice, EarlyRecordAttributesAndMatching)
{
	run([] {
		static struct soc_device_attribute early = {.machine = "Phone X", .soc_id = "bnqe-8150"};
		static struct soc_device_attribute second = {.machine = "Other"};
		EXPECT_EQ(soc_device_register(&early), nullptr);
		EXPECT_EQ(soc_device_register(&second), ERR_PTR(-EBUSY));
		ASSERT_EQ(soc_bus_init(), 0);

		struct bus_type *soc_bus = to_subsys_private(kset_find_obj(bus_kset, "soc"))->owner_bus;
		kset_put(&soc_bus->p->dir_set);
		struct device *soc0 = bus_find_device_by_name(soc_bus, nullptr, "soc0");
		ASSERT_NE(soc0, nullptr);
		sysfs_mount m;
		EXPECT_EQ(m.read(&soc0->kobj, "machine"), "Phone X\n");
		EXPECT_EQ(m.read(&soc0->kobj, "soc_id"), "bnqe-8150\n");
		EXPECT_EQ(m.read(&soc0->kobj, "family"), "error -2");
		EXPECT_EQ(m.read(&soc0->kobj, "revision"), "error -2");
		put_device(soc0);

		static struct soc_device_attribute fam = {.machine = "M", .family = "Snap Dragon", .revision = "2"};
		struct soc_device *soc1 = soc_device_register(&fam);
		ASSERT_FALSE(IS_ERR_OR_NULL(soc1));
		EXPECT_STREQ(dev_name(soc_device_to_device(soc1)), "soc1");

		const struct soc_device_attribute table[] = {
			{.serial_number = "123"}, // treated as the end: matches nothing
			{.family = "Snap*"},
			{},
		};
		EXPECT_EQ(soc_device_match(table), nullptr);
		const struct soc_device_attribute by_family[] = {{.family = "Snap*"}, {}};
		EXPECT_EQ(soc_device_match(by_family), &by_family[0]);
		// A record without a family never matches a family pattern.
		const struct soc_device_attribute other[] = {{.family = "Phone*"}, {.soc_id = "bnqe-8?50"}, {}};
		EXPECT_EQ(soc_device_match(other), &other[1]);

		// Numbers go back when a device goes.
		soc_device_unregister(soc1);
		soc1 = soc_device_register(&fam);
		EXPECT_STREQ(dev_name(soc_device_to_device(soc1)), "soc1");
		soc_device_unregister(soc1);
	});
}

} // namespace
