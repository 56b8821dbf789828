// Mount objects: their hash tables and locks, reference and writer counts, creation from a
// file-system context, cloning and copying of trees, attaching and unmounting them, and the
// final release.
#include "mount_internal.h"

#include <ombri/cred.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/nsfs.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/ramfs.h>
#include <ombri/shmem_fs.h>
#include <ombri/fs_context.h>
#include <ombri/fs_struct.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/nsproxy.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/proc_ns.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/user_namespace.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/mount.h>

// Builds and takes apart the trees of mounts that path walks cross; a mount is found by hashing
// its parent mount together with the dentry it covers. Tree changes take namespace_rwsem first and
// mount_seqlock inside it, while lockless readers run under RCU and retry if the sequence moved. A
// new mount starts with one reference, is tied to a parent and a mountpoint entry, and enters the
// parent's namespace in mount_commit_to_ns. Unmounting undoes this under the locks but merely
// queues what must be released; namespace_unlock_release drops those references after the
// semaphore, and the last mntput leads to mount_cleanup.
int sysctl_mount_max = 100000;

// Filled in by alloc_large_system_hash during mnt_init; until then the tables are NULL and nothing
// may be hashed.
static unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
static struct hlist_head *mount_hash_table;
static struct hlist_head *mountpoint_hash_table;
static struct kmem_cache *mnt_cache;
// Table sizes asked for on the boot command line; zero leaves the choice to
// alloc_large_system_hash.
static unsigned long mhash_entries, mphash_entries;

// Nests inside namespace_rwsem, and a dentry's d_lock nests inside it in mountpoint_put.
DEFINE_SEQLOCK(mount_seqlock);
DECLARE_RWSEM(namespace_rwsem);
u64 mount_event_counter;
struct mnt_namespace *init_mnt_ns_ptr;

static DEFINE_IDA(mount_id_ida);
static DEFINE_IDA(mount_group_ida);
static u64 mnt_ns_sequence;

// Unmounted under the locks, released once they are dropped.
static HLIST_HEAD(deferred_umount_list);
// Former mountpoint entries, rewritten in place by mountpoint_put; namespace_unlock_release drops
// their dentries and frees the memory.
static LIST_HEAD(released_mountpoints);
// Overlays a dead mountpoint_entry, so queueing a dentry needs no allocation under a spinlock.
struct released_mp {
	struct list_head link;
	struct dentry *dentry;
};

// Mounts whose cleanup cannot run as task work: mntput_no_expire pushes without a lock,
// deferred_mntput_fn empties the list.
static LLIST_HEAD(deferred_mntput_list);
static struct delayed_work deferred_mntput_work;

// kstrtoul gives 0 on success, so the negation returns 1, which tells the boot code the option was
// handled. Base 0 also accepts hex: 0x1000 asks for 4096.
static int __init set_mhash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mhash_entries);
}
__setup("mhash_entries=", set_mhash_entries);

static int __init set_mphash_entries(char *str)
{
	return str && !kstrtoul(str, 0, &mphash_entries);
}
__setup("mphash_entries=", set_mphash_entries);

// Division by 64 drops low address bits that hardly vary between aligned objects. With a shift of
// 10 and a mask of 0x3ff, mnt 0x10000 and dentry 0x20040 give 0x400 + 0x801 = 0xc01; adding 0xc01
// >> 10 = 3 makes 0xc04, so bucket 4.
static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)mnt / 64);
	tmp += ((unsigned long)dentry / 64);
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hash_table[tmp & m_hash_mask];
}

// Keyed on the dentry alone, because one entry serves the mounts on that dentry under whatever
// parent they hang.
static struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)dentry / 64);
	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hash_table[tmp & mp_hash_mask];
}

// Moves the sequence, so that readers such as path_is_mountpoint repeat a lookup that overlapped
// the change.
void lock_mount_hash(void) { write_seqlock(&mount_seqlock); }
void unlock_mount_hash(void) { write_sequnlock(&mount_seqlock); }
// Exclusion without telling lockless readers that anything moved.
void lock_mount_hash_excl(void) { spin_lock(&mount_seqlock.lock); }
void unlock_mount_hash_excl(void) { spin_unlock(&mount_seqlock.lock); }

// Pair it with namespace_unlock_release rather than a bare up_write, or whatever was queued
// meanwhile stays unreleased.
void namespace_lock(void) { down_write(&namespace_rwsem); }

// --- counters ---

void mnt_add_count(struct mount_node *mnt, int n)
{
	// With preemption off the task cannot migrate between finding its CPU's slot and updating it.
	preempt_disable();
	this_cpu_ptr(mnt->pcpu_counts)->ref_count += n;
	preempt_enable();
}

// A single CPU's share means nothing: a reference taken on CPU 0 and dropped on CPU 1 leaves +1
// and -1, which sum to 0.
int mnt_get_count(struct mount_node *mnt)
{
	int count = 0;
	int cpu;

	// Possible rather than online CPUs, since an offline CPU's slot may still hold part of the
	// count.
	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->pcpu_counts, cpu)->ref_count;
	return count;
}

// A moving snapshot while writers come and go; the read-only switches set MNT_WRITE_HOLD first to
// make the answer decisive.
static int mnt_get_writers(struct mount_node *mnt)
{
	int count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->pcpu_counts, cpu)->writers;
	return count;
}

// The caller keeps preemption off, as in mnt_add_count.
static void mnt_inc_writers(struct mount_node *mnt) { this_cpu_ptr(mnt->pcpu_counts)->writers++; }
static void mnt_dec_writers(struct mount_node *mnt) { this_cpu_ptr(mnt->pcpu_counts)->writers--; }

bool __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb);
}

// A read-only remount under way already counts as read-only, before the super block's own flag
// says so.
static bool mnt_is_readonly(struct vfsmount *mnt)
{
	if (mnt->mnt_sb->s_readonly_remount)
		return true;
	// Ordered after the hold check: see mounts_prepare_readonly_remount.
	smp_rmb();
	return __mnt_is_readonly(mnt);
}

