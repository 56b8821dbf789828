// Superblocks: creation and sharing (sget_fc and the get_tree helpers), the two kinds of
// reference, shutdown, freezing and thawing, remount, walks over every superblock, and
// the shrinker that trims each superblock's dentry and inode caches.
//
// super_blocks_lock guards the list, s_count, every type's fs_supers and s_instances;
// s_umount is never taken while holding it (walkers pin with a passive reference first).
#include <ombri/security.h>
#include <ombri/buffer_head.h>
#include <ombri/backing-dev.h>
#include <ombri/cleancache.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/fscrypt.h>
#include <ombri/fs_context.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/idr.h>
#include <ombri/list_lru.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include "inode_internal.h"

// Carries a superblock from allocation to freeing under two counts: s_active counts users, and all
// of them together own one unit of s_count, which keeps only the memory and the place on the list.
// sget_common shares a live superblock or publishes a new one, returned with s_umount held for
// writing; the mount helpers fill it and vfs_get_tree marks it SB_BORN. Dropping the last active
// reference runs the type's kill_sb, and dropping the last passive one frees the memory through
// RCU and a work item. A freeze closes the write levels in turn and keeps its own active reference
// until the thaw.
LIST_HEAD(super_blocks_list);
DEFINE_SPINLOCK(super_blocks_lock);
static DEFINE_IDA(anon_dev_ida);

// Every operation is null here, so code that tests a single operation can follow s_op before the
// fill has installed the real table.
static const struct super_operations default_op = {};
static int super_thaw_locked(struct super_block *sb);

static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

/* ---- the shrinker ---- */

static unsigned long super_shrink_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	long fs_objects = 0, total_objects, freed = 0, dentries, inodes;

	// Reclaim that may not enter file systems must not wait on them either.
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	// Reclaim can start in a task that already holds this s_umount, so waiting here could
	// deadlock; a busy superblock is skipped for now.
	if (!down_read_trylock(&sb->s_umount))
		return SHRINK_STOP;
	// Winning the lock does not prove the superblock is live: it may already have been shut down,
	// or never have been born.
	if (hlist_unhashed(&sb->s_instances) || !sb->s_root || !(sb->s_flags & SB_BORN)) {
		up_read(&sb->s_umount);
		return SHRINK_STOP;
	}
	if (sb->s_op->nr_cached_objects)
		fs_objects = sb->s_op->nr_cached_objects(sb, sc);
	inodes = (long)list_lru_shrink_count(&sb->s_inode_lru, sc);
	dentries = (long)list_lru_shrink_count(&sb->s_dentry_lru, sc);
	// The extra one keeps the divisor above zero when every cache is empty.
	total_objects = dentries + inodes + fs_objects + 1;

	// Proportion the request without overflowing the product.
	unsigned long q = sc->nr_to_scan / (unsigned long)total_objects;
	unsigned long r = sc->nr_to_scan % (unsigned long)total_objects;
	// Splitting nr_to_scan into quotient and remainder avoids the large product nr_to_scan *
	// count. With 1024 to scan, 600 dentries, 399 inodes and no other objects, the total is 1000,
	// q is 1 and r is 24: dentries get 600 + 14 = 614 and inodes 399 + 9 = 408.
	auto share = [&](long count) { return (long)(q * (unsigned long)count + r * (unsigned long)count / (unsigned long)total_objects); };
	long dentry_share = share(dentries), inode_share = share(inodes), fs_share = share(fs_objects);

	// Dentries first: each pins an inode. At least one object of each cache is scanned.
	sc->nr_to_scan = (unsigned long)dentry_share + 1;
	freed = dcache_sb_scan(sb, sc);
	sc->nr_to_scan = (unsigned long)inode_share + 1;
	freed += sb_inode_lru_prune(sb, sc);
	// A nonzero share can only come from nr_cached_objects, so a file system that supplies that
	// operation must supply free_cached_objects too.
	if (fs_share) {
		sc->nr_to_scan = (unsigned long)fs_share + 1;
		freed += sb->s_op->free_cached_objects(sb, sc);
	}
	up_read(&sb->s_umount);
	return (unsigned long)freed;
}

