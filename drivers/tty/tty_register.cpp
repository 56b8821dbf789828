// Registration of terminal drivers and their line nodes, the "tty" class, and the two
// fixed devices every system has: /dev/tty (5:0) and /dev/console (5:1) with the console
// device's "active" list.
#include <ombri/cdev.h>
#include <ombri/char_dev.h>
#include <ombri/console.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/tty.h>

namespace {

struct cdev tty_cdev, console_cdev;
struct device *tty_console_dev;

// The most consoles "active" lists; more are not expected on one machine.
constexpr int max_active_consoles = 16;

char *tty_devnode(struct device *dev, umode_t *mode)
{
	// /dev/tty and /dev/ptmx are for everybody: each reaches only the caller's own line.
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

struct class_ tty_class_storage = {
	.name = "tty",
	.devnode = tty_devnode,
};

void tty_device_create_release(struct device *dev) { kfree(dev); }

// A per-line character device bound to one device number.
int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	int err;

	// A line's minor may be reused: its old character device goes first.
	if (driver->cdevs[index])
		cdev_del(driver->cdevs[index]);
	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	driver->cdevs[index]->ops = &tty_file_ops;
	driver->cdevs[index]->owner = driver->owner;
	err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		cdev_put(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

ssize_t active_show(struct device *, struct device_attribute *, char *buf)
{
	struct console *cs[max_active_consoles];
	int i = 0;
	ssize_t count = 0;

	console_lock();
	for (struct console *c = console_drivers; c; c = c->next) {
		if (!c->device || !c->write || !(c->flags & CON_ENABLED))
			continue;
		cs[i++] = c;
		if (i >= max_active_consoles)
			break;
	}
	// Listed from the last found to the first: the console behind /dev/console comes last.
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);
		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			count += tty_make_line_name(drv, index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	return count;
}
DEVICE_ATTR_RO(active);

struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

// The files this start-up's device nodes point at: a failure leaves the system without a
// terminal to start its first program on.
void tty_fixed_cdev_add(struct cdev *cdev, const struct file_operations *fops, dev_t dev, const char *name,
			const char *panic_msg)
{
	cdev_init(cdev, fops);
	if (cdev_add(cdev, dev, 1) || register_chrdev_region(dev, 1, name) < 0)
		panic("%s", panic_msg);
}

} // namespace

extern "C" {

struct class_ *tty_class;

int tty_class_init(void)
{
	int err = class_register(&tty_class_storage);
	if (err)
		return err;
	tty_class = &tty_class_storage;
	return 0;
}
core_initcall(tty_class_init);

void tty_default_fops(struct file_operations *fops) { *fops = tty_file_ops; }

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp)
{
	char name[64];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	struct device *dev;
	int retval;

	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return (struct device *)ERR_PTR(-EINVAL);
	}

	if (driver->type == TTY_DRIVER_TYPE_PTY)
		tty_pty_line_name(driver, index, name);
	else
		tty_make_line_name(driver, index, name);

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);

	dev->devt = devt;
	dev->class_ = tty_class;
	dev->parent = device;
	dev->release = tty_device_create_release;
	dev_set_name(dev, "%s", name);
	dev->groups = attr_grp;
	dev_set_drvdata(dev, drvdata);
	// No uevent until the node's character device exists.
	dev->kobj.uevent_suppress = 1;

	retval = device_register(dev);
	if (retval)
		goto err_put;

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		// A reused minor starts again from the driver's initial settings.
		if (driver->termios[index]) {
			kfree(driver->termios[index]);
			driver->termios[index] = nullptr;
		}
		retval = tty_cdev_add(driver, devt, index, 1);
		if (retval)
			goto err_del;
	}

	dev->kobj.uevent_suppress = 0;
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	return dev;

err_del:
	device_del(dev);
err_put:
	put_device(dev);
	return (struct device *)ERR_PTR(retval);
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	dev_t dev;
	struct device *d;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i--)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	return 0;
}

void console_sysfs_notify(void)
{
	if (tty_console_dev)
		sysfs_notify(&tty_console_dev->kobj, nullptr, "active");
}

int tty_init(void)
{
	tty_sysctl_init();
	tty_fixed_cdev_add(&tty_cdev, &tty_file_ops, MKDEV(TTYAUX_MAJOR, 0), "/dev/tty",
			   "Couldn't register /dev/tty driver\n");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	tty_fixed_cdev_add(&console_cdev, &console_file_ops, MKDEV(TTYAUX_MAJOR, 1), "/dev/console",
			   "Couldn't register /dev/console driver\n");
	struct device *consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr,
							   cons_dev_groups, "console");
	tty_console_dev = IS_ERR(consdev) ? nullptr : consdev;
	return 0;
}

} // extern "C"
