// The rt-mutex: a sleeping lock whose owner inherits the priority of its best waiter, along
// chains of owners that are themselves blocked. Waiters wait in a tree ordered by priority
// (deadline tasks by deadline); the top waiter is also queued in the owner's tree of PI
// waiters, whose top entry sets the owner's effective priority.
//
// Lock order: wait_lock, then a task's pi_lock, then a run-queue lock (rt_mutex_setprio).
// Every state change happens with interrupts off: wait_lock is always taken with them
// disabled.
#include "rtmutex_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/kernel.h>
#include <ombri/pid.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <asm/processor.h>

int max_lock_depth = 1024;

namespace rtmutex_internal {

// ---- The owner word ----

bool owner_cmpxchg_acquire(struct rt_mutex *lock, struct task_struct *old, struct task_struct *new_)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, new_, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

bool owner_cmpxchg_release(struct rt_mutex *lock, struct task_struct *old, struct task_struct *new_)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, new_, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

void set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long v = (unsigned long)owner;
	if (has_waiters(lock))
		v |= RT_MUTEX_HAS_WAITERS;
	__atomic_store_n(&lock->owner, (struct task_struct *)v, __ATOMIC_RELEASE);
}

namespace {

void mark_has_waiters(struct rt_mutex *lock)
{
	struct task_struct *old = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	for (;;) {
		auto want = (struct task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS);
		if (__atomic_compare_exchange_n(&lock->owner, &old, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			return;
	}
}

// ---- Waiter order ----

inline bool dl_prio_value(int prio) { return prio < 0; }

bool waiter_less(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	if (a->prio < b->prio)
		return true;
	// Both deadline waiters: the earlier deadline is the more urgent.
	if (dl_prio_value(a->prio) && dl_prio_value(b->prio))
		return a->prio <= b->prio && (s64)(a->deadline - b->deadline) < 0;
	return false;
}

// Inserts w into a waiter tree: the lock's (Pi false) or an owner's tree of PI waiters.
template <bool Pi> void tree_insert(struct rb_root_cached *root, struct rt_mutex_waiter *w)
{
	auto node_of = [](struct rt_mutex_waiter *x) { return Pi ? &x->pi_tree_entry : &x->tree_entry; };
	auto waiter_of = [](struct rb_node *n) {
		return Pi ? rb_entry(n, struct rt_mutex_waiter, pi_tree_entry) : rb_entry(n, struct rt_mutex_waiter, tree_entry);
	};
	struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		// Equal waiters keep arrival order: a newcomer goes after them.
		if (waiter_less(w, waiter_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node_of(w), parent, link);
	rb_insert_color_cached(node_of(w), root, leftmost);
}

} // namespace

bool waiter_equal(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	if (a->prio != b->prio)
		return false;
	return !dl_prio_value(a->prio) || a->deadline == b->deadline;
}

// Whether the waiter still carries the task's current priority and deadline.
bool waiter_matches_task(const struct rt_mutex_waiter *w, struct task_struct *t)
{
	struct rt_mutex_waiter now;
	now.prio = t->prio;
	now.deadline = t->dl.deadline;
	return waiter_equal(w, &now);
}

void enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *w) { tree_insert<false>(&lock->waiters, w); }

void dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *w)
{
	if (RB_EMPTY_NODE(&w->tree_entry))
		return;
	rb_erase_cached(&w->tree_entry, &lock->waiters);
	RB_CLEAR_NODE(&w->tree_entry);
}

void pi_enqueue(struct task_struct *t, struct rt_mutex_waiter *w)
{
	tree_insert<true>(&t->pi_waiters, w);
}

void pi_dequeue(struct task_struct *t, struct rt_mutex_waiter *w)
{
	if (!w || RB_EMPTY_NODE(&w->pi_tree_entry))
		return;
	rb_erase_cached(&w->pi_tree_entry, &t->pi_waiters);
	RB_CLEAR_NODE(&w->pi_tree_entry);
}

struct rt_mutex_waiter *top_waiter(struct rt_mutex *lock)
{
	struct rb_node *n = rb_first_cached(&lock->waiters);
	return n ? rb_entry(n, struct rt_mutex_waiter, tree_entry) : nullptr;
}

struct rt_mutex_waiter *task_top_pi_waiter(struct task_struct *t)
{
	struct rb_node *n = rb_first_cached(&t->pi_waiters);
	return n ? rb_entry(n, struct rt_mutex_waiter, pi_tree_entry) : nullptr;
}

// The task's effective priority from its best PI waiter (pi_lock held).
void adjust_prio(struct task_struct *t)
{
	struct rt_mutex_waiter *top = task_top_pi_waiter(t);
	lock_order_acquire(LOCK_CLASS_RQ);
	rt_mutex_setprio(t, top ? top->task : nullptr);
	lock_order_release(LOCK_CLASS_RQ);
}

void fixup_has_waiters(struct rt_mutex *lock)
{
	if (has_waiters(lock))
		return;
	unsigned long v = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->owner, (struct task_struct *)(v & ~RT_MUTEX_HAS_WAITERS), __ATOMIC_RELAXED);
}