// Estimates the freeable objects without taking s_umount, so the figure may be stale by the time
// super_shrink_scan runs. The superblock cannot be freed meanwhile, because
// deactivate_locked_super unregisters the shrinker before it tears anything down.
static unsigned long super_shrink_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	if (!(READ_ONCE(sb->s_flags) & SB_BORN))
		return 0;
	smp_rmb(); // a born superblock is fully built
	unsigned long total = 0;
	if (sb->s_op && sb->s_op->nr_cached_objects)
		total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_shrink_count(&sb->s_dentry_lru, sc);
	total += list_lru_shrink_count(&sb->s_inode_lru, sc);
	// SHRINK_EMPTY says that there is nothing to free, while the plain 0 above only says that the
	// superblock is not ready yet.
	if (!total)
		return SHRINK_EMPTY;
	// Scales by the pressure percentage, dividing first so that a large total does not overflow.
	// For a total of 250 and a pressure of 50 this gives 2 * 50 + 50 * 50 / 100 = 125.
	unsigned long p = (unsigned long)sysctl_vfs_cache_pressure;
	return (total / 100) * p + (total % 100) * p / 100;
}

/* ---- allocation and the passive reference ---- */

static void super_free_rcu_work(struct work_struct *work)
{
	struct super_block *s = container_of(work, struct super_block, destroy_work);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	fscrypt_sb_free(s);
	security_sb_free(s);
	kfree(s);
}

// RCU callbacks may not sleep, and percpu_free_rwsem can, so the real freeing is handed to a work
// item.
static void super_free_rcu(struct rcu_head *head)
{
	struct super_block *s = container_of(head, struct super_block, rcu);
	INIT_WORK(&s->destroy_work, super_free_rcu_work);
	schedule_work(&s->destroy_work);
}

// Undoes super_alloc for a superblock that was never put on a list. Nobody else can have seen it,
// so it is freed at once with no RCU grace period, and its shrinker is only preallocated, not
// registered. The caller must have dropped super_blocks_lock, since the teardown can sleep.
static void super_destroy_unused(struct super_block *s)
{
	up_write(&s->s_umount);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	kfree(s->s_subtype);
	free_prealloced_shrinker(&s->s_shrink);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	security_sb_free(s);
	kfree(s);
}

// Returns a superblock with s_umount held for writing, one active and one passive reference, and
// nothing published yet, or NULL on failure. It allocates with GFP_KERNEL and may sleep, so it
// must not be called under super_blocks_lock.
static struct super_block *super_alloc(struct file_system_type *type, int flags, struct user_namespace *user_ns)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
	if (!s)
		return NULL;
	INIT_LIST_HEAD(&s->s_mounts);
	s->s_user_ns = user_ns;
	if (security_sb_alloc(s)) {
		kfree(s);
		return NULL;
	}
	init_rwsem(&s->s_umount);
	// the creator holds it until the superblock is filled
	down_write(&s->s_umount);

	// Counts the semaphores that are ready, for the unwinding below: if the second one fails,
	// inited is 1 and only rw_sem[0] is freed.
	int inited = 0;
	for (; inited < SB_FREEZE_LEVELS; inited++)
		if (__percpu_init_rwsem(&s->s_writers.rw_sem[inited], sb_writers_name[inited], NULL))
			goto fail_sems;
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_bdi = &noop_backing_dev_info;
	s->s_flags = (unsigned long)(unsigned int)flags;
	if (s->s_user_ns != &init_user_ns)
		s->s_iflags |= SB_I_NODEV;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_BL_HEAD(&s->s_roots);
	mutex_init(&s->s_sync_lock);
	INIT_LIST_HEAD(&s->s_inodes);
	spin_lock_init(&s->s_inode_list_lock);
	INIT_LIST_HEAD(&s->s_inodes_wb);
	spin_lock_init(&s->s_inode_wblist_lock);
	INIT_LIST_HEAD(&s->s_list);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	init_rwsem(&s->dqio_sem);
	s->s_maxbytes = 0x7FFFFFFF;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->s_time_min = TIME64_MIN;
	s->s_time_max = TIME64_MAX;
	s->cleancache_poolid = -1;

	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.scan_objects = super_shrink_scan;
	s->s_shrink.count_objects = super_shrink_count;
	s->s_shrink.batch = 1024;
	s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
	if (prealloc_shrinker(&s->s_shrink))
		goto fail_sems_all;
	if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
		goto fail_shrinker;
	if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink)) {
		list_lru_destroy(&s->s_dentry_lru);
		goto fail_shrinker;
	}
	return s;

fail_shrinker:
	free_prealloced_shrinker(&s->s_shrink);
