// The second half of the dentry cache: dropping references, the per-superblock LRU of
// unused entries and the shrinker's scan over it, dispose lists, the depth-first tree walk,
// subtree pruning and the teardown at unmount.
//
// A dispose list is owned by one task: entries on it carry DCACHE_SHRINK_LIST and
// DCACHE_LRU_LIST and only the owner frees them (an entry someone else destroyed meanwhile
// is left to it with DCACHE_MAY_FREE).
#include "dcache_internal.h"
#include <ombri/bug.h>
#include <ombri/list_lru.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/mount.h>
#include <ombri/path.h>
#include "mount_internal.h"

int sysctl_vfs_cache_pressure = 100;
struct dentry_stat_t dentry_stat = {0, 0, 45, 0, 0, 0};

/* ---- LRU bookkeeping (d_lock held) ---- */

void dentry_lru_insert(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	dentry->d_flags |= DCACHE_LRU_LIST;
	dentry_counter_add(dentry_unused_count, 1);
	if (d_is_negative(dentry))
		dentry_counter_add(dentry_negative_count, 1);
	WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void dentry_lru_remove(struct dentry *dentry)
{
	WARN_ON_ONCE((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) != DCACHE_LRU_LIST);
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	dentry_counter_add(dentry_unused_count, -1);
	if (d_is_negative(dentry))
		dentry_counter_add(dentry_negative_count, -1);
	WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

// Inside an LRU walk, with the list's lock held.
static void dentry_lru_isolate_one(struct list_lru_one *lru, struct dentry *dentry)
{
	dentry->d_flags &= ~DCACHE_LRU_LIST;
	dentry_counter_add(dentry_unused_count, -1);
	if (d_is_negative(dentry))
		dentry_counter_add(dentry_negative_count, -1);
	list_lru_isolate(lru, &dentry->d_lru);
}

static void dentry_lru_move_to_dispose(struct list_lru_one *lru, struct dentry *dentry, struct list_head *list)
{
	dentry->d_flags |= DCACHE_SHRINK_LIST;
	if (d_is_negative(dentry))
		dentry_counter_add(dentry_negative_count, -1);
	list_lru_isolate_move(lru, &dentry->d_lru, list);
}

static void dentry_dispose_add(struct dentry *dentry, struct list_head *list)
{
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST));
	dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
	dentry_counter_add(dentry_unused_count, 1);
	list_add(&dentry->d_lru, list);
}

static void dentry_dispose_del(struct dentry *dentry)
{
	dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
	list_del_init(&dentry->d_lru);
	dentry_counter_add(dentry_unused_count, -1);
}

/* ---- locking for destruction ---- */

// d_lock held: lock the parent first (the order is parent before child), re-taking the
// entry's lock afterwards. NULL for a root.
static struct dentry *dentry_lock_parent(struct dentry *dentry)
{
	struct dentry *parent = dentry->d_parent;
	if (IS_ROOT(dentry))
		return NULL;
	if (likely(spin_trylock(&parent->d_lock)))
		return parent;
	rcu_read_lock();
	spin_unlock(&dentry->d_lock);
	for (;;) {
		parent = READ_ONCE(dentry->d_parent);
		spin_lock(&parent->d_lock);
		if (likely(parent == dentry->d_parent))
			break;
		spin_unlock(&parent->d_lock);
	}
	rcu_read_unlock();
	if (parent != dentry)
		spin_lock(&dentry->d_lock);
	else
		parent = NULL;
	return parent;
}

