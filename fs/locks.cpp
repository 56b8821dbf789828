// The lock core: POSIX record locks owned by a descriptor table, OFD locks owned by an open
// file, flock locks, optional mandatory locking, waiting with deadlock detection, the
// clean-up at close and final release, and the text of /proc/locks.
//
// Every held record sits in its inode context's list and in the list of the CPU that
// inserted it; the per-CPU lists and the per-CPU read side of lock_list_rwsem keep lock and
// unlock off shared lines, and only /proc/locks takes the semaphore for writing. Waiting
// requests form trees below the locks they wait on, all guarded by waiters_lock; a waiter
// is unqueued by whoever wakes it, whose last touch is the release store of fl_blocker.
#include "locks_internal.h"

#include <ombri/atomic.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/fcntl.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/hash.h>
#include <ombri/init.h>
#include <ombri/mm.h>
#include <ombri/percpu.h>
#include <ombri/pid.h>
#include <ombri/pid_namespace.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>

#include "proc/pid_entry.h"

#define TRACE_EVENT_CREATE
#include <trace/events/filelock.h>

// Takes, tests, waits for and drops byte-range and whole-file locks on inodes. fcntl_setlk and the
// flock call build a temporary request and pass it to posix_lock_inode or flock_lock_inode, unless
// the file system has an operation of its own. Those two either record the request in the inode's
// context, as a copy or merged into a lock already there, or queue the request itself and return
// FILE_LOCK_DEFERRED; the caller then sleeps and starts over. A request that may have been queued
// must go through locks_delete_block before its memory is given up. Locks nest as lock_list_rwsem,
// flc_lock, then waiters_lock or a per-CPU list lock.
static_assert(sizeof(struct flock) == 32 && __builtin_offsetof(struct flock, l_start) == 8 &&
		      __builtin_offsetof(struct flock, l_len) == 16 && __builtin_offsetof(struct flock, l_pid) == 24,
	      "the user's lock record");

int leases_enable = 1;
int lease_break_time = 45;
// A countdown to one failed allocation, off when negative. With 2, two calls of locks_alloc_lock
// go through, the third returns null, and the counter is left at -1.
int locks_alloc_fail_after = -1;

struct percpu_rw_semaphore lock_list_rwsem;
// Guards blocked_owner_hash as well. It stays held from the deadlock check to the queueing that
// follows; otherwise two owners could both pass the check and then wait for each other.
DEFINE_SPINLOCK(waiters_lock);

namespace {

// Heads the records inserted on one CPU, whatever inode they belong to. The spinlock is needed
// although the list is per CPU, because a record may be removed from another one.
struct cpu_lock_list_struct {
	spinlock_t lock;
	struct hlist_head hlist;
};
DEFINE_PER_CPU(struct cpu_lock_list_struct, cpu_lock_list);

// Gives 128 buckets, numbered 0 to 127, which is the range of owner_key.
constexpr unsigned int kBlockedHashBits = 7;
// Finds a waiting request by its owner, for the deadlock check. Only requests queued behind a
// POSIX lock that is not an OFD lock are entered.
struct hlist_head blocked_owner_hash[1u << kBlockedHashBits];

struct kmem_cache *flctx_cache;
struct kmem_cache *filelock_cache;

// The held locks of steps 0 to 10, eleven in all, are looked at before giving up.
constexpr int kMaxDeadlockSteps = 10;

bool is_posix(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
bool is_flock(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
bool is_ofdlck(const struct file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }
bool is_lease(const struct file_lock *fl) { return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT); }

// Hashes the owner's address without following it. Different owners can share a bucket, so a
// lookup still has to compare owners.
u32 owner_key(const struct file_lock *fl) { return hash_64((u64)(unsigned long)fl->fl_owner, kBlockedHashBits); }

} // namespace

// The number as the initial namespace sees it; locks_translate_pid starts from that form when it
// converts fl_pid for a reader.
unsigned int filelock::current_tgid_for_lock() { return (unsigned int)task_tgid_nr(current); }

// ---- records ----

void locks_init_lock(struct file_lock *fl)
{
	// Wiping comes first, since an empty list head points at itself and would be destroyed by it.
	// Records on the stack need this call too: the lock code tests their lists just as it does for
	// allocated ones.
	memset(fl, 0, sizeof(*fl));
	INIT_HLIST_NODE(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_list);
	INIT_LIST_HEAD(&fl->fl_blocked_requests);
	INIT_LIST_HEAD(&fl->fl_blocked_member);
	init_waitqueue_head(&fl->fl_wait);
}

struct file_lock *locks_alloc_lock(void)
{
	if (locks_alloc_fail_after >= 0 && locks_alloc_fail_after-- == 0)
		return nullptr;
	struct file_lock *fl = (struct file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
	if (fl)
		locks_init_lock(fl);
	return fl;
}

void locks_release_private(struct file_lock *fl)
{
	// A record that is still listed, queued or waited on must not be torn down, since others would
	// follow their links into it. The kernel stops here instead.
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_list));
	BUG_ON(!list_empty(&fl->fl_blocked_requests));
	BUG_ON(!list_empty(&fl->fl_blocked_member));
	BUG_ON(!hlist_unhashed(&fl->fl_link));
	// The private data goes first, while fl_owner is still set; lm_put_owner then returns the
	// reference that lm_get_owner took when the record was copied. Both operation pointers are
	// cleared, so a second call does nothing.
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			fl->fl_lmops->lm_put_owner(fl->fl_owner);
			fl->fl_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

void filelock::locks_dispose_list(struct list_head *dispose)
{
	// The callers here run this after dropping flc_lock, which keeps the release callbacks out of
	// the spinlock.
	while (!list_empty(dispose)) {
		struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);
		// Must come before the free, which stops the kernel on a record whose fl_list is still
		// linked.
		list_del_init(&fl->fl_list);
		locks_free_lock(fl);
	}
}

