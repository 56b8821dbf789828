// The file operations of a terminal line: read, write and poll through the line
// discipline, the last close with its wait for sleepers, and the operations a file falls
// back to once its line was hung up.
#include <ombri/errno.h>
#include <ombri/capability.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/timekeeping.h>
#include <ombri/tty.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

namespace {

ssize_t hung_up_tty_read(struct file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, loff_t *) { return -EIO; }

// End of file and error, readable and writable, so that no poller sleeps on a dead line.
__poll_t hung_up_tty_poll(struct file *, poll_table *)
{
	return EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLWRNORM;
}

long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

long hung_up_tty_compat_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

unsigned int imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }
unsigned int iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }

// The line's slot must still hold it (and its peer) before a close may touch it.
int tty_release_checks(struct tty_struct *tty, int idx)
{
	if (idx < 0 || idx >= (int)tty->driver->num)
		return -1;
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx])
		return -1;
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;
		if (o_tty != tty->driver->other->ttys[idx])
			return -1;
		if (o_tty->link != tty)
			return -1;
	}
	return 0;
}

// Time stamps move in steps of at least 8 seconds, so the time of a terminal's last use
// tells little about what is typed on it.
void tty_update_time(struct timespec64 *time)
{
	time64_t sec = ktime_get_real_seconds();
	if ((sec ^ time->tv_sec) & ~7)
		time->tv_sec = sec;
}

ssize_t do_tty_write(ssize_t (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
		     struct tty_struct *tty, struct file *file, const char __user *buf, size_t count)
{
	ssize_t ret, written = 0;
	unsigned int chunk;

	ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	chunk = 2048;
	if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
		chunk = 65536;
	if (count < chunk)
		chunk = (unsigned int)count;

	if (tty->write_cnt < (int)chunk) {
		unsigned char *buf_chunk;
		if (chunk < 1024)
			chunk = 1024;
		buf_chunk = (unsigned char *)kmalloc(chunk, GFP_KERNEL);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		kfree(tty->write_buf);
		tty->write_cnt = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count;
		if (size > chunk)
			size = chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		buf += ret;
		count -= (size_t)ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		tty_update_time(&file_inode(file)->i_mtime);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

} // namespace

extern "C" {

int tty_write_lock(struct tty_struct *tty, int ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
}

// The target of TIOCCONS: console output goes there, with a file reference held.
struct file *tty_redirect;
DEFINE_SPINLOCK(tty_redirect_lock);

const struct file_operations tty_hung_up_file_ops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

int tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &tty_hung_up_file_ops; }

bool tty_is_redirected_file(struct file *filp) { return filp->f_op->write == tty_redirected_write; }

int tty_sanity_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", imajor(inode), iminor(inode), routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("(%d:%d): %s: bad magic number\n", imajor(inode), iminor(inode), routine);
		return 1;
	}
	return 0;
}

int tty_check_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	spin_lock(&tty->files_lock);
	list_for_each(p, &tty->tty_files)
		count++;
	spin_unlock(&tty->files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->port && test_bit(TTY_PORT_KOPENED, &tty->port->iflags))
		kopen_count++;
	if (tty->count != (count + kopen_count)) {
		pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
			tty_name(tty), routine, tty->count, count, kopen_count);
		return count + kopen_count;
	}
	return 0;
}

ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	int i;
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;

	if (tty_sanity_check(tty, inode, "tty_read"))
		return -EIO;
	if (!tty || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	// A hung-up line has no discipline: end of file.
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (ld->ops->read)
		i = (int)ld->ops->read(tty, file, (unsigned char *)buf, count);
	else
		i = -EIO;
	tty_ldisc_deref(ld);

	if (i > 0)
		tty_update_time(&inode->i_atime);
	return i;
}

ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_sanity_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty || !tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (tty->ops->write_room == nullptr)
		pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = do_tty_write(ld->ops->write, tty, file, buf, count);
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_redirected_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;

	spin_lock(&tty_redirect_lock);
	if (tty_redirect) {
		p = tty_redirect;
		atomic_long_inc(&p->f_count);
	}
	spin_unlock(&tty_redirect_lock);

	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

