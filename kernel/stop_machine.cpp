// CPU stoppers: one "migration/%u" thread per CPU in the stop class, which preempts
// everything there, running queued works to completion. Stop-machine runs a function while
// every online CPU's stopper spins in lock step with interrupts off.
//
// Lock order: the stop-CPUs mutex, then a stopper's lock; two stoppers' locks lower CPU
// first.
#include <ombri/init.h>
#include <ombri/stop_machine.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smpboot.h>
#include <ombri/spinlock.h>
#include <asm/processor.h>

// Hands a function to the stopper thread of one, two or many CPUs and, except in the nowait form,
// waits for the result. A request becomes one work per CPU, queued under that stopper's lock; the
// thread takes it off, calls it, and counts down a shared done record whose last decrement wakes
// the waiter. When CPUs must act together, the work is multi_cpu_stop, whose threads advance a
// shared state only after all have acknowledged the current one. Requests over a CPU mask go one
// at a time, because they share one work per stopper.
struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	struct completion completion;
};

namespace {

// The thread itself is in cpu_stopper_task, where the per-CPU thread service stores it as
// each CPU first comes up.
struct cpu_stopper {
	raw_spinlock_t lock;
	bool enabled;
	struct list_head works;
	// Used only by queue_stop_cpus_work; the stop-CPUs mutex keeps a second request from
	// overwriting it while queued.
	struct cpu_stop_work stop_work;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(struct task_struct *, cpu_stopper_task);
bool stop_machine_initialized;
DEFINE_MUTEX(stop_cpus_mutex);
bool stop_cpus_in_progress;

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	// The CPUs that run fn; null means the first online CPU alone.
	const struct cpumask *active_cpus;
	int state;
	atomic_t thread_ack;
};

struct cpu_stopper *stopper_of(unsigned int cpu) { return per_cpu_ptr(&cpu_stopper, cpu); }

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, (int)nr_todo);
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

// Under the stopper's lock; returns the thread to wake once it is dropped.
struct task_struct *__cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	list_add_tail(&work->list, &stopper_of(cpu)->works);
	return per_cpu(cpu_stopper_task, cpu);
}

// Returns false when the stopper is disabled. The refused work is still counted as finished, so a
// waiter for several CPUs is not left short: with three CPUs and one refused, nr_todo drops to 2
// at once and the two that run bring it to 0.
bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = stopper_of(cpu);
	struct task_struct *wake = nullptr;
	unsigned long flags;
	preempt_disable();
	raw_spin_lock_irqsave(&stopper->lock, flags);
	bool enabled = stopper->enabled;
	if (enabled)
		wake = __cpu_stop_queue_work(cpu, work);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	if (wake)
		wake_up_process(wake);
	preempt_enable();
	return enabled;
}

// The count is refilled before the new state is published; in the other order a thread could see
// the new state and decrement the old count.
void set_state(struct multi_stop_data *msdata, int newstate)
{
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, msdata->state + 1);
}

// Runs on each participating CPU at once. The states pass in order: all arrive, all turn
// interrupts off, the chosen CPUs run fn, all leave. Arriving is a separate state so that no CPU
// sits with interrupts off waiting for a stopper that has not started yet.
int multi_cpu_stop(void *data)
{
	struct multi_stop_data *msdata = static_cast<struct multi_stop_data *>(data);
	int curstate = MULTI_STOP_NONE;
	int err = 0;
	unsigned long flags;
	local_save_flags(flags);
	bool is_active;
	if (!msdata->active_cpus)
		is_active = smp_processor_id() == cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(smp_processor_id(), msdata->active_cpus);
	do {
		stop_machine_yield(msdata->active_cpus);
		int newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			// Acknowledged after the action, so nobody leaves MULTI_STOP_RUN, and no interrupts
			// return, until fn has finished on every chosen CPU.
			ack_state(msdata);
		}
	} while (curstate != MULTI_STOP_EXIT);
	local_irq_restore(flags);
	return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg, struct cpu_stop_done *done)
{
	bool queued = false;
	int cpu;
	// No stopper may run before all are queued: one running early would spin for the others
	// while holding its CPU, and a two-CPU stop must not queue in between.
	preempt_disable();
	WRITE_ONCE(stop_cpus_in_progress, true);
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &stopper_of((unsigned int)cpu)->stop_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		if (cpu_stop_queue_work((unsigned int)cpu, work))
			queued = true;
	}
	WRITE_ONCE(stop_cpus_in_progress, false);
	preempt_enable();
	return queued;
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int cpu_stop_queue_two_works(unsigned int cpu1, struct cpu_stop_work *work1, unsigned int cpu2,
			     struct cpu_stop_work *work2)
{
	struct cpu_stopper *stopper1 = stopper_of(cpu1);
	struct cpu_stopper *stopper2 = stopper_of(cpu2);
	int err;
retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);
	struct task_struct *wake1 = nullptr, *wake2 = nullptr;
	if (!stopper1->enabled || !stopper2->enabled) {
		err = -ENOENT;
		goto unlock;
	}
	// Without this check the orders could cross: a mask request queues on CPU 0, this pair lands
	// on 0 and 1, then the mask request reaches 1. CPU 0 would run the mask's work and CPU 1 the
	// pair's, each spinning for the other.
	if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
		err = -EDEADLK;
		goto unlock;
	}
	err = 0;
	wake1 = __cpu_stop_queue_work(cpu1, work1);
	wake2 = __cpu_stop_queue_work(cpu2, work2);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	if (unlikely(err == -EDEADLK)) {
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	// Preemption stays off until both are woken: a stopper of this CPU that took over after the
	// first wake-up would spin for a partner nobody had woken.
	if (wake1)
		wake_up_process(wake1);
	if (wake2)
		wake_up_process(wake2);
	preempt_enable();
	return err;
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = stopper_of(cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = stopper_of(cpu);
	for (;;) {
		struct cpu_stop_work *work = nullptr;
		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work)
			return;
		// Copied out first: the work may lie on the stack of a waiter that returns once signalled,
		// and the warning below still needs fn and arg.
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;
		// The work runs as if atomic: it must not sleep.
		preempt_count_inc();
		int ret = fn(arg);
		if (done) {
			// Zero is not stored, so one CPU's success cannot erase another's failure; among
			// several failures the last one stored stays.
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_dec();
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
	}
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task((int)cpu, per_cpu(cpu_stopper_task, cpu)); }

void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = stopper_of(cpu);
	WARN_ON(!list_empty(&stopper->works));
}