void locks_copy_conflock(struct file_lock *new_, struct file_lock *fl)
{
	// Describes a lock to an asker without tying the copy to the file or to private data, hence
	// the null fl_file and fl_ops. The owner may be counted, so a reference is taken below and
	// returned when the copy is released.
	new_->fl_owner = fl->fl_owner;
	new_->fl_pid = fl->fl_pid;
	new_->fl_file = nullptr;
	new_->fl_flags = fl->fl_flags;
	new_->fl_type = fl->fl_type;
	new_->fl_start = fl->fl_start;
	new_->fl_end = fl->fl_end;
	new_->fl_lmops = fl->fl_lmops;
	new_->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->fl_owner);
}

void locks_copy_lock(struct file_lock *new_, struct file_lock *fl)
{
	// A record with private data of its own would leak it.
	WARN_ON_ONCE(new_->fl_ops);
	// This call nulls fl_file and fl_ops, so both have to be filled in after it. fl_copy_lock runs
	// last and sees a complete target.
	locks_copy_conflock(new_, fl);
	new_->fl_file = fl->fl_file;
	new_->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_, fl);
}

// ---- the context ----

struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	// An unlock never creates a context, as without one there is nothing to release. Null is thus
	// a normal answer for F_UNLCK and means lack of memory for the other types.
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (likely(ctx) || type == F_UNLCK)
		goto out;
	ctx = (struct file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!ctx)
		goto out;
	{
	struct file_lock_context *new_ctx = ctx;
	// The lock and the lists must be ready before the cmpxchg below, because other CPUs can use
	// the context from that moment on.
	spin_lock_init(&new_ctx->flc_lock);
	INIT_LIST_HEAD(&new_ctx->flc_flock);
	INIT_LIST_HEAD(&new_ctx->flc_posix);
	INIT_LIST_HEAD(&new_ctx->flc_lease);
	// The loser of a race frees its copy and takes the winner's.
	void *old = cmpxchg(&inode->i_flctx, (void *)nullptr, (void *)new_ctx);
	if (old) {
		kmem_cache_free(flctx_cache, new_ctx);
		ctx = (struct file_lock_context *)old;
	}
	}
out:
	trace_locks_get_lock_context(inode, type, ctx);
	return ctx;
}

static void locks_dump_ctx_list(struct list_head *list, const char *list_type)
{
	struct file_lock *fl;
	list_for_each_entry(fl, list, fl_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", list_type, fl->fl_owner,
			fl->fl_flags, fl->fl_type, fl->fl_pid);
}

static void locks_check_ctx_lists(struct inode *inode, struct file_lock_context *ctx)
{
	if (unlikely(!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) ||
		     !list_empty(&ctx->flc_lease))) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
			MINOR(inode->i_sb->s_dev), inode->i_ino);
		locks_dump_ctx_list(&ctx->flc_flock, "FLOCK");
		locks_dump_ctx_list(&ctx->flc_posix, "POSIX");
		locks_dump_ctx_list(&ctx->flc_lease, "LEASE");
	}
}

void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (unlikely(ctx)) {
		locks_check_ctx_lists(inode, ctx);
		inode->i_flctx = nullptr;
		kmem_cache_free(flctx_cache, ctx);
	}
}

// ---- the global lists ----

void filelock::locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
	// The second argument is the record to stand in front of, or the list head to append at the
	// end. Callers hold flc_lock and the read side of lock_list_rwsem.
	list_add_tail(&fl->fl_list, before);
	// Remembered because the removal may run on another CPU and has to take the lock of the list
	// that really holds the record.
	fl->fl_link_cpu = (int)smp_processor_id();
	struct cpu_lock_list_struct *fll = this_cpu_ptr(&cpu_lock_list);
	spin_lock(&fll->lock);
	hlist_add_head(&fl->fl_link, &fll->hlist);
	spin_unlock(&fll->lock);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
	if (hlist_unhashed(&fl->fl_link))
		return;
	struct cpu_lock_list_struct *fll = per_cpu_ptr(&cpu_lock_list, fl->fl_link_cpu);
	spin_lock(&fll->lock);
	hlist_del_init(&fl->fl_link);
	spin_unlock(&fll->lock);
}

void filelock::locks_unlink_lock_ctx(struct file_lock *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->fl_list);
	// The waiters are woken while the caller still holds flc_lock, so their next try sees the
	// caller's whole change and not a half-finished one.
	lock_wake_waiters(fl);
}

void filelock::locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	// With a dispose list the record is only parked, to be freed once the spinlocks are dropped.
	// Without one it is freed at once, under whatever the caller holds.
	if (dispose)
		list_add(&fl->fl_list, dispose);
	else
		locks_free_lock(fl);
}

// ---- waiters ----

static bool posix_same_owner(const struct file_lock *a, const struct file_lock *b) { return a->fl_owner == b->fl_owner; }

static void locks_insert_global_blocked(struct file_lock *waiter)
{
	// Uses the same fl_link that puts a held record in its CPU's list. The two uses do not clash,
	// because a request that waits is not itself a held record: a granted one is copied or merged.
	hlist_add_head(&waiter->fl_link, &blocked_owner_hash[owner_key(waiter)]);
}

