// Opening a terminal line: the file-operation tables of line nodes and /dev/console, the
// first open that makes and installs a line, later opens that re-admit it, kernel opens
// without a file, and asynchronous notification.
#include <ombri/capability.h>
#include <ombri/console.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/fs.h>
#include <ombri/kdev_t.h>
#include <ombri/module.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/tty.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/fcntl.h>

namespace {

constexpr unsigned long ldisc_open_timeout = 5 * HZ;

bool is_pty_master(const struct tty_driver *driver)
{
	return driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER;
}

// The driver behind a device number for an open with or without a file (tty_mutex held).
// The reference taken here is the caller's to drop.
struct tty_driver *tty_lookup_open_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		// A kernel open has no business with the console alias.
		if (!filp)
			return (struct tty_driver *)ERR_PTR(-ENODEV);
		driver = console_device(index);
		if (!driver)
			return (struct tty_driver *)ERR_PTR(-ENODEV);
		kref_get(&driver->kref);
		// The console must not block its opener on carrier.
		filp->f_flags |= O_NONBLOCK;
		return driver;
	}
	driver = tty_find_driver(device, index);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	return driver;
}

// The existing line of an index, or nothing; a lookup hook's error pointer passes through.
struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;

	if (driver->ops->lookup) {
		if (!file)
			tty = (struct tty_struct *)ERR_PTR(-EIO);
		else
			tty = driver->ops->lookup(driver, file, idx);
	} else {
		if (idx >= (int)driver->num)
			return (struct tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->ttys[idx];
	}
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

// Find or make the line of an open of a node other than /dev/tty.
struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;
	int retval;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_open_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}

	if (tty) {
		if (tty->port && tty_port_kopened(tty->port)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_mutex);
		retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen_line(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

// /dev/tty: the caller's controlling terminal, reopened.
struct tty_struct *tty_open_current_tty(struct file *filp)
{
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);
	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_reopen_line(tty);
	if (retval < 0) {
		tty_unlock(tty);
		return (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

void tty_pending_work_wait(struct tty_struct *tty)
{
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
}

} // namespace

extern "C" {

const struct file_operations tty_file_ops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_ioctl_compat,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
	.show_fdinfo = tty_show_fdinfo,
};

const struct file_operations console_file_ops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_redirected_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_ioctl_compat,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

void tty_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct tty_struct *tty = file_tty(file);
	if (tty && tty->ops->show_fdinfo)
		tty->ops->show_fdinfo(tty, m);
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	if (!try_module_get(driver->owner))
		return (struct tty_struct *)ERR_PTR(-ENODEV);

	tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		module_put(driver->owner);
		return (struct tty_struct *)ERR_PTR(-ENOMEM);
	}

	tty_lock(tty);
	retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty_free_struct(tty);
		module_put(driver->owner);
		return (struct tty_struct *)ERR_PTR(retval);
	}

	if (!tty->port && driver->ports)
		tty->port = driver->ports[idx];
	if (!tty->port) {
		// A driver bug: every line needs its port for buffers and carrier.
		pr_warn_ratelimited("tty_init_dev: %s driver does not set tty->port. This would crash the kernel. "
				    "Fix the driver!\n",
				    driver->name);
		retval = -EINVAL;
		goto err_release;
	}

	retval = tty_ldisc_lock(tty, ldisc_open_timeout);
	if (retval)
		goto err_release;
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		tty_ldisc_unlock(tty);
		pr_info_ratelimited("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty),
				    tty_name(tty), retval, idx);
		goto err_release;
	}
	tty_ldisc_unlock(tty);
	return tty;

err_release:
	tty_unlock(tty);
	tty_release_slot(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

int tty_reopen_line(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	struct tty_ldisc *ld;
	int retval = 0;

	if (is_pty_master(driver))
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		// A hangup left the line without a discipline: the next open brings one back.
		retval = tty_ldisc_lock(tty, ldisc_open_timeout);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}
	if (retval == 0)
		tty->count++;
	return retval;
}

struct tty_struct *tty_kopen(dev_t device)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_open_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty))
		goto out;
	if (tty) {
		tty_kref_put(tty);
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
		goto out;
	}
	tty = tty_init_dev(driver, index);
	if (!IS_ERR(tty))
		tty_port_set_kopened(tty->port, true);
out:
	mutex_unlock(&tty_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	tty_pending_work_wait(tty);
	mutex_lock(&tty_mutex);
	tty_port_set_kopened(tty->port, false);
	tty_release_slot(tty, tty->index);
	mutex_unlock(&tty_mutex);
}

int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);

retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	tty = device == MKDEV(TTYAUX_MAJOR, 0) ? tty_open_current_tty(filp) : tty_open_by_driver(device, filp);
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	tty_check_count(tty, "tty_open");

	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// A hangup while the open slept left this file hung up: it is opened afresh.
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_file_ops;
		goto retry_open;
	}
	clear_bit(TTY_HUPPED, &tty->flags);

	noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTYAUX_MAJOR, 1) || is_pty_master(tty->driver);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

int tty_fasync_locked(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	unsigned long flags;
	int retval;

	if (tty_sanity_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		return retval;

	if (on) {
		enum pid_type type;
		struct pid *pid;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		if (tty->pgrp) {
			pid = tty->pgrp;
			type = PIDTYPE_PGID;
		} else {
			pid = task_pid(current);
			type = PIDTYPE_TGID;
		}
		get_pid(pid);
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
		retval = 0;
	}
	return retval;
}

int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	tty_lock(tty);
	if (!tty_hung_up_p(filp))
		retval = tty_fasync_locked(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

} // extern "C"