// d_lock held, under RCU: take the inode's i_lock and the parent's d_lock as well, in
// order. False, with only d_lock held, when the inode or parent changed while the entry
// was unlocked (the caller decides again).
static bool dentry_lock_inode_parent(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode && unlikely(!spin_trylock(&inode->i_lock))) {
		spin_unlock(&dentry->d_lock);
		spin_lock(&inode->i_lock);
		spin_lock(&dentry->d_lock);
		if (unlikely(inode != dentry->d_inode))
			goto fail;
	}
	{
		struct dentry *parent = dentry->d_parent;
		if (IS_ROOT(dentry) || likely(spin_trylock(&parent->d_lock)))
			return true;
		spin_unlock(&dentry->d_lock);
		spin_lock(&parent->d_lock);
		if (unlikely(parent != dentry->d_parent)) {
			spin_unlock(&parent->d_lock);
			spin_lock(&dentry->d_lock);
			goto fail;
		}
		spin_lock(&dentry->d_lock);
		if (likely(inode == dentry->d_inode))
			return true;
		spin_unlock(&parent->d_lock);
	}
fail:
	if (inode)
		spin_unlock(&inode->i_lock);
	return false;
}

bool dentry_lock_for_kill(struct dentry *dentry) { return dentry_lock_inode_parent(dentry); }

void dentry_unlock_for_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!IS_ROOT(dentry))
		spin_unlock(&dentry->d_parent->d_lock);
	spin_unlock(&dentry->d_lock);
	if (inode)
		spin_unlock(&inode->i_lock);
}

/* ---- destruction ---- */

struct dentry *dentry_destroy(struct dentry *dentry)
{
	struct dentry *parent = NULL;
	bool can_free = true;

	lockref_mark_dead(&dentry->d_lockref);
	if (dentry->d_flags & DCACHE_OP_PRUNE)
		dentry->d_op->d_prune(dentry);
	if (dentry->d_flags & DCACHE_LRU_LIST) {
		if (!(dentry->d_flags & DCACHE_SHRINK_LIST))
			dentry_lru_remove(dentry);
	}
	__d_drop(dentry);
	dentry->d_flags |= DCACHE_DENTRY_KILLED;
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		// A directory reader standing on this entry goes on from its forward pointer:
		// let that skip the cursors that follow, as they are no names.
		struct list_head *next = dentry->d_child.next;
		// A directory cursor off the list (its reader went past the end) points at itself.
		if (next == &dentry->d_child)
			next = &parent->d_subdirs;
		__list_del_entry(&dentry->d_child);
		while (next != &parent->d_subdirs) {
			struct dentry *d = list_entry(next, struct dentry, d_child);
			if (likely(!(d->d_flags & DCACHE_DENTRY_CURSOR)))
				break;
			next = next->next;
		}
		dentry->d_child.next = next;
		spin_unlock(&parent->d_lock);
	} else {
		list_del_init(&dentry->d_child);
	}
	if (dentry->d_inode)
		dentry_detach_inode(dentry);
	else
		spin_unlock(&dentry->d_lock);
	dentry_counter_add(dentry_count, -1);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	spin_lock(&dentry->d_lock);
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		dentry->d_flags |= DCACHE_MAY_FREE;
		can_free = false;
	}
	spin_unlock(&dentry->d_lock);
	if (likely(can_free))
		dentry_free(dentry);
	return parent;
}

/* ---- dput ---- */

bool dentry_retain(struct dentry *dentry)
{
	WARN_ON(d_in_lookup(dentry));
	if (unlikely(d_unhashed(dentry)))
		return false;
	if (unlikely(dentry->d_flags & DCACHE_DISCONNECTED))
		return false;
	if (unlikely(dentry->d_flags & DCACHE_OP_DELETE)) {
		if (dentry->d_op->d_delete(dentry))
			return false;
	}
	dentry->d_lockref.count--;
	if (unlikely(!(dentry->d_flags & DCACHE_LRU_LIST)))
		dentry_lru_insert(dentry);
	else if (unlikely(!(dentry->d_flags & DCACHE_REFERENCED)))
		dentry->d_flags |= DCACHE_REFERENCED;
	return true;
}