// Does nothing for a waiter that was never hashed, such as one behind a flock lock, so callers
// need not ask what kind it is.
static void locks_delete_global_blocked(struct file_lock *waiter) { hlist_del_init(&waiter->fl_link); }

void filelock::lock_unqueue_waiter_locked(struct file_lock *waiter)
{
	locks_delete_global_blocked(waiter);
	// An empty fl_blocked_member is what lock_wait_for_unqueue sleeps for, so it has to be emptied
	// before the wake-up.
	list_del_init(&waiter->fl_blocked_member);
}

void filelock::lock_wake_waiters_locked(struct file_lock *blocker)
{
	// Unqueueing shortens the list, so the first entry is taken until none is left. Only direct
	// waiters are woken; requests queued behind one of them stay there until that one has tried
	// again.
	while (!list_empty(&blocker->fl_blocked_requests)) {
		struct file_lock *waiter =
			list_first_entry(&blocker->fl_blocked_requests, struct file_lock, fl_blocked_member);
		lock_unqueue_waiter_locked(waiter);
		// The lock manager's callback replaces the wake-up and runs with waiters_lock held.
		if (waiter->fl_lmops && waiter->fl_lmops->lm_notify)
			waiter->fl_lmops->lm_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
		// The last touch: a waiter that reads none may free its record at once.
		__atomic_store_n(&waiter->fl_blocker, (struct file_lock *)nullptr, __ATOMIC_RELEASE);
	}
}

void filelock::lock_wake_waiters(struct file_lock *blocker)
{
	// Nothing can be queued behind a record without a lock that guards its list but
	// flc_lock or waiters_lock, and the callers hold flc_lock.
	if (list_empty(&blocker->fl_blocked_requests))
		return;
	spin_lock(&waiters_lock);
	lock_wake_waiters_locked(blocker);
	spin_unlock(&waiters_lock);
}

// The waiters of one record form a tree in which no request waits behind a sibling it
// does not conflict with.
void filelock::lock_queue_waiter(struct file_lock *blocker, struct file_lock *waiter, conflict_test conflict)
{
	// A request waits in one place at a time; before a new try it must have been unqueued.
	BUG_ON(!list_empty(&waiter->fl_blocked_member));
	struct file_lock *fl;
new_blocker:
	// Goes down the tree as long as a request already waiting conflicts with the new one. Say 0-99
	// is write-locked and another owner waits to write 0-9: a third owner's write request for 5-6
	// goes below that waiter, one for 50-59 directly below the held lock. An unlock then wakes
	// requests that can be granted side by side, not a crowd of which one wins.
	list_for_each_entry(fl, &blocker->fl_blocked_requests, fl_blocked_member) {
		if (conflict(fl, waiter)) {
			blocker = fl;
			goto new_blocker;
		}
	}
	waiter->fl_blocker = blocker;
	list_add_tail(&waiter->fl_blocked_member, &blocker->fl_blocked_requests);
	// Looks at the blocker finally chosen, which may itself be a waiting request. OFD locks are
	// left out because their owner, an open file, gives the deadlock check no chain to follow.
	if (is_posix(blocker) && !is_ofdlck(blocker))
		locks_insert_global_blocked(waiter);
	// They conflicted with the waiter, but may not with its new blocker.
	lock_wake_waiters_locked(waiter);
}

// Hands the waiters of one request on to the record that replaces it.
static void locks_move_blocks(struct file_lock *new_, struct file_lock *fl)
{
	if (list_empty(&fl->fl_blocked_requests))
		return;
	spin_lock(&waiters_lock);
	// A request that was woken can still have others queued behind it. They must follow the lock
	// into the record that stays, as the request's own memory is soon given up. fl_blocker is
	// corrected for each, since the deadlock check climbs by it.
	list_splice_init(&fl->fl_blocked_requests, &new_->fl_blocked_requests);
	struct file_lock *f;
	list_for_each_entry(f, &new_->fl_blocked_requests, fl_blocked_member)
		f->fl_blocker = new_;
	spin_unlock(&waiters_lock);
}

int locks_delete_block(struct file_lock *waiter)
{
	// Once the blocker reads none nothing can be queued behind the waiter any more, so
	// its own list may be tested without the lock.
	if (!__atomic_load_n(&waiter->fl_blocker, __ATOMIC_ACQUIRE) && list_empty(&waiter->fl_blocked_requests))
		return -ENOENT;
	spin_lock(&waiters_lock);
	// 0 says that the request was still queued and is withdrawn here, -ENOENT that a waker was
	// faster or that it never waited.
	int status = waiter->fl_blocker ? 0 : -ENOENT;
	// Whoever waits behind this request has to try again, because it will no longer turn into a
	// lock that could wake them.
	filelock::lock_wake_waiters_locked(waiter);
	filelock::lock_unqueue_waiter_locked(waiter);
	__atomic_store_n(&waiter->fl_blocker, (struct file_lock *)nullptr, __ATOMIC_RELEASE);
	spin_unlock(&waiters_lock);
	return status;
}

// ---- conflicts and deadlocks ----

static bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
	// Both ends are inclusive: 0-9 and 9-20 overlap, 0-9 and 10-20 do not.
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_request_conflicts(struct file_lock *caller, struct file_lock *held)
{
	// An owner is never in its own way: a new lock of its own converts, splits or merges the old
	// ones, which posix_lock_inode does after the search for conflicts. The same test also
	// compares two waiting requests when one is queued.
	if (posix_same_owner(caller, held))
		return false;
	if (!locks_overlap(caller, held))
		return false;
	return caller->fl_type == F_WRLCK || held->fl_type == F_WRLCK;
}