int try_to_take(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	// Concurrent fast paths must fail from here on.
	mark_has_waiters(lock);
	if (rt_mutex_owner(lock))
		return 0;
	if (waiter) {
		if (waiter != top_waiter(lock))
			return 0;
		dequeue(lock, waiter);
	} else if (has_waiters(lock)) {
		// A newcomer takes a free lock ahead of the waiters only if it is strictly better
		// than the best of them.
		struct rt_mutex_waiter me;
		me.prio = task->prio;
		me.deadline = task->dl.deadline;
		if (!waiter_less(&me, top_waiter(lock)))
			return 0;
	}
	pi_lock_nested(task);
	task->pi_blocked_on = nullptr;
	if (has_waiters(lock))
		pi_enqueue(task, top_waiter(lock));
	pi_unlock_nested(task);
	set_owner(lock, task);
	return 1;
}

// ---- The chain walk ----

// With wait_lock and task's pi_lock held: the lock task waits on (null if none) and the
// lock's top waiter, which the walk carries on; both locks are released.
struct rt_mutex *release_for_next(struct task_struct *task, struct rt_mutex *lock, struct rt_mutex_waiter **top)
{
	struct rt_mutex *next = task->pi_blocked_on ? task->pi_blocked_on->lock : nullptr;
	*top = top_waiter(lock);
	pi_unlock_nested(task);
	wait_unlock_irq(lock);
	return next;
}

int adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk, struct rt_mutex *orig_lock,
		      struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	static int prev_max;
	struct rt_mutex_waiter *top = orig_waiter;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	int depth = 0, ret = 0;
again:
	if (++depth > max_lock_depth) {
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return -EDEADLK;
	}
	for (;;) {
		bool requeue = true;
		raw_spin_lock_irq(&task->pi_lock);
		lock_order_acquire(LOCK_CLASS_PI_LOCK);
		struct rt_mutex_waiter *waiter = task->pi_blocked_on;
		// The chain changed under us: whoever changed it walks it.
		if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || next_lock != waiter->lock)
			goto out_unlock_pi;
		if (top) {
			if (!task_top_pi_waiter(task))
				goto out_unlock_pi;
			if (top != task_top_pi_waiter(task)) {
				if (!detect_deadlock)
					goto out_unlock_pi;
				requeue = false;
			}
		}
		if (waiter_matches_task(waiter, task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
		{
			struct rt_mutex *lock = waiter->lock;
			// Against the lock order: try, and back off.
			if (!raw_spin_trylock(&lock->wait_lock)) {
				lock_order_release(LOCK_CLASS_PI_LOCK);
				raw_spin_unlock_irq(&task->pi_lock);
				cpu_relax();
				continue;
			}
			lock_order_trylocked(LOCK_CLASS_WAIT_LOCK);
			if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
				ret = -EDEADLK;
				lock_order_release(LOCK_CLASS_WAIT_LOCK);
				raw_spin_unlock(&lock->wait_lock);
				goto out_unlock_pi;
			}
			if (!requeue) {
				// Deadlock detection only: move on to the owner without changing anything.
				pi_unlock_nested(task);
				put_task_struct(task);
				struct task_struct *owner = rt_mutex_owner(lock);
				if (!owner) {
					wait_unlock_irq(lock);
					return 0;
				}
				task = owner;
				get_task_struct(task);
				pi_lock_nested(task);
				next_lock = release_for_next(task, lock, &top);
				if (!next_lock)
					goto out_put_task;
				goto again;
			}
			struct rt_mutex_waiter *prerequeue_top = top_waiter(lock);
			dequeue(lock, waiter);
			waiter->prio = task->prio;
			waiter->deadline = task->dl.deadline;
			enqueue(lock, waiter);
			pi_unlock_nested(task);
			put_task_struct(task);
			struct task_struct *owner = rt_mutex_owner(lock);
			if (!owner) {
				// Released and not yet taken: the new best waiter must try for it.
				if (prerequeue_top != top_waiter(lock))
					wake_up_process(top_waiter(lock)->task);
				wait_unlock_irq(lock);
				return 0;
			}
			task = owner;
			get_task_struct(task);
			pi_lock_nested(task);
			if (waiter == top_waiter(lock)) {
				pi_dequeue(task, prerequeue_top);
				pi_enqueue(task, waiter);
				adjust_prio(task);
			} else if (prerequeue_top == waiter) {
				// Our waiter fell back: the owner now inherits the new top waiter.
				pi_dequeue(task, waiter);
				waiter = top_waiter(lock);
				pi_enqueue(task, waiter);
				adjust_prio(task);
			}
			next_lock = release_for_next(task, lock, &top);
			if (!next_lock)
				goto out_put_task;
			if (!detect_deadlock && waiter != top)
				goto out_put_task;
			goto again;
		}
	}