// Counts the writer first and checks afterwards, so a concurrent switch to read-only either finds
// the count or makes this caller wait. On -EROFS the count has been taken back and nothing is
// held.
int __mnt_want_write(struct vfsmount *m)
{
	struct mount_node *mnt = real_mount(m);
	int ret = 0;

	preempt_disable();
	mnt_inc_writers(mnt);
	// Whoever sets MNT_WRITE_HOLD and then sums the counters sees this increment, or we
	// see the hold and wait for its outcome.
	smp_mb();
	while (READ_ONCE(mnt->vfs.mnt_flags) & MNT_WRITE_HOLD)
		cpu_relax();
	// Reads the read-only state after seeing the hold clear; pairs with the smp_wmb in
	// mount_make_readonly, which publishes MNT_READONLY before it clears the hold.
	smp_rmb();
	if (mnt_is_readonly(m)) {
		mnt_dec_writers(mnt);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

// Freeze protection comes first because sb_start_write may sleep: a writer counted during that
// sleep would make a read-only switch fail with -EBUSY. On failure neither is held.
int mnt_want_write(struct vfsmount *m)
{
	sb_start_write(m->mnt_sb);
	int ret = __mnt_want_write(m);
	if (ret)
		sb_end_write(m->mnt_sb);
	return ret;
}

// Skips the MNT_WRITE_HOLD wait and the freeze protection, so it suits a caller that already has
// write access; that caller's count alone makes a read-only switch fail. Undone by
// __mnt_drop_write.
int mnt_clone_write(struct vfsmount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	preempt_disable();
	mnt_inc_writers(real_mount(mnt));
	preempt_enable();
	return 0;
}

// May run on another CPU than the increment did; the sum still comes out right.
void __mnt_drop_write(struct vfsmount *mnt)
{
	preempt_disable();
	mnt_dec_writers(real_mount(mnt));
	preempt_enable();
}

void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
	sb_end_write(mnt->mnt_sb);
}

// Raises the hold, sums the writers, then either sets MNT_READONLY or reports -EBUSY. New writers
// spin for the whole decision, so it must stay short.
int mount_make_readonly(struct mount_node *mnt)
{
	int ret = 0;

	lock_mount_hash();
	mnt->vfs.mnt_flags |= MNT_WRITE_HOLD;
	// Pairs with the barrier in __mnt_want_write: a writer either is counted or waits.
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->vfs.mnt_flags |= MNT_READONLY;
	// The new flag must be visible before the hold goes, or a waiting writer could go on with the
	// old state.
	smp_wmb();
	mnt->vfs.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	return ret;
}

// Closes every mount of the super block to new writers at once, then sets s_readonly_remount if
// none is busy. On success that flag stays set when this returns.
int mounts_prepare_readonly_remount(struct super_block *sb)
{
	struct mount_node *mnt;
	int err = 0;

	// Unlinked inodes still open would be written back when they close.
	if (atomic_long_read(&sb->s_remove_count))
		return -EBUSY;
	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, sb_link) {
		if (!(mnt->vfs.mnt_flags & MNT_READONLY)) {
			// The holds stay up across the walk: a mount checked early must not gain a writer
			// while later ones are checked.
			mnt->vfs.mnt_flags |= MNT_WRITE_HOLD;
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	// A second look, because the count may have risen during the walk.
	if (!err && atomic_long_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		// Set before the holds are cleared, so a spinning writer finds it in mnt_is_readonly and
		// gets -EROFS.
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	// Runs on success and failure alike; after an early break the later mounts have no hold to
	// clear.
	list_for_each_entry(mnt, &sb->s_mounts, sb_link)
		if (mnt->vfs.mnt_flags & MNT_WRITE_HOLD)
			mnt->vfs.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	return err;
}

// --- allocation and release ---

static struct mount_node *mount_alloc(const char *name)
{
	// The result has an id and one reference but no root, super block or parent; vfs_create_mount
	// and mount_clone supply those.
	struct mount_node *mnt = (struct mount_node *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);

	if (!mnt)
		return NULL;
	int id = ida_alloc(&mount_id_ida, GFP_KERNEL);
	if (id < 0)
		goto out_free;
	mnt->id = id;
	if (name) {
		mnt->devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->devname)
			goto out_free_id;
	}
	mnt->pcpu_counts = alloc_percpu(struct mnt_pcp);
	if (!mnt->pcpu_counts)
		goto out_free_devname;
	// Whichever CPU this lands on, the sum is 1: the creator's reference.
	this_cpu_ptr(mnt->pcpu_counts)->ref_count = 1;
	// Self-linked heads let later code call list_empty and list_del_init on a mount that never
	// joined the list.
	INIT_HLIST_NODE(&mnt->hash_node);
	INIT_LIST_HEAD(&mnt->children);
	INIT_LIST_HEAD(&mnt->sibling);
	INIT_LIST_HEAD(&mnt->sb_link);
	INIT_LIST_HEAD(&mnt->ns_link);
	INIT_LIST_HEAD(&mnt->expiry_link);
	INIT_LIST_HEAD(&mnt->peer_link);
	INIT_LIST_HEAD(&mnt->slaves);
	INIT_LIST_HEAD(&mnt->slave_link);
	INIT_LIST_HEAD(&mnt->umounting_link);
	INIT_HLIST_HEAD(&mnt->pins);
	INIT_HLIST_HEAD(&mnt->stuck_children);
	return mnt;

// The labels undo the steps in reverse, each falling through to the next.
out_free_devname:
	kfree_const(mnt->devname);
out_free_id:
	ida_free(&mount_id_ida, (unsigned)mnt->id);
out_free:
	kmem_cache_free(mnt_cache, mnt);
	return NULL;
}

// Called directly only for a mount no one else has seen; a published one comes through
// mount_free_rcu after a grace period. The id is not freed here, so callers do that first.
static void mount_free_memory(struct mount_node *mnt)
{
	kfree(mnt->vfs.data);
	kfree_const(mnt->devname);
	free_percpu(mnt->pcpu_counts);
	kmem_cache_free(mnt_cache, mnt);
}

static void mount_free_rcu(struct rcu_head *head)
{
	mount_free_memory(container_of(head, struct mount_node, rcu_head));
}

// Second half of the last mntput, run with no lock held because dropping the root and the super
// block may sleep.
static void mount_cleanup(struct mount_node *mnt)
{
	struct hlist_node *p;
	struct mount_node *m;

	WARN_ON(mnt_get_writers(mnt));
	// Children that were still attached when this mount died; each mntput gives up the child's own
	// reference and may start its cleanup in turn.
	hlist_for_each_entry_safe(m, p, &mnt->stuck_children, umount_link) {
		hlist_del(&m->umount_link);
		mntput(&m->vfs);
	}
	fsnotify_vfsmount_delete(&mnt->vfs);
	// The dentry goes before the super block, which has to outlive its dentries.
	dput(mnt->vfs.mnt_root);
	deactivate_super(mnt->vfs.mnt_sb);
	ida_free(&mount_id_ida, (unsigned)mnt->id);
	// Lockless walkers may still be reading the structure, so its memory waits for a grace period.
	call_rcu(&mnt->rcu_head, mount_free_rcu);
}

static void mount_cleanup_task_work(struct callback_head *head)
{
	mount_cleanup(container_of(head, struct mount_node, cleanup_work));
}

// Takes the whole list in one atomic step. A mount pushed afterwards finds it empty and schedules
// the work again.
static void deferred_mntput_fn(struct work_struct *work)
{
	struct llist_node *node = llist_del_all(&deferred_mntput_list);

	while (node) {
		// Read before the cleanup, which hands the node's memory over to RCU.
		struct llist_node *next = node->next;
		mount_cleanup(container_of(node, struct mount_node, free_link));
		node = next;
	}
}

// Takes the cheap path while the mount belongs to a namespace; otherwise it sums the count under
// mount_seqlock and, at zero, marks the mount dead, unlinks it and picks a place for the cleanup
// to run.
void mntput_no_expire(struct mount_node *mnt)
{
	LIST_HEAD(list);

	rcu_read_lock();
	if (likely(READ_ONCE(mnt->ns))) {
		// A namespace member always has another reference that cannot go before a grace
		// period after its ns is cleared.
		mnt_add_count(mnt, -1);
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	// Pairs with the barrier in mount_pin_rcu: either its increment is in our sum, or it sees that
	// the sequence moved.
	smp_mb();
	mnt_add_count(mnt, -1);
	int count = mnt_get_count(mnt);
	if (count != 0) {
		WARN_ON(count < 0);
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	// A late reference can bring the count back to zero after the mount was declared dead; the
	// teardown must not start twice.
	if (unlikely(mnt->vfs.mnt_flags & MNT_DOOMED)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	// Set under the lock, so mount_pin_rcu, which checks it under the same lock, backs off with a
	// plain decrement.
	mnt->vfs.mnt_flags |= MNT_DOOMED;
	rcu_read_unlock();
	list_del(&mnt->sb_link);

	struct mount_node *p, *tmp;
	list_for_each_entry_safe(p, tmp, &mnt->children, sibling) {
		// Children still attached (an unmount that left them connected) go with it.
		mount_detach_from_parent(p);
		hlist_add_head(&p->umount_link, &mnt->stuck_children);
	}
	unlock_mount_hash();
	// Detaching the children may have queued mountpoint entries, and this round trip flushes them.
	// It follows that a possibly last reference must not be dropped while holding namespace_rwsem.
	namespace_lock();
	namespace_unlock_release();

	if (likely(!(mnt->vfs.mnt_flags & MNT_INTERNAL))) {
		struct task_struct *task = current;
		// Kernel threads do not return to user space, and task_work_add refuses an exiting task;
		// both cases go to the delayed work.
		if (likely(!(task->flags & PF_KTHREAD))) {
			init_task_work(&mnt->cleanup_work, mount_cleanup_task_work);
			if (!task_work_add(task, &mnt->cleanup_work, TWA_RESUME))
				return;
		}
		// llist_add returns true only when the list was empty, so one scheduling serves a whole
		// batch.
		if (llist_add(&mnt->free_link, &deferred_mntput_list))
			schedule_delayed_work(&deferred_mntput_work, 1);
		return;
	}
	// An internal mount is cleaned up before mntput returns, so its file system is let go at once.
	mount_cleanup(mnt);
}

void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		struct mount_node *m = real_mount(mnt);
		// Any use resets the expiry pass's idle mark.
		if (unlikely(m->expiry_mark))
			m->expiry_mark = 0;
		mntput_no_expire(m);
	}
}

// The caller must already know the mount is alive; from a bare RCU pointer, use mount_pin_rcu.
struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

// The dentry goes first: the mount's hold on the super block keeps the dentry's file system alive
// until then.
void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

// --- lookup ---

struct mount_node *mount_hash_find(struct vfsmount *mnt, struct dentry *dentry)
{
	// Takes no reference. The caller holds mount_seqlock, or stays in an RCU section and checks
	// the sequence before trusting the answer, NULL included. Both keys are compared since buckets
	// are shared.
	struct hlist_head *head = m_hash(mnt, dentry);
	struct mount_node *p;

	hlist_for_each_entry_rcu(p, head, hash_node)
		if (&p->parent->vfs == mnt && p->mountpoint_dentry == dentry)
			return p;
	return NULL;
}

// 0: a reference is held and valid; 1: failed, nothing held; -1: failed, but the caller
// holds a reference it must drop with mntput outside RCU.
int mount_pin_rcu(struct vfsmount *bastard, unsigned seq)
{
	// The sequence had already moved, so the pointer may be stale and its count is left alone.
	if (read_seqretry(&mount_seqlock, seq))
		return 1;
	if (bastard == NULL)
		return 0;
	struct mount_node *mnt = real_mount(bastard);
	// Counts first and checks again: an unchanged sequence proves the mount was not torn down in
	// between.
	mnt_add_count(mnt, 1);
	smp_mb();
	if (likely(!read_seqretry(&mount_seqlock, seq)))
		return 0;
	// Whoever set this flag waits for a grace period before dropping its own reference, so within
	// our RCU section this decrement cannot be the last one.
	if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
		mnt_add_count(mnt, -1);
		return 1;
	}
	// Under the lock the mount is either already dead, and the count is just taken back, or alive,
	// and a real mntput has to drop our reference.
	lock_mount_hash();
	if (unlikely(bastard->mnt_flags & MNT_DOOMED)) {
		mnt_add_count(mnt, -1);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

// The mount comes back with a reference that the caller drops with mntput; NULL means nothing is
// mounted there.
struct vfsmount *mount_lookup_child(const struct path *path)
{
	struct mount_node *child_mnt;
	struct vfsmount *m;
	unsigned seq;

	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_seqlock);
		child_mnt = mount_hash_find(path->mnt, path->dentry);
		m = child_mnt ? &child_mnt->vfs : NULL;
	} while (mount_pin_rcu(m, seq) > 0 ? (m = NULL, true) : false);
	rcu_read_unlock();
	return m;
}

// The dentry flag is a cheap filter: it says the dentry is covered somewhere, perhaps under
// another parent mount, so the hash decides for this path.
bool path_is_mountpoint(const struct path *path)
{
	unsigned seq;
	bool res;

	if (!d_mountpoint(path->dentry))
		return false;
	rcu_read_lock();
	do {
		seq = read_seqbegin(&mount_seqlock);
		struct mount_node *m = mount_hash_find(path->mnt, path->dentry);
		res = m && !(m->vfs.mnt_flags & MNT_SYNC_UMOUNT);
	} while (read_seqretry(&mount_seqlock, seq));
	rcu_read_unlock();
	return res;
}

// --- mountpoint entries ---

static struct mountpoint_entry *mountpoint_lookup(struct dentry *dentry)
{
	// Needs mount_seqlock. A hit takes a reference for the caller, to be dropped with
	// mountpoint_put.
	struct hlist_head *chain = mp_hash(dentry);
	struct mountpoint_entry *mp;

	hlist_for_each_entry(mp, chain, hash_node) {
		if (mp->dentry == dentry) {
			mp->count++;
			return mp;
		}
	}
	return NULL;
}

// Finds or creates the dentry's one entry and returns it with a reference, or an error pointer:
// -ENOENT for an unlinked dentry, -ENOMEM when allocation fails. May sleep, so call it before
// taking mount_seqlock.
struct mountpoint_entry *mountpoint_get(struct dentry *dentry)
{
	struct mountpoint_entry *mp, *fresh = NULL;
	int ret;

	if (d_mountpoint(dentry)) {
mountpoint:
		if (d_unlinked(dentry))
			return (struct mountpoint_entry *)ERR_PTR(-ENOENT);
		lock_mount_hash_excl();
		mp = mountpoint_lookup(dentry);
		unlock_mount_hash_excl();
		if (mp)
			goto done;
	}
	// Allocated outside the spinlocks and kept across the jump back, so a second pass does not
	// allocate again.
	if (!fresh)
		fresh = (struct mountpoint_entry *)kmalloc(sizeof(*fresh), GFP_KERNEL);
	if (!fresh)
		return (struct mountpoint_entry *)ERR_PTR(-ENOMEM);

	// Exactly one marker wins; the others find its entry.
	ret = 0;
	spin_lock(&dentry->d_lock);
	if (d_unlinked(dentry))
		ret = -ENOENT;
	else if (d_mountpoint(dentry))
		ret = -EBUSY;
	else
		dentry->d_flags |= DCACHE_MOUNTED;
	spin_unlock(&dentry->d_lock);
	mp = (struct mountpoint_entry *)ERR_PTR(ret);
	if (ret) {
		// Another task set the flag first; go back and use its entry.
		if (ret == -EBUSY)
			goto mountpoint;
		goto done;
	}
	lock_mount_hash_excl();
	// The entry pins its dentry until namespace_unlock_release drops the queued record.
	fresh->dentry = dget(dentry);
	fresh->count = 1;
	hlist_add_head(&fresh->hash_node, mp_hash(dentry));
	INIT_HLIST_HEAD(&fresh->mounts);
	unlock_mount_hash_excl();
	mp = fresh;
	// Cleared so that the kfree below spares the published entry; if another task's entry was
	// used, the spare is freed there.
	fresh = NULL;
done:
	kfree(fresh);
	return mp;
}

// With mount_seqlock held: the last reference unmarks the dentry and queues it for release
// once the locks are dropped.
void mountpoint_put(struct mountpoint_entry *mp)
{
	if (!--mp->count) {
		struct dentry *dentry = mp->dentry;
		// Each mount on the list holds a reference through mount_set_mountpoint, so a zero count
		// with mounts left would be broken accounting.
		BUG_ON(!hlist_empty(&mp->mounts));
		spin_lock(&dentry->d_lock);
		dentry->d_flags &= ~DCACHE_MOUNTED;
		spin_unlock(&dentry->d_lock);
		// Reuse the entry as the queue record: it is leaving the hash anyway.
		hlist_del(&mp->hash_node);
		struct released_mp *r = (struct released_mp *)mp;
		static_assert(sizeof(struct released_mp) <= sizeof(struct mountpoint_entry), "reuse");
		// The dentry was read into a local earlier because this record overwrites the entry's
		// fields.
		r->dentry = dentry;
		list_add_tail(&r->link, &released_mountpoints);
	}
}

bool check_mnt(struct mount_node *mnt) { return mnt->ns == current->nsproxy->mnt_ns; }

// Gives the namespace a fresh event number and wakes its pollers; a NULL namespace is ignored.
void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++mount_event_counter;
		wake_up_interruptible(&ns->poll);
	}
}

