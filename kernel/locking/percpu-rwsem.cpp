// Per-CPU read-write semaphores: the slow paths and the writer.
#include <ombri/percpu-rwsem.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>

int rcuwait_wake_up(struct rcuwait *w)
{
	// Pairs with the waiter's barrier between publishing itself and testing its condition.
	smp_mb();
	rcu_read_lock();
	struct task_struct *task = rcu_dereference(w->task);
	if (task)
		wake_up_process(task);
	rcu_read_unlock();
	return task != nullptr;
}

int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	sem->read_count = alloc_percpu(unsigned int);
	if (unlikely(!sem->read_count))
		return -ENOMEM;
	rcu_sync_init(&sem->rss);
	__init_rwsem(&sem->rw_sem, name, key);
	rcuwait_init(&sem->writer);
	sem->readers_block = 0;
	return 0;
}

void percpu_free_rwsem(struct percpu_rw_semaphore *sem)
{
	// Safe to call twice: the second call finds no counters.
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

int __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_)
{
	// Either we see the writer's block, or the writer sees our count (its barrier after
	// setting readers_block pairs with this one).
	smp_mb();
	if (likely(!__atomic_load_n(&sem->readers_block, __ATOMIC_ACQUIRE)))
		return 1;

	__percpu_up_read(sem);
	if (try_)
		return 0;

	// Queue behind the writer; our count goes back up once it is gone.
	preempt_enable_no_resched();
	down_read(&sem->rw_sem);
	percpu_read_count_add(sem, 1);
	up_read(&sem->rw_sem);
	preempt_disable();
	return 1;
}

void __percpu_up_read(struct percpu_rw_semaphore *sem)
{
	smp_mb();
	percpu_read_count_add(sem, -1);
	rcuwait_wake_up(&sem->writer);
}

namespace {
unsigned int readers_active(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	int cpu;
	// Only possible CPUs have a per-CPU area: the offset of any other number points
	// nowhere (in the image, at memory that may be unmapped).
	for_each_possible_cpu(cpu)
		sum += __atomic_load_n(per_cpu_ptr(sem->read_count, cpu), __ATOMIC_ACQUIRE);
	return sum;
}
} // namespace

void percpu_down_write(struct percpu_rw_semaphore *sem)
{
	// New readers take the slow path from here on.
	rcu_sync_enter(&sem->rss);
	down_write(&sem->rw_sem);
	__atomic_store_n(&sem->readers_block, 1, __ATOMIC_RELAXED);
	smp_mb();

	__atomic_store_n(&sem->writer.task, current, __ATOMIC_RELEASE);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (readers_active(sem) == 0)
			break;
		schedule();
	}
	smp_mb();
	__atomic_store_n(&sem->writer.task, nullptr, __ATOMIC_RELAXED);
	__set_current_state(TASK_RUNNING);
}

void percpu_up_write(struct percpu_rw_semaphore *sem)
{
	// Readers still go through rw_sem and so see what we wrote.
	__atomic_store_n(&sem->readers_block, 0, __ATOMIC_RELEASE);
	up_write(&sem->rw_sem);
	rcu_sync_exit(&sem->rss);
}