static bool flock_request_conflicts(struct file_lock *caller, struct file_lock *held)
{
	// The lock belongs to the open file, so descriptors made by dup or fork share it, while two
	// separate opens of one file can block each other.
	if (caller->fl_file == held->fl_file)
		return false;
	// Locks of this kind are recorded and listed but hold nobody back.
	if ((caller->fl_type & LOCK_MAND) || (held->fl_type & LOCK_MAND))
		return false;
	return caller->fl_type == F_WRLCK || held->fl_type == F_WRLCK;
}

// The held lock at the top of the chain that the blocker's owner waits in, if it waits.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	struct file_lock *fl;
	// A bucket may hold requests of other owners too, hence the comparison inside.
	hlist_for_each_entry(fl, &blocked_owner_hash[owner_key(block_fl)], fl_link) {
		if (posix_same_owner(fl, block_fl)) {
			while (fl->fl_blocker)
				fl = fl->fl_blocker;
			return fl;
		}
	}
	return nullptr;
}

static bool posix_deadlock_check(struct file_lock *request, struct file_lock *blocker)
{
	// An OFD lock's owner is an open file, which many tasks may share: no chain of
	// owners can be told from it.
	if (is_ofdlck(request))
		return false;
	int steps = 0;
	// Each step moves from a lock to its owner, and on to the held lock that owner waits for. Say
	// A holds 0-9, B holds 10-19 and waits for 0-9, and A now asks for 10-19: B's lock leads to
	// A's lock, the owners match, and the wait would never end.
	while ((blocker = what_owner_is_waiting_for(blocker))) {
		// A ring of owners that leaves out the requester would keep the walk going for ever.
		// Giving up counts as no deadlock, so the request simply waits.
		if (steps++ > kMaxDeadlockSteps)
			return false;
		if (posix_same_owner(request, blocker))
			return true;
	}
	return false;
}

// ---- POSIX and OFD locks ----

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	// The record is both question and answer: it is overwritten with the first lock in its way, or
	// only its type becomes F_UNLCK. Nothing is reserved, so the answer can be out of date as soon
	// as flc_lock is dropped.
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->fl_type = F_UNLCK;
		return;
	}
	struct file_lock *cfl;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, fl_list) {
		if (posix_request_conflicts(fl, cfl)) {
			locks_copy_conflock(fl, cfl);
			spin_unlock(&ctx->flc_lock);
			return;
		}
	}
	fl->fl_type = F_UNLCK;
	spin_unlock(&ctx->flc_lock);
}

static int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	using namespace filelock;
	struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx)
		return request->fl_type == F_UNLCK ? 0 : -ENOMEM;

	// Two spares at most are needed (an unlock in the middle of a lock splits it in
	// three); a whole-range unlock and a test need none.
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		// Taken now, because GFP_KERNEL may sleep and that is not allowed under flc_lock. A
		// failure is not reported yet, since a merge or a trim at one end can do without a spare.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	LIST_HEAD(dispose);
	struct file_lock *fl, *left = nullptr, *right = nullptr;
	bool added = false;
	int error;

	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->fl_type != F_UNLCK) {
		list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
			if (!posix_request_conflicts(request, fl))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			spin_lock(&waiters_lock);
			// Requests still queued behind this one from an earlier round are released first. The
			// deadlock check then cannot run into them, and they choose their place anew.
			lock_wake_waiters_locked(request);
			if (likely(!posix_deadlock_check(request, fl))) {
				error = FILE_LOCK_DEFERRED;
				lock_queue_waiter(fl, request, posix_request_conflicts);
			}
			spin_unlock(&waiters_lock);
			goto out;
		}
	}

	error = 0;
	// A mere test ends here, with no conflict found and the list untouched.
	if (request->fl_flags & FL_ACCESS)
		goto out;

	// The owner's locks stand together in ascending order of start.
	list_for_each_entry(fl, &ctx->flc_posix, fl_list)
		if (posix_same_owner(request, fl))
			break;

	// Whichever way the loop ends, fl marks the place in front of which a new record belongs to
	// keep the order; that may be the list head itself.
	while (&fl->fl_list != &ctx->flc_posix) {
		// Read before the body, which may move fl to the dispose list.
		struct file_lock *next = list_next_entry(fl, fl_list);
		if (!posix_same_owner(request, fl))
			break;
		if (request->fl_type == fl->fl_type) {
			// Locks of one type that touch merge; a start may be 0 and an end
			// OFFSET_MAX, so 1 is only ever taken from a start.
			if (fl->fl_end < request->fl_start - 1) {
				fl = next;
				continue;
			}
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// Both sides take the union of the two ranges: with 0-9 held and 10-19 asked for, each
			// becomes 0-19. The request has to grow too, since the next lock is compared with it.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			// The request already lives in a listed record, so another lock it has swallowed is
			// superfluous.
			if (added) {
				locks_delete_lock_ctx(fl, &dispose);
				fl = next;
				continue;
			}
			// From here on the held record stands for the request and grows in place, so this path
			// uses no spare.
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start) {
				fl = next;
				continue;
			}
			if (fl->fl_start > request->fl_end)
				break;
			// An unlock leaves no record of its own. Setting the flag lets covered locks be
			// deleted below and keeps the code after the loop from inserting anything.
			if (request->fl_type == F_UNLCK)
				added = true;
			// left keeps what lies before the request and right what lies after it; one lock that
			// sticks out on both sides is both. They are cut only after the loop, once no spare
			// can be lacking any more.
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// Wholly inside the request: replaced by it.
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					fl = next;
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				// The first covered lock gives its place to a copy of the request; the ones after
				// it are just deleted.
				locks_copy_lock(new_fl, request);
				locks_move_blocks(new_fl, request);
				request = new_fl;
				new_fl = nullptr;
				locks_insert_lock_ctx(request, &fl->fl_list);
				locks_delete_lock_ctx(fl, &dispose);
				added = true;
			}
		}
		fl = next;
	}

	// A request strictly inside one lock of another type splits it in three; without the
	// second spare nothing has been changed yet, and nothing is.
	error = -ENOLCK;
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			// FL_EXISTS asks to be told when there was nothing to unlock; otherwise that counts as
			// success.
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_move_blocks(new_fl, request);
		locks_insert_lock_ctx(new_fl, &fl->fl_list);
		fl = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		// Say a write lock covers 0-99 and its owner asks to read 40-59. The second spare, a copy
		// of the old record, goes in front and is cut to 0-39; the old record becomes 60-99, and
		// the new one stands between them. An unlock of 40-59 does the same without the middle
		// record.
		if (left == right) {
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(left, &fl->fl_list);
		}
		// Cannot overflow: right ends beyond the request, so the request's end is below
		// OFFSET_MAX.
		right->fl_start = request->fl_end + 1;
		// The record has shrunk and may no longer be in the way of those who wait for it.
		lock_wake_waiters(right);
	}
	if (left) {
		// The request starts above left's start, so this is at least 0.
		left->fl_end = request->fl_start - 1;
		lock_wake_waiters(left);
	}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	trace_posix_lock_inode(inode, request, error);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	// A file system with its own lock operation decides alone. conf is not passed to it, so on
	// that path no conflicting lock is filled in.
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	// Nothing needs cancelling for local locks: a waiting request is withdrawn through
	// locks_delete_block.
	if (filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}