// selfparking makes the per-CPU thread service skip this thread when it parks or unparks a CPU's
// threads; stop_machine_park and stop_machine_unpark do it instead, together with the enabled
// flag.
struct smp_hotplug_thread cpu_stop_threads = {
	.store = &cpu_stopper_task,
	.list = LIST_HEAD_INIT(cpu_stop_threads.list),
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

bool stoppers_ready;

// Whichever of cpu_stop_init and stop_machine_unpark comes first does the set-up; a second pass
// would reset locks in use and lose queued works.
void cpu_stop_prepare_all(void)
{
	if (stoppers_ready)
		return;
	stoppers_ready = true;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct cpu_stopper *stopper = stopper_of(cpu);
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
}

} // namespace

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = { LIST_HEAD_INIT(work.list), fn, arg, &done };
	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

// The caller owns work_buf and must keep it alive, and not pass it again, until fn has started;
// relinking it while queued would corrupt the stopper's list.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	INIT_LIST_HEAD(&work_buf->list);
	return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	// Built before the swap below, so fn runs on the caller's first CPU: for CPUs 3 and 1 the
	// locks are taken 1 then 3, yet CPU 3 runs fn.
	struct multi_stop_data msdata = { fn, arg, 2, cpumask_of(cpu1), MULTI_STOP_NONE, ATOMIC_INIT(0) };
	struct cpu_stop_work work1 = { LIST_HEAD_INIT(work1.list), multi_cpu_stop, &msdata, &done };
	struct cpu_stop_work work2 = { LIST_HEAD_INIT(work2.list), multi_cpu_stop, &msdata, &done };
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);
	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works(cpu1, &work1, cpu2, &work2))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	mutex_lock(&stop_cpus_mutex);
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	if (!mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = stopper_of((unsigned int)cpu);
	// From here queued works are refused (and their waiters told) rather than run.
	stopper->enabled = false;
	if (per_cpu(cpu_stopper_task, cpu))
		kthread_park(per_cpu(cpu_stopper_task, cpu));
}

void stop_machine_unpark(int cpu)
{
	cpu_stop_prepare_all();
	struct cpu_stopper *stopper = stopper_of((unsigned int)cpu);
	// Both the new CPU's idle entry and the CPU bringing it up ask for this.
	if (stopper->enabled)
		return;
	stopper->enabled = true;
	if (per_cpu(cpu_stopper_task, cpu))
		kthread_unpark(per_cpu(cpu_stopper_task, cpu));
}

void stop_machine_yield(const struct cpumask *) { cpu_relax(); }

void cpu_stop_init(void)
{
	cpu_stop_prepare_all();
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	int cpu;
	// Every CPU up now runs its stopper; later ones unpark theirs as they come.
	for_each_online_cpu(cpu) {
		struct cpu_stopper *stopper = stopper_of((unsigned int)cpu);
		stopper->enabled = true;
		// Registration left it parked, because the service does not unpark selfparking threads.
		kthread_unpark(per_cpu(cpu_stopper_task, cpu));
	}
	stop_machine_initialized = true;
}

namespace {
// At boot the stoppers exist before any other CPU comes up.
int cpu_stop_initcall(void)
{
	cpu_stop_init();
	return 0;
}
early_initcall(cpu_stop_initcall);
} // namespace

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	// num_threads must match the stoppers queued from cpu_online_mask, or the states would never
	// advance; the hotplug lock taken by stop_machine keeps the two equal.
	struct multi_stop_data msdata = { fn, data, num_online_cpus(), cpus, MULTI_STOP_NONE, ATOMIC_INIT(0) };
	if (!stop_machine_initialized) {
		// Early boot: with no other CPU running, interrupts off is all it takes.
		WARN_ON_ONCE(num_online_cpus() != 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	BUG_ON(cpu_active(raw_smp_processor_id()));
	// This CPU is not in the active mask but takes part itself: with 3 active CPUs, 4 threads
	// acknowledge each state while done counts only 3 works.
	struct multi_stop_data msdata = { fn, data, num_active_cpus() + 1, cpus, MULTI_STOP_NONE, ATOMIC_INIT(0) };
	struct cpu_stop_done done;
	// This CPU cannot sleep yet, so it spins for the mutex.
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	// msdata and done are on this stack, so this call must outlast the other CPUs' use of them.
	while (!completion_done(&done.completion))
		cpu_relax();
	mutex_unlock(&stop_cpus_mutex);
	// This CPU's own error takes precedence over one from the others.
	return ret ?: done.ret;
}