fail_sems_all:
	// All the semaphores exist on this path, so the loop below must free the whole set.
	inited = SB_FREEZE_LEVELS;
fail_sems:
	while (inited-- > 0)
		percpu_free_rwsem(&s->s_writers.rw_sem[inited]);
	up_write(&s->s_umount);
	security_sb_free(s);
	kfree(s);
	return NULL;
}

// super_blocks_lock held.
static void super_put_passive(struct super_block *s)
{
	if (!--s->s_count) {
		// The superblock leaves super_blocks_list only here, at the last passive reference. That
		// is why a walker that holds one can sleep and still step on to the next entry.
		list_del_init(&s->s_list);
		// The LRU lists must be gone by now: destroying them may sleep, and this runs under a
		// spinlock.
		WARN_ON(s->s_dentry_lru.node);
		WARN_ON(s->s_inode_lru.node);
		WARN_ON(!list_empty(&s->s_mounts));
		kfree(s->s_subtype);
		call_rcu(&s->rcu, super_free_rcu);
	}
}

static void put_super(struct super_block *sb)
{
	spin_lock(&super_blocks_lock);
	super_put_passive(sb);
	spin_unlock(&super_blocks_lock);
}

// Drops one active reference; s_umount must be held for writing and is released on both paths.
// When the count reaches zero, the type's kill_sb does the shutdown and releases the lock by way
// of generic_shutdown_super.
void deactivate_locked_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;
	if (atomic_dec_and_test(&s->s_active)) {
		// No shrinker call may run once teardown starts. Waiting for one here with s_umount held
		// does not deadlock, because super_shrink_scan only tries the lock.
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		// may sleep, so here rather than under the list lock
		list_lru_destroy(&s->s_dentry_lru);
		list_lru_destroy(&s->s_inode_lru);
		put_filesystem(fs);
		// Gives back the passive reference that the active ones owned together. The memory may
		// live on while a walker still pins it.
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

// Drops an active reference without the lock unless it is the last. A count of 3 becomes 2 at
// once; a count of 1 is left alone until s_umount is held, and deactivate_locked_super then
// decides again, since another task may have gained a reference in between.
void deactivate_super(struct super_block *s)
{
	if (!atomic_add_unless(&s->s_active, -1, 1)) {
		down_write(&s->s_umount);
		deactivate_locked_super(s);
	}
}

// Entered with super_blocks_lock held, which it drops.
bool super_grab_active(struct super_block *s)
{
	// The passive reference keeps s in memory while this sleeps on s_umount. That wait lasts until
	// a creator has finished filling or a shutdown has left the type's list, so callers that get
	// false can search again without finding the same dying superblock. On true the caller owns an
	// active reference and holds s_umount for writing.
	s->s_count++;
	spin_unlock(&super_blocks_lock);
	down_write(&s->s_umount);
	if ((s->s_flags & SB_BORN) && atomic_inc_not_zero(&s->s_active)) {
		// The active reference now keeps the superblock, so the temporary passive one can go.
		put_super(s);
		return true;
	}
	up_write(&s->s_umount);
	put_super(s);
	return false;
}

void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
	up_write(&sb->s_umount);
	put_super(sb);
}

/* ---- shutdown ---- */

void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	// A superblock whose fill failed before setting a root has no dentries or inodes to tear down,
	// and skips straight to leaving the type's list.
	if (sb->s_root) {
		// Dentries pin inodes, so they go first; dirty data is written before evict_inodes
		// discards the inodes, and put_super runs after that because evicting an inode may still
		// need the file system's private data.
		shrink_dcache_for_umount(sb);
		sync_filesystem(sb);
		sb->s_flags &= ~SB_ACTIVE;
		cleancache_invalidate_fs(sb);
		// Watched inodes are pinned by their marks: the watchers hear the unmount and let go.
		fsnotify_sb_delete(sb);
		evict_inodes(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = NULL;
		}
		if (sop->put_super)
			sop->put_super(sb);
		if (!list_empty(&sb->s_inodes))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	spin_lock(&super_blocks_lock);
	// Until this point sget_common can still find the superblock and waits on s_umount, so a new
	// mount cannot start beside a half-finished shutdown. Unhashing is also the mark by which the
	// list walks and the shrinker recognise a dead superblock.
	hlist_del_init(&sb->s_instances);
	spin_unlock(&super_blocks_lock);
	up_write(&sb->s_umount);
	if (sb->s_iflags & SB_I_PERSB_BDI) {
		bdi_unregister(sb->s_bdi);
		bdi_put(sb->s_bdi);
		sb->s_iflags &= ~SB_I_PERSB_BDI;
	}
	sb->s_bdi = &noop_backing_dev_info;
}

