// PLACEHOLDER for delayed work and cancel over the workqueue placeholder, until worker pools
// land with them (that work deletes this file); see <ombri/deferred_work_placeholder.h>.
#include <ombri/deferred_work_placeholder.h>
#include <ombri/spinlock.h>

namespace {
// Orders arming a timer against its firing and against a flush taking the item from it.
DEFINE_RAW_SPINLOCK(delayed_lock);
}

void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = from_timer(dwork, t, timer);
	raw_spin_lock_guard guard(&delayed_lock);
	if (dwork->armed) {
		dwork->armed = false;
		queue_work(dwork->wq, &dwork->work);
	}
}

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&delayed_lock, flags);
	bool ret = false;
	if (!dwork->armed) {
		if (!delay) {
			ret = queue_work(wq, &dwork->work);
		} else if (!(READ_ONCE(dwork->work.data) & WORK_STRUCT_PENDING)) {
			dwork->wq = wq;
			dwork->armed = true;
			mod_timer(&dwork->timer, jiffies + delay);
			ret = true;
		}
	}
	raw_spin_unlock_irqrestore(&delayed_lock, flags);
	return ret;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&delayed_lock, flags);
	if (dwork->armed && del_timer(&dwork->timer)) {
		dwork->armed = false;
		queue_work(dwork->wq, &dwork->work);
	}
	raw_spin_unlock_irqrestore(&delayed_lock, flags);
	// A timer firing meanwhile has queued the item once this returns.
	del_timer_sync(&dwork->timer);
	return flush_work(&dwork->work);
}

bool cancel_work_sync(struct work_struct *work)
{
	flush_work(work);
	return false;
}
