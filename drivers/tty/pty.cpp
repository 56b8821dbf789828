// Pseudo-terminals: pairs of lines joined back to back, made by opening /dev/ptmx, whose
// slaves live as nodes of a devpts instance. The master carries the pair's own ioctls
// (lock, number, packet mode, signals) and hears the slave's state changes in packet mode.
//
// Lock order: tty_mutex, the master's tty lock (then the slave's), devpts_mutex, then the
// devpts root directory's inode lock; ctrl_lock innermost.
#include <ombri/pty.h>
#include <ombri/cdev.h>
#include <ombri/char_dev.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/devpts_fs.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/major.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/mutex.h>
#include <ombri/panic.h>
#include <ombri/path.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

namespace {

// Each side's flip buffer holds at most this much of the other side's output.
constexpr int pty_buffer_limit = 8192;

struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
// Guards the devpts numbers, node lookups and node removal.
DEFINE_MUTEX(devpts_mutex);
struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

bool is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (is_master(tty)) {
		WARN_ON(tty->count > 1);
	} else {
		// The slave's close matters only for its last file (the master holds one count).
		if (tty_io_error(tty))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl_lock);
	tty->packet = 0;
	spin_unlock_irq(&tty->ctrl_lock);
	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		mutex_lock(&devpts_mutex);
		if (tty->link->driver_data) {
			devpts_pty_kill((struct dentry *)tty->link->driver_data);
			// The node's reference is gone with it.
			tty->link->driver_data = nullptr;
		}
		mutex_unlock(&devpts_mutex);
		tty_vhangup(tty->link);
	}
}

// The other side's discipline takes our output in, so its writers wake when it drains.
void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
	struct tty_struct *to = tty->link;
	if (tty->stopped || !c)
		return 0;
	return tty_insert_flip_string_and_push_buffer(to->port, buf, (size_t)c);
}

int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

// Everything written is already in the other side's buffer.
int pty_chars_in_buffer(struct tty_struct *) { return 0; }

int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
	int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
	return put_user(locked, arg);
}

int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode;
	if (get_user(pktmode, arg))
		return -EFAULT;
	spin_lock_irq(&tty->ctrl_lock);
	if (pktmode) {
		if (!tty->packet) {
			// Old news of the other side is not reported to a reader that just asked.
			tty->link->ctrl_status = 0;
			smp_mb();
			tty->packet = 1;
		}
	} else {
		tty->packet = 0;
	}
	spin_unlock_irq(&tty->ctrl_lock);
	return 0;
}

int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode = tty->packet;
	return put_user(pktmode, arg);
}

int pty_signal(struct tty_struct *tty, int sig)
{
	// Only the signals a terminal's keys could have sent.
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->packet) {
		spin_lock_irq(&tty->ctrl_lock);
		tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
		spin_unlock_irq(&tty->ctrl_lock);
	}
}

int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;
	// A slave opens only while its master is open once and unlocked; the master's own open
	// looks at its slave, which is never locked.
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
	    (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)) {
		set_bit(TTY_IO_ERROR, &tty->flags);
		return -EIO;
	}
	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}