int get_anon_bdev(dev_t *p)
{
	// GFP_ATOMIC because sget_common calls the set callback, and so this, under super_blocks_lock.
	// Numbers start at 1, which leaves minor 0 unused.
	int dev = ida_alloc_range(&anon_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, (unsigned)dev);
	return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&anon_dev_ida, MINOR(dev)); }

int set_anon_super(struct super_block *s, void *data) { return get_anon_bdev(&s->s_dev); }
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc) { return set_anon_super(sb, NULL); }

void kill_anon_super(struct super_block *sb)
{
	// The device number goes back only after the shutdown, so a new superblock cannot receive it
	// while this one still has live inodes.
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	// File systems that keep their whole tree pinned in the dentry cache hold an extra reference
	// on each dentry; these must be dropped or the shutdown would find the dentries busy.
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

/* ---- finding or creating ---- */

static struct super_block *sget_common(struct file_system_type *type, struct fs_context *fc,
				       struct user_namespace *user_ns, int flags,
				       bool (*test)(struct super_block *, void *, struct fs_context *),
				       int (*set)(struct super_block *, void *, struct fs_context *), void *data)
{
	struct super_block *s = NULL;
	struct super_block *old;
	int err;

retry:
	spin_lock(&super_blocks_lock);
	if (test) {
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data, fc))
				continue;
			// A match owned by another user namespace is refused rather than shared.
			if (user_ns != old->s_user_ns) {
				spin_unlock(&super_blocks_lock);
				if (s)
					super_destroy_unused(s);
				return (struct super_block *)ERR_PTR(-EBUSY);
			}
			// The lock was dropped while waiting, so the list may have changed and the search must
			// begin again. A spare s allocated in an earlier round is kept for the next.
			if (!super_grab_active(old))
				goto retry;
			if (s)
				super_destroy_unused(s);
			return old;
		}
	}
	// Allocation sleeps, so the lock is dropped for it and the search repeated: another task may
	// have published a matching superblock meanwhile, and without the second look there would be
	// two.
	if (!s) {
		spin_unlock(&super_blocks_lock);
		s = super_alloc(type, flags, user_ns);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}
	// Copied before set runs so that the callback can use it. The context gives up its pointer
	// only once set has succeeded; after a failure, or when an existing superblock is shared, it
	// still owns the data.
	if (fc)
		s->s_fs_info = fc->s_fs_info;
	err = set(s, data, fc);
	if (err) {
		s->s_fs_info = NULL;
		spin_unlock(&super_blocks_lock);
		super_destroy_unused(s);
		return (struct super_block *)ERR_PTR(err);
	}
	if (fc) {
		fc->s_fs_info = NULL;
		s->s_iflags |= fc->s_iflags;
	}
	s->s_type = type;
	snprintf(s->s_id, sizeof(s->s_id), "%s", type->name);
	// Publishing happens under the same hold of the lock as the failed search, which keeps
	// matching superblocks unique. Others can find s from here on, but they block on s_umount,
	// which the caller still holds for writing.
	list_add_tail(&s->s_list, &super_blocks_list);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	spin_unlock(&super_blocks_lock);
	get_filesystem(type);
	// Registration can sleep, so it waits until the spinlock is dropped. The shrinker may be
	// called at once, but it does nothing before SB_BORN is set.
	register_shrinker_prepared(&s->s_shrink);
	return s;
}

// Carries a pair of context-style callbacks through the data pointer of sget_common, which expects
// one callback shape for both families of callers.
struct sget_fc_fns {
	int (*test)(struct super_block *, struct fs_context *);
	int (*set)(struct super_block *, struct fs_context *);
};
static bool sget_fc_test(struct super_block *s, void *data, struct fs_context *fc)
{
	return ((struct sget_fc_fns *)data)->test(s, fc);
}
static int sget_fc_set(struct super_block *s, void *data, struct fs_context *fc)
{
	return ((struct sget_fc_fns *)data)->set(s, fc);
}

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *))
{
	struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
	// Living on the stack is enough, as sget_common uses the pair only during the call. A null
	// test must be passed on as null, not wrapped, because that is how sget_common knows to skip
	// the search and always create.
	struct sget_fc_fns fns = {test, set};
	return sget_common(fc->fs_type, fc, user_ns, (int)fc->sb_flags, test ? sget_fc_test : NULL, sget_fc_set, &fns);
}

