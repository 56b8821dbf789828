// PLACEHOLDER for kernel threads, the bits of the scheduler they need and task work, until
// the scheduler and process creation land (that work deletes this file); see
// <ombri/kthread.h> and <ombri/sched.h>.
#include <ombri/kthread.h>
#include <ombri/sched_param.h>
#include <ombri/task_work.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/irqflags.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

namespace {

// The task comes first, so that the task pointer handed out is the record's.
struct kthread {
	struct task_struct task;
	int (*threadfn)(void *data);
	void *data;
	bool should_stop;
	bool exited;
	int result;
};

kthread *to_kthread(struct task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? container_of(k, kthread, task) : nullptr;
}

#ifdef OMBRI_HOST
void run_task_works(struct task_struct *tsk)
{
	struct callback_head *work = __atomic_exchange_n(&tsk->task_works, nullptr, __ATOMIC_ACQ_REL);
	while (work) {
		struct callback_head *next = work->next;
		work->func(work);
		work = next;
	}
}

void kthread_body(void *arg)
{
	kthread *kt = static_cast<kthread *>(arg);
	host_enter_task(&kt->task);
	// Created stopped: the body starts once somebody wakes it.
	while (__atomic_load_n(&kt->task.state, __ATOMIC_ACQUIRE) != TASK_RUNNING)
		host_yield();
	int ret = kt->should_stop ? -EINTR : kt->threadfn(kt->data);
	kt->task.flags |= PF_EXITING;
	run_task_works(&kt->task);
	kt->result = ret;
	// The last touch of the record: kthread_stop may free it right after.
	__atomic_store_n(&kt->exited, true, __ATOMIC_RELEASE);
	host_yield_wake_all();
}
#endif

} // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
#ifdef OMBRI_HOST
	kthread *kt = static_cast<kthread *>(kzalloc(sizeof(*kt), GFP_KERNEL));
	if (!kt)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	va_list args;
	va_start(args, namefmt);
	vsnprintf(kt->task.comm, sizeof(kt->task.comm), namefmt, args);
	va_end(args);
	kt->task.flags = PF_KTHREAD;
	kt->task.state = TASK_UNINTERRUPTIBLE;
	kt->task.usage = 1;
	kt->task.cpus_mask = ~0UL;
	kt->threadfn = threadfn;
	kt->data = data;
	if (!host_thread_start(kthread_body, kt)) {
		kfree(kt);
		return static_cast<struct task_struct *>(ERR_PTR(-EAGAIN));
	}
	return &kt->task;
#else
	(void)threadfn;
	(void)data;
	(void)node;
	(void)namefmt;
	return static_cast<struct task_struct *>(ERR_PTR(-ENOSYS));
#endif
}

int kthread_stop(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	if (WARN_ON(!kt))
		return -EINVAL;
	get_task_struct(k);
	__atomic_store_n(&kt->should_stop, true, __ATOMIC_RELEASE);
	wake_up_process(k);
	while (!__atomic_load_n(&kt->exited, __ATOMIC_ACQUIRE))
		schedule();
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
	if (kthread *kt = to_kthread(t))
		kfree(kt);
}

void schedule(void)
{
#ifdef OMBRI_HOST
	host_yield();
#else
	cpu_relax();
#endif
	__atomic_store_n(&current->state, TASK_RUNNING, __ATOMIC_RELEASE);
}

// No run-queue lock is held across a switch yet: finishing one for a new task only turns
// interrupts back on, as the switch ran with them off.
void schedule_tail(struct task_struct *prev)
{
	(void)prev;
	local_irq_enable();
}

void wake_up_all_yielders(void)
{
#ifdef OMBRI_HOST
	host_yield_wake_all();
#endif
}

int wake_up_process(struct task_struct *p)
{
	long old = __atomic_exchange_n(&p->state, (long)TASK_RUNNING, __ATOMIC_ACQ_REL);
	wake_up_all_yielders();
	return old != TASK_RUNNING;
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	if (policy != SCHED_NORMAL && policy != SCHED_FIFO)
		return -EINVAL;
	if (param->sched_priority < 0 || param->sched_priority >= MAX_RT_PRIO)
		return -EINVAL;
	p->policy = (unsigned int)policy;
	p->rt_priority = param->sched_priority;
	return 0;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	unsigned long bits = cpumask_bits(new_mask)[0] & cpumask_bits(cpu_online_mask)[0];
	if (!bits)
		return -EINVAL;
	p->cpus_mask = bits;
	return 0;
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
