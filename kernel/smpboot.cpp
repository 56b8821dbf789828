// Per-CPU threads that live with their CPU, the idle tasks that bring CPUs up, and the
// hotplug state word through which a dying CPU reports its death.
//
// The idle tasks of the CPUs that are not up yet are made once at boot, so that bringing a
// CPU up later never has to fork under memory pressure.
#include <ombri/smpboot.h>
#include <ombri/atomic.h>
#include <ombri/barrier.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/mutex.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/task.h>

DEFINE_PER_CPU(struct task_struct *, idle_threads);

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);
	return tsk ? tsk : static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
}

struct task_struct *cpu_idle_task_get(unsigned int cpu)
{
	struct task_struct *tsk = idle_thread_get(cpu);
	if (!IS_ERR(tsk))
		init_idle(tsk, (int)cpu);
	return tsk;
}

void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	// The boot task is the boot CPU's idle task.
	per_cpu(idle_threads, boot_cpu) = idle_task((int)boot_cpu);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpu == boot_cpu || !cpu_possible(cpu) || per_cpu(idle_threads, cpu))
			continue;
		struct task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

namespace {

enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

LIST_HEAD(hotplug_threads);
// Serialises registration with the hotplug callbacks.
DEFINE_MUTEX(smpboot_threads_lock);

struct task_struct **store_of(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	return per_cpu_ptr(ht->store, cpu);
}

int smpboot_thread_fn(void *data)
{
	smpboot_thread_data *td = static_cast<smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		// The state is set before the tests, so a wake-up between them and the schedule
		// below is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// Cleanup mirrors setup: a thread that never ran has nothing to undo.
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (*store_of(ht, cpu))
		return 0;
	smpboot_thread_data *td = static_cast<smpboot_thread_data *>(kzalloc(sizeof(*td), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	// Parked before it ever runs its loop, so that its first run, at the unpark, is on
	// its own CPU.
	kthread_park(tsk);
	get_task_struct(tsk);
	*store_of(ht, cpu) = tsk;
	if (ht->create) {
		// The client's create may assume the thread is off every CPU.
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *store_of(ht, cpu);
	if (!ht->selfparking)
		kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *store_of(ht, cpu);
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *store_of(ht, cpu);
		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			*store_of(ht, cpu) = nullptr;
		}
	}
}

} // namespace

int smpboot_create_threads(unsigned int cpu)
{
	int ret = 0;
	mutex_lock(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	// The reverse of registration: later clients may rely on earlier ones' threads.
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	int ret = 0;
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
}

// The hotplug state of every CPU starts as after a clean death: ready to be brought up.
DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_POST_DEAD);

int cpu_report_state(int cpu)
{
	return atomic_read(&per_cpu(cpu_hotplug_state, cpu));
}

int cpu_check_up_prepare(int cpu)
{
	atomic_t *state = &per_cpu(cpu_hotplug_state, cpu);
	switch (atomic_read(state)) {
	case CPU_POST_DEAD:
		atomic_set(state, CPU_UP_PREPARE);
		return 0;
	case CPU_DEAD_FROZEN:
		// It died after the survivor gave up: it may still be on its way out.
		return -EBUSY;
	case CPU_BROKEN:
		// It never reported: it may still be running anything.
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(int cpu)
{
	(void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_ONLINE);
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	long left = (long)seconds * HZ;
	long sleep = 1;
	atomic_t *state = &per_cpu(cpu_hotplug_state, cpu);

	if (atomic_read(state) != CPU_DEAD) {
		// A CPU that is about to die is usually dead within a few microseconds.
		udelay(5);
		while (atomic_read(state) != CPU_DEAD) {
			schedule_timeout_uninterruptible(sleep);
			left -= sleep;
			if (left <= 0)
				break;
			sleep = (sleep * 11 + 9) / 10;
		}
	}
	for (;;) {
		int old = atomic_read(state);
		if (old == CPU_DEAD) {
			// What the dead CPU did before its report is seen before it may come back.
			smp_mb();
			atomic_set(state, CPU_POST_DEAD);
			return true;
		}
		// Agreed with a late report by one exchange: either it sees BROKEN, or this
		// sees DEAD on the retry.
		if (atomic_cmpxchg(state, old, CPU_BROKEN) == old)
			return false;
	}
}

bool cpu_report_death(void)
{
	atomic_t *state = this_cpu_ptr(&cpu_hotplug_state);
	int old = atomic_read(state);
	int next;
	do {
		next = old == CPU_BROKEN ? CPU_DEAD_FROZEN : CPU_DEAD;
	} while (!atomic_try_cmpxchg(state, &old, next));
	return next == CPU_DEAD;
}