// The same adapter for callers without a context; it also carries their own data pointer, since
// the data slot is taken by this structure.
struct sget_fns {
	int (*test)(struct super_block *, void *);
	int (*set)(struct super_block *, void *);
	void *data;
};
static bool sget_test(struct super_block *s, void *data, struct fs_context *)
{
	struct sget_fns *f = (struct sget_fns *)data;
	return f->test(s, f->data);
}
static int sget_set(struct super_block *s, void *data, struct fs_context *)
{
	struct sget_fns *f = (struct sget_fns *)data;
	return f->set(s, f->data);
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
{
	struct sget_fns fns = {test, set, data};
	return sget_common(type, NULL, &init_user_ns, flags & ~SB_SUBMOUNT, test ? sget_test : NULL, sget_set, &fns);
}

static int super_test_single(struct super_block *s, struct fs_context *fc) { return 1; }
static int super_test_keyed(struct super_block *s, struct fs_context *fc) { return s->s_fs_info == fc->s_fs_info; }

// On success fc->root holds a dentry reference, and the superblock is left with an active
// reference and s_umount held for writing. On failure all three are given back.
int vfs_get_super(struct fs_context *fc, enum vfs_get_super_keying keying,
		  int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
	int (*test)(struct super_block *, struct fs_context *) = NULL;
	switch (keying) {
	case vfs_get_single_super:
	case vfs_get_single_reconf_super:
		test = super_test_single;
		break;
	case vfs_get_keyed_super:
		test = super_test_keyed;
		break;
	case vfs_get_independent_super:
		break;
	default:
		BUG();
	}
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	// No root means that the superblock was just created: one that sget_common shares must be
	// born, and so has been filled.
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
		fc->root = dget(sb->s_root);
	} else {
		fc->root = dget(sb->s_root);
		if (keying == vfs_get_single_reconf_super) {
			int err = super_reconfigure(fc);
			if (err < 0) {
				// The root reference must go before the active one, which might be the last and
				// start the shutdown.
				dput(fc->root);
				fc->root = NULL;
				deactivate_locked_super(sb);
				return err;
			}
		}
	}
	return 0;
}

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, vfs_get_independent_super, fill_super);
}
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, vfs_get_single_super, fill_super);
}
int get_tree_single_reconf(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, vfs_get_single_reconf_super, fill_super);
}
int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *), void *key)
{
	// The key travels in s_fs_info: super_test_keyed compares it there, and sget_common moves it
	// into a newly created superblock.
	fc->s_fs_info = key;
	return vfs_get_super(fc, vfs_get_keyed_super, fill_super);
}

static int test_single_legacy(struct super_block *s, void *data) { return 1; }

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, NULL, set_anon_super, flags, NULL);
	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	int error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);
}

int reconfigure_single(struct super_block *s, int flags, void *data)
{
	struct fs_context *fc = fs_context_for_reconfigure(s->s_root, (unsigned)flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	int ret = parse_monolithic_data(fc, data);
	if (ret >= 0)
		ret = super_reconfigure(fc);
	put_fs_context(fc);
	return ret;
}

// Legacy counterpart of the single reconfiguring get_tree: the first mount fills the superblock,
// and each later one applies its flags and options to the shared one. The returned root carries a
// reference, with s_umount still held.
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s = sget(fs_type, test_single_legacy, set_anon_super, flags, NULL);
	if (IS_ERR(s))
		return (struct dentry *)ERR_CAST(s);
	int error;
	if (!s->s_root) {
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (!error)
			s->s_flags |= SB_ACTIVE;
	} else {
		error = reconfigure_single(s, flags, data);
	}
	if (unlikely(error)) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	return dget(s->s_root);
}

int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
		BUG();
	}
	struct super_block *sb = fc->root->d_sb;
	WARN_ON(!sb->s_bdi);
	// The lock-free shrinker count reads only born superblocks: publish a whole one.
	smp_wmb();
	// Pairs with the read barrier in super_shrink_count, which looks at this flag without a lock.
	sb->s_flags |= SB_BORN;
	// The modules check the new superblock and apply the options they took from the mount.
	error = security_sb_kern_mount(sb);
	if (!error)
		error = security_sb_set_mnt_opts(sb, fc->security, 0, NULL);
	if (unlikely(error)) {
		fc_drop_locked(fc);
		return error;
	}
	WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
	     (long long)sb->s_maxbytes);
	return 0;
}

