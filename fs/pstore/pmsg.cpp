// The user-message front end: /dev/pmsg0, whose writes become records of the backend.
#include "internal.h"

#include <ombri/cdev.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/printk.h>
#include <ombri/rtmutex.h>
#include <ombri/uaccess.h>

#undef pr_fmt
#define pr_fmt(fmt) "pmsg: " fmt

namespace {

// Held around write_user so that two writers' messages do not run at once; as an rt_mutex it lends
// a waiting writer's priority to the holder.
DEFINE_RT_MUTEX(pmsg_lock);
int pmsg_major;
struct class_ *pmsg_class;

constexpr const char *kPmsgName = "pmsg";

ssize_t write_pmsg(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct pstore_info *psi = pstore_backend;
	if (!count)
		return 0;
	// Tested before the backend, so a bad range gives -EFAULT even when no backend is registered.
	if (!access_ok(buf, count))
		return -EFAULT;
	if (!psi)
		return -ENODEV;
	struct pstore_record record;
	pstore_record_init(&record, psi);
	record.type = PSTORE_TYPE_PMSG;
	record.size = (ssize_t)count;
	rt_mutex_lock(&pmsg_lock);
	int ret = psi->write_user(&record, buf);
	rt_mutex_unlock(&pmsg_lock);
	// write_user may return 0 or a byte count on success, so the writer is told count instead.
	return ret < 0 ? ret : (ssize_t)count;
}

} // namespace

const struct file_operations pmsg_fops = {
	.llseek = noop_llseek,
	.write = write_pmsg,
};

namespace {

// Writers only: the records are read back through the file system after the reboot.
char *pmsg_devnode(struct device *dev, umode_t *mode)
{
	if (mode)
		*mode = 0220;
	return nullptr;
}

} // namespace

void pstore_register_pmsg(void)
{
	// Major 0 asks for a free number, which comes back as the result. On failure pmsg_class stays
	// null, and pstore_unregister_pmsg then does nothing.
	pmsg_major = register_chrdev(0, kPmsgName, &pmsg_fops);
	if (pmsg_major < 0) {
		pr_err("register_chrdev failed\n");
		return;
	}
	pmsg_class = class_create(nullptr, kPmsgName);
	if (IS_ERR(pmsg_class)) {
		pr_err("device class file already in use\n");
		goto err_class;
	}
	pmsg_class->devnode = pmsg_devnode;
	{
		// The inner block ends this variable's scope before the labels, since C++ forbids a goto
		// past an initialisation into its scope.
		struct device *pmsg_device =
			device_create(pmsg_class, nullptr, MKDEV(pmsg_major, 0), nullptr, "%s%d", kPmsgName, 0);
		if (IS_ERR(pmsg_device)) {
			pr_err("failed to create device\n");
			goto err_device;
		}
	}
	return;

err_device:
	class_destroy(pmsg_class);
err_class:
	unregister_chrdev(pmsg_major, kPmsgName);
	pmsg_class = nullptr;
	pmsg_major = 0;
}

void pstore_unregister_pmsg(void)
{
	if (!pmsg_class)
		return;
	device_destroy(pmsg_class, MKDEV(pmsg_major, 0));
	class_destroy(pmsg_class);
	unregister_chrdev(pmsg_major, kPmsgName);
	pmsg_class = nullptr;
	pmsg_major = 0;
}