// Under RCU. True when the reference is gone and nothing more is to do; false with
// d_lock held and the count at 1 (ours): the caller decides whether to keep the entry.
static bool dput_lockless_drop(struct dentry *dentry)
{
	if (unlikely(dentry->d_flags & DCACHE_OP_DELETE))
		return lockref_put_or_lock(&dentry->d_lockref);

	int ret = lockref_put_return(&dentry->d_lockref);
	if (unlikely(ret < 0)) {
		spin_lock(&dentry->d_lock);
		if (dentry->d_lockref.count > 1) {
			dentry->d_lockref.count--;
			spin_unlock(&dentry->d_lock);
			return true;
		}
		return false;
	}
	if (ret)
		return true;

	// The count went to 0 without the lock: an entry that is cached, hashed and marked
	// referenced needs nothing more.
	smp_rmb();
	unsigned int d_flags = READ_ONCE(dentry->d_flags);
	d_flags &= DCACHE_REFERENCED | DCACHE_LRU_LIST | DCACHE_DISCONNECTED;
	if (d_flags == (DCACHE_REFERENCED | DCACHE_LRU_LIST) && !d_unhashed(dentry))
		return true;

	spin_lock(&dentry->d_lock);
	if (dentry->d_lockref.count) {
		spin_unlock(&dentry->d_lock);
		return true;
	}
	dentry->d_lockref.count = 1;
	return false;
}

// d_lock held, count 1, and the entry is not to be kept: lock it fully and destroy it,
// unless it changed meanwhile. Returns the parent to drop next, or NULL.
static struct dentry *dentry_try_kill(struct dentry *dentry)
{
	rcu_read_lock();
	while (!dentry_lock_inode_parent(dentry))
		cpu_relax();
	rcu_read_unlock();
	if (dentry->d_lockref.count != 1) {
		dentry->d_lockref.count--;
		dentry_unlock_for_kill(dentry);
		return NULL;
	}
	if (dentry_retain(dentry)) {
		dentry_unlock_for_kill(dentry);
		return NULL;
	}
	return dentry_destroy(dentry);
}

void dput(struct dentry *dentry)
{
	while (dentry) {
		rcu_read_lock();
		if (likely(dput_lockless_drop(dentry))) {
			rcu_read_unlock();
			return;
		}
		rcu_read_unlock();
		if (likely(dentry_retain(dentry))) {
			spin_unlock(&dentry->d_lock);
			return;
		}
		dentry = dentry_try_kill(dentry);
	}
}

// d_lock held: the caller's reference goes; an entry left unused goes to the list.
static void dput_locked_onto_list(struct dentry *dentry, struct list_head *list)
{
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		// the owner of the list it is on deals with it
		--dentry->d_lockref.count;
	} else {
		if (dentry->d_flags & DCACHE_LRU_LIST)
			dentry_lru_remove(dentry);
		if (!--dentry->d_lockref.count)
			dentry_dispose_add(dentry, list);
	}
}

void dput_onto_list(struct dentry *dentry, struct list_head *list)
{
	rcu_read_lock();
	if (likely(dput_lockless_drop(dentry))) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	if (!dentry_retain(dentry))
		dput_locked_onto_list(dentry, list);
	spin_unlock(&dentry->d_lock);
}

// d_lock held, under RCU: ready to destroy an unused entry of a dispose list.
static bool dentry_lock_for_dispose(struct dentry *dentry)
{
	if (dentry->d_lockref.count)
		return false;
	if (!dentry_lock_inode_parent(dentry))
		return false;
	if (likely(!dentry->d_lockref.count))
		return true;
	if (!IS_ROOT(dentry))
		spin_unlock(&dentry->d_parent->d_lock);
	if (dentry->d_inode)
		spin_unlock(&dentry->d_inode->i_lock);
	return false;
}