/* ---- reconfiguration ---- */

int super_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	bool remount_ro = false;
	bool force = fc->sb_flags & SB_FORCE;
	int retval;

	if (fc->sb_flags_mask & ~MS_RMT_MASK)
		return -EINVAL;
	// Refusing to remount while frozen keeps the read-only state fixed from freeze to thaw.
	// super_thaw_locked relies on this to tell whether the write levels were closed.
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	if (fc->sb_flags_mask & SB_RDONLY)
		remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);

	shrink_dcache_sb(sb);

	if (remount_ro) {
		if (force) {
			sb->s_readonly_remount = 1;
			smp_wmb();
		}
		// Without the mount layer nothing can hold the superblock open for writing.
	}
	if (fc->ops->reconfigure) {
		retval = fc->ops->reconfigure(fc);
		if (retval) {
			// Without force the failure leaves the flags untouched. A forced remount only warns
			// and goes on, so an emergency remount turns the superblock read-only whatever the
			// file system answers.
			if (!force) {
				sb->s_readonly_remount = 0;
				return retval;
			}
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}
	// Only bits in the mask change. An emergency remount asks for SB_RDONLY | SB_FORCE with a mask
	// of SB_RDONLY, so the read-only bit is set, SB_FORCE is dropped and every other flag stays.
	unsigned long flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	smp_wmb();
	WRITE_ONCE(sb->s_flags, flags);
	smp_wmb();
	sb->s_readonly_remount = 0;
	return 0;
}

/* ---- walks ---- */

namespace {

// One step of a walk under super_blocks_lock: f runs on sb if it is live, with the lock
// dropped and sb held passively; the previous one is let go once sb keeps the walk's place.
void visit_super(struct super_block *sb, struct super_block **prev, void (*f)(struct super_block *, void *),
		 void *arg)
{
	sb->s_count++;
	spin_unlock(&super_blocks_lock);
	down_read(&sb->s_umount);
	// Checked again under s_umount, since a shutdown may have finished while this waited for the
	// lock. The callback may sleep but must not take or release s_umount itself.
	if (sb->s_root && (sb->s_flags & SB_BORN))
		f(sb, arg);
	up_read(&sb->s_umount);
	spin_lock(&super_blocks_lock);
	if (*prev)
		super_put_passive(*prev);
	*prev = sb;
}

} // namespace

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = NULL;
	spin_lock(&super_blocks_lock);
	list_for_each_entry(sb, &super_blocks_list, s_list) {
		if (!hlist_unhashed(&sb->s_instances))
			visit_super(sb, &p, f, arg);
	}
	// The last superblock visited is still pinned, as each step releases only the one before it.
	if (p)
		super_put_passive(p);
	spin_unlock(&super_blocks_lock);
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
	struct super_block *sb, *p = NULL;
	spin_lock(&super_blocks_lock);
	hlist_for_each_entry(sb, &type->fs_supers, s_instances)
		visit_super(sb, &p, f, arg);
	if (p)
		super_put_passive(p);
	spin_unlock(&super_blocks_lock);
}

// Returns the live superblock with this device number, holding a passive reference and s_umount
// for reading, which drop_super releases together; NULL if there is none.
struct super_block *super_get_by_dev(dev_t dev)
{
	struct super_block *sb;
	spin_lock(&super_blocks_lock);
rescan:
	list_for_each_entry(sb, &super_blocks_list, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (sb->s_dev == dev) {
			sb->s_count++;
			spin_unlock(&super_blocks_lock);
			down_read(&sb->s_umount);
			if (sb->s_root && (sb->s_flags & SB_BORN))
				return sb;
			// A dying superblock is unhashed before its s_umount is released, so the new scan
			// passes over it instead of spinning.
			up_read(&sb->s_umount);
			spin_lock(&super_blocks_lock);
			super_put_passive(sb);
			goto rescan;
		}
	}
	spin_unlock(&super_blocks_lock);
	return NULL;
}

