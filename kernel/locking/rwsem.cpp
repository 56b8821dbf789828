// Read-write semaphores. count and owner change only atomically; wait_list and the waiter
// records only under wait_lock with interrupts off, and tasks are woken after it is
// dropped. A queued reader sleeps until the waker clears its waiter's task (release/acquire
// pair), so a granted reader never touches wait_lock again.
#include <ombri/rwsem.h>
#include <ombri/bug.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/sched_clock.h>
#include <ombri/sched/signal.h>
#include <ombri/wake_q.h>
#include <ombri/time64.h>
#include <asm/processor.h>

namespace {

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE,
	RWSEM_WAITING_FOR_READ,
};

struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task; /* cleared by the waker when a reader is granted the lock */
	enum rwsem_waiter_type type;
	unsigned long timeout;    /* after this the first waiter may force a hand-off */
	unsigned long last_rowner;
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY,       /* wake whatever is first */
	RWSEM_WAKE_READERS,   /* wake readers only */
	RWSEM_WAKE_READ_OWNED /* the waker holds a read lock already */
};

enum writer_wait_state {
	WRITER_NOT_FIRST,
	WRITER_FIRST,
	WRITER_HANDOFF,
};

// One scheduler tick at 250 Hz.
constexpr unsigned long RWSEM_WAIT_TIMEOUT = 1;
// Readers granted by one wake-up, so that it stays bounded.
constexpr int MAX_READERS_WAKEUP = 0x100;

// Vendor hook points: no probe is attached in this tree, so they do nothing.
inline void virelan_vh_rwsem_init(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_wake(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_write_finished(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_read_wait_start(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_read_wait_finish(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_write_wait_start(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_rwsem_write_wait_finish(struct rw_semaphore *sem) { (void)sem; }
inline void virelan_vh_alter_rwsem_list_add(struct rwsem_waiter *waiter, struct rw_semaphore *sem,
					    bool *already_on_list)
{
	(void)waiter;
	(void)sem;
	(void)already_on_list;
}

inline long L(unsigned long v) { return (long)v; }

inline void rwsem_set_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, (long)current); }
inline void rwsem_clear_owner(struct rw_semaphore *sem) { atomic_long_set(&sem->owner, 0); }

inline bool rwsem_test_oflags(struct rw_semaphore *sem, long flags)
{
	return atomic_long_read(&sem->owner) & flags;
}

// Reader ownership keeps the old readers-must-not-spin bit.
inline void __rwsem_set_reader_owned(struct rw_semaphore *sem, struct task_struct *owner)
{
	long val = (long)owner | L(RWSEM_READER_OWNED) | (atomic_long_read(&sem->owner) & L(RWSEM_RD_NONSPINNABLE));
	atomic_long_set(&sem->owner, val);
}
inline void rwsem_set_reader_owned(struct rw_semaphore *sem) { __rwsem_set_reader_owned(sem, current); }

inline struct task_struct *rwsem_owner_flags(struct rw_semaphore *sem, unsigned long *pflags)
{
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	*pflags = owner & RWSEM_OWNER_FLAGS_MASK;
	return (struct task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK);
}

// Readers stop spinning on a reader-owned lock: both non-spinnable bits, set only while it
// is still reader-owned and has none.
void rwsem_set_nonspinnable(struct rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	do {
		if (!(owner & L(RWSEM_READER_OWNED)))
			break;
		if (owner & L(RWSEM_NONSPINNABLE))
			break;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | L(RWSEM_NONSPINNABLE)));
}

inline void clear_wr_nonspinnable(struct rw_semaphore *sem)
{
	if (rwsem_test_oflags(sem, L(RWSEM_WR_NONSPINNABLE)))
		atomic_long_and(~L(RWSEM_WR_NONSPINNABLE), &sem->owner);
}

inline struct rwsem_waiter *rwsem_first_waiter(struct rw_semaphore *sem)
{
	return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

// Under wait_lock: grants the lock to whoever may have it now and collects their tasks.
void rwsem_mark_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type, struct wake_q_head *wake_q)
{
	struct rwsem_waiter *waiter, *tmp;
	long oldcount, adjustment = 0;
	int woken = 0;
	LIST_HEAD(wlist);

	waiter = rwsem_first_waiter(sem);
	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		// A writer takes the lock itself once woken.
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	if (atomic_long_read(&sem->count) & L(RWSEM_FLAG_READFAIL))
		return;

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		// Claim a read hold first, so that a writer cannot slip in while the readers are
		// being counted.
		adjustment = L(RWSEM_READER_BIAS);
		oldcount = atomic_long_fetch_add(adjustment, &sem->count);
		if (unlikely(oldcount & L(RWSEM_WRITER_MASK))) {
			// A writer stole it. A first reader that has waited long enough claims the
			// lock for the readers next.
			if (!(oldcount & L(RWSEM_FLAG_HANDOFF)) && time_after(jiffies, waiter->timeout))
				adjustment -= L(RWSEM_FLAG_HANDOFF);
			atomic_long_add(-adjustment, &sem->count);
			return;
		}
		struct task_struct *owner = waiter->task;
		if (waiter->last_rowner & RWSEM_RD_NONSPINNABLE)
			owner = (struct task_struct *)((unsigned long)owner | RWSEM_RD_NONSPINNABLE);
		__rwsem_set_reader_owned(sem, owner);
	}

	// Every queued reader, wherever it is; writers keep their places.
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (woken >= MAX_READERS_WAKEUP)
			break;
	}

	adjustment = woken * L(RWSEM_READER_BIAS) - adjustment;
	if (list_empty(&sem->wait_list))
		adjustment -= L(RWSEM_FLAG_WAITERS);
	if (woken && (atomic_long_read(&sem->count) & L(RWSEM_FLAG_HANDOFF)))
		adjustment -= L(RWSEM_FLAG_HANDOFF);
	if (adjustment)
		atomic_long_add(adjustment, &sem->count);

	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		struct task_struct *tsk = waiter->task;
		get_task_struct(tsk);
		// The grant: from here the sleeper may return and its waiter record go away.
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, tsk);
	}
}

