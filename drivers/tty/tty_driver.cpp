// Terminal drivers: allocation, references, the global list and the names of their lines.
#include <ombri/cdev.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/tty.h>

namespace {

void tty_driver_destruct(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			struct ktermios *tp = driver->termios ? driver->termios[i] : nullptr;
			if (tp) {
				driver->termios[i] = nullptr;
				kfree(tp);
			}
			if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		proc_tty_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

} // namespace

extern "C" {

DEFINE_MUTEX(tty_mutex);
LIST_HEAD(tty_drivers);

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	struct tty_driver *driver;
	unsigned int cdevs = 1;

	if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);

	kref_init(&driver->kref);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}
	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err_free_all;
		cdevs = lines;
	}
	driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs)
		goto err_free_all;
	return driver;

err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, tty_driver_destruct); }

void put_tty_driver(struct tty_driver *d) { tty_driver_kref_put(d); }

struct tty_driver *tty_find_driver(dev_t device, int *index)
{
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);
		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
	struct tty_driver *p;
	int ret;
	int index, prefix_length = 0;
	const char *str;

	for (str = name; *str && !isdigit(*str); str++)
		;
	if (!*str)
		return -EINVAL;

	ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;

	prefix_length = (int)(str - name);
	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if (prefix_length == (int)strlen(p->name) && strncmp(name, p->name, (size_t)prefix_length) == 0) {
			if (index < (int)p->num) {
				*number = MKDEV(p->major, p->minor_start + index);
				goto out;
			}
		}
	}
	ret = -ENODEV;
out:
	mutex_unlock(&tty_mutex);
	return ret;
}

dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

ssize_t tty_make_line_name(struct tty_driver *driver, int index, char *p)
{
	// Names fit the line's 64-byte name field.
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		return snprintf(p, 64, "%s", driver->name);
	return snprintf(p, 64, "%s%d", driver->name, index + driver->name_base);
}

ssize_t tty_pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;
	return snprintf(p, 64, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
			ptychar[(i >> 4) & 0xf], i & 0xf);
}

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

}