// Uses the counter as it stands, so unmounting many mounts of one namespace in a batch wakes its
// pollers once instead of once per mount.
static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != mount_event_counter) {
		ns->event = mount_event_counter;
		wake_up_interruptible(&ns->poll);
	}
}

// Makes the mount its own parent, the same unattached state a new mount has, and hands its
// mountpoint reference to the caller. The parent's reference count is left alone, so whoever
// detaches must settle it.
struct mountpoint_entry *mount_unhash(struct mount_node *mnt)
{
	struct mountpoint_entry *mp = mnt->mp;

	mnt->parent = mnt;
	mnt->mountpoint_dentry = mnt->vfs.mnt_root;
	list_del_init(&mnt->sibling);
	hlist_del_init_rcu(&mnt->hash_node);
	hlist_del_init(&mnt->mp_link);
	mnt->mp = NULL;
	return mp;
}

void mount_detach_from_parent(struct mount_node *mnt) { mountpoint_put(mount_unhash(mnt)); }

// Ties child to parent and mp without making it findable: the child holds one reference on each.
// Lookups see it only after __mount_attach.
void mount_set_mountpoint(struct mount_node *parent, struct mountpoint_entry *mp, struct mount_node *child)
{
	mp->count++;
	mnt_add_count(parent, 1);
	child->mountpoint_dentry = mp->dentry;
	child->parent = parent;
	child->mp = mp;
	hlist_add_head(&child->mp_link, &mp->mounts);
}

