// PLACEHOLDER for kernel threads and task creation, until process creation (fork, clone)
// and the kthread daemon land (that work deletes this file): the smallest creation path
// the scheduler needs, a task record and a 16 KiB stack from the slab allocator, set up
// for the scheduler by sched_fork and for the architecture by copy_thread_tls. The new task
// starts parked, as a sleeper that never ran; wake_up_process starts its function.
#include <ombri/kthread.h>
#include <ombri/completion.h>
#include <ombri/scs.h>
#include <ombri/task_work.h>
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

namespace {

// The task comes first, so that the task pointer handed out is the record's.
struct kthread {
	struct task_struct task;
	int (*threadfn)(void *data);
	void *data;
	bool should_stop;
	int result;
	// Completed when the thread's function has returned: the waiter holds no reference
	// to be woken through, only this record, which lives until both the creator's and the
	// CPU's references are gone.
	struct completion exited;
};

pid_t last_pid;

kthread *to_kthread(struct task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? container_of(k, kthread, task) : nullptr;
}

void run_task_works(struct task_struct *tsk)
{
	struct callback_head *work = __atomic_exchange_n(&tsk->task_works, nullptr, __ATOMIC_ACQ_REL);
	while (work) {
		struct callback_head *next = work->next;
		work->func(work);
		work = next;
	}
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
	kt->task.flags |= PF_EXITING;
	run_task_works(&kt->task);
	kt->result = ret;
	complete(&kt->exited);
	// The last switch away runs with preemption off, as every call into the scheduler does.
	preempt_disable();
	do_task_dead();
}

} // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
	if (!scheduler_started)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOSYS));
	kthread *kt = static_cast<kthread *>(kzalloc(sizeof(*kt), GFP_KERNEL));
	if (!kt)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	struct task_struct *p = &kt->task;
	// Twice the size, for twice the alignment: the exception entry tells an overflow by
	// the stack pointer's THREAD_SIZE bit, which stays clear inside the lower half.
	p->stack = kmalloc(2 * KERNEL_TASK_STACK_SIZE, GFP_KERNEL);
	if (!p->stack) {
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	}
	set_task_stack_end_magic(p);
	va_list args;
	va_start(args, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, args);
	va_end(args);
	p->flags = PF_KTHREAD;
	// One reference for the creator, one that the CPU drops once the task is dead.
	p->usage = 2;
	p->pid = __atomic_add_fetch(&last_pid, 1, __ATOMIC_RELAXED);
	p->policy = SCHED_NORMAL;
	p->static_prio = p->normal_prio = DEFAULT_PRIO;
	p->active_mm = nullptr;
	kt->threadfn = threadfn;
	kt->data = data;
	init_completion(&kt->exited);
	sched_fork(0, p);
	int err = scs_prepare(p, node);
	if (!err)
		err = copy_thread_tls(0, (unsigned long)kthread_entry, (unsigned long)kt, p, 0);
	if (err) {
		scs_release(p);
		kfree(p->stack);
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_PTR(err));
	}
	park_new_task(p);
	return p;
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

void __put_task_struct(struct task_struct *t)
{
	if (kthread *kt = to_kthread(t)) {
		release_thread(t);
		scs_release(t);
		kfree(t->stack);
		kfree(kt);
	}
}

int task_work_add(struct task_struct *task, struct callback_head *twork, enum task_work_notify_mode notify)
{
	(void)notify;
	if (task->flags & PF_EXITING)
		return -ESRCH;
	twork->next = task->task_works;
	task->task_works = twork;
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	for (struct callback_head **pp = &task->task_works; *pp; pp = &(*pp)->next) {
		if ((*pp)->func == func) {
			struct callback_head *found = *pp;
			*pp = found->next;
			return found;
		}
	}
	return nullptr;
}
