// The futex core: keys that name a user word, the global hash table of buckets, the queue
// primitives every operation builds on, and the user-word accessors with faults disabled.
#include "futex.h"

#include <asm/futex.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/jhash.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/uaccess.h>
#include <trace/hooks/futex.h>

struct futex_bucket *futex_queues;
unsigned long futex_hashsize;
int futex_cmpxchg_enabled;

DEFINE_TRACE(virelan_vh_alter_futex_plist_add,
	     TP_PROTO(struct plist_node *node, struct plist_head *head, bool *already_on_hb),
	     TP_ARGS(node, head, already_on_hb));

namespace {
atomic64_t i_seq_counter = ATOMIC64_INIT(0);

// The inode's futex sequence number, drawn on first use. A number rather than the inode's
// address, so a key never names a freed inode whose memory went to another.
u64 get_inode_sequence_number(struct inode *inode)
{
	u64 old = (u64)atomic64_read(&inode->i_sequence);
	if (old)
		return old;
	for (;;) {
		u64 n = (u64)atomic64_inc_return(&i_seq_counter);
		if (WARN_ON_ONCE(!n))
			continue;
		s64 expect = 0;
		if (atomic64_try_cmpxchg(&inode->i_sequence, &expect, (s64)n))
			return n;
		return (u64)expect;
	}
}
} // namespace

void futex_get_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	if (key->both.offset & FUT_OFF_MMSHARED)
		mmgrab(key->private_.mm);
}

int futex_get_key(u32 __user *uaddr, bool fshared, union futex_key *key, enum futex_access rw)
{
	unsigned long address = (unsigned long)uaddr;
	key->both.offset = address % PAGE_SIZE;
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->both.offset;
	if (unlikely(!access_ok((void *)user_untag(address + key->both.offset), sizeof(u32))))
		return -EFAULT;
	address = user_untag(address);
	struct mm_struct *mm = current->mm;
	if (!fshared) {
		key->private_.mm = mm;
		key->private_.address = address;
		smp_mb();
		return 0;
	}
	if (!mm)
		return -EFAULT;
	for (;;) {
		struct page *page;
		bool ro = false;
		int err = get_user_pages_fast(address, 1, FOLL_WRITE, &page);
		if (err == -EFAULT && rw == FUTEX_READ) {
			err = get_user_pages_fast(address, 1, 0, &page);
			ro = true;
		}
		if (err < 0)
			return err;
		if (err == 0)
			return -EFAULT;
		struct page *tail = page;
		page = compound_head(page);
		struct address_space *mapping = READ_ONCE(page->mapping);
		if (unlikely(!mapping)) {
			// Truncated, or on its way into or out of the swap cache: look again if it
			// came back, else nothing stands behind the address.
			lock_page(page);
			bool again = PageSwapCache(page) || page->mapping;
			unlock_page(page);
			put_page(page);
			if (again)
				continue;
			return -EFAULT;
		}
		if (PageAnon(page)) {
			// A read-only anonymous page never changes, so a wait there would never end.
			if (unlikely(ro)) {
				put_page(page);
				return -EFAULT;
			}
			key->both.offset |= FUT_OFF_MMSHARED;
			key->private_.mm = mm;
			key->private_.address = address;
			mmgrab(mm);
		} else {
			rcu_read_lock();
			struct inode *inode = READ_ONCE(page->mapping) == mapping ? mapping->host : nullptr;
			if (!inode) {
				rcu_read_unlock();
				put_page(page);
				continue;
			}
			key->both.offset |= FUT_OFF_INODE;
			key->shared.i_seq = get_inode_sequence_number(inode);
			key->shared.pgoff = page->index + (unsigned long)(tail - page);
			rcu_read_unlock();
		}
		smp_mb();
		put_page(page);
		return 0;
	}
}

void futex_put_key(union futex_key *key)
{
	if (WARN_ON_ONCE(!key->both.ptr))
		return;
	if (key->both.offset & FUT_OFF_MMSHARED)
		mmdrop(key->private_.mm);
}

struct futex_bucket *futex_hash(union futex_key *key)
{
	u32 words[4];
	static_assert(sizeof(key->both.ptr) + sizeof(key->both.word) == sizeof(words));
	__builtin_memcpy(words, &key->both.ptr, sizeof(u64));
	__builtin_memcpy(words + 2, &key->both.word, sizeof(unsigned long));
	u32 hash = jhash2(words, 4, key->both.offset);
	return &futex_queues[hash & (futex_hashsize - 1)];
}

