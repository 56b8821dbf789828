// Misc devices: the shared major 10, its registry of drivers, /proc/misc and the open that
// hands a file over to the driver that owns its minor.
//
// Lock order: misc_devices_mutex is taken before anything a driver's open takes; that open
// runs under it and so must not register or deregister misc devices.
#include <ombri/miscdevice.h>

#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cdev.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/kmod.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/string.h>

static DEFINE_MUTEX(misc_devices_mutex);
static LIST_HEAD(misc_devices); // newest first
// Bit i stands for dynamic minor 127 - i.
#define DYNAMIC_MINORS 128
static DECLARE_BITMAP(misc_dynamic_map, DYNAMIC_MINORS);
static struct class_ *misc_class;

static bool misc_minor_taken(int minor)
{
	struct miscdevice *c;
	list_for_each_entry(c, &misc_devices, list)
		if (c->minor == minor)
			return true;
	return false;
}

// A dynamic minor is one no registered device holds: a fixed registration below 128 does
// not mark the map, so the map alone could hand its minor out a second time and leave one
// of the two devices unreachable.
static int misc_take_dynamic_minor(void)
{
	for (unsigned long i = find_first_zero_bit(misc_dynamic_map, DYNAMIC_MINORS); i < DYNAMIC_MINORS;
	     i = find_next_zero_bit(misc_dynamic_map, DYNAMIC_MINORS, i + 1)) {
		if (misc_minor_taken(DYNAMIC_MINORS - 1 - (int)i))
			continue;
		set_bit(i, misc_dynamic_map);
		return DYNAMIC_MINORS - 1 - (int)i;
	}
	return -EBUSY;
}

static void misc_release_dynamic_minor(int minor)
{
	int i = DYNAMIC_MINORS - 1 - minor;
	if (i >= 0 && i < DYNAMIC_MINORS)
		clear_bit((unsigned long)i, misc_dynamic_map);
}

int misc_register(struct miscdevice *misc)
{
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	INIT_LIST_HEAD(&misc->list);

	mutex_lock(&misc_devices_mutex);
	int err = 0;
	if (dynamic) {
		int minor = misc_take_dynamic_minor();
		if (minor < 0) {
			err = minor;
			goto out;
		}
		misc->minor = minor;
	} else if (misc_minor_taken(misc->minor)) {
		err = -EBUSY;
		goto out;
	}

	{
		dev_t dev = MKDEV(MISC_MAJOR, (unsigned)misc->minor);
		struct device *d = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s",
							     misc->name);
		if (IS_ERR(d)) {
			err = (int)PTR_ERR(d);
			if (dynamic) {
				misc_release_dynamic_minor(misc->minor);
				misc->minor = MISC_DYNAMIC_MINOR;
			}
			goto out;
		}
		misc->this_device = d;
	}
	list_add(&misc->list, &misc_devices);
out:
	mutex_unlock(&misc_devices_mutex);
	return err;
}

// A device that was never registered (its link never set up) or was deregistered already
// (its link emptied) has nothing to undo.
void misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(!misc->list.next || list_empty(&misc->list)))
		return;
	mutex_lock(&misc_devices_mutex);
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, (unsigned)misc->minor));
	misc_release_dynamic_minor(misc->minor);
	mutex_unlock(&misc_devices_mutex);
}

static struct miscdevice *misc_find(int minor)
{
	struct miscdevice *c;
	list_for_each_entry(c, &misc_devices, list)
		if (c->minor == minor)
			return c;
	return nullptr;
}

static const struct file_operations *misc_get_fops(int minor, struct miscdevice **found)
{
	struct miscdevice *c = misc_find(minor);
	if (!c || !c->fops || !try_module_get(c->fops->owner))
		return nullptr;
	*found = c;
	return c->fops;
}

static int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_rdev);
	struct miscdevice *c = nullptr;
	int err = -ENODEV;

	mutex_lock(&misc_devices_mutex);
	const struct file_operations *new_fops = misc_get_fops(minor, &c);
	if (!new_fops) {
		// A module may provide it: ask without the lock, which the module's own
		// registration takes.
		mutex_unlock(&misc_devices_mutex);
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_devices_mutex);
		new_fops = misc_get_fops(minor, &c);
		if (!new_fops)
			goto fail;
	}

	file->private_data = c;
	err = 0;
	module_put(file->f_op->owner);
	file->f_op = new_fops;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
fail:
	mutex_unlock(&misc_devices_mutex);
	return err;
}

static const struct file_operations misc_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.open = misc_open,
};

// /proc/misc holds the mutex from start to stop, so a read sees one state of the list.
static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&misc_devices_mutex);
	return seq_list_start(&misc_devices, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_devices, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_devices_mutex); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

static char *misc_devnode(struct device *dev, umode_t *mode)
{
	struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

int misc_init(void)
{
	struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	misc_class = class_create(nullptr, "misc");
	int err = (int)PTR_ERR(misc_class);
	if (IS_ERR(misc_class))
		goto fail_remove;

	err = -EIO;
	if (register_chrdev(MISC_MAJOR, "misc", &misc_fops))
		goto fail_printk;
	misc_class->devnode = misc_devnode;
	return 0;

fail_printk:
	pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
	class_destroy(misc_class);
fail_remove:
	if (ret)
		remove_proc_entry("misc", nullptr);
	return err;
}
subsys_initcall(misc_init);