// Publishes the mount to lockless lookups, so its parent and mountpoint must be set beforehand;
// the mountpoint dentry is also part of the hash key.
static void __mount_attach(struct mount_node *mnt, struct mount_node *parent)
{
	hlist_add_head_rcu(&mnt->hash_node, m_hash(&parent->vfs, mnt->mountpoint_dentry));
	list_add_tail(&mnt->sibling, &parent->children);
}

void mount_attach(struct mount_node *mnt, struct mount_node *parent, struct mountpoint_entry *mp)
{
	mount_set_mountpoint(parent, mp, mnt);
	__mount_attach(mnt, parent);
}

// Attaches at the new place before putting the old entry, so the entry survives even if both are
// the same.
void mount_change_mountpoint(struct mount_node *parent, struct mountpoint_entry *mp, struct mount_node *mnt)
{
	struct mountpoint_entry *old_mp = mnt->mp;
	struct mount_node *old_parent = mnt->parent;

	list_del_init(&mnt->sibling);
	hlist_del_init(&mnt->mp_link);
	hlist_del_init_rcu(&mnt->hash_node);
	mount_attach(mnt, parent, mp);
	mountpoint_put(old_mp);
	// mount_attach counted the new parent. A plain decrement, because mntput may take the lock
	// held here; the old parent must have other references.
	mnt_add_count(old_parent, -1);
}

// The next mount of root's subtree after p, in preorder.
struct mount_node *next_mnt(struct mount_node *p, struct mount_node *root)
{
	// Goes down to the first child, else up until some ancestor has a next sibling. With root R
	// holding A and C, and A holding B, the order is R, A, B, C: from B the sibling list wraps to
	// A's head, so the walk climbs to A and takes C; from C it climbs to R and returns NULL.
	struct list_head *next = p->children.next;

	if (next == &p->children) {
		while (1) {
			if (p == root)
				return NULL;
			next = p->sibling.next;
			if (next != &p->parent->children)
				break;
			p = p->parent;
		}
	}
	return list_entry(next, struct mount_node, sibling);
}

// Returns the last mount of p's subtree in preorder, so that the following next_mnt steps past the
// whole subtree.
static struct mount_node *skip_mnt_tree(struct mount_node *p)
{
	struct list_head *prev = p->children.prev;

	while (prev != &p->children) {
		p = list_entry(prev, struct mount_node, sibling);
		prev = p->children.prev;
	}
	return p;
}

// Moves a tree, already tied to its parent by mount_set_mountpoint, into the parent's namespace.
// Needs mount_seqlock.
static void mount_commit_to_ns(struct mount_node *mnt)
{
	struct mount_node *parent = mnt->parent;
	struct mount_node *m;
	LIST_HEAD(head);
	struct mnt_namespace *n = parent->ns;

	BUG_ON(parent == mnt);
	// The tree's mounts form a ring with no head of its own; a temporary head turns it into a list
	// that can be walked and spliced.
	list_add_tail(&head, &mnt->ns_link);
	list_for_each_entry(m, &head, ns_link)
		m->ns = n;
	list_splice(&head, n->mount_list.prev);
	// The reservation from mount_count_reserve becomes part of the real count.
	n->mounts += n->pending_mounts;
	n->pending_mounts = 0;
	__mount_attach(mnt, parent);
	touch_mnt_namespace(n);
}

// --- creation ---

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
	struct mount_node *mnt;

	// A root exists once vfs_get_tree has succeeded. The mount takes its own references on root
	// and super block, so the context can be put afterwards.
	if (!fc->root)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	mnt = mount_alloc(fc->source ?: "none");
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);

	struct super_block *sb = fc->root->d_sb;
	if (fc->fs_type->alloc_mnt_data) {
		mnt->vfs.data = fc->fs_type->alloc_mnt_data();
		if (!mnt->vfs.data) {
			// Nothing has seen the mount yet and it pins no super block, so it is freed without a
			// grace period.
			ida_free(&mount_id_ida, (unsigned)mnt->id);
			mount_free_memory(mnt);
			return (struct vfsmount *)ERR_PTR(-ENOMEM);
		}
		// The file system's view of the options may refuse them: that mount must not exist.
		if (sb->s_op->update_mnt_data) {
			int err = sb->s_op->update_mnt_data(mnt->vfs.data, fc);
			if (err) {
				ida_free(&mount_id_ida, (unsigned)mnt->id);
				mount_free_memory(mnt);
				return (struct vfsmount *)ERR_PTR(err);
			}
		}
	}
	if (fc->sb_flags & SB_KERNMOUNT)
		mnt->vfs.mnt_flags = MNT_INTERNAL;

	// Given back by deactivate_super in mount_cleanup. Taken after the last step that can fail, so
	// the error returns have nothing to undo here.
	atomic_inc(&sb->s_active);
	mnt->vfs.mnt_sb = sb;
	mnt->vfs.mnt_root = dget(fc->root);
	mnt->mountpoint_dentry = mnt->vfs.mnt_root;
	// Its own parent, which marks a mount not attached anywhere.
	mnt->parent = mnt;

	lock_mount_hash();
	list_add_tail(&mnt->sb_link, &sb->s_mounts);
	unlock_mount_hash();
	return &mnt->vfs;
}

// vfs_get_tree returns with s_umount held for writing, so it is released before the mount is made.
struct vfsmount *fc_mount(struct fs_context *fc)
{
	int err = vfs_get_tree(fc);

	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		return vfs_create_mount(fc);
	}
	return (struct vfsmount *)ERR_PTR(err);
}

