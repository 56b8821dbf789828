// Settings changes and the terminal-mode ioctls line disciplines hand over: accepting new
// settings around the locked bits, the user records, flushing, draining and throttling.
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/uaccess.h>

namespace {

void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	const struct ktermios *locked = &tty->termios_locked;

#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
	NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
	NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
	NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
	NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
	// Speeds are not locked.
}

struct tty_struct *real_tty_of(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		return tty->link;
	return tty;
}

// What TTY_SET_FLUSH and TTY_SET_WAIT ask for before new settings are taken.
int flush_and_wait(struct tty_struct *tty, int opt)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if ((opt & TTY_SET_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	if (opt & TTY_SET_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
	return 0;
}

int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	struct ktermios tmp_termios;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	down_read(&tty->termios_rwsem);
	tmp_termios = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TTY_SET_TERMIO) {
		struct termio t;
		if (copy_from_user(&t, arg, sizeof(t)))
			return -EFAULT;
		// The old record's 16-bit words replace only the low halves.
		tmp_termios.c_iflag = (tmp_termios.c_iflag & 0xffff0000u) | t.c_iflag;
		tmp_termios.c_oflag = (tmp_termios.c_oflag & 0xffff0000u) | t.c_oflag;
		tmp_termios.c_cflag = (tmp_termios.c_cflag & 0xffff0000u) | t.c_cflag;
		tmp_termios.c_lflag = (tmp_termios.c_lflag & 0xffff0000u) | t.c_lflag;
		tmp_termios.c_line = t.c_line;
		memcpy(tmp_termios.c_cc, t.c_cc, NCC);
	} else if (opt & TTY_SET_OLD) {
		if (copy_from_user(&tmp_termios, arg, sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, arg, sizeof(struct termios2)))
			return -EFAULT;
	}

	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	int ret = flush_and_wait(tty, opt);
	if (ret)
		return ret;
	tty_set_termios(tty, &tmp_termios);
	return 0;
}

int set_termiox(struct tty_struct *tty, void __user *arg, int opt)
{
	struct termiox tnew;

	if (tty->termiox == nullptr)
		return -EINVAL;
	if (copy_from_user(&tnew, arg, sizeof(struct termiox)))
		return -EFAULT;

	int ret = flush_and_wait(tty, opt);
	if (ret)
		return ret;

	down_write(&tty->termios_rwsem);
	if (tty->ops->set_termiox)
		tty->ops->set_termiox(tty, &tnew);
	up_write(&tty->termios_rwsem);
	return 0;
}

int get_termio(struct tty_struct *tty, struct termio __user *termio)
{
	struct termio t = {};
	down_read(&tty->termios_rwsem);
	t.c_iflag = (unsigned short)tty->termios.c_iflag;
	t.c_oflag = (unsigned short)tty->termios.c_oflag;
	t.c_cflag = (unsigned short)tty->termios.c_cflag;
	t.c_lflag = (unsigned short)tty->termios.c_lflag;
	t.c_line = tty->termios.c_line;
	memcpy(t.c_cc, tty->termios.c_cc, NCC);
	up_read(&tty->termios_rwsem);
	return copy_to_user(termio, &t, sizeof(t)) ? -EFAULT : 0;
}

int copy_termios_out(struct tty_struct *tty, void __user *arg, const struct ktermios *which, size_t size)
{
	struct ktermios kterm;
	down_read(&tty->termios_rwsem);
	kterm = *which;
	up_read(&tty->termios_rwsem);
	return copy_to_user(arg, &kterm, size) ? -EFAULT : 0;
}

int set_softcar(struct tty_struct *tty, int __user *arg)
{
	int arg_;
	if (get_user(arg_, arg))
		return -EFAULT;

	int ret = 0;
	down_write(&tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= arg_ ? CLOCAL : 0;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	// The driver has the last word on CLOCAL.
	if ((tty->termios.c_cflag & CLOCAL) != (arg_ ? CLOCAL : 0u))
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	struct ktermios old_termios;
	struct tty_ldisc *ld;

	// A pseudo-terminal master's settings belong to its slave.
	WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

	down_write(&tty->termios_rwsem);
	old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	// Without waiting: a switch holding ldisc_sem may be waiting for termios_rwsem.
	ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = real_tty_of(tty);
	void __user *p = (void __user *)arg;
	int ret = 0;
	struct ktermios kterm;

	BUG_ON(file == nullptr);

	switch (cmd) {
	case TCGETS:
		return copy_termios_out(real_tty, p, &real_tty->termios, sizeof(struct termios));
	case TCGETS2:
		return copy_termios_out(real_tty, p, &real_tty->termios, sizeof(struct termios2));
	case TCSETSF:
		return set_termios(real_tty, p, TTY_SET_FLUSH | TTY_SET_WAIT | TTY_SET_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TTY_SET_WAIT | TTY_SET_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TTY_SET_OLD);
	case TCSETSF2:
		return set_termios(real_tty, p, TTY_SET_FLUSH | TTY_SET_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TTY_SET_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA:
		return get_termio(real_tty, (struct termio __user *)p);
	case TCSETAF:
		return set_termios(real_tty, p, TTY_SET_FLUSH | TTY_SET_WAIT | TTY_SET_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TTY_SET_WAIT | TTY_SET_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TTY_SET_TERMIO);
	case TIOCGLCKTRMIOS:
		return copy_termios_out(real_tty, p, &real_tty->termios_locked, sizeof(struct termios));
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_read(&real_tty->termios_rwsem);
		kterm = real_tty->termios_locked;
		up_read(&real_tty->termios_rwsem);
		if (copy_from_user(&kterm, p, sizeof(struct termios)))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	case TCGETX: {
		struct termiox ktermx;
		if (real_tty->termiox == nullptr)
			return -EINVAL;
		down_read(&real_tty->termios_rwsem);
		memcpy(&ktermx, real_tty->termiox, sizeof(struct termiox));
		up_read(&real_tty->termios_rwsem);
		if (copy_to_user(p, &ktermx, sizeof(struct termiox)))
			ret = -EFAULT;
		return ret;
	}
	case TCSETX:
		return set_termiox(real_tty, p, 0);
	case TCSETXW:
		return set_termiox(real_tty, p, TTY_SET_WAIT);
	case TCSETXF:
		return set_termiox(real_tty, p, TTY_SET_FLUSH);
	case TIOCGSOFTCAR: {
		down_read(&real_tty->termios_rwsem);
		int v = (real_tty->termios.c_cflag & CLOCAL) ? 1 : 0;
		up_read(&real_tty->termios_rwsem);
		return put_user(v, (int __user *)arg);
	}
	case TIOCSSOFTCAR:
		return set_softcar(real_tty, (int __user *)p);
	default:
		return -ENOIOCTLCMD;
	}
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			spin_lock_irq(&tty->flow_lock);
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				__stop_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCOON:
			spin_lock_irq(&tty->flow_lock);
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				__start_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCIOFF:
			// A disabled STOP character sends nothing.
			if (STOP_CHAR(tty) != 0)
				retval = tty_send_xchar(tty, (char)STOP_CHAR(tty));
			break;
		case TCION:
			if (START_CHAR(tty) != 0)
				retval = tty_send_xchar(tty, (char)START_CHAR(tty));
			break;
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}

int tty_throttle_safe(struct tty_struct *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (!test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE)
			ret = 1;
		else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
			ret = 1;
		else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;

	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	if (timeout <= 0)
		return;

	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;

	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

}
