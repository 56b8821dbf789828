// Kernel threads. Every one is forked by kthreadd (pid 2) for the caller of
// kthread_create_on_node: the caller queues a request and sleeps killably, kthreadd forks a
// thread running kthread_entry, and the new thread reports back and sleeps until it is woken,
// stopped or unparked. Who owns a request is settled by one exchange of its completion
// pointer: the party that finds it set completes it, the party that finds it gone frees it.
#include <ombri/kthread.h>
#include <ombri/barrier.h>
#include <ombri/bitops.h>
#include <ombri/cgroup.h>
#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/freezer.h>
#include <ombri/kernel.h>
#include <ombri/list.h>
#include <ombri/preempt.h>
#include <ombri/sched_param.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>

#include "sched/sched.h"
#include <trace/events/sched.h>

enum {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP = 1,
	KTHREAD_SHOULD_PARK = 2,
};

struct kthread {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	struct completion parked;
	// Also the task's vfork-done, so the exit path signals it.
	struct completion exited;
	// The block cgroup the thread charges its I/O to, holding a reference, or null.
	struct cgroup_subsys_state *blkcg_css;
};

struct kthread_create_request {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct completion *done;
	struct task_struct *result;
	struct list_head list;
};

struct task_struct *kthreadd_task;

namespace {

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

kthread *to_kthread(struct task_struct *k)
{
	WARN_ON(!(k->flags & PF_KTHREAD));
	return k->kthread;
}

// For code that may see any task: null for one that is no kernel thread.
kthread *__to_kthread(struct task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? k->kthread : nullptr;
}

struct completion *take_done(kthread_create_request *req)
{
	// Fully ordered: the result stored before it must be seen by the side that finds
	// the pointer gone.
	return __atomic_full(__atomic_exchange_n(&req->done, nullptr, __ATOMIC_SEQ_CST));
}

// The idle task may not sleep (a host test's own thread is one): it runs what is runnable
// until the completion comes.
void wait_for(struct completion *x)
{
	if (is_idle_task(current)) {
		while (!try_wait_for_completion(x))
			schedule();
		return;
	}
	wait_for_completion(x);
}

int wait_for_killable(struct completion *x)
{
	if (is_idle_task(current)) {
		wait_for(x);
		return 0;
	}
	return wait_for_completion_killable(x);
}

void set_allowed(struct task_struct *p, const struct cpumask *mask)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	p->sched_class->set_affinity(p, mask);
	unlock_task_rq(rq, p, &rs);
}

void bind_mask(struct task_struct *p, const struct cpumask *mask, long state)
{
	// A running task could be on a CPU the mask leaves out.
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	p->sched_class->set_affinity(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	unlock_task_rq(rq, p, &rs);
}

void bind_cpu(struct task_struct *p, unsigned int cpu, long state)
{
	struct cpumask one;
	cpumask_clear(&one);
	cpumask_set_cpu(cpu, &one);
	bind_mask(p, &one, state);
}

// A wake-up that read an earlier sleeping state may still be on its way to storing
// TASK_RUNNING; it holds pi_lock from its check to that store. Setting the parked state
// under the same lock keeps that store from overwriting it: otherwise the task would
// announce itself parked, run on, and announce it again, leaving the next park a completion
// it never earned.
void set_parked_state(void)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&current->pi_lock, flags);
	smp_store_mb(current->state, TASK_PARKED);
	raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

void __kthread_parkme(kthread *self)
{
	for (;;) {
		// The parked state is set before the flag is read, so an unpark that clears the
		// flag afterwards finds the task parked and wakes it.
		set_parked_state();
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		// Not preempted between the completion and the switch: the parker waits for this
		// task to be off its CPU, which it would otherwise wait out on a runnable task.
		preempt_disable();
		complete(&self->parked);
		schedule_preempt_disabled();
		preempt_enable();
	}
	__set_current_state(TASK_RUNNING);
}