// Runs a whole mount from source name and option data; each step is skipped once ret is non-zero.
// Fails with an error pointer, never NULL.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	struct fs_context *fc;
	struct vfsmount *mnt;
	int ret = 0;

	if (!type)
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	fc = fs_context_for_mount(type, (unsigned)flags);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	if (name)
		ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!ret)
		ret = parse_monolithic_data(fc, data);
	if (!ret)
		mnt = fc_mount(fc);
	else
		mnt = (struct vfsmount *)ERR_PTR(ret);
	// Put on success too, since the mount holds its own references.
	put_fs_context(fc);
	return mnt;
}

// Refused on a super block owned by a user namespace other than the initial one.
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type, const char *name,
			      void *data)
{
	if (mountpoint->d_sb->s_user_ns != &init_user_ns)
		return (struct vfsmount *)ERR_PTR(-EPERM);
	return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
	struct vfsmount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, NULL);

	if (!IS_ERR(mnt))
		// Never released by the lazy paths: it ends with kern_unmount.
		real_mount(mnt)->ns = MNT_NS_INTERNAL;
	return mnt;
}

// Clearing ns sends later puts down the slow path, and the grace period lets puts that saw the old
// value finish. Only then can the last mntput find a true zero. Error pointers and NULL are
// ignored.
void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		real_mount(mnt)->ns = NULL;
		synchronize_rcu();
		mntput(mnt);
	}
}

// Ids start at 1, leaving 0 to mean that the mount has no group.
int mount_group_id_get(struct mount_node *mnt)
{
	int res = ida_alloc_min(&mount_group_ida, 1, GFP_KERNEL);

	if (res < 0)
		return res;
	mnt->group_id = res;
	return 0;
}

void mount_group_id_put(struct mount_node *mnt)
{
	ida_free(&mount_group_ida, (unsigned)mnt->group_id);
	mnt->group_id = 0;
}

// Copies one mount, without its children, with root as its root. The flags decide whether the copy
// is a peer, a slave or private. It comes back with one reference and unattached.
struct mount_node *mount_clone(struct mount_node *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->vfs.mnt_sb;
	struct mount_node *mnt = mount_alloc(old->devname);
	int err;

	if (!mnt)
		return (struct mount_node *)ERR_PTR(-ENOMEM);
	if (sb->s_op->clone_mnt_data) {
		mnt->vfs.data = sb->s_op->clone_mnt_data(old->vfs.data);
		if (!mnt->vfs.data) {
			err = -ENOMEM;
			goto out_free;
		}
	}
	// A slave or private copy leaves the peer group; otherwise the id is inherited, and
	// CL_MAKE_SHARED allocates one only if there was none.
	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->group_id = 0;
	else
		mnt->group_id = old->group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->group_id) {
		err = mount_group_id_get(mnt);
		if (err)
			goto out_free;
	}

	// The hold and the marks describe the old mount's momentary state or its special role and must
	// not be inherited.
	mnt->vfs.mnt_flags = old->vfs.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL);
	atomic_inc(&sb->s_active);
	mnt->vfs.mnt_sb = sb;
	mnt->vfs.mnt_root = dget(root);
	mnt->mountpoint_dentry = mnt->vfs.mnt_root;
	mnt->parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->sb_link, &sb->s_mounts);
	unlock_mount_hash();

	// A slave receives events from old; the CL_SHARED_TO_SLAVE form applies only when old is
	// shared, otherwise the next branches decide.
	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->slave_link, &old->slaves);
		mnt->master = old;
		mnt->vfs.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->peer_link, &old->peer_link);
		// A peer of a slave is itself a slave of the same master, so it joins the same slave list.
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->slave_link, &old->slave_link);
		mnt->master = old->master;
	} else {
		mnt->vfs.mnt_flags &= ~MNT_SHARED;
	}
	if (flag & CL_MAKE_SHARED) {
		mnt->vfs.mnt_flags &= ~MNT_UNBINDABLE;
		mnt->vfs.mnt_flags |= MNT_SHARED;
	}
	// The copy joins the expiry list only if old is on one, so it can expire as well.
	if ((flag & CL_EXPIRE) && !list_empty(&old->expiry_link))
		list_add(&mnt->expiry_link, &old->expiry_link);
	return mnt;

out_free:
	ida_free(&mount_id_ida, (unsigned)mnt->id);
	mount_free_memory(mnt);
	return (struct mount_node *)ERR_PTR(err);
}

// A mount namespace's file: copied only when asked, since a namespace that holds a mount of
// its own file can never be freed.
static bool is_mnt_ns_file(struct dentry *dentry) { return ns_dentry_kind(dentry) == &mntns_operations; }

// Clones mnt rooted at dentry, then the mounts below dentry in preorder, attaching each copy to
// its parent's copy. The copies are linked through the first one's ns_link and belong to no
// namespace yet. The caller holds namespace_rwsem.
struct mount_node *mount_copy_tree(struct mount_node *mnt, struct dentry *dentry, int flag)
{
	struct mount_node *res, *p, *q, *r, *parent;

	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return (struct mount_node *)ERR_PTR(-EINVAL);
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return (struct mount_node *)ERR_PTR(-EINVAL);

	res = q = mount_clone(mnt, dentry, flag);
	if (IS_ERR(q))
		return q;
	q->mountpoint_dentry = mnt->mountpoint_dentry;

	p = mnt;
	list_for_each_entry(r, &mnt->children, sibling) {
		struct mount_node *s;
		// Children mounted outside the copied part would have no place in the copy.
		if (!is_subdir(r->mountpoint_dentry, dentry))
			continue;
		for (s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
				if (s->vfs.mnt_flags & MNT_LOCKED) {
					// Hiding what a locked mount covers is not ours to allow.
					q = (struct mount_node *)ERR_PTR(-EPERM);
					goto out;
				}
				s = skip_mnt_tree(s);
				continue;
			}
			if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->vfs.mnt_root)) {
				s = skip_mnt_tree(s);
				continue;
			}
			// p and q climb in step, the original and its copy. After copying B below A, a next
			// mount C directly under mnt takes p from B through A to mnt, and q ends at the copy
			// of mnt.
			while (p != s->parent) {
				p = p->parent;
				q = q->parent;
			}
			p = s;
			parent = q;
			q = mount_clone(p, p->vfs.mnt_root, flag);
			if (IS_ERR(q))
				goto out;
			lock_mount_hash();
			list_add_tail(&q->ns_link, &res->ns_link);
			mount_attach(q, parent, p->mp);
			unlock_mount_hash();
		}
	}
	return res;
out:
	if (res) {
		lock_mount_hash();
		// The partial copy is queued for release, and the caller's namespace_unlock_release frees
		// it.
		mount_umount_tree(res, UMOUNT_SYNC);
		unlock_mount_hash();
	}
	return q;
}

// --- unmount ---

static bool disconnect_mount(struct mount_node *mnt, int how)
{
	// Decides whether an unmounted mount leaves its parent. It stays only if the parent is being
	// unmounted too and either the caller asked for connected trees or the mount is locked, so
	// that what it covers is not revealed.
	if (how & UMOUNT_SYNC)
		return true;
	if (!mnt_has_parent(mnt))
		return true;
	if (!(mnt->parent->vfs.mnt_flags & MNT_UMOUNT))
		return true;
	if (how & UMOUNT_CONNECTED)
		return false;
	if (IS_MNT_LOCKED(mnt))
		return false;
	return true;
}

void mount_expiry_drop(struct mount_node *mnt) { list_del_init(&mnt->expiry_link); }