out_unlock_pi:
	lock_order_release(LOCK_CLASS_PI_LOCK);
	raw_spin_unlock_irq(&task->pi_lock);
out_put_task:
	put_task_struct(task);
	return ret;
}

// ---- Blocking and giving up ----

int task_blocks_on(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
		   enum rtmutex_chainwalk chwalk)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	if (owner == task)
		return -EDEADLK;
	pi_lock_nested(task);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	struct rt_mutex_waiter *prev_top = top_waiter(lock);
	enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	pi_unlock_nested(task);
	if (!owner)
		return 0;

	bool walk = false;
	pi_lock_nested(owner);
	if (waiter == top_waiter(lock)) {
		pi_dequeue(owner, prev_top);
		pi_enqueue(owner, waiter);
		adjust_prio(owner);
		walk = owner->pi_blocked_on != nullptr;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		walk = true;
	}
	struct rt_mutex *next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
	pi_unlock_nested(owner);
	if (!walk || !next_lock)
		return 0;
	get_task_struct(owner);
	wait_unlock_irq(lock);
	int res = adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	wait_lock_irq(lock);
	return res;
}

void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	// The waiter's own task, which a proxy enqueue may have blocked on another's behalf;
	// a waiter that was never queued has none.
	struct task_struct *task = waiter->task;
	if (!task || RB_EMPTY_NODE(&waiter->tree_entry))
		return;
	bool was_top = waiter == top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	pi_lock_nested(task);
	dequeue(lock, waiter);
	task->pi_blocked_on = nullptr;
	pi_unlock_nested(task);
	if (!owner || !was_top)
		return;
	pi_lock_nested(owner);
	pi_dequeue(owner, waiter);
	if (has_waiters(lock))
		pi_enqueue(owner, top_waiter(lock));
	adjust_prio(owner);
	struct rt_mutex *next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
	pi_unlock_nested(owner);
	if (!next_lock)
		return;
	get_task_struct(owner);
	wait_unlock_irq(lock);
	adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, task);
	wait_lock_irq(lock);
}

int slowlock_wait(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout, struct rt_mutex_waiter *waiter)
{
	for (;;) {
		if (try_to_take(lock, current, waiter))
			return 0;
		if (state == TASK_INTERRUPTIBLE) {
			if (signal_pending(current))
				return -EINTR;
			if (timeout && !timeout->task)
				return -ETIMEDOUT;
		}
		wait_unlock_irq(lock);
		schedule();
		wait_lock_irq(lock);
		set_current_state(state);
	}
}

