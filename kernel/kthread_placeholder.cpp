// PLACEHOLDER for kernel threads and task creation, until process creation (fork, clone)
// and the kthread daemon land (that work deletes this file): the smallest creation path
// the scheduler needs, a task record and a 16 KiB stack from the slab allocator, set up
// for the scheduler by sched_fork and for the architecture by copy_thread_tls. The new task
// starts parked, as a sleeper that never ran; wake_up_process starts its function.
#include <ombri/kthread.h>
#include <ombri/scs.h>
#include <ombri/task_work.h>
#include <ombri/pid_namespace.h>
#include <ombri/cred.h>
#include <ombri/sched_user.h>
#include <ombri/signal_struct.h>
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
	bool exited;
	int result;
	// Who waits for the end, woken when it comes.
	struct task_struct *waiter;
};

kthread *to_kthread(struct task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? container_of(k, kthread, task) : nullptr;
}

void signal_waiter(kthread *kt, bool *flag)
{
	__atomic_store_n(flag, true, __ATOMIC_SEQ_CST);
	struct task_struct *w = __atomic_load_n(&kt->waiter, __ATOMIC_SEQ_CST);
	if (w)
		wake_up_process(w);
}

// Waits until *flag is set by the task of kt. The idle task may not sleep: it runs what
// is runnable until the flag is up.
void wait_for_flag(kthread *kt, bool *flag)
{
	__atomic_store_n(&kt->waiter, current, __ATOMIC_SEQ_CST);
	if (is_idle_task(current)) {
		while (!__atomic_load_n(flag, __ATOMIC_SEQ_CST))
			schedule();
	} else {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (__atomic_load_n(flag, __ATOMIC_SEQ_CST))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
	}
	__atomic_store_n(&kt->waiter, nullptr, __ATOMIC_SEQ_CST);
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
	exit_task_work(&kt->task);
	// Its number goes with it: lookups no longer find the task.
	detach_pid(&kt->task, PIDTYPE_PID);
	kt->result = ret;
	signal_waiter(kt, &kt->exited);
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
	// User access reaches user addresses only, as for the boot task.
	p->thread_info.addr_limit = USER_DS;
	// One reference for the creator, one that the CPU drops once the task is dead.
	p->usage = 2;
	struct pid *pid = alloc_pid(&init_pid_ns);
	if (IS_ERR(pid)) {
		kfree(p->stack);
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_CAST(pid));
	}
	p->thread_pid = pid;
	p->pid = p->tgid = pid_nr(pid);
	p->signal = &init_signals;
	// Credentials as fork gives them: a copy of the creator's.
	p->real_cred = current->real_cred;
	p->cred = current->cred;
	if (int err = copy_creds(p, 0)) {
		free_pid(pid);
		kfree(p->stack);
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_PTR(err));
	}
	p->policy = SCHED_NORMAL;
	p->static_prio = p->normal_prio = DEFAULT_PRIO;
	p->active_mm = nullptr;
	kt->threadfn = threadfn;
	kt->data = data;
	sched_fork(0, p);
	int err = scs_prepare(p, node);
	if (!err)
		err = copy_thread_tls(0, (unsigned long)kthread_entry, (unsigned long)kt, p, 0);
	if (err) {
		scs_release(p);
		atomic_dec(&p->real_cred->user->processes);
		exit_creds(p);
		free_pid(pid);
		kfree(p->stack);
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_PTR(err));
	}
	attach_pid(p, PIDTYPE_PID);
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
	wait_for_flag(kt, &kt->exited);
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
		atomic_dec(&t->real_cred->user->processes);
		exit_creds(t);
		release_thread(t);
		scs_release(t);
		kfree(t->stack);
		kfree(kt);
	}
}