// Needs both locks. Gathers the subtree, adds propagated unmounts on request, then strips each
// mount of its namespace and, where allowed, its parent. References are dropped later by
// namespace_unlock_release.
void mount_umount_tree(struct mount_node *mnt, int how)
{
	LIST_HEAD(tmp_list);
	struct mount_node *p;

	if (how & UMOUNT_PROPAGATE)
		propagation_unlock(mnt);

	for (p = mnt; p; p = next_mnt(p, mnt)) {
		p->vfs.mnt_flags |= MNT_UMOUNT;
		// list_move puts each mount at the front, so descendants come before their ancestors: R
		// with child A yields A, R.
		list_move(&p->ns_link, &tmp_list);
	}
	list_for_each_entry(p, &tmp_list, ns_link)
		list_del_init(&p->sibling);

	if (how & UMOUNT_PROPAGATE)
		propagation_umount(&tmp_list);

	while (!list_empty(&tmp_list)) {
		struct mnt_namespace *ns;
		bool disconnect;

		p = list_first_entry(&tmp_list, struct mount_node, ns_link);
		list_del_init(&p->expiry_link);
		list_del_init(&p->ns_link);
		ns = p->ns;
		if (ns) {
			ns->mounts--;
			__touch_mnt_namespace(ns);
		}
		p->ns = NULL;
		if (how & UMOUNT_SYNC)
			p->vfs.mnt_flags |= MNT_SYNC_UMOUNT;

		disconnect = disconnect_mount(p, how);
		if (mnt_has_parent(p)) {
			// The parent loses the child's reference even when the two stay connected, so a
			// connected child does not keep an unmounted parent alive.
			mnt_add_count(p->parent, -1);
			// Back on the parent's list, so that the parent's last mntput finds it and moves it to
			// stuck_children.
			if (!disconnect)
				list_add_tail(&p->sibling, &p->parent->children);
			else
				mount_detach_from_parent(p);
		}
		mount_set_propagation(p, MS_PRIVATE);
		// A mount left connected is not queued; its reference goes when its parent dies or
		// mount_detach_at reaches it.
		if (disconnect)
			hlist_add_head(&p->umount_link, &deferred_umount_list);
	}
}

// Takes over both queues while still holding the semaphore, so each item has one releaser. The
// drops follow the up_write because a final mntput takes the semaphore itself.
void namespace_unlock_release(void)
{
	struct hlist_head head;
	struct hlist_node *p;
	struct mount_node *m;
	LIST_HEAD(list);

	hlist_move_list(&deferred_umount_list, &head);
	list_splice_init(&released_mountpoints, &list);
	up_write(&namespace_rwsem);

	while (!list_empty(&list)) {
		struct released_mp *r = list_first_entry(&list, struct released_mp, link);
		list_del(&r->link);
		dput(r->dentry);
		kfree(r);
	}
	if (likely(hlist_empty(&head)))
		return;
	// Lockless walkers may still be looking at the unhashed mounts.
	synchronize_rcu();
	hlist_for_each_entry_safe(m, p, &head, umount_link) {
		hlist_del(&m->umount_link);
		mntput(&m->vfs);
	}
}

// A quiet tree of n mounts has n references of its own and n-1 from children on their parents, and
// the caller's makes 2n. For three mounts the limit is 6, so one open file more gives 7 and the
// answer 0.
int may_umount_tree(struct vfsmount *m)
{
	struct mount_node *mnt = real_mount(m);
	int actual_refs = 0, minimum_refs = 0;

	lock_mount_hash();
	for (struct mount_node *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs <= minimum_refs;
}

// Unlike may_umount_tree, it asks propagation_busy, which needs the namespace lock as well.
int may_umount(struct vfsmount *mnt)
{
	int ret = 1;

	down_read(&namespace_rwsem);
	lock_mount_hash();
	if (propagation_busy(real_mount(mnt), 2))
		ret = 0;
	unlock_mount_hash();
	up_read(&namespace_rwsem);
	return ret;
}

// Removes whatever is mounted on dentry, under any parent and in any namespace. The reference from
// mountpoint_lookup keeps the entry valid while the loop empties its list.
void mount_detach_at(struct dentry *dentry)
{
	struct mountpoint_entry *mp;
	struct mount_node *mnt;

	namespace_lock();
	lock_mount_hash();
	mp = mountpoint_lookup(dentry);
	if (!mp)
		goto out_unlock;
	mount_event_counter++;
	while (!hlist_empty(&mp->mounts)) {
		mnt = hlist_entry(mp->mounts.first, struct mount_node, mp_link);
		// Already unmounted but left connected: only the detaching and the release remain, its
		// parent's count having been settled earlier.
		if (mnt->vfs.mnt_flags & MNT_UMOUNT) {
			mount_detach_from_parent(mnt);
			hlist_add_head(&mnt->umount_link, &deferred_umount_list);
		} else {
			mount_umount_tree(mnt, UMOUNT_CONNECTED);
		}
	}
	mountpoint_put(mp);
out_unlock:
	unlock_mount_hash();
	namespace_unlock_release();
}

bool mnt_may_suid(struct vfsmount *mnt)
{
	return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt));
}