static void dentry_dispose_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		spin_lock(&dentry->d_lock);
		rcu_read_lock();
		if (!dentry_lock_for_dispose(dentry)) {
			rcu_read_unlock();
			dentry_dispose_del(dentry);
			bool can_free = dentry->d_flags & DCACHE_MAY_FREE;
			spin_unlock(&dentry->d_lock);
			if (can_free)
				dentry_free(dentry);
			continue;
		}
		rcu_read_unlock();
		dentry_dispose_del(dentry);
		struct dentry *parent = dentry->d_parent;
		if (parent != dentry)
			dput_locked_onto_list(parent, list);
		dentry_destroy(dentry);
	}
}

/* ---- the superblock's LRU ---- */

static enum lru_status dentry_lru_walk_cb(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					  void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	// The LRU lock nests inside d_lock elsewhere: only try it here.
	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;
	if (dentry->d_lockref.count) {
		// in use again: the next final dput puts it back
		dentry_lru_isolate_one(lru, dentry);
		spin_unlock(&dentry->d_lock);
		return LRU_REMOVED;
	}
	if (dentry->d_flags & DCACHE_REFERENCED) {
		dentry->d_flags &= ~DCACHE_REFERENCED;
		spin_unlock(&dentry->d_lock);
		return LRU_ROTATE;
	}
	dentry_lru_move_to_dispose(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

long dcache_sb_scan(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	long freed = (long)list_lru_shrink_walk(&sb->s_dentry_lru, sc, dentry_lru_walk_cb, &dispose);
	dentry_dispose_list(&dispose);
	return freed;
}

static enum lru_status dentry_lru_take_all_cb(struct list_head *item, struct list_lru_one *lru,
					      spinlock_t *lru_lock, void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru);
	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;
	dentry_lru_move_to_dispose(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

void shrink_dcache_sb(struct super_block *sb)
{
	do {
		LIST_HEAD(dispose);
		list_lru_walk(&sb->s_dentry_lru, dentry_lru_take_all_cb, &dispose, 1024);
		dentry_dispose_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru) > 0);
}

/* ---- the tree walk ---- */

enum d_walk_ret {
	D_WALK_CONTINUE = 0,
	D_WALK_QUIT = 1,
	D_WALK_NORETRY = 2,
	D_WALK_SKIP = 3,
};

// rename_lock as a reader on the first pass; with its spin lock on the second.
static void seq_begin_or_lock(seqlock_t *lock, unsigned *seq)
{
	if (!(*seq & 1))
		*seq = read_seqbegin(lock);
	else
		spin_lock(&lock->lock);
}
static bool seq_need_retry(seqlock_t *lock, unsigned seq) { return !(seq & 1) && read_seqretry(lock, seq); }
static void seq_done(seqlock_t *lock, unsigned seq)
{
	if (seq & 1)
		spin_unlock(&lock->lock);
}

static void dentry_tree_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *))
{
	struct dentry *this_parent;
	struct list_head *next;
	unsigned seq = 0;
	bool retry = true;

again:
	seq_begin_or_lock(&rename_lock, &seq);
	this_parent = parent;
	spin_lock(&this_parent->d_lock);
	switch (enter(data, this_parent)) {
	case D_WALK_CONTINUE:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		goto out_unlock;
	case D_WALK_NORETRY:
		retry = false;
		break;
	}
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_child);
		next = tmp->next;
		if (unlikely(dentry->d_flags & DCACHE_DENTRY_CURSOR))
			continue;
		spin_lock(&dentry->d_lock);
		switch (enter(data, dentry)) {
		case D_WALK_CONTINUE:
			break;
		case D_WALK_QUIT:
			spin_unlock(&dentry->d_lock);
			goto out_unlock;
		case D_WALK_NORETRY:
			retry = false;
			break;
		case D_WALK_SKIP:
			spin_unlock(&dentry->d_lock);
			continue;
		}
		if (!list_empty(&dentry->d_subdirs)) {
			spin_unlock(&this_parent->d_lock);
			this_parent = dentry;
			goto repeat;
		}
		spin_unlock(&dentry->d_lock);
	}
	// Done at this level: climb and go on with the next sibling still alive.
	rcu_read_lock();
