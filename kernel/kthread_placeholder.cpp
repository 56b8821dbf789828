// PLACEHOLDER for kernel threads, until the kthread daemon lands (that work deletes this
// file): the creator builds the thread itself with fork_copy_task, as kthreadd would, and
// hands it to kthreadd as its child, whose ignored SIGCHLD reaps it when it exits. The new
// task starts parked, as a sleeper that never ran; wake_up_process starts its function.
#include <ombri/kthread.h>
#include <ombri/completion.h>
#include <ombri/task.h>
#include <ombri/task_work.h>
#include <ombri/memblock.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/irqflags.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sprintf.h>
#include <asm/switch_to.h>

#include "sched/sched.h"

struct kthread {
	struct task_struct *task;
	int (*threadfn)(void *data);
	void *data;
	bool should_stop;
	int result;
	// Completed when the thread's function has returned: the waiter holds no reference
	// to be woken through, only this record, which lives as long as the task does.
	struct completion exited;
};

namespace {

kthread *to_kthread(struct task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? k->kthread : nullptr;
}

// Waits until the task of kt has ended. The idle task may not sleep: it runs what is
// runnable until then.
void wait_for_exit(kthread *kt)
{
	if (is_idle_task(current)) {
		while (!try_wait_for_completion(&kt->exited))
			schedule();
		return;
	}
	wait_for_completion(&kt->exited);
}

// A parked new task looks like any sleeper to the wake-up: its virtual time absolute on
// its queue, its state a sleep that adds nothing to the load average. So the first
// wake_up_process places and queues it like every later one, and the creator never
// waits for the task to run, which it could not do while it holds a lock.
void park_new_task(struct task_struct *p)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	p->se.vruntime += rq->cfs.min_vruntime;
	p->state = TASK_IDLE;
	unlock_task_rq(rq, p, &rs);
}

int kthread_entry(void *arg)
{
	kthread *kt = static_cast<kthread *>(arg);
	int ret = __atomic_load_n(&kt->should_stop, __ATOMIC_ACQUIRE) ? -EINTR : kt->threadfn(kt->data);
	kt->result = ret;
	complete(&kt->exited);
	do_exit(ret);
}

} // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
	if (!scheduler_started)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOSYS));
	kthread *kt = static_cast<kthread *>(kzalloc(sizeof(*kt), GFP_KERNEL));
	if (!kt)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	kt->threadfn = threadfn;
	kt->data = data;
	init_completion(&kt->exited);
	struct kernel_clone_args args = {};
	args.flags = CLONE_FS | CLONE_FILES | CLONE_VM | CLONE_UNTRACED;
	args.exit_signal = SIGCHLD;
	args.stack = (unsigned long)kthread_entry;
	args.stack_size = (unsigned long)kt;
	// Made as kthreadd would make it: a copy of a kernel thread.
	unsigned int saved = current->flags;
	current->flags |= PF_KTHREAD;
	struct task_struct *p = fork_copy_task(nullptr, 0, node, &args);
	current->flags = saved;
	if (IS_ERR(p)) {
		kfree(kt);
		return p;
	}
	kt->task = p;
	p->kthread = kt;
	p->flags |= PF_KTHREAD;
	va_list va;
	va_start(va, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, va);
	va_end(va);
	// One more reference for the creator, dropped by kthread_stop or put_task_struct.
	get_task_struct(p);
	// kthreadd's child, as if kthreadd had made it: it is reaped when it ends.
	if (kthreadd_task && p != kthreadd_task) {
		write_lock_irq(&tasklist_lock);
		p->real_parent = p->parent = kthreadd_task;
		list_move_tail(&p->sibling, &kthreadd_task->children);
		write_unlock_irq(&tasklist_lock);
	}
	park_new_task(p);
	return p;
}

void free_kthread_struct(struct task_struct *k)
{
	kfree(k->kthread);
	k->kthread = nullptr;
}

int kthread_stop(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	if (WARN_ON(!kt))
		return -EINVAL;
	get_task_struct(k);
	__atomic_store_n(&kt->should_stop, true, __ATOMIC_RELEASE);
	wake_up_process(k);
	wait_for_exit(kt);
	int ret = kt->result;
	put_task_struct(k);
	// The reference the creation handed out.
	put_task_struct(k);
	return ret;
}

bool kthread_should_stop(void)
{
	kthread *kt = to_kthread(current);
	return kt && __atomic_load_n(&kt->should_stop, __ATOMIC_ACQUIRE);
}

void *kthread_data(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	return kt ? kt->data : nullptr;
}