struct futex_bucket *futex_queue_lock(struct futex_waiter *w)
{
	struct futex_bucket *hb = futex_hash(&w->key);
	// Counted before the lock and before the word is read: a waker that changed the word
	// and then sees no waiters had nobody to wake.
	futex_hb_waiters_inc(hb);
	w->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void futex_queue_unlock(struct futex_bucket *hb)
{
	spin_unlock(&hb->lock);
	futex_hb_waiters_dec(hb);
}

void futex_enqueue(struct futex_waiter *w, struct futex_bucket *hb)
{
	// Real-time waiters by priority first; every other task after them in arrival order.
	int prio = min(current->normal_prio, 100);
	plist_node_init(&w->list, prio);
	bool already_on_hb = false;
	trace_virelan_vh_alter_futex_plist_add(&w->list, &hb->chain, &already_on_hb);
	if (!already_on_hb)
		plist_add(&w->list, &hb->chain);
	w->task = current;
}

namespace {
void unqueue_locked(struct futex_waiter *w)
{
	struct futex_bucket *hb = container_of(w->lock_ptr, struct futex_bucket, lock);
	if (WARN_ON_ONCE(plist_node_empty(&w->list)))
		return;
	plist_del(&w->list, &hb->chain);
	futex_hb_waiters_dec(hb);
}
} // namespace

int futex_unqueue(struct futex_waiter *w)
{
	int ret = 0;
	for (;;) {
		spinlock_t *lock_ptr = READ_ONCE(w->lock_ptr);
		if (!lock_ptr)
			break;
		spin_lock(lock_ptr);
		// A requeue may have moved us to another bucket between the read and the lock.
		if (unlikely(lock_ptr != w->lock_ptr)) {
			spin_unlock(lock_ptr);
			continue;
		}
		BUG_ON(w->pi_state);
		unqueue_locked(w);
		spin_unlock(lock_ptr);
		ret = 1;
		break;
	}
	futex_put_key(&w->key);
	return ret;
}

void futex_mark_wake(struct wake_q_head *wake_q, struct futex_waiter *w)
{
	struct task_struct *p = w->task;
	if (w->pi_state || w->rt_waiter) {
		WARN(1, "refusing to wake PI futex\n");
		return;
	}
	get_task_struct(p);
	unqueue_locked(w);
	// The sleeper may return and its record go the moment it sees null: nothing of w is
	// touched after this store.
	smp_store_release(&w->lock_ptr, nullptr);
	wake_q_add_safe(wake_q, p);
}

void futex_double_lock(struct futex_bucket *hb1, struct futex_bucket *hb2)
{
	if (hb1 > hb2) {
		struct futex_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock(&hb2->lock);
}

void futex_double_unlock(struct futex_bucket *hb1, struct futex_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

int futex_value_read_atomic(u32 *dest, u32 __user *from)
{
	pagefault_disable();
	int ret = get_user(*dest, from);
	pagefault_enable();
	return ret ? -EFAULT : 0;
}

int futex_value_cmpxchg(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(curval, (u32 __user *)user_untag((unsigned long)uaddr), uval, newval);
	pagefault_enable();
	return ret;
}

int futex_fault_in_writable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EFAULT;
	down_read(&mm->mmap_sem);
	int ret = fixup_user_fault(current, mm, user_untag((unsigned long)uaddr), FAULT_FLAG_WRITE, nullptr);
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

// Proves that a fault on the user compare-and-exchange is caught: address 0 is never
// mapped, so only -EFAULT shows the fixup works.
static void futex_detect_cmpxchg(void)
{
	u32 curval;
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(&curval, nullptr, 0, 0);
	pagefault_enable();
	futex_cmpxchg_enabled = ret == -EFAULT;
}

int futex_init(void)
{
	unsigned long size = roundup_pow_of_two(256UL * num_possible_cpus());
	unsigned int shift;
	futex_queues = (struct futex_bucket *)alloc_large_system_hash("futex", sizeof(*futex_queues), size, 0,
								    size < 256 ? HASH_SMALL : 0, &shift,
								    nullptr, size, size);
	futex_hashsize = 1UL << shift;
	for (unsigned long i = 0; i < futex_hashsize; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	futex_detect_cmpxchg();
	return 0;
}
core_initcall(futex_init);
