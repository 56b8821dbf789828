// PLACEHOLDER for the terminal's job control, sessions, the secure-attention kill and tty
// audit, until processes can have a controlling terminal (that work replaces this file).
// No process has one yet, so every caller's terminal is "another line": the background
// checks let it through, no session holds a line, and no process has asked for its
// terminal input to be audited, so nothing is recorded.
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/spinlock.h>
#include <ombri/tty.h>

extern "C" {

int __tty_check_change(struct tty_struct *, int) { return 0; }

int tty_check_change(struct tty_struct *) { return 0; }

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	struct pid *pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

// No session holds a terminal yet: nothing to clear at the last close.
void tty_session_release(struct tty_struct *, struct tty_struct *) {}

// The job-control commands need a controlling terminal, which no process has yet: the
// ones that ask about the caller's terminal find it is not this line.
long tty_jobctrl_ioctl(struct tty_struct *, struct tty_struct *, struct file *, unsigned int cmd, unsigned long)
{
	switch (cmd) {
	case TIOCNOTTY:
	case TIOCGPGRP:
	case TIOCSPGRP:
	case TIOCGSID:
		return -ENOTTY;
	case TIOCSCTTY:
		return -EPERM;
	}
	return -ENOIOCTLCMD;
}

// No process has this line as its controlling terminal.
int tty_signal_session_leader(struct tty_struct *, int) { return 0; }

void tty_audit_add_data(struct tty_struct *, const void *, size_t) {}

void tty_audit_push(void) {}

}

extern "C" {

// The secure-attention key flushes the line; the processes it must kill are found through
// sessions and descriptor tables this placeholder cannot walk yet, so it says so.
void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);
	pr_warn("%s %s: SAK: killing its processes is not supported yet\n", tty_driver_name(tty), tty_name(tty));
}

void tty_SAK_work_fn(struct work_struct *work)
{
	__do_SAK(container_of(work, struct tty_struct, SAK_work));
}

void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->SAK_work);
}

}

extern "C" {

// No process has a controlling terminal yet, so /dev/tty finds none (-ENXIO) and an open
// makes no line one.
struct tty_struct *get_current_tty(void) { return nullptr; }

void tty_open_proc_set_tty(struct file *, struct tty_struct *) {}

} // extern "C"