// ---- flock locks ----

static int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	using namespace filelock;
	struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
	if (!ctx) {
		if (request->fl_type != F_UNLCK)
			return -ENOMEM;
		return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
	}

	struct file_lock *new_fl = nullptr;
	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		// A flock lock is never merged into another, so unlike in the POSIX path a missing record
		// ends the call at once, before anything has changed.
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	LIST_HEAD(dispose);
	struct file_lock *fl;
	bool found = false;
	int error = 0;
	percpu_down_read(&lock_list_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->fl_flags & FL_ACCESS)
		goto find_conflict;

	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (request->fl_file != fl->fl_file)
			continue;
		// The open file already holds this very lock, so the call succeeds and changes nothing.
		if (request->fl_type == fl->fl_type)
			goto out;
		// A conversion drops the old lock before seeking the new one: not atomic.
		found = true;
		locks_delete_lock_ctx(fl, &dispose);
		// An open file has at most one flock record on an inode, so the search can stop.
		break;
	}

	if (request->fl_type == F_UNLCK) {
		if ((request->fl_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}

find_conflict:
	list_for_each_entry(fl, &ctx->flc_flock, fl_list) {
		if (!flock_request_conflicts(request, fl))
			continue;
		// For a conversion the old lock is already gone, so on failure the open file is left with
		// no lock at all.
		error = -EAGAIN;
		if (!(request->fl_flags & FL_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		spin_lock(&waiters_lock);
		lock_queue_waiter(fl, request, flock_request_conflicts);
		spin_unlock(&waiters_lock);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&lock_list_rwsem);
	trace_flock_lock_inode(inode, request, error);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

// ---- waiting ----

static int lock_wait_for_unqueue(struct file_lock *fl)
{
	// Returns 0 once the request has been unqueued, or an error when a signal comes first; in that
	// case the request may still be in the tree.
	return wait_event_interruptible(fl->fl_wait, list_empty(&fl->fl_blocked_member));
}

int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int res;
	// Being woken grants nothing, as someone else may have taken the range meanwhile. Each round
	// therefore repeats the whole search.
	for (;;) {
		// Exactly one of the two kinds must be set; anything else stops the kernel.
		switch (fl->fl_flags & (FL_POSIX | FL_FLOCK)) {
		case FL_POSIX:
			res = posix_lock_inode(inode, fl, nullptr);
			break;
		case FL_FLOCK:
			res = flock_lock_inode(inode, fl);
			break;
		default:
			BUG();
		}
		if (res != FILE_LOCK_DEFERRED)
			break;
		res = lock_wait_for_unqueue(fl);
		if (res)
			break;
	}
	// After a signal the blocker's list still points at this request, whose memory the caller is
	// about to give up.
	locks_delete_block(fl);
	return res;
}

static int lock_wait_loop(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error = security_file_lock(filp, fl->fl_type);
	if (error)
		return error;
	for (;;) {
		// Every round goes through the file system's operation if it has one, so that may answer
		// FILE_LOCK_DEFERRED too and is called again after the wake-up.
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = lock_wait_for_unqueue(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

// ---- fcntl ----

// The user's record to an inclusive byte range.
static int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	loff_t start;
	switch (l->l_whence) {
	case SEEK_SET:
		start = 0;
		break;
	case SEEK_CUR:
		start = filp->f_pos;
		break;
	case SEEK_END:
		start = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	// Compared by subtraction because the sum itself could overflow. A negative l_start passes
	// here and is caught by the sign test below.
	if (l->l_start > OFFSET_MAX - start)
		return -EOVERFLOW;
	start += l->l_start;
	if (start < 0)
		return -EINVAL;
	// A negative length is the bytes before the given start.
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - start)
			return -EOVERFLOW;
		// In this order: a range ending at the largest offset would overflow the sum.
		fl->fl_end = start + (l->l_len - 1);
	} else if (l->l_len < 0) {
		if (start + l->l_len < 0)
			return -EINVAL;
		// The end is taken before the start moves: a start of 100 with length -10 gives 90-99.
		fl->fl_end = start - 1;
		start += l->l_len;
	} else {
		// Length 0 means up to the end of the file, however far it grows.
		fl->fl_end = OFFSET_MAX;
	}
	fl->fl_start = start;
	// The descriptor table is the default owner, so threads that share it share their locks. The
	// OFD commands replace it with the open file afterwards.
	fl->fl_owner = current->files;
	fl->fl_pid = filelock::current_tgid_for_lock();
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (unsigned char)l->l_type;
		return 0;
	default:
		return -EINVAL;
	}
}

// A pid of the initial namespace as the given namespace sees it; 0 when it is not seen.
static pid_t locks_translate_pid(struct file_lock *fl, struct pid_namespace *ns)
{
	// An OFD lock belongs to an open file and not to a process, so there is no number to give.
	if (is_ofdlck(fl))
		return -1;
	if (fl->fl_pid == 0)
		return 0;
	if (ns == &init_pid_ns)
		return (pid_t)fl->fl_pid;
	// Keeps the pid structure from being freed between the lookup and the reading of its number.
	rcu_read_lock();
	struct pid *pid = find_pid_ns((int)fl->fl_pid, &init_pid_ns);
	pid_t vnr = pid_nr_ns(pid, ns);
	rcu_read_unlock();
	return vnr;
}

static void posix_lock_to_flock(struct flock *flock, struct file_lock *fl)
{
	flock->l_pid = locks_translate_pid(fl, task_active_pid_ns(current));
	flock->l_start = fl->fl_start;
	// Turns the inclusive end back into a length: 90-99 gives 10. OFFSET_MAX is singled out
	// because it stands for length 0, and because adding 1 for a range from 0 would overflow.
	flock->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	flock->l_whence = SEEK_SET;
	flock->l_type = fl->fl_type;
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOMEM;
	int error = -EINVAL;
	if (flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = flock_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		// With the open file as owner, a lock taken through another open file conflicts even when
		// it is the same process that holds it.
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	// If nothing is in the way only the type changes, and the caller's range stays as it was
	// given.
	flock->l_type = fl->fl_type;
	if (fl->fl_type != F_UNLCK)
		posix_lock_to_flock(flock, fl);
out:
	// Also returns the owner reference that copying the conflicting lock may have taken.
	locks_free_lock(fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct inode *inode = file_inode(filp);
	struct file_lock *fl = locks_alloc_lock();
	if (!fl)
		return -ENOLCK;
	int error;
	// Mandatory locks cannot hold against a shared writable mapping.
	if (mandatory_lock(inode) && atomic_read(&filp->f_mapping->i_mmap_writable) > 0) {
		error = -EAGAIN;
		goto out;
	}
	error = flock_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	// A read lock needs a file open for reading and a write lock one open for writing; an unlock
	// passes with either.
	error = -EBADF;
	if (fl->fl_type == F_RDLCK && !(filp->f_mode & FMODE_READ))
		goto out;
	if (fl->fl_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE))
		goto out;
	switch (cmd) {
	case F_OFD_SETLK:
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		// From here on only FL_OFDLCK and the owner tell an OFD lock apart, so the layers below
		// deal with the plain commands alone.
		cmd = F_SETLK;
		fl->fl_flags |= FL_OFDLCK;
		fl->fl_owner = filp;
		break;
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		cmd = F_SETLKW;
		fl->fl_flags |= FL_OFDLCK | FL_SLEEP;
		fl->fl_owner = filp;
		break;
	case F_SETLKW:
		fl->fl_flags |= FL_SLEEP;
		break;
	}
	error = lock_wait_loop(filp, cmd, fl);

	// The descriptor may have been closed while the lock was taken; its close found
	// nothing to remove yet, so the lock is undone here.
	if (!error && fl->fl_type != F_UNLCK && !(fl->fl_flags & FL_OFDLCK)) {
		// OFD locks need no such check, since they go with the open file and not with the closing
		// of a descriptor.
		struct files_struct *files = current->files;
		spin_lock(&files->file_lock);
		struct file *f = __fcheck_files(files, fd);
		spin_unlock(&files->file_lock);
		if (f != filp) {
			fl->fl_type = F_UNLCK;
			error = lock_wait_loop(filp, cmd, fl);
			WARN_ON_ONCE(error);
			// The caller gets the answer it would have had if the close had come first.
			error = -EBADF;
		}
	}
out:
	trace_fcntl_setlk(inode, fl, error);
	locks_free_lock(fl);
	return error;
}

// ---- flock ----

SYSCALL_DEFINE2(flock, unsigned int, fd, unsigned int, cmd)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	bool can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	unsigned char type;
	int error = -EBADF;
	// Unlike in fcntl, a descriptor open only for reading may take LOCK_EX. Some access is enough,
	// and LOCK_UN and LOCK_MAND ask for none.
	if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(f.file->f_mode & (FMODE_READ | FMODE_WRITE)))
		goto out;
	error = -EINVAL;
	if (cmd & LOCK_MAND) {
		type = (unsigned char)(cmd & 0xe0);
	} else {
		switch (cmd) {
		case LOCK_SH:
			type = F_RDLCK;
			break;
		case LOCK_EX:
			type = F_WRLCK;
			break;
		case LOCK_UN:
			type = F_UNLCK;
			break;
		default:
			goto out;
		}
	}
	{
		struct file_lock *lock = locks_alloc_lock();
		error = -ENOMEM;
		if (!lock)
			goto out;
		lock->fl_file = f.file;
		lock->fl_owner = f.file;
		lock->fl_pid = filelock::current_tgid_for_lock();
		lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
		lock->fl_type = type;
		lock->fl_start = 0;
		lock->fl_end = OFFSET_MAX;
		error = security_file_lock(f.file, type);
		if (!error) {
			if (f.file->f_op->flock)
				error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
			else
				error = locks_lock_inode_wait(file_inode(f.file), lock);
		}
		// The inode's list keeps a copy of its own, and locks_lock_inode_wait has unqueued the
		// request, so it can go whatever the outcome.
		locks_free_lock(lock);
	}
out:
	fdput(f);
	return error;
}

// ---- clean-up ----

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (!ctx || list_empty_careful(&ctx->flc_posix))
		return;
	// Kept on the stack so that the clean-up does not depend on an allocation; an unlock of the
	// whole range needs no spares in posix_lock_inode either.
	struct file_lock lock;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	// Matching goes by owner and inode, not by descriptor. All this owner's locks on the file are
	// dropped, even those set through another open of it.
	lock.fl_owner = owner;
	lock.fl_pid = filelock::current_tgid_for_lock();
	lock.fl_file = filp;
	int error = vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	// The file system's operation may have attached private data to the request, and the record on
	// the stack is never passed to locks_free_lock.
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
	trace_locks_remove_posix(inode, &lock, error);
}

static void locks_remove_flock(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty_careful(&ctx->flc_flock))
		return;
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = filp;
	fl.fl_pid = filelock::current_tgid_for_lock();
	fl.fl_file = filp;
	fl.fl_flags = FL_FLOCK | FL_CLOSE;
	fl.fl_type = F_UNLCK;
	fl.fl_end = OFFSET_MAX;
	if (filp->f_op->flock)
		filp->f_op->flock(filp, F_SETLKW, &fl);
	else
		flock_lock_inode(file_inode(filp), &fl);
	if (fl.fl_ops && fl.fl_ops->fl_release_private)
		fl.fl_ops->fl_release_private(&fl);
}

