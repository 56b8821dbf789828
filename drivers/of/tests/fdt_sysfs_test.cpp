// /sys/firmware/fdt on a real sysfs mount: the blob the boot checked, byte for byte, and no
// file for a blob that changed since or for a boot without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../fs/sysfs/tests/sysfs_mount.h"

#include <libfdt.h>
#include <ombri/of_fdt.h>

using kernfs_test::run_in_task;
using vfs_test::captured;

extern "C" int of_fdt_raw_init(void);
extern "C" struct bin_attribute of_fdt_raw_attr;
extern "C" int firmware_init(void);

namespace {

bool fdt_file_exists()
{
	struct kernfs_node *kn = kernfs_find_and_get(firmware_kobj->sd, "fdt");
	kernfs_put(kn);
	return kn != nullptr;
}

TEST(FdtSysfs, TheCheckedBlobOnlyAndUnchanged)
{
	run_in_task([] {
		if (!firmware_kobj)
			ASSERT_EQ(firmware_init(), 0);
		sysfs_mount m;

		initial_boot_params = nullptr;
		EXPECT_EQ(of_fdt_raw_init(), 0);
		EXPECT_FALSE(fdt_file_exists());

		std::vector<char> blob(1024);
		ASSERT_EQ(fdt_create_empty_tree(blob.data(), (int)blob.size()), 0);
		ASSERT_EQ(fdt_setprop_string(blob.data(), 0, "model", "sysfs-test-board"), 0);
		ASSERT_EQ(fdt_pack(blob.data()), 0);
		size_t size = fdt_totalsize(blob.data());
		ASSERT_TRUE(early_init_dt_verify(blob.data()));
		EXPECT_EQ(of_fdt_raw_init(), 0);
		ASSERT_TRUE(fdt_file_exists());
		struct kernfs_node *kn = kernfs_find_and_get(firmware_kobj->sd, "fdt");
		EXPECT_EQ(kn->mode & 0777, 0400);
		kernfs_put(kn);
		EXPECT_EQ(m.read(firmware_kobj, "fdt"), std::string(blob.data(), size));
		EXPECT_EQ(m.write(firmware_kobj, "fdt", "x"), -EACCES);
		sysfs_remove_bin_file(firmware_kobj, &of_fdt_raw_attr);

		// A byte of a property changed after the boot's check: no file, and a warning.
		char *model = (char *)fdt_getprop_w(blob.data(), 0, "model", nullptr);
		ASSERT_NE(model, nullptr);
		model[0] = 'S';
		std::string log = captured([] { EXPECT_EQ(of_fdt_raw_init(), 0); });
		EXPECT_NE(log.find("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed\n"), std::string::npos)
			<< log;
		EXPECT_FALSE(fdt_file_exists());
		initial_boot_params = nullptr;
	});
}

} // namespace
