// The secure-attention key: whatever holds the line is killed, so that what the user types
// next reaches a program the system started (a fresh login), not one that was left behind.
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/tty.h>
#include <ombri/workqueue.h>

namespace {

// The first descriptor of the task's table open on this line, plus one; 0 for none.
int this_tty(const void *t, struct file *file, unsigned int fd)
{
	if (file->f_op->read != tty_read)
		return 0;
	return file_tty(file) == t ? (int)fd + 1 : 0;
}

void sak_kill(struct tty_struct *tty, struct task_struct *p, const char *why, int fd)
{
	if (fd >= 0)
		pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
			  task_pid_nr(p), p->comm, fd);
	else
		pr_notice("%s %s: SAK: killed process %d (%s): by %s\n", tty_driver_name(tty), tty_name(tty),
			  task_pid_nr(p), p->comm, why);
	group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
}

} // namespace

extern "C" {

void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	struct pid *session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	struct task_struct *p;
	if (session)
		hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID])
			sak_kill(tty, p, "session", -1);

	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (p->signal->tty == tty) {
			sak_kill(tty, p, "controlling tty", -1);
			continue;
		}
		struct task_struct *t;
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			task_lock(t);
			int i = t->files ? iterate_fd(t->files, 0, this_tty, tty) : 0;
			task_unlock(t);
			if (i) {
				sak_kill(tty, p, nullptr, i - 1);
				break;
			}
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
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

} // extern "C"
