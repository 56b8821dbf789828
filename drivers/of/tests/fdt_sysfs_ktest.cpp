// /sys/firmware/fdt in the image: made at the late level over the blob the runner booted,
// of its whole size, and reading it gives that blob.
#include <ombri/ktest.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/of_fdt.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <libfdt.h>

extern "C" struct bin_attribute of_fdt_raw_attr;

namespace {

void fdt_file_holds_the_boot_blob(struct ktest *t)
{
	KTEST_EXPECT(t, initial_boot_params != NULL);
	if (!initial_boot_params)
		return;
	size_t size = fdt_totalsize(initial_boot_params);
	struct kernfs_node *kn = kernfs_find_and_get(firmware_kobj->sd, "fdt");
	KTEST_EXPECT(t, kn != NULL);
	if (kn) {
		KTEST_EXPECT_EQ(t, kn->mode & 0777, 0400);
		KTEST_EXPECT_EQ(t, (size_t)kn->attr.size, size);
	}
	kernfs_put(kn);
	KTEST_EXPECT_EQ(t, of_fdt_raw_attr.size, size);
	char *copy = static_cast<char *>(kzalloc(size, GFP_KERNEL));
	KTEST_EXPECT(t, copy != NULL);
	if (!copy)
		return;
	// In two pieces, the second from an offset inside the header.
	KTEST_EXPECT_EQ(t, of_fdt_raw_attr.read(NULL, firmware_kobj, &of_fdt_raw_attr, copy, 0, 7), 7);
	KTEST_EXPECT_EQ(t, of_fdt_raw_attr.read(NULL, firmware_kobj, &of_fdt_raw_attr, copy + 7, 7, size - 7),
			(ssize_t)(size - 7));
	KTEST_EXPECT(t, !memcmp(copy, initial_boot_params, size));
	kfree(copy);
}

const struct ktest_case fdt_sysfs_cases[] = {
	KTEST_CASE(fdt_file_holds_the_boot_blob),
	{},
};

} // namespace

KTEST_SUITE(fdt_sysfs, fdt_sysfs_cases);