static void locks_check_leaked(struct file *filp, struct list_head *list, const char *kind)
{
	struct inode *inode = file_inode(filp);
	struct file_lock *fl;
	// Only reports what the clean-up left behind for this open file; nothing is removed.
	list_for_each_entry(fl, list, fl_list) {
		if (fl->fl_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
				kind, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino, fl->fl_owner,
				fl->fl_flags, fl->fl_type, fl->fl_pid);
	}
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	if (!ctx)
		return;
	// With the open file as owner this drops its OFD locks. Locks owned by a descriptor table do
	// not match.
	locks_remove_posix(filp, filp);
	locks_remove_flock(filp, ctx);
	filelock::lease_remove_file(filp, ctx);
	spin_lock(&ctx->flc_lock);
	locks_check_leaked(filp, &ctx->flc_posix, "POSIX");
	locks_check_leaked(filp, &ctx->flc_flock, "FLOCK");
	locks_check_leaked(filp, &ctx->flc_lease, "LEASE");
	spin_unlock(&ctx->flc_lock);
}

// ---- mandatory locking ----

int locks_mandatory_locked(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct file_lock_context *ctx = locks_inode_context(inode);
	if (!ctx || list_empty_careful(&ctx->flc_posix))
		return 0;
	fl_owner_t owner = current->files;
	int ret = 0;
	struct file_lock *fl;
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_posix, fl_list) {
		// Locks held through the caller's descriptor table or through this open file are its own
		// and do not count.
		if (fl->fl_owner != owner && fl->fl_owner != file) {
			ret = -EAGAIN;
			break;
		}
	}
	spin_unlock(&ctx->flc_lock);
	return ret;
}

