// The life of a line object: made on first open, counted by its owners, and destroyed by
// deferred work when the last reference goes, so that a put may come from any context.
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/pid.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/tty.h>

namespace {

void tty_destroy_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	tty_driver_kref_put(driver);
	module_put(owner);

	spin_lock(&tty->files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&tty->files_lock);

	put_pid(tty->pgrp);
	put_pid(tty->session);
	tty_free_struct(tty);
}

void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
	// The hangup item is free again by now: it carries the destruction.
	INIT_WORK(&tty->hangup_work, tty_destroy_work);
	schedule_work(&tty->hangup_work);
}

} // namespace

namespace {

// The line's node, if the driver registered one (a reference the line keeps).
struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);
	return tty_class ? class_find_device(tty_class, nullptr, &devt, device_match_devt) : nullptr;
}

} // namespace

extern "C" {

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	auto *tty = (struct tty_struct *)kzalloc(sizeof(struct tty_struct), GFP_KERNEL);
	if (!tty)
		return nullptr;

	kref_init(&tty->kref);
	tty->magic = TTY_MAGIC;
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	tty->session = nullptr;
	tty->pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_ldsem(&tty->ldisc_sem);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->hangup_work, tty_hangup_work_fn);
	INIT_WORK(&tty->SAK_work, tty_SAK_work_fn);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_make_line_name(driver, idx, tty->name);
	tty->dev = tty_get_device(tty);
	return tty;
}

void tty_free_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	put_device(tty->dev);
	kfree(tty->write_buf);
	// A use after free shows as a bad magic in the sanity checks.
	tty->magic = (int)0xDEADDEAD;
	kfree(tty);
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		tty->termios = tty->driver->init_termios;
	} else {
		// A line reopened after its last close keeps its settings, but not its discipline.
		tp = tty->driver->termios[idx];
		if (tp != nullptr) {
			tty->termios = *tp;
			tty->termios.c_line = tty->driver->init_termios.c_line;
		} else {
			tty->termios = tty->driver->init_termios;
		}
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		return;
	tp = tty->driver->termios[idx];
	if (tp == nullptr) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (tp == nullptr)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

void tty_release_slot(struct tty_struct *tty, int idx)
{
	struct tty_struct *o_tty = tty->link;

	WARN_ON(idx != tty->index);
	WARN_ON(!mutex_is_locked(&tty_mutex));

	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	if (tty->ops->remove)
		tty->ops->remove(tty->driver, tty);
	else
		tty->driver->ttys[idx] = nullptr;

	tty->port->itty = nullptr;
	if (o_tty)
		o_tty->port->itty = nullptr;
	tty_buffer_cancel_work(tty->port);
	if (o_tty)
		tty_buffer_cancel_work(o_tty->port);

	tty_kref_put(o_tty);
	tty_kref_put(tty);
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);

	// Pending hangup or attention work must not find the line gone.
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->SAK_work);
		flush_work(&tty->link->hangup_work);
	}

	mutex_lock(&tty_mutex);
	tty_release_slot(tty, idx);
	mutex_unlock(&tty_mutex);
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

}
