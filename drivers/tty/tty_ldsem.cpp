// The line-discipline semaphore: a reader-writer lock that is fair to writers (once one
// waits, new readers queue behind it) and whose waits can time out, so that a discipline
// switch gives up instead of hanging on a reader stuck in a driver.
//
// count: the low 32 bits count active holders and attempts; each waiting party and each
// writer adds the wait bias (-2^32), so a negative count means somebody waits or writes.
#include <ombri/kernel.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>
#include <ombri/tty_ldisc.h>

namespace {

struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task;
};

long ldsem_atomic_update(long delta, struct ld_semaphore *sem)
{
	return atomic_long_add_return(delta, &sem->count);
}

// Compare-and-swap; on failure *old holds the value found.
bool ldsem_cmpxchg(long *old, long new_, struct ld_semaphore *sem)
{
	return atomic_long_try_cmpxchg(&sem->count, old, new_);
}

// Hands the lock to every waiting reader at once (wait_lock held).
void __ldsem_wake_readers(struct ld_semaphore *sem)
{
	long adjust = (long)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	long count = ldsem_atomic_update(adjust, sem);
	// A writer slipped in: take the grant back, unless the count moved and it left again.
	do {
		if (count > 0)
			break;
		if (ldsem_cmpxchg(&count, count - adjust, sem))
			return;
	} while (1);

	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *tsk = waiter->task;
		smp_store_release(&waiter->task, (struct task_struct *)nullptr);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

bool writer_trylock(struct ld_semaphore *sem)
{
	// Only wake this writer if the active part of the count can be captured.
	long count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
	do {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
		if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
			return false;
	} while (1);
}

void __ldsem_wake_writer(struct ld_semaphore *sem)
{
	struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
	wake_up_process(waiter->task);
}

// The first writer retries by itself; with none, every reader is granted.
void __ldsem_wake(struct ld_semaphore *sem)
{
	if (!list_empty(&sem->write_wait))
		__ldsem_wake_writer(sem);
	else if (!list_empty(&sem->read_wait))
		__ldsem_wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	__ldsem_wake(sem);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

	raw_spin_lock_irq(&sem->wait_lock);
	// Turn the failed attempt into a wait, unless the lock came free meanwhile.
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if (count > 0) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = get_task_struct(current);

	// The holders left while we queued: grant ourselves (and everybody queued).
	if (((count + adjust) & LDSEM_ACTIVE_MASK) == 0)
		__ldsem_wake(sem);
	raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		// Granted at the very moment of expiry: the lock is ours all the same.
		raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
			sem->wait_readers--;
			list_del(&waiter.list);
			raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return 0;
		}
		raw_spin_unlock_irq(&sem->wait_lock);
	}
	return 1;
}

int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
	struct ldsem_waiter waiter;
	long adjust = -LDSEM_ACTIVE_BIAS;
	bool locked = false;

	raw_spin_lock_irq(&sem->wait_lock);
	// Keep the wait bias, give back the active part of the attempt.
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}

	if (!locked)
		ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
	list_del(&waiter.list);

	// Readers that gave way to this writer are not left waiting when it gives up.
	if (!locked && list_empty(&sem->write_wait))
		__ldsem_wake_readers(sem);

	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked ? 1 : 0;
}

} // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *, void *)
{
	atomic_long_set(&sem->count, LDSEM_UNLOCKED);
	sem->wait_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
	if (count <= 0)
		return down_read_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
	if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
		return down_write_failed(sem, count, timeout);
	return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while ((count & LDSEM_ACTIVE_MASK) == 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
			return 1;
	}
	return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
	long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
	long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
	if (count < 0)
		ldsem_wake(sem);
}

}
