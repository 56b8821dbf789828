/* The futex core shared by its operations: flags, the bucket and waiter records, keys, the
 * queue primitives and the user-word accessors.
 *
 * Lock order: a bucket lock (two of them in address order), then an rt-mutex's wait_lock,
 * then a task's pi_lock, then a run-queue lock. No user word is touched with a fault
 * allowed while a bucket lock is held. */
#ifndef KERNEL_FUTEX_FUTEX_H
#define KERNEL_FUTEX_FUTEX_H

#include <ombri/atomic.h>
#include <ombri/futex.h>
#include <ombri/plist.h>
#include <ombri/refcount.h>
#include <ombri/rtmutex.h>
#include <ombri/spinlock.h>
#include <ombri/wake_q.h>

/* Operation flags derived from the command word. */
#define FLAGS_SHARED 0x01
#define FLAGS_CLOCKRT 0x02
#define FLAGS_HAS_TIMEOUT 0x04

enum futex_access { FUTEX_READ, FUTEX_WRITE };

/* One cache line: a count that lets wakers skip an empty bucket without its lock, the
 * lock, and the chain of waiters in priority order. */
struct futex_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain;
} __aligned(64);

/* The kernel's side of a contended PI futex: the rt-mutex that mirrors it, its owner (null
 * once the owner died), and the key, for the owner's exit to find the bucket. */
struct futex_pi_state {
	struct list_head list;
	struct rt_mutex pi_mutex;
	struct task_struct *owner;
	refcount_t refcount;
	union futex_key key;
};

struct hrtimer_sleeper;

/* One sleeping task, on its own stack. lock_ptr is the bucket lock it is queued under; a
 * waker that takes it off the chain stores null there, which tells the sleeper it was woken. */
struct futex_waiter {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	union futex_key key;
	struct futex_pi_state *pi_state;
	struct rt_mutex_waiter *rt_waiter;
	union futex_key *requeue_pi_key;
	u32 bitset;
};

#define FUTEX_WAITER_INIT {.list = {}, .task = nullptr, .lock_ptr = nullptr, .key = FUTEX_KEY_INIT, \
	.pi_state = nullptr, .rt_waiter = nullptr, .requeue_pi_key = nullptr, .bitset = FUTEX_BITSET_MATCH_ANY}

__BEGIN_DECLS
extern struct futex_bucket *futex_queues;

static inline bool futex_match(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

int futex_get_key(u32 __user *uaddr, bool fshared, union futex_key *key, enum futex_access rw);
void futex_put_key(union futex_key *key);
void futex_get_key_refs(union futex_key *key);
struct futex_bucket *futex_hash(union futex_key *key);
struct futex_bucket *futex_queue_lock(struct futex_waiter *w);
void futex_queue_unlock(struct futex_bucket *hb);
void futex_enqueue(struct futex_waiter *w, struct futex_bucket *hb);
int futex_unqueue(struct futex_waiter *w);
void futex_mark_wake(struct wake_q_head *wake_q, struct futex_waiter *w);
int futex_value_read_atomic(u32 *dest, u32 __user *from);
int futex_value_cmpxchg(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int futex_fault_in_writable(u32 __user *uaddr);
void futex_double_lock(struct futex_bucket *hb1, struct futex_bucket *hb2);
void futex_double_unlock(struct futex_bucket *hb1, struct futex_bucket *hb2);

static inline void futex_hb_waiters_inc(struct futex_bucket *hb)
{
	atomic_inc(&hb->waiters);
	smp_mb__after_atomic();
}

static inline void futex_hb_waiters_dec(struct futex_bucket *hb) { atomic_dec(&hb->waiters); }
static inline bool futex_hb_waiters_pending(struct futex_bucket *hb)
{
	smp_mb();
	return atomic_read(&hb->waiters) != 0;
}

int futex_init(void);

/* Wait, wake, requeue and wake-op. */
int futex_do_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
int futex_do_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_do_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
		     u32 *cmpval, int requeue_pi);
int futex_do_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op);
int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr);
long futex_wait_resume(struct restart_block *restart);

/* The wait's two halves, for the waits that do more around them: the key taken, the bucket
 * locked and the word checked (0, or an error with nothing held); then queued and asleep. */
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_waiter *w, struct futex_bucket **hb);
void futex_wait_queue(struct futex_bucket *hb, struct futex_waiter *w, struct hrtimer_sleeper *timeout);

/* PI futexes (kernel/futex/pi.cpp). */
int futex_refill_pi_state_cache(void);
void futex_get_pi_state(struct futex_pi_state *ps);
void futex_put_pi_state(struct futex_pi_state *ps);
struct futex_waiter *futex_top_waiter(struct futex_bucket *hb, union futex_key *key);
void futex_wait_for_owner_exiting(int ret, struct task_struct *exiting);
/* Requeue onto a PI futex, both bucket locks held: the top waiter of key1 is given word 2 if
 * it is free (*woke, and woken with key2), and the requeuer attaches to word 2's state (0,
 * *ps referenced, null when nobody waits on key1); or an error (-EBUSY with *exiting to wait
 * for). more: waiters will follow, so the word gets the waiters bit. */
int futex_requeue_pi_prepare(u32 __user *uaddr2, struct futex_bucket *hb1, struct futex_bucket *hb2,
			     union futex_key *key1, union futex_key *key2, struct futex_pi_state **ps,
			     struct task_struct **exiting, bool more, bool *woke);
/* One waiter moved onto the PI futex (both bucket locks held): 1 when it got the lock and was
 * woken with key2, 0 when it waits on the rt-mutex now and is to be moved, or the deadlock it
 * would close. */
int futex_requeue_pi_waiter(struct futex_waiter *w, struct futex_pi_state *ps, union futex_key *key2,
			    struct futex_bucket *hb2);
int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2);
void exit_pi_state_list(struct task_struct *curr);
__END_DECLS

#endif