// Under wait_lock: the writer's attempt; in hand-off state it claims the hand-off bit.
bool rwsem_try_write_lock(struct rw_semaphore *sem, enum writer_wait_state wstate)
{
	long count = atomic_long_read(&sem->count), next;
	do {
		bool has_handoff = count & L(RWSEM_FLAG_HANDOFF);
		if (has_handoff && wstate == WRITER_NOT_FIRST)
			return false;
		next = count;
		if (count & L(RWSEM_LOCK_MASK)) {
			if (has_handoff || wstate != WRITER_HANDOFF)
				return false;
			next |= L(RWSEM_FLAG_HANDOFF);
		} else {
			next |= L(RWSEM_WRITER_LOCKED);
			next &= ~L(RWSEM_FLAG_HANDOFF);
			if (list_is_singular(&sem->wait_list))
				next &= ~L(RWSEM_FLAG_WAITERS);
		}
	} while (!atomic_long_try_cmpxchg_acquire(&sem->count, &count, next));

	if (next & L(RWSEM_FLAG_HANDOFF))
		return false;
	rwsem_set_owner(sem);
	return true;
}

bool rwsem_try_read_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	if (count & L(RWSEM_WRITER_MASK | RWSEM_FLAG_HANDOFF))
		return false;
	count = atomic_long_fetch_add(L(RWSEM_READER_BIAS), &sem->count);
	if (!(count & L(RWSEM_WRITER_MASK | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	atomic_long_add(-L(RWSEM_READER_BIAS), &sem->count);
	return false;
}

bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	while (!(count & L(RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &count, count | L(RWSEM_WRITER_LOCKED))) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

inline bool owner_on_cpu(struct task_struct *owner)
{
	return __atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED);
}

bool rwsem_can_spin_on_owner(struct rw_semaphore *sem, unsigned long nonspinnable)
{
	if (need_resched())
		return false;
	bool ret = true;
	preempt_disable();
	rcu_read_lock();
	unsigned long flags;
	struct task_struct *owner = rwsem_owner_flags(sem, &flags);
	if ((flags & nonspinnable) || (owner && !(flags & RWSEM_READER_OWNED) && !owner_on_cpu(owner)))
		ret = false;
	rcu_read_unlock();
	preempt_enable();
	return ret;
}

enum owner_state {
	OWNER_NULL = 1 << 0,
	OWNER_WRITER = 1 << 1,
	OWNER_READER = 1 << 2,
	OWNER_NONSPINNABLE = 1 << 3,
};
constexpr int OWNER_SPINNABLE = OWNER_NULL | OWNER_WRITER | OWNER_READER;

inline enum owner_state rwsem_owner_state(struct task_struct *owner, unsigned long flags, unsigned long nonspinnable)
{
	if (flags & nonspinnable)
		return OWNER_NONSPINNABLE;
	if (flags & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner ? OWNER_WRITER : OWNER_NULL;
}

enum owner_state rwsem_spin_on_owner(struct rw_semaphore *sem, unsigned long nonspinnable)
{
	unsigned long flags, new_flags;
	struct task_struct *owner = rwsem_owner_flags(sem, &flags);
	enum owner_state state = rwsem_owner_state(owner, flags, nonspinnable);
	if (state != OWNER_WRITER)
		return state;

	rcu_read_lock();
	for (;;) {
		struct task_struct *next = rwsem_owner_flags(sem, &new_flags);
		if (next != owner || new_flags != flags) {
			state = rwsem_owner_state(next, new_flags, nonspinnable);
			break;
		}
		// The owner's record is read only while it still owns the lock, under RCU.
		barrier();
		if (need_resched() || !owner_on_cpu(owner)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return state;
}

// A writer spins on a reader-owned lock, which has no task to watch, for a bounded time:
// 10 us plus 0.5 us per reader, at most 25 us.
u64 rwsem_rspin_threshold(struct rw_semaphore *sem)
{
	long count = atomic_long_read(&sem->count);
	int readers = (int)((unsigned long)count >> RWSEM_READER_SHIFT);
	if (readers > 30)
		readers = 30;
	return sched_clock() + (u64)((20 + readers) * NSEC_PER_USEC / 2);
}

bool rwsem_optimistic_spin(struct rw_semaphore *sem, bool wlock)
{
	bool taken = false;
	int prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;
	unsigned long nonspinnable = wlock ? RWSEM_WR_NONSPINNABLE : RWSEM_RD_NONSPINNABLE;

	preempt_disable();
	if (!osq_lock(&sem->osq))
		goto done;

	for (;;) {
		enum owner_state owner_state = rwsem_spin_on_owner(sem, nonspinnable);
		if (!(owner_state & OWNER_SPINNABLE))
			break;

		taken = wlock ? rwsem_try_write_lock_unqueued(sem) : rwsem_try_read_lock_unqueued(sem);
		if (taken)
			break;

		if (wlock && owner_state == OWNER_READER) {
			if (prev_owner_state != OWNER_READER) {
				if (rwsem_test_oflags(sem, L(nonspinnable)))
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && sched_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}

		// Without a writer to watch a real-time spinner could starve the owner.
		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_task(current) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
done:
	preempt_enable();
	return taken;
}

// After a failed spin: a lock that a different reader has taken since we looked may be
// joined without queueing.
bool rwsem_reader_phase_trylock(struct rw_semaphore *sem, unsigned long last_rowner)
{
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	if (!(owner & RWSEM_READER_OWNED))
		return false;
	if ((owner & ~RWSEM_OWNER_FLAGS_MASK) == (last_rowner & ~RWSEM_OWNER_FLAGS_MASK))
		return false;
	return rwsem_try_read_lock_unqueued(sem);
}

// Entered with our read bias in count.
__sched int rwsem_down_read_slowpath(struct rw_semaphore *sem, long state)
{
	long count, adjustment = -L(RWSEM_READER_BIAS);
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	bool wake = false;
	bool already_on_list = false;

	waiter.last_rowner = (unsigned long)atomic_long_read(&sem->owner);
	if (!(waiter.last_rowner & RWSEM_READER_OWNED))
		waiter.last_rowner &= RWSEM_RD_NONSPINNABLE;

	if (!rwsem_can_spin_on_owner(sem, RWSEM_RD_NONSPINNABLE))
		goto queue;

	// Spin without our bias, so that a writer is not kept out by it.
	atomic_long_add(-L(RWSEM_READER_BIAS), &sem->count);
	adjustment = 0;
	if (rwsem_optimistic_spin(sem, false)) {
		// Readers queued behind us may join.
		if (atomic_long_read(&sem->count) & L(RWSEM_FLAG_WAITERS)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return 0;
	}
	if (rwsem_reader_phase_trylock(sem, waiter.last_rowner))
		return 0;

queue:
	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		// Nobody queued and no writer: the bias we still hold is the lock.
		if (adjustment && !(atomic_long_read(&sem->count) & L(RWSEM_WRITER_MASK | RWSEM_FLAG_HANDOFF))) {
			smp_mb();
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += L(RWSEM_FLAG_WAITERS);
	}
	virelan_vh_alter_rwsem_list_add(&waiter, sem, &already_on_list);
	if (!already_on_list)
		list_add_tail(&waiter.list, &sem->wait_list);

	if (adjustment)
		count = atomic_long_add_return(adjustment, &sem->count);
	else
		count = atomic_long_read(&sem->count);

	// Free now: wake whoever is first. Readers only: we set the waiters bit, so the
	// current readers would not wake us; join them.
	if (!(count & L(RWSEM_LOCK_MASK))) {
		clear_wr_nonspinnable(sem);
		wake = true;
	}
	if (wake || (!(count & L(RWSEM_WRITER_MASK)) && (adjustment & L(RWSEM_FLAG_WAITERS))))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);

	virelan_vh_rwsem_wake(sem);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);

	virelan_vh_rwsem_read_wait_start(sem);
	for (;;) {
		set_current_state(state);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, current)) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			// Granted meanwhile: the lock is ours.
			break;
		}
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	virelan_vh_rwsem_read_wait_finish(sem);
	return 0;

out_nolock:
	list_del(&waiter.list);
	if (list_empty(&sem->wait_list))
		atomic_long_and(~L(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), &sem->count);
	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	virelan_vh_rwsem_read_wait_finish(sem);
	return -EINTR;
}

__sched int rwsem_down_write_slowpath(struct rw_semaphore *sem, long state)
{
	long count;
	enum writer_wait_state wstate;
	struct rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);
	bool already_on_list = false;

	if (rwsem_can_spin_on_owner(sem, RWSEM_WR_NONSPINNABLE) && rwsem_optimistic_spin(sem, true))
		return 0;

	// Spinning failed because of these: readers should not spin on our hold either.
	long disable_rspin = atomic_long_read(&sem->owner) & L(RWSEM_NONSPINNABLE);

	waiter.task = current;
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter.last_rowner = 0;

	raw_spin_lock_irq(&sem->wait_lock);
	wstate = list_empty(&sem->wait_list) ? WRITER_FIRST : WRITER_NOT_FIRST;
	virelan_vh_alter_rwsem_list_add(&waiter, sem, &already_on_list);
	if (!already_on_list)
		list_add_tail(&waiter.list, &sem->wait_list);

	if (wstate == WRITER_NOT_FIRST) {
		count = atomic_long_read(&sem->count);
		// Without a writer holding it, waiters ahead of us may be able to go now.
		if (!(count & L(RWSEM_WRITER_MASK))) {
			rwsem_mark_wake(sem, (count & L(RWSEM_READER_MASK)) ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY, &wake_q);
			if (!wake_q_empty(&wake_q)) {
				raw_spin_unlock_irq(&sem->wait_lock);
				wake_up_q(&wake_q);
				wake_q_init(&wake_q);
				raw_spin_lock_irq(&sem->wait_lock);
			}
		}
	} else {
		atomic_long_or(L(RWSEM_FLAG_WAITERS), &sem->count);
	}

	virelan_vh_rwsem_wake(sem);
	virelan_vh_rwsem_write_wait_start(sem);
	set_current_state(state);
	for (;;) {
		if (rwsem_try_write_lock(sem, wstate))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);

		// With the hand-off claimed nobody else can take it: watch the owner go.
		if (wstate == WRITER_HANDOFF && rwsem_spin_on_owner(sem, RWSEM_NONSPINNABLE) == OWNER_NULL)
			goto trylock_again;

		for (;;) {
			if (signal_pending_state(state, current))
				goto out_nolock;
			schedule();
			set_current_state(state);
			if (wstate == WRITER_HANDOFF)
				break;
			if (wstate == WRITER_NOT_FIRST && rwsem_first_waiter(sem) == &waiter)
				wstate = WRITER_FIRST;
			count = atomic_long_read(&sem->count);
			if (!(count & L(RWSEM_LOCK_MASK)))
				break;
			// First in line for long enough (or real-time): claim the lock.
			if (wstate == WRITER_FIRST && (rt_task(current) || time_after(jiffies, waiter.timeout))) {
				wstate = WRITER_HANDOFF;
				break;
			}
		}
trylock_again:
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	virelan_vh_rwsem_write_wait_finish(sem);
	list_del(&waiter.list);
	if (disable_rspin)
		atomic_long_or(L(RWSEM_RD_NONSPINNABLE), &sem->owner);
	raw_spin_unlock_irq(&sem->wait_lock);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	virelan_vh_rwsem_write_wait_finish(sem);
	raw_spin_lock_irq(&sem->wait_lock);
	list_del(&waiter.list);
	// Give up our claim; clearing (rather than subtracting) cannot touch other bits even
	// if the claim was already gone.
	if (unlikely(wstate == WRITER_HANDOFF))
		atomic_long_and(~L(RWSEM_FLAG_HANDOFF), &sem->count);
	if (list_empty(&sem->wait_list))
		atomic_long_and(~L(RWSEM_FLAG_WAITERS), &sem->count);
	else
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	wake_up_q(&wake_q);
	return -EINTR;
}

// Wakes whoever may go now; `type` says what the caller holds.
void rwsem_wake(struct rw_semaphore *sem, enum rwsem_wake_type type = RWSEM_WAKE_ANY)
{
	unsigned long flags;
	DEFINE_WAKE_Q(wake_q);
	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, type, &wake_q);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

inline int __down_read_common(struct rw_semaphore *sem, long state)
{
	long count = atomic_long_add_return(L(RWSEM_READER_BIAS), &sem->count);
	if (WARN_ON_ONCE(count < 0))
		// Too many readers: they all take the slow path from now on, and must not spin.
		rwsem_set_nonspinnable(sem);
	if (likely(!(count & L(RWSEM_READ_FAILED_MASK)))) {
		rwsem_set_reader_owned(sem);
		return 0;
	}
	return rwsem_down_read_slowpath(sem, state);
}

inline int __down_write_common(struct rw_semaphore *sem, long state)
{
	long tmp = L(RWSEM_UNLOCKED_VALUE);
	if (likely(atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, L(RWSEM_WRITER_LOCKED)))) {
		rwsem_set_owner(sem);
		return 0;
	}
	return rwsem_down_write_slowpath(sem, state);
}

} // namespace

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&sem->count, L(RWSEM_UNLOCKED_VALUE));
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
	virelan_vh_rwsem_init(sem);
}

