// PLACEHOLDER for the terminal's job control and tty audit, until processes can have a
// controlling terminal (that work replaces this file). No process has one yet, so every
// caller's terminal is "another line": the background checks let it through, and no
// process has asked for its terminal input to be audited, so nothing is recorded.
#include <ombri/pid.h>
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

void tty_audit_add_data(struct tty_struct *, const void *, size_t) {}

void tty_audit_push(void) {}

}
