// Run-once sections. The section runs under one global lock; the per-site static key that
// guards the fast path is turned off later from a work item, so a few callers may still take
// the slow path and then find the section done.
#include <ombri/once.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/kernel.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

namespace {

DEFINE_SPINLOCK(once_lock);
DEFINE_MUTEX(once_mutex);

struct once_work {
	struct work_struct work;
	struct static_key_true *key;
};

void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);
	BUG_ON(!static_key_enabled(work->key));
	cpus_read_lock();
	static_branch_disable(work->key);
	cpus_read_unlock();
	kfree(work);
}

void once_disable_jump(struct static_key_true *once_key)
{
	// Before the system queues exist nothing can run the switch: the key stays on, and
	// later callers take the slow path and find the section done.
	if (!system_wq)
		return;
	struct once_work *w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return; // the key stays on: later callers take the slow path and find it done
	INIT_WORK(&w->work, once_deferred);
	w->key = once_key;
	queue_work(system_wq, &w->work);
}

} // namespace

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key);
}

bool __do_once_slow_start(bool *done)
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void __do_once_slow_done(bool *done, struct static_key_true *once_key)
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key);
}