ascend:
	if (this_parent != parent) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		spin_unlock(&child->d_lock);
		spin_lock(&this_parent->d_lock);
		// a rename may have moved us up the wrong parent
		if (seq_need_retry(&rename_lock, seq))
			goto rename_retry;
		do {
			next = child->d_child.next;
			if (next == &this_parent->d_subdirs)
				goto ascend;
			child = list_entry(next, struct dentry, d_child);
		} while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
		rcu_read_unlock();
		goto resume;
	}
	if (seq_need_retry(&rename_lock, seq))
		goto rename_retry;
	rcu_read_unlock();
out_unlock:
	spin_unlock(&this_parent->d_lock);
	seq_done(&rename_lock, seq);
	return;
rename_retry:
	spin_unlock(&this_parent->d_lock);
	rcu_read_unlock();
	BUG_ON(seq & 1);
	if (!retry)
		return;
	seq = 1;
	goto again;
}

/* ---- subtree pruning ---- */

struct select_data {
	struct dentry *start;
	union {
		long found;
		struct dentry *victim;
	};
	struct list_head dispose;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
	struct select_data *data = (struct select_data *)_data;
	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		data->found++;
	} else {
		if (dentry->d_flags & DCACHE_LRU_LIST)
			dentry_lru_remove(dentry);
		if (!dentry->d_lockref.count) {
			dentry_dispose_add(dentry, &data->dispose);
			data->found++;
		}
	}
	if (!list_empty(&data->dispose))
		return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return D_WALK_CONTINUE;
}

static enum d_walk_ret select_collect_victim(void *_data, struct dentry *dentry)
{
	struct select_data *data = (struct select_data *)_data;
	if (data->start == dentry)
		return D_WALK_CONTINUE;
	if (dentry->d_flags & DCACHE_SHRINK_LIST) {
		if (!dentry->d_lockref.count) {
			rcu_read_lock();
			data->victim = dentry;
			return D_WALK_QUIT;
		}
	} else {
		if (dentry->d_flags & DCACHE_LRU_LIST)
			dentry_lru_remove(dentry);
		if (!dentry->d_lockref.count)
			dentry_dispose_add(dentry, &data->dispose);
	}
	if (!list_empty(&data->dispose))
		return need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
	return D_WALK_CONTINUE;
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data = {};
		data.start = parent;
		INIT_LIST_HEAD(&data.dispose);
		dentry_tree_walk(parent, &data, select_collect);
		if (!list_empty(&data.dispose)) {
			dentry_dispose_list(&data.dispose);
			continue;
		}
		cond_resched();
		if (!data.found)
			break;
		// Only entries on someone else's dispose list are left: take one of them.
		data.victim = NULL;
		dentry_tree_walk(parent, &data, select_collect_victim);
		if (data.victim) {
			struct dentry *victim = data.victim;
			spin_lock(&victim->d_lock);
			if (!dentry_lock_for_dispose(victim)) {
				spin_unlock(&victim->d_lock);
				rcu_read_unlock();
			} else {
				rcu_read_unlock();
				struct dentry *vparent = victim->d_parent;
				if (vparent != victim)
					dput_locked_onto_list(vparent, &data.dispose);
				dentry_destroy(victim);
			}
		}
		if (!list_empty(&data.dispose))
			dentry_dispose_list(&data.dispose);
	}
}

/* ---- unmount ---- */

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
	struct dentry *root = (struct dentry *)_data;
	if (!list_empty(&dentry->d_subdirs))
		return D_WALK_CONTINUE;
	if (dentry == root && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	struct inode *inode = dentry->d_inode;
	printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", (void *)dentry,
	       inode ? inode->i_ino : 0UL, dentry->d_name.name, dentry->d_lockref.count, dentry->d_sb->s_type->name,
	       dentry->d_sb->s_id);
	WARN_ON(1);
	return D_WALK_CONTINUE;
}

