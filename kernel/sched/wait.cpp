// Wait queues: queueing, the wake-up walk with its exclusive budget and its bounded chunks,
// and the prepare/finish protocol the wait_event loops are built on.
#include <ombri/wait.h>
#include <ombri/bug.h>
#include <ombri/kthread.h>

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key)
{
	(void)name;
	(void)key;
	spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	__remove_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

namespace {

// A chunk of a long wake-up ends after this many calls, so that interrupts come back on.
constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;

// One walk with the lock held; returns what is left of the exclusive budget.
int wake_up_walk(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void *key,
		 struct wait_queue_entry *bookmark)
{
	struct wait_queue_entry *curr, *next;
	int cnt = 0;

	if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
		curr = list_next_entry(bookmark, entry);
		list_del(&bookmark->entry);
		bookmark->flags = 0;
	} else {
		curr = list_first_entry(&wq_head->head, struct wait_queue_entry, entry);
	}

	for (; &curr->entry != &wq_head->head; curr = next) {
		// The wake function may unlink its own entry.
		next = list_next_entry(curr, entry);
		unsigned flags = curr->flags;
		if (flags & WQ_FLAG_BOOKMARK)
			continue;

		int ret = curr->func(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;

		if (bookmark && (++cnt > WAITQUEUE_WALK_BREAK_CNT) && (&next->entry != &wq_head->head)) {
			bookmark->flags = WQ_FLAG_BOOKMARK;
			list_add_tail(&bookmark->entry, &next->entry);
			break;
		}
	}
	return nr_exclusive;
}

void wake_up_walk_in_chunks(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
			    void *key)
{
	struct wait_queue_entry bookmark;
	bookmark.flags = 0;
	bookmark.private_ = nullptr;
	bookmark.func = nullptr;
	INIT_LIST_HEAD(&bookmark.entry);

	do {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		nr_exclusive = wake_up_walk(wq_head, mode, nr_exclusive, wake_flags, key, &bookmark);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	} while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

} // namespace

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	wake_up_walk_in_chunks(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	wake_up_walk(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wake_up_walk(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark)
{
	wake_up_walk(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	if (unlikely(!wq_head))
		return;
	// Only a hand-over to one task can assume the waker sleeps next.
	int wake_flags = nr_exclusive == 1 ? WAKE_SYNC : 0;
	wake_up_walk_in_chunks(wq_head, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(wq_head, mode, nr_exclusive, nullptr);
}

void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, poll_to_key(EPOLLHUP | POLLFREE));
	// Every entry had to unlink itself: the queue's memory goes away next.
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;
	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;

	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state(state, current)) {
		// The entry leaves now, under the lock: a wake-up meant for an exclusive waiter
		// must not be spent on one that is about to return.
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
				__add_wait_queue_entry_tail(wq_head, wq_entry);
			else
				__add_wait_queue(wq_head, wq_entry);
		}
		set_current_state(state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	// Without the lock when a waker has unlinked us already (see list_empty_careful).
	if (!list_empty_careful(&wq_entry->entry)) {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

namespace {
// With the queue's lock held, dropped around the sleep by the given pair.
template <void (*unlock)(spinlock_t *), void (*lock)(spinlock_t *)>
int do_wait_intr_common(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	if (likely(list_empty(&wq_entry->entry)))
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	unlock(&wq_head->lock);
	schedule();
	lock(&wq_head->lock);
	return 0;
}
} // namespace

int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	return do_wait_intr_common<lock_guards::spin_unlock_fn, lock_guards::spin_lock_fn>(wq_head, wq_entry);
}

int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	return do_wait_intr_common<lock_guards::spin_unlock_irq_fn, lock_guards::spin_lock_irq_fn>(wq_head, wq_entry);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	if (ret)
		list_del_init(&wq_entry->entry);
	return ret;
}

// Pairs with the barrier in wait_woken: either the sleeper sees the flag before it sleeps,
// or this wake-up sees its sleep state and wakes it.
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	smp_mb();
	wq_entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout)
{
	set_current_state((long)mode);
	if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN) && !kthread_should_stop())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	__atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
	smp_mb();
	return timeout;
}