__sched void down_read(struct rw_semaphore *sem) { (void)__down_read_common(sem, TASK_UNINTERRUPTIBLE); }

__sched int down_read_killable(struct rw_semaphore *sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(struct rw_semaphore *sem)
{
	long tmp = atomic_long_read(&sem->count);
	while (!(tmp & L(RWSEM_READ_FAILED_MASK))) {
		if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, tmp + L(RWSEM_READER_BIAS))) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

void up_read(struct rw_semaphore *sem)
{
	long tmp = atomic_long_add_return(-L(RWSEM_READER_BIAS), &sem->count);
	// The last reader out with waiters queued wakes them.
	if (unlikely((tmp & L(RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == L(RWSEM_FLAG_WAITERS))) {
		clear_wr_nonspinnable(sem);
		rwsem_wake(sem);
	}
}

__sched void down_write(struct rw_semaphore *sem) { (void)__down_write_common(sem, TASK_UNINTERRUPTIBLE); }

__sched int down_write_killable(struct rw_semaphore *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(struct rw_semaphore *sem)
{
	long tmp = L(RWSEM_UNLOCKED_VALUE);
	if (atomic_long_try_cmpxchg_acquire(&sem->count, &tmp, L(RWSEM_WRITER_LOCKED))) {
		rwsem_set_owner(sem);
		return 1;
	}
	return 0;
}

void up_write(struct rw_semaphore *sem)
{
	virelan_vh_rwsem_write_finished(sem);
	rwsem_clear_owner(sem);
	long tmp = atomic_long_fetch_sub_release(L(RWSEM_WRITER_LOCKED), &sem->count);
	if (unlikely(tmp & L(RWSEM_FLAG_WAITERS)))
		rwsem_wake(sem);
}

void downgrade_write(struct rw_semaphore *sem)
{
	virelan_vh_rwsem_write_finished(sem);
	// One step from writer to one reader, so that no writer can get in between.
	long tmp = atomic_long_fetch_add(-L(RWSEM_WRITER_LOCKED) + L(RWSEM_READER_BIAS), &sem->count);
	rwsem_set_reader_owned(sem);
	if (tmp & L(RWSEM_FLAG_WAITERS))
		rwsem_wake(sem, RWSEM_WAKE_READ_OWNED);
}