// A task told to keep out of a cycle it did not ask to hear of: it leaves service for good,
// so the deadlock shows instead of a corrupted lock.
[[noreturn]] void park_deadlocked(void)
{
	WARN(1, "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

// Pass the lock to the top waiter (wait_lock held): the owner loses what it inherited through
// this lock, and the word holds only the has-waiters bit until the woken waiter takes it.
void mark_wakeup_next_waiter(struct wake_q_head *wake_q, struct rt_mutex *lock)
{
	pi_lock_nested(current);
	struct rt_mutex_waiter *waiter = top_waiter(lock);
	pi_dequeue(current, waiter);
	adjust_prio(current);
	__atomic_store_n(&lock->owner, (struct task_struct *)RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
	// Kept off until the wake-up is out: the deboosted owner must not be preempted first.
	preempt_disable();
	wake_q_add(wake_q, waiter->task);
	pi_unlock_nested(current);
}

} // namespace rtmutex_internal

using namespace rtmutex_internal;

namespace {

int slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout, enum rtmutex_chainwalk chwalk)
{
	struct rt_mutex_waiter waiter;
	rt_mutex_init_waiter(&waiter);
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	if (try_to_take(lock, current, nullptr)) {
		lock_order_release(LOCK_CLASS_WAIT_LOCK);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}
	set_current_state(state);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	int ret = task_blocks_on(lock, &waiter, current, chwalk);
	if (likely(!ret))
		ret = slowlock_wait(lock, state, timeout, &waiter);
	__set_current_state(TASK_RUNNING);
	if (unlikely(ret)) {
		remove_waiter(lock, &waiter);
		if (ret == -EDEADLK && chwalk == RT_MUTEX_MIN_CHAINWALK) {
			lock_order_release(LOCK_CLASS_WAIT_LOCK);
			raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			park_deadlocked();
		}
	}
	fixup_has_waiters(lock);
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (unlikely(timeout))
		hrtimer_cancel(&timeout->timer);
	return ret;
}

int fastlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout)
{
	if (likely(owner_cmpxchg_acquire(lock, nullptr, current)))
		return 0;
	return slowlock(lock, state, timeout, RT_MUTEX_MIN_CHAINWALK);
}

// Returns with wait_lock dropped: true when a waiter is queued on wake_q.
bool slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	while (!has_waiters(lock)) {
		// Nobody waits: drop the bit and release; a waiter that set it meanwhile makes
		// the exchange fail and is handed the lock below.
		__atomic_store_n(&lock->owner, current, __ATOMIC_RELAXED);
		lock_order_release(LOCK_CLASS_WAIT_LOCK);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (owner_cmpxchg_release(lock, current, nullptr))
			return false;
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
		lock_order_acquire(LOCK_CLASS_WAIT_LOCK);
	}
	mark_wakeup_next_waiter(wake_q, lock);
	lock_order_release(LOCK_CLASS_WAIT_LOCK);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return true;
}

} // namespace

void rt_mutex_init_task(struct task_struct *p)
{
	p->pi_waiters = RB_ROOT_CACHED;
	p->pi_blocked_on = nullptr;
}

void __rt_mutex_init(struct rt_mutex *lock, const char *, void *)
{
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT_CACHED;
	lock->owner = nullptr;
}

void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_lock(struct rt_mutex *lock)
{
	(void)fastlock(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	return fastlock(lock, TASK_INTERRUPTIBLE, nullptr);
}

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	return fastlock(lock, TASK_INTERRUPTIBLE, timeout);
}

int rt_mutex_trylock(struct rt_mutex *lock)
{
	// An interrupt or softirq cannot be the owner a waiter boosts.
	if (WARN_ON_ONCE(in_irq() || in_nmi() || in_serving_softirq()))
		return 0;
	if (likely(owner_cmpxchg_acquire(lock, nullptr, current)))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;
	return rt_mutex_trylock_for_futex(lock);
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (likely(owner_cmpxchg_release(lock, current, nullptr)))
		return;
	DEFINE_WAKE_Q(wake_q);
	if (slowunlock(lock, &wake_q))
		rt_mutex_postunlock(&wake_q);
}

void rt_mutex_postunlock(struct wake_q_head *wake_q)
{
	wake_up_q(wake_q);
	preempt_enable();
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	lock_order_acquire(LOCK_CLASS_PI_LOCK);
	struct rt_mutex_waiter *waiter = task->pi_blocked_on;
	if (!waiter || waiter_matches_task(waiter, task)) {
		lock_order_release(LOCK_CLASS_PI_LOCK);
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	struct rt_mutex *next_lock = waiter->lock;
	lock_order_release(LOCK_CLASS_PI_LOCK);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	get_task_struct(task);
	adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}