bool mount_is_ours(struct vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

// The dentry flag covers all namespaces, so the caller's own mount list is searched for a mount on
// this dentry.
bool mount_is_local_mountpoint(struct dentry *dentry)
{
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct mount_node *mnt;
	bool is_covered = false;

	if (!d_mountpoint(dentry))
		return false;
	down_read(&namespace_rwsem);
	list_for_each_entry(mnt, &ns->mount_list, ns_link) {
		is_covered = mnt->mountpoint_dentry == dentry;
		if (is_covered)
			break;
	}
	up_read(&namespace_rwsem);
	return is_covered;
}

// --- attaching ---

static int count_mounts_in_tree(struct mount_node *mnt)
{
	int n = 0;
	for (struct mount_node *p = mnt; p; p = next_mnt(p, mnt))
		n++;
	return n;
}

// Reserves room for the tree in pending_mounts, which mount_commit_to_ns later adds to the count.
// Comparing with max - sum avoids overflow: with a limit of 100000, 99990 mounts and 5 pending, a
// tree of 5 fits and one of 6 gets -ENOSPC.
int mount_count_reserve(struct mnt_namespace *ns, struct mount_node *mnt)
{
	unsigned int max = (unsigned)READ_ONCE(sysctl_mount_max);
	unsigned int mounts = (unsigned)count_mounts_in_tree(mnt);
	unsigned int old = ns->mounts, pending = ns->pending_mounts;
	unsigned int sum = old + pending;

	if (sum < old || sum > max || mounts > max - sum)
		return -ENOSPC;
	ns->pending_mounts = pending + mounts;
	return 0;
}

// Stops before end, the mount whose allocation failed; NULL covers the whole tree. Mounts already
// shared keep their ids, which were theirs before.
void mount_tree_set_group_ids_undo(struct mount_node *mnt, struct mount_node *end)
{
	for (struct mount_node *p = mnt; p != end; p = next_mnt(p, mnt))
		if (p->group_id && !IS_MNT_SHARED(p))
			mount_group_id_put(p);
}

// All or nothing: a failure part way gives back the ids handed out so far.
int mount_tree_set_group_ids(struct mount_node *mnt)
{
	struct mount_node *p;

	for (p = mnt; p; p = next_mnt(p, mnt)) {
		if (!p->group_id && !IS_MNT_SHARED(p)) {
			int err = mount_group_id_get(p);
			if (err) {
				mount_tree_set_group_ids_undo(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

// Freezes the restrictions a copy carries into another user namespace, so that its users cannot
// lift them there.
void lock_mnt_tree(struct mount_node *mnt)
{
	for (struct mount_node *p = mnt; p; p = next_mnt(p, mnt)) {
		int flags = p->vfs.mnt_flags;
		flags |= MNT_LOCK_ATIME;
		if (flags & MNT_READONLY)
			flags |= MNT_LOCK_READONLY;
		if (flags & MNT_NODEV)
			flags |= MNT_LOCK_NODEV;
		if (flags & MNT_NOSUID)
			flags |= MNT_LOCK_NOSUID;
		if (flags & MNT_NOEXEC)
			flags |= MNT_LOCK_NOEXEC;
		// A mount on an expiry list stays unlocked so that it can still expire.
		if (list_empty(&p->expiry_link))
			flags |= MNT_LOCKED;
		p->vfs.mnt_flags = flags;
	}
}

// Attaches source_mnt, with its subtree, at dest_mp, and a copy at each place that receives
// propagation from dest_mnt. Steps that can fail run before the tree changes, so an error leaves
// dest_mnt as it was. The caller holds namespace_rwsem.
int mount_attach_tree(struct mount_node *source_mnt, struct mount_node *dest_mnt, struct mountpoint_entry *dest_mp,
		      bool moving)
{
	struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
	HLIST_HEAD(tree_list);
	struct mnt_namespace *ns = dest_mnt->ns;
	struct mountpoint_entry *smp;
	struct mount_node *child, *p;
	struct hlist_node *n;
	int err;

	// Room for tucking an existing mount under a propagated copy.
	smp = mountpoint_get(source_mnt->vfs.mnt_root);
	if (IS_ERR(smp))
		return (int)PTR_ERR(smp);

	// A move brings no new mounts into this namespace, so nothing is reserved.
	if (!moving) {
		err = mount_count_reserve(ns, source_mnt);
		if (err)
			goto out;
	}

	// Under a shared mount the new mounts become shared as well, so they need group ids before
	// copies are made.
	if (IS_MNT_SHARED(dest_mnt)) {
		err = mount_tree_set_group_ids(source_mnt);
		if (err)
			goto out_cleanup_ids;
		err = propagation_attach(dest_mnt, dest_mp, source_mnt, &tree_list);
		lock_mount_hash();
		if (err)
			goto out_cleanup;
		for (p = source_mnt; p; p = next_mnt(p, source_mnt))
			mount_set_propagation(p, MS_SHARED);
	} else {
		lock_mount_hash();
	}
	if (moving) {
		// Leaves the old parent's reference in place, as mount_unhash does not drop it.
		mount_detach_from_parent(source_mnt);
		mount_attach(source_mnt, dest_mnt, dest_mp);
		touch_mnt_namespace(source_mnt->ns);
	} else {
		if (source_mnt->ns) {
			// The anonymous namespace's list head leaves the tree's list.
			list_del_init(&source_mnt->ns->mount_list);
		}
		mount_set_mountpoint(dest_mnt, dest_mp, source_mnt);
		mount_commit_to_ns(source_mnt);
	}

	hlist_for_each_entry_safe(child, n, &tree_list, hash_node) {
		struct mount_node *q;
		// hash_node served as the link of tree_list until now; it must be free before the commit
		// puts it in the hash table.
		hlist_del_init(&child->hash_node);
		q = mount_hash_find(&child->parent->vfs, child->mountpoint_dentry);
		// Something already covers that spot: the copy slips in below, and the old mount q moves
		// onto the copy's root, so it stays on top.
		if (q)
			mount_change_mountpoint(child, smp, q);
		if (child->parent->ns->user_ns != user_ns)
			lock_mnt_tree(child);
		// The top of a propagated copy may be unmounted on its own; mounts below it keep their
		// lock.
		child->vfs.mnt_flags &= ~MNT_LOCKED;
		mount_commit_to_ns(child);
	}
	mountpoint_put(smp);
	unlock_mount_hash();
	return 0;

out_cleanup:
	while (!hlist_empty(&tree_list)) {
		child = hlist_entry(tree_list.first, struct mount_node, hash_node);
		// The copies will never be committed, so their namespaces' reservations are cancelled
		// before the unmount.
		child->parent->ns->pending_mounts = 0;
		mount_umount_tree(child, UMOUNT_SYNC);
	}
	unlock_mount_hash();
	mount_tree_set_group_ids_undo(source_mnt, NULL);
out_cleanup_ids:
	ns->pending_mounts = 0;
out:
	lock_mount_hash_excl();
	mountpoint_put(smp);
	unlock_mount_hash_excl();
	return err;
}

// Returns with the inode lock and namespace_rwsem held, in that order, to be released by
// mountpoint_unlock. On error neither is held. The path may have been moved to the top of a mount
// stack, and the caller still owns it.
struct mountpoint_entry *mountpoint_lock(struct path *path)
{
	struct vfsmount *mnt;
	struct dentry *dentry = path->dentry;

retry:
	inode_lock(dentry->d_inode);
	// Checked under the inode lock, so a directory being removed cannot become a mountpoint.
	if (unlikely(cant_mount(dentry))) {
		inode_unlock(dentry->d_inode);
		return (struct mountpoint_entry *)ERR_PTR(-ENOENT);
	}
	namespace_lock();
	mnt = mount_lookup_child(path);
	if (likely(!mnt)) {
		struct mountpoint_entry *mp = mountpoint_get(dentry);
		if (IS_ERR(mp)) {
			namespace_unlock_release();
			inode_unlock(dentry->d_inode);
			return mp;
		}
		return mp;
	}
	// Someone mounted here meanwhile: stack on top of it.
	namespace_unlock_release();
	// The inode is unlocked before path_put, which may drop the last hold on it.
	inode_unlock(path->dentry->d_inode);
	path_put(path);
	// The reference from mount_lookup_child passes to the path.
	path->mnt = mnt;
	dentry = path->dentry = dget(mnt->mnt_root);
	goto retry;
}

void mountpoint_unlock(struct mountpoint_entry *where)
{
	// Read first, since the entry may be freed by namespace_unlock_release below.
	struct dentry *dentry = where->dentry;

	lock_mount_hash_excl();
	mountpoint_put(where);
	unlock_mount_hash_excl();
	namespace_unlock_release();
	inode_unlock(dentry->d_inode);
}

// A directory covers only a directory and a file only a file; the file system must also allow user
// mounts.
int mount_graft(struct mount_node *mnt, struct mount_node *p, struct mountpoint_entry *mp)
{
	if (mnt->vfs.mnt_sb->s_flags & SB_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->dentry) != d_is_dir(mnt->vfs.mnt_root))
		return -ENOTDIR;
	return mount_attach_tree(mnt, p, mp, false);
}

// Climbs from mount to mount, replacing dentry by the mountpoint, until it reaches root's mount or
// the top; then a dentry comparison inside that mount decides. The mount tree must not change
// meanwhile.
bool path_reachable_from(struct mount_node *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->vfs != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mountpoint_dentry;
		mnt = mnt->parent;
	}
	return &mnt->vfs == root->mnt && is_subdir(dentry, root->dentry);
}

// The plain spinlock is enough: nothing changes, so readers need not retry.
bool path_is_under(const struct path *path1, const struct path *path2)
{
	bool res;

	lock_mount_hash_excl();
	res = path_reachable_from(real_mount(path1->mnt), path1->dentry, path2);
	unlock_mount_hash_excl();
	return res;
}

// A private copy of the mounts at and below path (the first one rooted at path itself), for
// walks that must not hold the namespace lock: the audit trees tag each mount's root.
struct vfsmount *collect_mounts(const struct path *path)
{
	struct mount_node *tree;

	namespace_lock();
	if (!check_mnt(real_mount(path->mnt)))
		tree = (struct mount_node *)ERR_PTR(-EINVAL);
	else
		tree = mount_copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
	if (!IS_ERR(tree)) {
		// Nobody else ever sees the copy: dropped, it goes at once, not on the way back to
		// user space, so that what it pinned is free when its walker is done.
		tree->vfs.mnt_flags |= MNT_INTERNAL;
		struct mount_node *m;
		// This walk starts after tree itself, which is why tree is marked separately above.
		list_for_each_entry(m, &tree->ns_link, ns_link)
			m->vfs.mnt_flags |= MNT_INTERNAL;
	}
	namespace_unlock_release();
	if (IS_ERR(tree))
		return (struct vfsmount *)tree;
	return &tree->vfs;
}

// Ends what collect_mounts began; the mounts are internal, so their cleanup is complete on return.
void drop_collected_mounts(struct vfsmount *mnt)
{
	namespace_lock();
	lock_mount_hash();
	mount_umount_tree(real_mount(mnt), 0);
	unlock_mount_hash();
	namespace_unlock_release();
}

// The copy's mounts hang on its root's namespace list; f's first non-zero answer ends the walk.
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
	// The root acts as the list's head and the loop would skip it, so it is visited first.
	int res = f(root, arg);
	if (res)
		return res;
	struct mount_node *mnt;
	list_for_each_entry(mnt, &real_mount(root)->ns_link, ns_link) {
		res = f(&mnt->vfs, arg);
		if (res)
			return res;
	}
	return 0;
}

// Compares the task's root with the topmost mount stacked on the namespace's root; a plain
// comparison with the lowest one would call every task chrooted once something covers it.
bool current_chrooted(void)
{
	struct path ns_root;
	struct path fs_root;
	bool chrooted;

	ns_root.mnt = &current->nsproxy->mnt_ns->root->vfs;
	ns_root.dentry = ns_root.mnt->mnt_root;
	path_get(&ns_root);
	while (d_mountpoint(ns_root.dentry)) {
		struct vfsmount *child = mount_lookup_child(&ns_root);
		// The dentry may be flagged for a mount elsewhere, so finding no child ends the climb.
		if (!child)
			break;
		path_put(&ns_root);
		ns_root.mnt = child;
		ns_root.dentry = dget(child->mnt_root);
	}
	get_fs_root(current->fs, &fs_root);
	chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

// The copy has no namespace and is marked internal, so the last mntput releases it at once.
struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount_node *p = mount_clone(real_mount(path->mnt), path->dentry, CL_PRIVATE);

	if (IS_ERR(p))
		return (struct vfsmount *)p;
	p->vfs.mnt_flags |= MNT_INTERNAL;
	return &p->vfs;
}

// Tells whether a mount below dentry is locked, in which case copying without its children would
// expose what it hides.
bool has_locked_children(struct mount_node *mnt, struct dentry *dentry)
{
	struct mount_node *child;

	list_for_each_entry(child, &mnt->children, sibling) {
		if (!is_subdir(child->mountpoint_dentry, dentry))
			continue;
		if (child->vfs.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

// Copies the single mount without its children, provided that it is in the caller's namespace, may
// be bound and has no locked child below the path.
struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount_node *old_mnt = real_mount(path->mnt);
	struct mount_node *new_mnt;

	down_read(&namespace_rwsem);
	if (IS_MNT_UNBINDABLE(old_mnt) || !check_mnt(old_mnt) || has_locked_children(old_mnt, path->dentry)) {
		up_read(&namespace_rwsem);
		return (struct vfsmount *)ERR_PTR(-EINVAL);
	}
	new_mnt = mount_clone(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_rwsem);
	if (IS_ERR(new_mnt))
		return (struct vfsmount *)new_mnt;
	// A non-NULL ns keeps mntput on its cheap path, so the mount must be ended with kern_unmount.
	new_mnt->ns = MNT_NS_INTERNAL;
	return &new_mnt->vfs;
}

// --- namespaces ---

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon)
{
	// Detached trees count too: each holds a namespace as long as its descriptor lives.
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
	if (!ucounts)
		return (struct mnt_namespace *)ERR_PTR(-ENOSPC);
	struct mnt_namespace *new_ns = (struct mnt_namespace *)kzalloc(sizeof(*new_ns), GFP_KERNEL);

	if (!new_ns) {
		dec_ucount(ucounts, UCOUNT_MNT_NAMESPACES);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	new_ns->ucounts = ucounts;
	// An anonymous namespace keeps sequence 0; the numbered ones start at 1.
	if (!anon)
		new_ns->seq = ++mnt_ns_sequence;
	atomic_set(&new_ns->count, 1);
	INIT_LIST_HEAD(&new_ns->mount_list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->user_ns = user_ns;
	new_ns->ns.ops = &mntns_operations;
	return new_ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	dec_ucount(ns->ucounts, UCOUNT_MNT_NAMESPACES);
	kfree(ns);
}

// The last reference unmounts the whole tree. This clears ns in its mounts and waits out lockless
// readers before the namespace is freed.
void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	namespace_lock();
	lock_mount_hash();
	mount_umount_tree(ns->root, 0);
	unlock_mount_hash();
	namespace_unlock_release();
	free_mnt_ns(ns);
}

// Builds the first namespace around a rootfs mount and makes it the current task's root and
// working directory. Failure panics, as nothing can run without a root.
static void __init init_mount_tree(void)
{
	struct vfsmount *mnt;
	struct mount_node *m;
	struct mnt_namespace *ns;
	struct path root;

	mnt = vfs_kern_mount(get_fs_type("rootfs"), 0, "rootfs", NULL);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");

	ns = alloc_mnt_ns(&init_user_ns, false);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	m = real_mount(mnt);
	m->ns = ns;
	ns->root = m;
	// Set by hand because this mount has no parent and so never passes through mount_commit_to_ns.
	ns->mounts = 1;
	list_add(&m->ns_link, &ns->mount_list);
	init_task.nsproxy->mnt_ns = ns;
	// The namespace is now held by init_task's nsproxy and by init_mnt_ns_ptr, hence a second
	// reference.
	get_mnt_ns(ns);
	init_mnt_ns_ptr = ns;

	root.mnt = mnt;
	root.dentry = mnt->mnt_root;
	// Nothing may unmount or cover away the first root from below.
	mnt->mnt_flags |= MNT_LOCKED;

	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

struct kobject *fs_kobj;

// The order matters: the cache, hash tables and delayed work must exist before the first mount is
// made or released, and the file systems before init_mount_tree asks for one.
void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount_node), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      NULL);
	mount_hash_table = (struct hlist_head *)alloc_large_system_hash("Mount-cache", sizeof(struct hlist_head),
									 mhash_entries, 19, HASH_ZERO, &m_hash_shift,
									 &m_hash_mask, 0, 0);
	mountpoint_hash_table = (struct hlist_head *)alloc_large_system_hash(
		"Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
		&mp_hash_mask, 0, 0);
	if (!mount_hash_table || !mountpoint_hash_table)
		panic("Failed to allocate mount hash table\n");
	INIT_DELAYED_WORK(&deferred_mntput_work, deferred_mntput_fn);

	kernfs_init();
	int err = sysfs_init();
	// Booting can go on without sysfs, so this only warns, unlike a missing hash table.
	if (err)
		pr_warn("%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", NULL);
	if (!fs_kobj)
		pr_warn("%s: kobj create error\n", __func__);
	// tmpfs first: the first root may be one.
	shmem_init();
	init_rootfs();
	init_mount_tree();
}
