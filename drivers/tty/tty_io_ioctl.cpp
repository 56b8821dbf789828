// The ioctl entry of a line's files: the commands about the line itself, then job
// control, the driver and finally the discipline, which passes settings on.
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/string.h>
#include <ombri/tty.h>
#include <ombri/tty_flip.h>
#include <ombri/uaccess.h>

namespace {

bool is_pty_master(struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

int tiocsti(struct tty_struct *tty, char __user *p)
{
	char ch, mbz = 0;
	struct tty_ldisc *ld;

	// Injected input is typed as if at the keyboard: only on one's own terminal, unless
	// privileged.
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	tty_audit_tiocsti(tty, ch);
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	mutex_lock(&tty->winsize_mutex);
	int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
	mutex_unlock(&tty->winsize_mutex);
	return err;
}

int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

int tiocgetd(struct tty_struct *tty, int __user *p)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	int ret = put_user(ld->ops->num, p);
	tty_ldisc_deref(ld);
	return ret;
}

int tiocsetd(struct tty_struct *tty, int __user *p)
{
	int disc;
	if (get_user(disc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
	int retval = -ENOTTY;
	if (tty->ops->tiocmget) {
		retval = tty->ops->tiocmget(tty);
		if (retval >= 0)
			retval = put_user(retval, p);
	}
	return retval;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
	unsigned int set, clear, val;

	if (tty->ops->tiocmset == nullptr)
		return -ENOTTY;
	if (get_user(val, p))
		return -EFAULT;

	set = clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	// Only the output lines are the caller's to drive.
	set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
	int retval = -EINVAL;
	struct serial_icounter_struct icount;
	memset(&icount, 0, sizeof(icount));
	if (tty->ops->get_icount)
		retval = tty->ops->get_icount(tty, &icount);
	if (retval != 0)
		return retval;
	if (copy_to_user(arg, &icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

void tty_warn_deprecated_flags(struct ratelimit_state *rs, const char *who, int flags)
{
	flags &= ASYNC_DEPRECATED;
	if (flags && __ratelimit(rs))
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", who, current->comm,
			flags);
}

int tty_tiocsserial(struct tty_struct *tty, struct serial_struct __user *ss)
{
	static DEFINE_RATELIMIT_STATE(depr_flags, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct serial_struct v;

	if (copy_from_user(&v, ss, sizeof(*ss)))
		return -EFAULT;
	tty_warn_deprecated_flags(&depr_flags, "tty_tiocsserial", v.flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, &v);
}

int tty_tiocgserial(struct tty_struct *tty, struct serial_struct __user *ss)
{
	struct serial_struct v;
	memset(&v, 0, sizeof(v));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	int err = tty->ops->get_serial(tty, &v);
	if (!err && copy_to_user(ss, &v, sizeof(v)))
		err = -EFAULT;
	return err;
}

// The 32-bit callers' serial record: pointers are 32 bits wide, so it is 60 bytes.
struct serial_struct32 {
	char head[44]; // type .. closing_wait2, laid out as in the native record
	compat_uptr_t iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	int reserved[1];
};
static_assert(sizeof(struct serial_struct32) == 60);
static_assert(offsetof(struct serial_struct, iomem_base) >= 44);

int compat_tty_tiocsserial(struct tty_struct *tty, struct serial_struct32 __user *ss)
{
	static DEFINE_RATELIMIT_STATE(depr_flags, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	struct serial_struct32 v32;
	struct serial_struct v;

	if (copy_from_user(&v32, ss, sizeof(v32)))
		return -EFAULT;
	memset(&v, 0, sizeof(v));
	memcpy(&v, v32.head, sizeof(v32.head));
	v.iomem_base = (unsigned char *)compat_ptr(v32.iomem_base);
	v.iomem_reg_shift = v32.iomem_reg_shift;
	v.port_high = v32.port_high;
	v.iomap_base = 0;
	tty_warn_deprecated_flags(&depr_flags, "compat_tty_tiocsserial", v.flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, &v);
}

int compat_tty_tiocgserial(struct tty_struct *tty, struct serial_struct32 __user *ss)
{
	struct serial_struct32 v32;
	struct serial_struct v;

	memset(&v, 0, sizeof(v));
	memset(&v32, 0, sizeof(v32));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	int err = tty->ops->get_serial(tty, &v);
	if (err)
		return err;
	memcpy(v32.head, &v, sizeof(v32.head));
	// A base beyond 32 bits is reported with this marker value, as callers have long seen it.
	v32.iomem_base = (unsigned long)v.iomem_base >> 32 ? 0xfffffff : (compat_uptr_t)(unsigned long)v.iomem_base;
	v32.iomem_reg_shift = v.iomem_reg_shift;
	v32.port_high = v.port_high;
	if (copy_to_user(ss, &v32, sizeof(v32)))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

long tty_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	int retval = -ENOIOCTLCMD;

	switch (cmd) {
	case TCGETS: case TCSETS: case TCSETSW: case TCSETSF:
	case TCGETA: case TCSETA: case TCSETAW: case TCSETAF:
	case TIOCGPGRP: case TIOCSPGRP: case TIOCSTI: case TIOCGWINSZ: case TIOCSWINSZ:
	case TIOCMGET: case TIOCMBIS: case TIOCMBIC: case TIOCMSET:
	case TIOCGSOFTCAR: case TIOCSSOFTCAR: case TIOCSETD: case TIOCGETD: case TIOCGSID:
	case TIOCGRS485: case TIOCSRS485: case TCGETX: case TCSETX: case TCSETXF: case TCSETXW:
	case TIOCGLCKTRMIOS: case TIOCSLCKTRMIOS: case TIOCSERGETLSR: case TIOCGICOUNT:
	case TIOCGDEV: case TIOCGEXCL: case TCGETS2: case TCSETS2: case TCSETSW2: case TCSETSF2:
		return tty_ioctl(file, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	case TCSBRK: case TCXONC: case TCFLSH: case TIOCEXCL: case TIOCNXCL: case TIOCSCTTY:
	case TIOCCONS: case TIOCNOTTY: case TCSBRKP: case TIOCSBRK: case TIOCCBRK: case TIOCVHANGUP:
	case TIOCGPTPEER: case TIOCSERCONFIG: case TIOCMIWAIT:
		return tty_ioctl(file, cmd, arg);
	}

	if (tty_sanity_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	switch (cmd) {
	case TIOCSSERIAL:
		return compat_tty_tiocsserial(tty, (struct serial_struct32 __user *)compat_ptr((compat_uptr_t)arg));
	case TIOCGSERIAL:
		return compat_tty_tiocgserial(tty, (struct serial_struct32 __user *)compat_ptr((compat_uptr_t)arg));
	}
	if (tty->ops->compat_ioctl) {
		retval = tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, file, cmd, arg);
	if (retval == -ENOIOCTLCMD && ld->ops->ioctl)
		retval = ld->ops->ioctl(tty, file, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp;

	mutex_lock(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;

	// Signal the foreground process group.
	pgrp = tty_get_pgrp(tty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	put_pid(pgrp);

	tty->winsize = *ws;
done:
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

int tty_send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (tty->ops->break_ctl == nullptr)
		return 0;

	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	// Timed by us: the break is held for duration milliseconds.
	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (retval)
		goto out;
	if (!signal_pending(current))
		msleep_interruptible(duration);
	retval = tty->ops->break_ctl(tty, 0);
out:
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	void __user *p = (void __user *)arg;
	int retval;
	struct tty_ldisc *ld;

	if (tty_sanity_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	real_tty = is_pty_master(tty) ? tty->link : tty;

	// Changes that must wait until the output before them is out.
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (char __user *)p);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, (struct winsize __user *)p);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, (struct winsize __user *)p);
	case TIOCCONS:
		// Only the slave side of a pseudo-terminal can take the console's output.
		if (is_pty_master(tty))
			return -EINVAL;
		return tty_set_console_redirect(file);
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
		return put_user(excl, (int __user *)p);
	}
	case TIOCGETD:
		return tiocgetd(tty, (int __user *)p);
	case TIOCSETD:
		return tiocsetd(tty, (int __user *)p);
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));
		return put_user(ret, (unsigned int __user *)p);
	}
	case TIOCSBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, -1);
		return 0;
	case TIOCCBRK:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, 0);
		return 0;
	case TCSBRK:
		// A non-zero argument only drains the output, as tcdrain needs.
		if (!arg)
			return tty_send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return tty_send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, (int __user *)p);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, (unsigned __user *)p);
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, p);
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			// Input still in the flip buffers goes too; the discipline flushes its own.
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, (struct serial_struct __user *)p);
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, (struct serial_struct __user *)p);
	case TIOCGPTPEER:
		// Pseudo-terminal masters are not built yet.
		return -EIO;
	}
	retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
	if (retval != -ENOIOCTLCMD)
		return retval;
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

}
