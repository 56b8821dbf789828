// Tasks RCU: a grace period ends once every task that was runnable at its start has
// switched voluntarily, left its run queue or exited, so that code which may still be
// running preempted in, say, a trampoline is known to have left it. One thread serves all
// callbacks in batches; exiting tasks are caught by an SRCU domain they hold across their
// last steps, since the scan no longer finds them once they leave the task list.
#include <ombri/rcupdate.h>

#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/bottom_half.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/list.h>
#include <ombri/moduleparam.h>
#include <ombri/printk.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/signal_struct.h>
#include <ombri/spinlock.h>
#include <ombri/srcu.h>
#include <ombri/task.h>
#include <ombri/wait.h>

#include "tasks.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

// Jiffies a task may hold a grace period before it is reported; 0 or less: never.
int rcu_task_stall_timeout = 10 * 60 * HZ;
module_param(rcu_task_stall_timeout, int, 0644);

static struct rcu_head *rcu_tasks_cbs_head;
static struct rcu_head **rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
static DECLARE_WAIT_QUEUE_HEAD(rcu_tasks_cbs_wq);
static DEFINE_RAW_SPINLOCK(rcu_tasks_cbs_lock);
struct task_struct *rcu_tasks_kthread_ptr;

DEFINE_STATIC_SRCU(rcu_tasks_exit_srcu);

void call_rcu_tasks(struct rcu_head *rhp, rcu_callback_t func)
{
	rhp->next = nullptr;
	rhp->func = func;
	unsigned long flags;
	raw_spin_lock_irqsave(&rcu_tasks_cbs_lock, flags);
	bool needwake = !rcu_tasks_cbs_head;
	*rcu_tasks_cbs_tail = rhp;
	rcu_tasks_cbs_tail = &rhp->next;
	raw_spin_unlock_irqrestore(&rcu_tasks_cbs_lock, flags);
	// The thread sleeps only on an empty list: one wake-up per batch.
	if (needwake && READ_ONCE(rcu_tasks_kthread_ptr))
		wake_up(&rcu_tasks_cbs_wq);
}

void synchronize_rcu_tasks(void)
{
	call_rcu_func_t funcs[] = {call_rcu_tasks};
	struct rcu_synchronize rs[1];
	__wait_rcu_gp(false, 1, funcs, rs);
}

// Callbacks are invoked in order, so a grace period after every queued one covers them.
void rcu_barrier_tasks(void)
{
	synchronize_rcu_tasks();
}

void exit_tasks_rcu_start(void)
{
	preempt_disable();
	current->rcu_tasks_idx = (u8)__srcu_read_lock(&rcu_tasks_exit_srcu);
	preempt_enable();
}

void exit_tasks_rcu_finish(void)
{
	preempt_disable();
	__srcu_read_unlock(&rcu_tasks_exit_srcu, current->rcu_tasks_idx);
	preempt_enable();
}

// A holdout is done once it has switched voluntarily or left its run queue.
static void check_holdout_task(struct task_struct *t, bool needreport, bool *firstreport)
{
	if (!READ_ONCE(t->rcu_tasks_holdout) || t->rcu_tasks_nvcsw != READ_ONCE(t->nvcsw) ||
	    !READ_ONCE(t->on_rq)) {
		WRITE_ONCE(t->rcu_tasks_holdout, 0);
		list_del_init(&t->rcu_tasks_holdout_list);
		put_task_struct(t);
		return;
	}
	if (!needreport)
		return;
	if (*firstreport) {
		pr_err("INFO: rcu_tasks detected stalls on tasks:\n");
		*firstreport = false;
	}
	int cpu = (int)task_cpu(t);
	pr_alert("%p: %c%c nvcsw: %lu/%lu holdout: %d idle_cpu: %d/%d\n", t, ".I"[is_idle_task(t)], '.',
		 t->rcu_tasks_nvcsw, READ_ONCE(t->nvcsw), t->rcu_tasks_holdout, t->rcu_tasks_idle_cpu, cpu);
}

static int rcu_tasks_kthread(void *arg)
{
	for (;;) {
		// 1. The whole batch.
		raw_spin_lock_irq(&rcu_tasks_cbs_lock);
		struct rcu_head *list = rcu_tasks_cbs_head;
		rcu_tasks_cbs_head = nullptr;
		rcu_tasks_cbs_tail = &rcu_tasks_cbs_head;
		raw_spin_unlock_irq(&rcu_tasks_cbs_lock);
		if (!list) {
			wait_event_interruptible(rcu_tasks_cbs_wq, READ_ONCE(rcu_tasks_cbs_head));
			if (!READ_ONCE(rcu_tasks_cbs_head)) {
				WARN_ON(signal_pending(current));
				schedule_timeout_interruptible(HZ / 10);
			}
			continue;
		}

		// 2. Tasks that were inside a read-side section of RCU at the start are out of
		// it, and none that started later can be seen half-made in the scan.
		synchronize_rcu();

		// 3. Every runnable task but this one and the idle tasks must switch. The list
		// lock rather than RCU keeps the records: early grace periods do not wait for
		// the task list's readers.
		LIST_HEAD(rcu_tasks_holdouts);
		struct task_struct *g, *t;
		read_lock(&tasklist_lock);
		list_for_each_entry(g, &init_task.tasks, tasks) {
			for_each_thread(g, t) {
				if (t != current && READ_ONCE(t->on_rq) && !is_idle_task(t)) {
					get_task_struct(t);
					t->rcu_tasks_nvcsw = READ_ONCE(t->nvcsw);
					WRITE_ONCE(t->rcu_tasks_holdout, 1);
					list_add(&t->rcu_tasks_holdout_list, &rcu_tasks_holdouts);
				}
			}
		}
		read_unlock(&tasklist_lock);

		// 4. Tasks in their last steps of exit, gone from the list.
		synchronize_srcu(&rcu_tasks_exit_srcu);

		// 5. Wait for the holdouts, checking more and more rarely.
		unsigned long lastreport = jiffies;
		int fract = 10;
		while (!list_empty(&rcu_tasks_holdouts)) {
			schedule_timeout_interruptible(HZ / fract);
			if (fract > 1)
				fract--;
			int rtst = READ_ONCE(rcu_task_stall_timeout);
			bool needreport = rtst > 0 && time_after(jiffies, lastreport + (unsigned long)rtst);
			if (needreport)
				lastreport = jiffies;
			bool firstreport = true;
			WARN_ON(signal_pending(current));
			// By the links: the list's head lives on this stack, not in a task record.
			for (struct list_head *pos = rcu_tasks_holdouts.next, *next; pos != &rcu_tasks_holdouts; pos = next) {
				next = pos->next;
				t = list_entry(pos, struct task_struct, rcu_tasks_holdout_list);
				check_holdout_task(t, needreport, &firstreport);
			}
		}

		// 6. Whatever the holdouts did before switching is seen by the callbacks.
		synchronize_rcu();
		while (list) {
			struct rcu_head *next = list->next;
			local_bh_disable();
			list->func(list);
			local_bh_enable();
			list = next;
			cond_resched();
		}
		// Batches of callbacks, not a grace period per callback.
		schedule_timeout_uninterruptible(HZ / 10);
	}
	return 0;
}

void rcu_spawn_tasks_kthread(void)
{
	struct task_struct *t = kthread_create(rcu_tasks_kthread, nullptr, "rcu_tasks_kthread");
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start Tasks-RCU grace-period kthread, OOM is now expected behavior\n",
		      __func__))
		return;
	wake_up_process(t);
	smp_mb(); // the thread is published after it exists
	WRITE_ONCE(rcu_tasks_kthread_ptr, t);
}