// Found by its block device, with s_umount (shared or exclusive); rescans from the head
// when the one found is dying or not yet born.
static struct super_block *super_get_by_bdev(struct block_device *bdev, bool excl)
{
	// The caller must release the result in the mode it asked for: drop_super after a shared
	// lookup, drop_super_exclusive after an exclusive one.
	struct super_block *sb;
	if (!bdev)
		return NULL;
	spin_lock(&super_blocks_lock);
rescan:
	list_for_each_entry(sb, &super_blocks_list, s_list) {
		if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != bdev)
			continue;
		sb->s_count++;
		spin_unlock(&super_blocks_lock);
		if (excl)
			down_write(&sb->s_umount);
		else
			down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & SB_BORN))
			return sb;
		if (excl)
			up_write(&sb->s_umount);
		else
			up_read(&sb->s_umount);
		spin_lock(&super_blocks_lock);
		super_put_passive(sb);
		goto rescan;
	}
	spin_unlock(&super_blocks_lock);
	return NULL;
}

struct super_block *get_super(struct block_device *bdev) { return super_get_by_bdev(bdev, false); }

static struct super_block *super_get_thawed(struct block_device *bdev, bool excl)
{
	for (;;) {
		struct super_block *s = super_get_by_bdev(bdev, excl);
		if (!s || s->s_writers.frozen == SB_UNFROZEN)
			return s;
		if (excl)
			up_write(&s->s_umount);
		else
			up_read(&s->s_umount);
		// The thaw needs s_umount for writing, so it is released before sleeping; the passive
		// reference keeps s valid. The lookup is then repeated, because the superblock may have
		// been frozen again or shut down since.
		wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
		put_super(s);
	}
}

struct super_block *get_super_thawed(struct block_device *bdev) { return super_get_thawed(bdev, false); }
struct super_block *get_super_exclusive_thawed(struct block_device *bdev) { return super_get_thawed(bdev, true); }

// Returns an active reference without s_umount, so the superblock stays mounted until the caller
// drops it with deactivate_super.
struct super_block *get_active_super(struct block_device *bdev)
{
	struct super_block *sb;
	if (!bdev)
		return NULL;
restart:
	spin_lock(&super_blocks_lock);
	list_for_each_entry(sb, &super_blocks_list, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (sb->s_bdev == bdev) {
			if (!super_grab_active(sb))
				goto restart;
			up_write(&sb->s_umount);
			return sb;
		}
	}
	spin_unlock(&super_blocks_lock);
	return NULL;
}

/* ---- emergency remount and thaw ---- */

// Visits every superblock that is not shut down, each pinned by a passive reference and
// locked for writing while f runs.
static void emergency_walk(void (*f)(struct super_block *))
{
	struct super_block *sb, *p = NULL;
	spin_lock(&super_blocks_lock);
	list_for_each_entry(sb, &super_blocks_list, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		sb->s_count++;
		spin_unlock(&super_blocks_lock);
		down_write(&sb->s_umount);
		// The callback must release s_umount, which this walk takes but does not drop.
		f(sb);
		spin_lock(&super_blocks_lock);
		if (p)
			super_put_passive(p);
		// Stays pinned until the next superblock is done, because the loop still reads its list
		// link to move on.
		p = sb;
	}
	if (p)
		super_put_passive(p);
	spin_unlock(&super_blocks_lock);
}

// s_umount held for writing; released here.
static void emergency_remount_one(struct super_block *sb)
{
	// Skips superblocks with no block device behind them and those that are already read-only.
	if (sb->s_root && sb->s_bdev && (sb->s_flags & SB_BORN) && !sb_rdonly(sb)) {
		struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
		if (!IS_ERR(fc)) {
			if (parse_monolithic_data(fc, NULL) == 0)
				(void)super_reconfigure(fc);
			put_fs_context(fc);
		}
	}
	up_write(&sb->s_umount);
}

static void emergency_thaw_one(struct super_block *sb)
{
	if (sb->s_root && (sb->s_flags & SB_BORN)) {
		(void)super_thaw_locked(sb);
		// The device's own freeze count too, so that nothing keeps it frozen.
		emergency_thaw_bdev(sb);
	} else {
		up_write(&sb->s_umount);
	}
}

static void do_emergency_remount(struct work_struct *work)
{
	emergency_walk(emergency_remount_one);
	kfree(work);
	printk("Emergency Remount complete\n");
}

static void do_thaw_all(struct work_struct *work)
{
	emergency_walk(emergency_thaw_one);
	kfree(work);
	printk(KERN_WARNING "Emergency Thaw complete\n");
}