int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end, unsigned char type)
{
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_pid = filelock::current_tgid_for_lock();
	fl.fl_file = filp;
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	// Without an open file, or with O_NONBLOCK, a conflict is reported at once.
	bool sleep = filp && !(filp->f_flags & O_NONBLOCK);
	fl.fl_type = type;
	fl.fl_start = start;
	fl.fl_end = end;
	int error;
	for (;;) {
		// The caller may hold the range under either of two owners, and one success is enough. The
		// open file is tried first and must not sleep, since the lock in the way may belong to the
		// caller's own descriptor table; FL_SLEEP may be left over from the round before.
		if (filp) {
			fl.fl_owner = filp;
			fl.fl_flags &= ~FL_SLEEP;
			error = posix_lock_inode(inode, &fl, nullptr);
			if (!error)
				break;
		}
		if (sleep)
			fl.fl_flags |= FL_SLEEP;
		fl.fl_owner = current->files;
		error = posix_lock_inode(inode, &fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = lock_wait_for_unqueue(&fl);
		if (!error) {
			// The file may have stopped qualifying while we slept.
			if (mandatory_lock(inode))
				continue;
		}
		break;
	}
	// The request is on this stack, so it must be out of the waiter tree before the return.
	locks_delete_block(&fl);
	return error;
}

// ---- status lines ----

int lock_status_line(struct seq_file *f, struct file_lock *fl, loff_t id, const char *prefix,
		     struct pid_namespace *ns)
{
	struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
	pid_t fl_pid = locks_translate_pid(fl, ns);

	seq_printf(f, "%lld:%s ", (long long)id, prefix);
	if (is_posix(fl)) {
		if (fl->fl_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (is_ofdlck(fl))
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (is_flock(fl)) {
		if (fl->fl_type & LOCK_MAND)
			seq_puts(f, "FLOCK  MSNFS     ");
		else
			seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (is_lease(fl)) {
		seq_puts(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		if (fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING))
			seq_puts(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	if (fl->fl_type & LOCK_MAND) {
		seq_printf(f, "%s ",
			   (fl->fl_type & LOCK_READ) ? ((fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ")
						     : ((fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE "));
	} else {
		int type = fl->fl_type;
		// While a lease is being broken, the line shows the type it is to end up with and not the
		// one in fl_type.
		if (is_lease(fl)) {
			if (fl->fl_flags & FL_UNLOCK_PENDING)
				type = F_UNLCK;
			else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
				type = F_RDLCK;
		}
		seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
	}
	if (inode)
		seq_printf(f, "%d %02x:%02x:%lu ", fl_pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
			   inode->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", fl_pid);
	if (is_posix(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
	return 0;
}

static void show_fd_locks_list(struct seq_file *f, struct file *filp, struct list_head *head, int *id,
			       struct files_struct *files)
{
	struct file_lock *fl;
	list_for_each_entry(fl, head, fl_list) {
		if (filp != fl->fl_file)
			continue;
		// Skips locks that another descriptor table set through the same open file. The second
		// test lets through those owned by the open file itself, such as flock and OFD locks.
		if (fl->fl_owner != files && fl->fl_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_status_line(f, fl, *id, "", task_active_pid_ns(current));
	}
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = locks_inode_context(file_inode(filp));
	if (!ctx)
		return;
	int id = 0;
	spin_lock(&ctx->flc_lock);
	show_fd_locks_list(f, filp, &ctx->flc_flock, &id, files);
	show_fd_locks_list(f, filp, &ctx->flc_posix, &id, files);
	show_fd_locks_list(f, filp, &ctx->flc_lease, &id, files);
	spin_unlock(&ctx->flc_lock);
}

// ---- /proc/locks ----

static struct pid_namespace *locks_proc_ns(struct seq_file *f)
{
	return f->file ? proc_pid_ns(file_inode(f->file)) : &init_pid_ns;
}

static int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct file_lock *fl = hlist_entry((struct hlist_node *)v, struct file_lock, fl_link);
	struct pid_namespace *ns = locks_proc_ns(f);
	// A remote owner, or one this namespace does not see.
	if (!is_ofdlck(fl) && locks_translate_pid(fl, ns) == 0)
		return 0;
	lock_status_line(f, fl, iter->li_pos, "", ns);
	struct file_lock *bfl;
	// Direct waiters are printed under the number of the lock they wait for; requests queued
	// behind one of them are not listed.
	list_for_each_entry(bfl, &fl->fl_blocked_requests, fl_blocked_member)
		lock_status_line(f, bfl, iter->li_pos, " ->", ns);
	return 0;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	// Positions count from 0 and the printed numbers from 1, so a read that resumes at position 5
	// prints 6.
	iter->li_pos = *pos + 1;
	// The write side keeps out every insertion and removal, so the CPU lists can be walked without
	// their own locks. waiters_lock is needed as well, because locks_delete_block unqueues waiters
	// without the semaphore. Both stay held until locks_stop, so nothing in between may sleep.
	percpu_down_write(&lock_list_rwsem);
	spin_lock(&waiters_lock);
	return seq_hlist_start_percpu(&cpu_lock_list.hlist, &iter->li_cpu, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	// Records that locks_show passes over are counted too, so the printed numbers can have gaps.
	++iter->li_pos;
	return seq_hlist_next_percpu(v, &cpu_lock_list.hlist, &iter->li_cpu, pos);
}

static void locks_stop(struct seq_file *f, void *v)
{
	// Runs even when locks_start found no record, which is why both locks are taken there without
	// condition.
	spin_unlock(&waiters_lock);
	percpu_up_write(&lock_list_rwsem);
}

const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

int proc_locks_init(void)
{
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(struct locks_iterator), nullptr);
	return 0;
}
// Runs at a later stage than filelock_init, so the semaphore and the CPU lists are ready before
// the file can be opened.
fs_initcall(proc_locks_init);

// ---- boot ----

int filelock_init(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so neither pointer is tested here or
	// later.
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0, SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
	if (__percpu_init_rwsem(&lock_list_rwsem, "lock_list_rwsem", nullptr))
		panic("file locks: no memory for the lock list semaphore");
	int cpu;
	// Covers possible CPUs and not just those online, so one that comes up later can insert locks
	// straight away.
	for_each_possible_cpu(cpu) {
		struct cpu_lock_list_struct *fll = per_cpu_ptr(&cpu_lock_list, cpu);
		spin_lock_init(&fll->lock);
		INIT_HLIST_HEAD(&fll->hlist);
	}
	return filelock::lease_init();
}
core_initcall(filelock_init);
