// /proc/config.gz and /sys/kernel/kheaders.tar.xz: the build configuration and the kernel's
// headers, both stored compressed inside the image by the build.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/proc_fs.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/uaccess.h>

// Exposes two byte ranges embedded in the image as read-only files, each sized by the distance
// between its start and end symbols. Initcalls register both files. The proc reader checks its own
// bounds, while the sysfs reader depends on the size set at registration.
__BEGIN_DECLS
extern const char kernel_config_data[], kernel_config_data_end[];
extern const char kernel_headers_data[], kernel_headers_data_end[];
__END_DECLS

namespace {

size_t config_size() { return (size_t)(kernel_config_data_end - kernel_config_data); }
size_t headers_size() { return (size_t)(kernel_headers_data_end - kernel_headers_data); }

ssize_t ikconfig_proc_read(struct file *file, char __user *buf, size_t len, loff_t *offset)
{
	loff_t pos = *offset;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= config_size() || !len)
		return 0;
	// Stops at the end of the data: with 1000 bytes, offset 900 and len 200, n is 100, and the
	// next read at 1000 returns 0.
	size_t n = min(len, config_size() - (size_t)pos);
	size_t left = copy_to_user(buf, kernel_config_data + pos, n);
	// n is at least 1 here, so left == n means nothing was copied; a partial copy counts as a
	// short read.
	if (left == n)
		return -EFAULT;
	*offset = pos + (loff_t)(n - left);
	return (ssize_t)(n - left);
}

const struct file_operations config_gz_proc_ops = {
	.llseek = default_llseek,
	.read = ikconfig_proc_read,
};

// The sysfs layer has cut offset and count to the attribute's size.
ssize_t ikheaders_bin_read(struct file *file, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
			   loff_t off, size_t len)
{
	memcpy(buf, kernel_headers_data + off, len);
	return (ssize_t)len;
}

struct bin_attribute kheaders_attr = {
	.attr = {.name = "kheaders.tar.xz", .mode = 0444},
	.read = ikheaders_bin_read,
};

} // namespace

int ikconfig_init(void)
{
	struct proc_dir_entry *entry = proc_create("config.gz", S_IFREG | S_IRUGO, nullptr, &config_gz_proc_ops);
	if (!entry)
		return -ENOMEM;
	proc_set_size(entry, (loff_t)config_size());
	return 0;
}
__initcall(ikconfig_init);

int ikheaders_init(void)
{
	// Must be set before the file is created, since sysfs clamps reads to this size.
	kheaders_attr.size = headers_size();
	return sysfs_create_bin_file(kernel_kobj, &kheaders_attr);
}
__initcall(ikheaders_init);