static void dcache_drop_tree(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	dentry_tree_walk(dentry, dentry, umount_check);
	d_drop(dentry);
	dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		up_read(&sb->s_umount);
		WARN(1, "s_umount should've been locked");
	}
	struct dentry *dentry = sb->s_root;
	sb->s_root = NULL;
	dcache_drop_tree(dentry);
	while (!hlist_bl_empty(&sb->s_roots)) {
		dentry = dget(container_of(hlist_bl_first(&sb->s_roots), struct dentry, d_hash));
		dcache_drop_tree(dentry);
	}
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
	struct dentry *root = (struct dentry *)data;
	if (dentry != root) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;
		if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
			dentry->d_flags |= DCACHE_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { dentry_tree_walk(parent, parent, d_genocide_kill); }

static enum d_walk_ret dentry_find_submount(void *_data, struct dentry *dentry)
{
	struct dentry **victim = (struct dentry **)_data;
	if (d_mountpoint(dentry)) {
		dget_dlock(dentry);
		*victim = dentry;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

void d_invalidate(struct dentry *dentry)
{
	bool had_submount = false;
	spin_lock(&dentry->d_lock);
	if (d_unhashed(dentry)) {
		spin_unlock(&dentry->d_lock);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	if (!dentry->d_inode)
		return;
	shrink_dcache_parent(dentry);
	// Whatever is mounted below goes with the name.
	for (;;) {
		struct dentry *victim = NULL;
		dentry_tree_walk(dentry, &victim, dentry_find_submount);
		if (!victim)
			break;
		had_submount = true;
		mount_detach_at(victim);
		dput(victim);
	}
	if (had_submount)
		shrink_dcache_parent(dentry);
}

struct check_mount {
	struct vfsmount *mnt;
	unsigned int mounted;
};

static enum d_walk_ret path_check_mount(void *data, struct dentry *dentry)
{
	struct check_mount *info = (struct check_mount *)data;
	if (likely(!d_mountpoint(dentry)))
		return D_WALK_CONTINUE;
	struct mount_node *child = mount_hash_find(info->mnt, dentry);
	if (child && !(child->vfs.mnt_flags & MNT_SYNC_UMOUNT)) {
		info->mounted = 1;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

int path_has_submounts(const struct path *parent)
{
	struct check_mount data = {parent->mnt, 0};
	lock_mount_hash_excl();
	dentry_tree_walk(parent->dentry, &data, path_check_mount);
	unlock_mount_hash_excl();
	return (int)data.mounted;
}

int dentry_mark_mounted(struct dentry *dentry)
{
	int ret = -ENOENT;
	write_seqlock(&rename_lock);
	for (struct dentry *p = dentry; !IS_ROOT(p); p = p->d_parent) {
		if (d_unhashed(p))
			goto out;
	}
	spin_lock(&dentry->d_lock);
	if (!d_unlinked(dentry)) {
		ret = -EBUSY;
		if (!d_mountpoint(dentry)) {
			dentry->d_flags |= DCACHE_MOUNTED;
			ret = 0;
		}
	}
	spin_unlock(&dentry->d_lock);
out:
	write_sequnlock(&rename_lock);
	return ret;
}

void d_prune_aliases(struct inode *inode)
{
restart:
	spin_lock(&inode->i_lock);
	struct dentry *dentry;
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		spin_lock(&dentry->d_lock);
		if (!dentry->d_lockref.count) {
			struct dentry *parent = dentry_lock_parent(dentry);
			if (likely(!dentry->d_lockref.count)) {
				dentry_destroy(dentry);
				dput(parent);
				goto restart;
			}
			if (parent)
				spin_unlock(&parent->d_lock);
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&inode->i_lock);
}
