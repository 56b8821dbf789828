// The driver model's start-up makes its top-level directories in sysfs.
#include <gtest/gtest.h>

#include "../../../fs/kernfs/tests/kernfs_fixture.h"

#include <ombri/init.h>
#include <ombri/kobject.h>

namespace {

// Looks each directory up by name from the root of its tree and expects the kobject's own node, so
// one made under another parent, or under another name, fails.
TEST(DriverInit, TopLevelDirectories)
{
	kernfs_test::run_in_task([] {
		driver_init();
		struct {
			struct kobject *kobj;
			const char *name;
		} dirs[] = {{firmware_kobj, "firmware"}, {hypervisor_kobj, "hypervisor"}};
		for (auto &d : dirs) {
			ASSERT_NE(d.kobj, nullptr) << d.name;
			struct kernfs_node *kn = kernfs_find_and_get(kernfs_root(d.kobj->sd)->kn, d.name);
			EXPECT_EQ(kn, d.kobj->sd) << d.name;
			kernfs_put(kn);
		}
	});
}

} // namespace