// Neither the atomic allocation nor scheduling the work sleeps, so callers in atomic context can
// use this; the walk does sleep and so runs from a workqueue. If the allocation fails, nothing is
// done and nothing is reported.
void emergency_remount(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

void emergency_thaw_all(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}

/* ---- freezing ---- */

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
	// Levels count from 1 and the array from 0. Writers share the semaphore, and a freeze takes it
	// exclusively, so with wait false the result is 0 while the level is closed.
	struct percpu_rw_semaphore *sem = &sb->s_writers.rw_sem[level - 1];
	if (wait) {
		percpu_down_read(sem);
		return 1;
	}
	return percpu_down_read_trylock(sem);
}

void __sb_end_write(struct super_block *sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

static void sb_wait_write(struct super_block *sb, int level) { percpu_down_write(&sb->s_writers.rw_sem[level - 1]); }

static void sb_freeze_unlock(struct super_block *sb, int level)
{
	// Opens the given level and all below it, highest first: for level 3 it releases indexes 2, 1
	// and 0.
	for (level--; level >= 0; level--)
		percpu_up_write(&sb->s_writers.rw_sem[level]);
}

// Closes the write levels one by one, syncs in between, and on success leaves the superblock
// frozen with an extra active reference, so that it cannot be shut down before the thaw. Each
// failure reopens the levels already closed, wakes the waiters and drops that reference. A
// superblock already frozen or being frozen gives -EBUSY.
int freeze_super(struct super_block *sb)
{
	int ret;

	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & SB_BORN)) {
		// Nothing to freeze, and no thaw will follow to return the reference: drop it now.
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb_rdonly(sb)) {
		// the freeze's active reference stays until the thaw
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		up_write(&sb->s_umount);
		return 0;
	}

	// Set before s_umount is dropped, so that meanwhile a second freeze or a remount gets -EBUSY
	// and a thaw gets -EINVAL.
	sb->s_writers.frozen = SB_FREEZE_WRITE;
	// writers take level 1 before s_umount: let them drain
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);

	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

	// The third level is still open here, so work that enters at that level can go on during the
	// sync.
	ret = sync_filesystem(sb);
	if (ret) {
		sb->s_writers.frozen = SB_UNFROZEN;
		// Only the first two levels are closed at this point; the third must not be released.
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		wake_up(&sb->s_writers.wait_unfrozen);
		deactivate_locked_super(sb);
		return ret;
	}

	sb->s_writers.frozen = SB_FREEZE_FS;
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			wake_up(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	// Another task may thaw: the level locks are held by no task in between.
	for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
		percpu_rwsem_release(&sb->s_writers.rw_sem[level], false, 0);
	up_write(&sb->s_umount);
	return 0;
}

// Entered with s_umount held for writing and releases it on every path. Only a completed freeze
// can be undone; anything else gives -EINVAL.
static int super_thaw_locked(struct super_block *sb)
{
	int error;
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	// A read-only superblock was frozen without closing any level, so there are none to open.
	if (sb_rdonly(sb)) {
		sb->s_writers.frozen = SB_UNFROZEN;
		goto out;
	}
	// The freeze gave up lock-checker ownership of these semaphores without unlocking them; this
	// task claims it before releasing them for real.
	for (int level = 0; level < SB_FREEZE_LEVELS; level++)
		percpu_rwsem_acquire(&sb->s_writers.rw_sem[level], false, 0);
	if (sb->s_op->unfreeze_fs) {
		error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			// The superblock stays frozen with its levels closed and the freeze's active reference
			// kept, so the thaw can be tried again.
			for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
				percpu_rwsem_release(&sb->s_writers.rw_sem[level], false, 0);
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_writers.frozen = SB_UNFROZEN;
	sb_freeze_unlock(sb, SB_FREEZE_FS);
out:
	wake_up(&sb->s_writers.wait_unfrozen);
	// Drops the reference that freeze_super took. If every other user has gone since, this is the
	// last one and the shutdown runs here.
	deactivate_locked_super(sb);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	down_write(&sb->s_umount);
	return super_thaw_locked(sb);
}

// Types that allow mounting from a user namespace need the capability only in the context's
// namespace; all others need it in the initial one.
bool fs_mount_capable(struct fs_context *fc)
{
	if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
		return capable(CAP_SYS_ADMIN);
	return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}