int kthread_entry(void *arg)
{
	kthread_create_request *create = static_cast<kthread_create_request *>(arg);
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;
	kthread *self = static_cast<kthread *>(kzalloc(sizeof(*self), GFP_KERNEL));
	current->kthread = self;
	struct completion *done = take_done(create);
	if (!done) {
		// The creator was killed: the request is ours to free.
		kfree(create);
		do_exit(-EINTR);
	}
	if (!self) {
		create->result = static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
		complete(done);
		do_exit(-ENOMEM);
	}
	self->data = data;
	init_completion(&self->parked);
	init_completion(&self->exited);
	current->vfork_done = &self->exited;
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	preempt_disable();
	complete(done);
	schedule_preempt_disabled();
	preempt_enable();
	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

void create_kthread(kthread_create_request *create)
{
	pid_t pid = kernel_thread(kthread_entry, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		struct completion *done = take_done(create);
		if (!done) {
			kfree(create);
			return;
		}
		create->result = static_cast<struct task_struct *>(ERR_PTR(pid));
		complete(done);
	}
}

} // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
	DECLARE_COMPLETION_ONSTACK(done);
	kthread_create_request *create =
		static_cast<kthread_create_request *>(kmalloc(sizeof(*create), GFP_KERNEL));
	if (!create)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->result = nullptr;
	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);
	if (unlikely(wait_for_killable(&done))) {
		// Still ours to hand over: kthreadd and the new thread free it now.
		if (take_done(create))
			return static_cast<struct task_struct *>(ERR_PTR(-EINTR));
		// The other side took it and is about to complete.
		wait_for(&done);
	}
	struct task_struct *task = create->result;
	if (!IS_ERR(task)) {
		// Off its CPU before it is handed out: a caller that changes its affinity or
		// placement before the first wake-up then finds it truly asleep, never still
		// queued where kthreadd's CPU forked it.
		wait_task_inactive(task, TASK_UNINTERRUPTIBLE);
		va_list va;
		va_start(va, namefmt);
		char name[TASK_COMM_LEN];
		vsnprintf(name, sizeof(name), namefmt, va);
		va_end(va);
		task_lock(task);
		memcpy(task->comm, name, sizeof(task->comm));
		task_unlock(task);
		struct sched_param param = {.sched_priority = 0};
		sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		set_allowed(task, cpu_possible_mask);
		// The creator's reference, which kthread_stop drops: a thread whose function
		// returned on its own is still there to be stopped.
		get_task_struct(task);
	}
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	// Bound, but not yet a per-CPU thread: kthread_set_per_cpu makes it one.
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	kthread *kt = __to_kthread(k);
	if (!kt)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
		return;
	}
	kt->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(struct task_struct *k)
{
	kthread *kt = __to_kthread(k);
	return kt && test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask) { bind_mask(p, mask, TASK_UNINTERRUPTIBLE); }

void kthread_bind(struct task_struct *p, unsigned int cpu) { bind_cpu(p, cpu, TASK_UNINTERRUPTIBLE); }

bool kthread_should_stop(void)
{
	kthread *kt = __to_kthread(current);
	return kt && test_bit(KTHREAD_SHOULD_STOP, &kt->flags);
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;
	// A stop asked for while it sits frozen lets it out, to see the stop.
	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

bool __kthread_should_park(struct task_struct *k)
{
	kthread *kt = __to_kthread(k);
	return kt && test_bit(KTHREAD_SHOULD_PARK, &kt->flags);
}

bool kthread_should_park(void) { return __kthread_should_park(current); }

void *kthread_data(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	return kt ? kt->data : nullptr;
}

void *kthread_probe_data(struct task_struct *k)
{
	kthread *kt = __to_kthread(k);
	// The record lives as long as the task, which the caller holds: no fault to guard.
	return kt ? __atomic_load_n(&kt->data, __ATOMIC_RELAXED) : nullptr;
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

int kthread_park(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags)))
		return -EBUSY;
	set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	if (k != current) {
		wake_up_process(k);
		wait_for(&kt->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

void kthread_unpark(struct task_struct *k)
{
	kthread *kt = to_kthread(k);
	// The binding went with the CPU while it was offline. A thread that was not parked
	// (kthread_stop unparks every thread it stops) never left its CPU: binding it would
	// wait for a parked state it is not in.
	if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags) && test_bit(KTHREAD_SHOULD_PARK, &kt->flags))
		bind_cpu(k, kt->cpu, TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_stop(struct task_struct *k)
{
	trace_sched_kthread_stop(k);
	get_task_struct(k);
	kthread *kt = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
	kthread_unpark(k);
	wake_up_process(k);
	wait_for(&kt->exited);
	int ret = k->exit_code;
	put_task_struct(k);
	put_task_struct(k);
	trace_sched_kthread_stop_ret(ret);
	return ret;
}

void free_kthread_struct(struct task_struct *k)
{
	if (k->kthread && k->kthread->blkcg_css)
		css_put(k->kthread->blkcg_css);
	kfree(k->kthread);
	k->kthread = nullptr;
}

int tsk_fork_get_node(struct task_struct *) { return -1; }

int kthreadd(void *unused)
{
	(void)unused;
	struct task_struct *tsk = current;
	snprintf(tsk->comm, sizeof(tsk->comm), "kthreadd");
	// Its children inherit the flag, which makes them kernel threads with a record.
	tsk->flags |= PF_KTHREAD;
	// Every signal ignored: its children are reaped as they end, and nothing stops it.
	for (int sig = 0; sig < _NSIG; sig++)
		tsk->sighand->action[sig].sa.sa_handler = SIG_IGN;
	set_allowed(tsk, cpu_possible_mask);
	tsk->flags |= PF_NOFREEZE;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);
		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			kthread_create_request *create =
				list_first_entry(&kthread_create_list, kthread_create_request, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
}

void kthread_associate_blkcg(struct cgroup_subsys_state *css)
{
	if (!(current->flags & PF_KTHREAD))
		return;
	kthread *kt = to_kthread(current);
	if (!kt || kt->blkcg_css == css)
		return;
	if (kt->blkcg_css)
		css_put(kt->blkcg_css);
	if (css)
		css_get(css);
	kt->blkcg_css = css;
}
EXPORT_SYMBOL(kthread_associate_blkcg);

struct cgroup_subsys_state *kthread_blkcg(void)
{
	if (!(current->flags & PF_KTHREAD))
		return nullptr;
	kthread *kt = to_kthread(current);
	return kt ? kt->blkcg_css : nullptr;
}
EXPORT_SYMBOL(kthread_blkcg);
