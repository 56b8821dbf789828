// PLACEHOLDER: the armed-timer list, see <ombri/timer.h>.
#include <ombri/timer.h>
#include <ombri/spinlock.h>

namespace {
// Keeps armed timers in one unsorted list under timer_list_lock: mod_timer adds at the head, and
// run_local_timers unlinks due timers one at a time and calls their functions with the lock
// released.
DEFINE_RAW_SPINLOCK(timer_list_lock);
struct timer_list *armed;

bool unlink(struct timer_list *timer)
{
	// pp points at the link itself, so removing the head needs no special case. Callers hold
	// timer_list_lock.
	for (struct timer_list **pp = &armed; *pp; pp = &(*pp)->next) {
		if (*pp == timer) {
			*pp = timer->next;
			timer->pending = false;
			return true;
		}
	}
	return false;
}
} // namespace

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timer_list_lock, flags);
	// Unlinking first keeps a re-armed timer from being linked twice.
	bool was = unlink(timer);
	timer->expires = expires;
	timer->pending = true;
	timer->next = armed;
	armed = timer;
	raw_spin_unlock_irqrestore(&timer_list_lock, flags);
	return was;
}

int del_timer(struct timer_list *timer)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timer_list_lock, flags);
	bool was = unlink(timer);
	raw_spin_unlock_irqrestore(&timer_list_lock, flags);
	return was;
}

int del_timer_sync(struct timer_list *timer)
{
	return del_timer(timer);
}

void run_local_timers(void)
{
	// Each round scans from the head again, because the callback may have armed or deleted timers.
	for (;;) {
		unsigned long flags;
		raw_spin_lock_irqsave(&timer_list_lock, flags);
		struct timer_list *due = nullptr;
		for (struct timer_list *t = armed; t; t = t->next) {
			if (time_after_eq(jiffies, t->expires)) {
				due = t;
				break;
			}
		}
		if (due)
			unlink(due);
		raw_spin_unlock_irqrestore(&timer_list_lock, flags);
		if (!due)
			return;
		due->function(due);
	}
}
