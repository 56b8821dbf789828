// Job control: a terminal is the controlling terminal of at most one session, whose
// foreground group may use it freely while background groups are stopped when they touch
// it. The links go both ways: the process's signal state names its terminal, the terminal
// names its session and foreground group.
//
// Lock order: tasklist_lock (read), then a task's siglock, then a line's ctrl_lock.
// tty_lock comes before tasklist_lock (TIOCSCTTY).
#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/tty.h>
#include <ombri/tty_driver.h>
#include <ombri/uaccess.h>
#include <ombri/workqueue.h>

namespace {

struct pid *task_pgrp(struct task_struct *t) { return t->signal->pids[PIDTYPE_PGID]; }
struct pid *task_session(struct task_struct *t) { return t->signal->pids[PIDTYPE_SID]; }

bool is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

bool is_pty(struct tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

// Every task of a session, under the task-list read lock the caller holds.
#define for_each_session_task(p, session) hlist_for_each_entry(p, &(session)->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID])

// The caller holds its siglock: the line takes its session and group.
void __proc_set_tty(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(current));
	tty->session = get_pid(task_session(current));
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_kref_put(current->signal->tty);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty = tty_kref_get(tty);
	current->signal->tty_old_pgrp = nullptr;
}

void proc_set_tty(struct tty_struct *tty)
{
	spin_lock_irq(&current->sighand->siglock);
	__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
}

// A session leader without a terminal takes the line; a line of another session is taken
// away from it only by a privileged caller that asks for that.
int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);

	if (current->signal->leader && task_session(current) == tty->session)
		goto unlock;

	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}

	if (tty->session) {
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			session_clear_tty(tty->session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}

	// Taking a terminal one cannot read is for the privileged.
	if ((file->f_mode & FMODE_READ) == 0 && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}

	proc_set_tty(tty);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	// A master asks about its slave, which need not be the caller's terminal.
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	struct pid *pid = tty_get_pgrp(real_tty);
	int ret = put_user(pid_vnr(pid), p);
	put_pid(pid);
	return ret;
}

int tiocspgrp(struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pgrp;
	pid_t pgrp_nr;
	int retval = tty_check_change(real_tty);

	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	spin_lock_irq(&real_tty->ctrl_lock);
	if (!current->signal->tty || (current->signal->tty != real_tty) || (real_tty->session != task_session(current))) {
		retval = -ENOTTY;
		goto out_unlock_ctrl;
	}
	rcu_read_lock();
	pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out_unlock;
	{
		// The group's session is its leader's, or that of the process of that number.
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g)
			g = pid_task(pgrp, PIDTYPE_PID);
		retval = -EPERM;
		if (!g || task_session(g) != task_session(current))
			goto out_unlock;
	}
	retval = 0;
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
out_unlock:
	rcu_read_unlock();
out_unlock_ctrl:
	spin_unlock_irq(&real_tty->ctrl_lock);
	return retval;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	unsigned long flags;
	pid_t sid;

	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	if (!real_tty->session) {
		spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
		return -ENOTTY;
	}
	sid = pid_vnr(real_tty->session);
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
	return put_user(sid, p);
}

} // namespace

extern "C" {

int __tty_check_change(struct tty_struct *tty, int sig)
{
	unsigned long flags;
	struct pid *pgrp, *tty_pgrp;
	int ret = 0;

	// Only the caller's own controlling terminal holds it back.
	if (current->signal->tty != tty)
		return 0;

	rcu_read_lock();
	pgrp = task_pgrp(current);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty_pgrp = tty->pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (is_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			kill_pgrp(pgrp, sig, 1);
			set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			ret = -ERESTARTSYS;
		}
	}
	rcu_read_unlock();

	if (!tty_pgrp)
		pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
	return ret;
}

int tty_check_change(struct tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	struct pid *pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

struct tty_struct *get_current_tty(void)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	struct tty_struct *tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

// A session leader without a terminal that opens one for reading makes it its own; an
// open for writing only never does.
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->leader && !current->signal->tty && tty->session == nullptr &&
	    (filp->f_mode & FMODE_READ))
		__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
}

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	struct task_struct *p;
	for_each_session_task(p, session)
		proc_clear_tty(p);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	struct task_struct *p;
	int refs = 0;
	struct pid *tty_pgrp = nullptr;

	read_lock(&tasklist_lock);
	if (tty->session) {
		for_each_session_task(p, tty->session) {
			spin_lock_irq(&p->sighand->siglock);
			if (p->signal->tty == tty) {
				p->signal->tty = nullptr;
				// The caller drops the reference the process held.
				refs++;
			}
			if (!p->signal->leader) {
				spin_unlock_irq(&p->sighand->siglock);
				continue;
			}
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			put_pid(tty_pgrp);
			tty_pgrp = get_pid(tty->pgrp);
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			spin_unlock(&tty->ctrl_lock);
			spin_unlock_irq(&p->sighand->siglock);
			// The signals take the siglock themselves; the task list still holds p.
			group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
			group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
		}
	}
	read_unlock(&tasklist_lock);

	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

// A session leader lets go of its terminal: at exit the line hangs up (a pseudo-terminal's
// group is only signalled), the remembered group of an earlier hang-up is told, and no
// task of the session keeps the line.
void disassociate_ctty(int on_exit)
{
	struct tty_struct *tty;

	if (!current->signal->leader)
		return;

	tty = get_current_tty();
	if (tty) {
		if (on_exit && !is_pty(tty)) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		spin_lock_irq(&current->sighand->siglock);
		struct pid *old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	tty = tty_kref_get(current->signal->tty);
	spin_unlock_irq(&current->sighand->siglock);
	if (tty) {
		unsigned long flags;
		tty_lock(tty);
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_unlock(tty);
		tty_kref_put(tty);
	}

	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	struct task_struct *tsk = current;
	disassociate_ctty(0);
	proc_clear_tty(tsk);
}

// The last file of a line closed: no task of its session (or its pair's) keeps it.
void tty_session_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
	read_lock(&tasklist_lock);
	if (tty->session)
		session_clear_tty(tty->session);
	if (o_tty && o_tty->session)
		session_clear_tty(o_tty->session);
	read_unlock(&tasklist_lock);
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		       unsigned long arg)
{
	void __user *p = (void __user *)arg;
	switch (cmd) {
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
	case TIOCSPGRP:
		return tiocspgrp(real_tty, (pid_t __user *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (pid_t __user *)p);
	}
	return -ENOIOCTLCMD;
}

} // extern "C"