int tty_set_console_redirect(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// TIOCCONS on the console itself ends the redirection.
	if (file->f_op->write == tty_redirected_write) {
		struct file *f;
		spin_lock(&tty_redirect_lock);
		f = tty_redirect;
		tty_redirect = nullptr;
		spin_unlock(&tty_redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	spin_lock(&tty_redirect_lock);
	if (tty_redirect) {
		spin_unlock(&tty_redirect_lock);
		return -EBUSY;
	}
	atomic_long_inc(&file->f_count);
	tty_redirect = file;
	spin_unlock(&tty_redirect_lock);
	return 0;
}

__poll_t tty_poll(struct file *filp, poll_table *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	__poll_t ret = 0;

	if (tty_sanity_check(tty, file_inode(filp), "tty_poll"))
		return 0;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return hung_up_tty_poll(filp, wait);
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

void __stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

int tty_send_xchar(struct tty_struct *tty, char ch)
{
	int was_stopped = tty->stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}

	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;

	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, (const unsigned char *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

int tty_alloc_file(struct file *file)
{
	auto *priv = (struct tty_file_private *)kmalloc(sizeof(struct tty_file_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = (struct tty_file_private *)file->private_data;
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	auto *priv = (struct tty_file_private *)file->private_data;
	file->private_data = nullptr;
	kfree(priv);
}

void tty_remove_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = (struct tty_file_private *)file->private_data;
	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(file);
}

// The common body of every hangup: the line's files switch to the hung-up operations,
// its session loses it, and its discipline is reset (for a console) or dropped.
void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	struct tty_file_private *priv;
	int closecount = 0, n;
	int refs;

	struct file *f = nullptr;

	if (!tty)
		return;

	// A console redirected to this line is taken back first.
	spin_lock(&tty_redirect_lock);
	if (tty_redirect && file_tty(tty_redirect) == tty) {
		f = tty_redirect;
		tty_redirect = nullptr;
	}
	spin_unlock(&tty_redirect_lock);

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}

	// Readers of the discipline give up on this from here on.
	set_bit(TTY_HUPPING, &tty->flags);
	tty_check_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct file *filp = priv->file;
		if (filp->f_op->write == tty_redirected_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		filp->f_op = &tty_hung_up_file_ops;
	}
	spin_unlock(&tty->files_lock);

	refs = tty_signal_session_leader(tty, exit_session);
	// Each process that lost this line as its terminal held a reference.
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	spin_lock_irq(&tty->ctrl_lock);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->ctrl_status = 0;
	spin_unlock_irq(&tty->ctrl_lock);

	// A console's files stay usable: its driver sees them closed one by one instead of a
	// hangup.
	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	clear_bit(TTY_HUPPING, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

void tty_hangup_work_fn(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	int do_sleep, final;
	int idx;
	long timeout = 0;
	int once = 1;

	if (tty_sanity_check(tty, inode, "tty_release"))
		return 0;

	tty_lock(tty);
	tty_check_count(tty, "tty_release");
	// The file no longer wants notifications; a dead entry would be signalled after it is freed.
	tty_fasync_locked(-1, filp, 0);

	idx = tty->index;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	// The slave's lock after the master's.
	tty_lock_slave(o_tty);

	// Sleepers are woken and given time to go before the count may reach 0: the timeout
	// doubles (0, 1, 3, 7 ... jiffies) up to two minutes, then is unlimited.
	while (1) {
		do_sleep = 0;

		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, EPOLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, EPOLLOUT);
				do_sleep++;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, EPOLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, EPOLLOUT);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;

		if (once) {
			once = 0;
			pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
		}
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
		tty->count = 0;
	}

	tty_remove_file(tty, filp);

	// No process keeps a terminal without open files as its controlling terminal.
	if (!tty->count)
		tty_session_release(tty, o_tty);

	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

}
