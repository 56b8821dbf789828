// The boot's device-tree blob as the read-only file /sys/firmware/fdt, exactly as the boot
// loader handed it over (less the consumed random seed). A blob that changed since it was
// checked at boot is not shown: what user space would read is no longer what the kernel
// was started with.
#include "of_private.h"
#include <ombri/of_fdt.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <libfdt.h>

#undef pr_fmt
#define pr_fmt(fmt) "OF: fdt: " fmt

namespace {

ssize_t of_fdt_raw_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
			size_t count)
{
	// The sysfs layer has cut offset and count to the blob's size.
	memcpy(buf, static_cast<const char *>(initial_boot_params) + off, count);
	return (ssize_t)count;
}

} // namespace

extern "C" struct bin_attribute of_fdt_raw_attr = {
	.attr = { .name = "fdt", .mode = 0400 },
	.size = 0,
	.private_ = NULL,
	.read = of_fdt_raw_read,
	.write = NULL,
	.mmap = NULL,
};

extern "C" int of_fdt_raw_init(void)
{
	const void *blob = initial_boot_params;
	if (!blob)
		return 0;
	if (of_internal::fdt_blob_crc(blob) != fdt_blob_crc32) {
		pr_warn("not creating '/sys/firmware/fdt': CRC check failed\n");
		return 0;
	}
	of_fdt_raw_attr.size = fdt_totalsize(blob);
	return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_init);