// The slave's mode changes that a packet-mode master is told about: output flow control
// by the standard characters turned on or off, and external processing.
void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	if (tty->link->packet) {
		int extproc = (old_termios->c_lflag & EXTPROC) | (tty->termios.c_lflag & EXTPROC);
		int old_flow = (old_termios->c_iflag & IXON) && old_termios->c_cc[VSTOP] == '\023' &&
			       old_termios->c_cc[VSTART] == '\021';
		int new_flow = (tty->termios.c_iflag & IXON) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021';
		if (old_flow != new_flow || extproc) {
			spin_lock_irq(&tty->ctrl_lock);
			if (old_flow != new_flow) {
				tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
				tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->ctrl_status |= TIOCPKT_IOCTL;
			spin_unlock_irq(&tty->ctrl_lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	// There is no wire: characters are always eight bits, received, without parity.
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

// A packet-mode master hears of output stopped and started on the slave.
void pty_flow_report(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	if (!tty->link || !tty->link->packet)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->ctrl_status &= ~clear;
	tty->ctrl_status |= set;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	wake_up_interruptible_poll(&tty->link->read_wait, EPOLLIN);
}

void pty_stop(struct tty_struct *tty) { pty_flow_report(tty, TIOCPKT_STOP, TIOCPKT_START); }
void pty_start(struct tty_struct *tty) { pty_flow_report(tty, TIOCPKT_START, TIOCPKT_STOP); }

// The master's window change: both sides share one size, and each side's foreground group
// hears of a change once.
int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		struct pid *rpgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		if (rpgrp != pgrp && rpgrp)
			kill_pgrp(rpgrp, SIGWINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
		tty->link->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

// Pair creation, on the master's first (and only) open.
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	// A slave whose pair does not exist cannot be opened.
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	int idx = tty->index;
	auto *ports0 = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	auto *ports1 = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	struct tty_struct *o_tty;
	if (!ports0 || !ports1)
		goto err;
	if (!try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err_put_module;

	tty_set_lock_subclass(o_tty);
	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports0);
	tty_port_init(ports1);
	tty_buffer_set_limit(ports0, pty_buffer_limit);
	tty_buffer_set_limit(ports1, pty_buffer_limit);
	o_tty->port = ports0;
	tty->port = ports1;
	o_tty->port->itty = o_tty;
	tty_buffer_set_lock_subclass(o_tty->port);

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	module_put(driver->other->owner);
err:
	kfree(ports0);
	kfree(ports1);
	return -ENOMEM;
}

void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

// Whichever side goes last gives the number and the instance back.
void pty_unix98_remove(struct tty_driver *, struct tty_struct *tty)
{
	struct pts_fs_info *fsi =
		(struct pts_fs_info *)(is_master(tty) ? tty->driver_data : (tty->link ? tty->link->driver_data : nullptr));
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

// Masters are made only through /dev/ptmx.
struct tty_struct *ptm_unix98_lookup(struct tty_driver *, struct file *, int) { return (struct tty_struct *)ERR_PTR(-EIO); }

// The slave behind the devpts node the file was opened through.
struct tty_struct *pts_unix98_lookup(struct tty_driver *, struct file *file, int)
{
	mutex_lock(&devpts_mutex);
	auto *tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
	mutex_unlock(&devpts_mutex);
	// No master yet, or it closed.
	if (!tty)
		tty = (struct tty_struct *)ERR_PTR(-EIO);
	return tty;
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, (int __user *)arg);
	case TIOCGPTLCK:
		return pty_get_lock(tty, (int __user *)arg);
	case TIOCPKT:
		return pty_set_pktmode(tty, (int __user *)arg);
	case TIOCGPKT:
		return pty_get_pktmode(tty, (int __user *)arg);
	case TIOCGPTN:
		return put_user((unsigned int)tty->index, (unsigned int __user *)arg);
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

// The same commands from 32-bit callers: every argument but TIOCSIG's signal number is a
// 32-bit pointer.
long pty_unix98_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return pty_unix98_ioctl(tty, cmd, cmd == TIOCSIG ? arg : (unsigned long)compat_ptr((compat_uptr_t)arg));
}

void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_unix98_ioctl,
	.compat_ioctl = pty_unix98_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
	.show_fdinfo = pty_show_fdinfo,
};

const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

// Open of /dev/ptmx: a new pair in the devpts instance beside (or behind) the node, its
// slave locked until the master says otherwise.
int ptmx_open(struct inode *inode, struct file *filp)
{
	nonseekable_open(inode, filp);
	// Nobody watches a multiplexer for changes.
	filp->f_mode |= FMODE_NONOTIFY;

	int retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	struct pts_fs_info *fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	int index;
	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);
	retval = index;
	if (index < 0)
		goto out_put_fsi;

	struct tty_struct *tty;
	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	// tty_init_dev gives the line back locked.
	mutex_unlock(&tty_mutex);
	retval = (int)PTR_ERR(tty);
	if (IS_ERR(tty))
		goto out;

	set_bit(TTY_PTY_LOCK, &tty->flags);
	tty->driver_data = fsi;
	tty_add_file(tty, filp);

	{
		struct dentry *dentry = devpts_pty_new(fsi, index, tty->link);
		if (IS_ERR(dentry)) {
			retval = (int)PTR_ERR(dentry);
			goto err_release;
		}
		tty->link->driver_data = dentry;
	}

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;
	tty_unlock(tty);
	return 0;

err_release:
	tty_unlock(tty);
	// Also gives back the number and the instance, through remove.
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

struct tty_driver *pty_alloc_driver(const char *what)
{
	struct tty_driver *d =
		__tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr,
				   TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
					   TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC);
	if (IS_ERR(d))
		panic("Couldn't allocate Unix98 %s driver", what);
	return d;
}

void pty_driver_setup(struct tty_driver *d, const char *driver_name, const char *name, int major, short subtype,
		      struct tty_driver *other, const struct tty_operations *ops)
{
	d->driver_name = driver_name;
	d->name = name;
	d->major = major;
	d->minor_start = 0;
	d->type = TTY_DRIVER_TYPE_PTY;
	d->subtype = subtype;
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	d->init_termios.c_ispeed = 38400;
	d->init_termios.c_ospeed = 38400;
	d->other = other;
	tty_set_operations(d, ops);
}

} // namespace

extern "C" {

int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	if (tty->driver != ptm_driver)
		return -EIO;

	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;

	int retval;
	struct vfsmount *mnt = devpts_mntget(master, (struct pts_fs_info *)tty->driver_data);
	if (IS_ERR(mnt)) {
		retval = (int)PTR_ERR(mnt);
		goto err_put;
	}
	{
		struct path path = {mnt, (struct dentry *)tty->link->driver_data};
		struct file *filp = path.dentry ? dentry_open(&path, flags, current_cred())
						: (struct file *)ERR_PTR(-EIO);
		mntput(mnt);
		if (IS_ERR(filp)) {
			retval = (int)PTR_ERR(filp);
			goto err_put;
		}
		fd_install((unsigned int)fd, filp);
	}
	return fd;

err_put:
	put_unused_fd((unsigned int)fd);
	return retval;
}

int pty_init(void)
{
	if (ptm_driver)
		return 0;
	ptm_driver = pty_alloc_driver("ptm");
	pts_driver = pty_alloc_driver("pts");
	pty_driver_setup(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR, PTY_TYPE_MASTER, pts_driver,
			 &ptm_unix98_ops);
	// The master's input is taken raw: no input, output or local processing.
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_lflag = 0;
	pty_driver_setup(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR, PTY_TYPE_SLAVE, ptm_driver,
			 &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
	return 0;
}
device_initcall(pty_init);

} // extern "C"
