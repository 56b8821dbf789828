// The inode cache: allocation and per-use set-up of inodes, the (superblock, hash value)
// table and its find-or-create operations, reference counting with the per-superblock LRU
// of unused inodes, eviction, and the link-count and inode-number helpers.
//
// Lock order: inode_hash_table_lock -> i_lock; s_inode_list_lock -> i_lock; the LRU's lock
// -> i_lock (the isolate step only tries i_lock); iunique_counter_lock -> hash lock.
#include <ombri/blkdev.h>
#include <ombri/fs.h>
#include <ombri/security.h>
#include <ombri/fsnotify.h>
#include <ombri/writeback.h>
#include <ombri/filelock.h>
#include <ombri/posix_acl.h>
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/dec_and_lock.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/list_lru.h>
#include <ombri/page_alloc.h>
#include <ombri/percpu.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/export.h>
#include <ombri/wait_bit.h>
#include "inode_internal.h"
#include <ombri/cdev.h>

// Keeps inodes in memory from allocation to eviction and lets them be found by superblock and hash
// value. A new inode enters the hash as I_NEW, its creator fills it and calls unlock_new_inode,
// and others who find it meanwhile sleep on that bit. When iput drops the last reference, the
// inode either stays cached on its superblock's LRU or is marked I_FREEING and evicted. i_state
// carries these stages and is mostly changed under i_lock. Eviction unhashes an inode before it
// wakes those waiting for it to go, so their repeated search does not meet it again.
static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static struct hlist_head *inode_hash_table;
static DEFINE_SPINLOCK(inode_hash_table_lock);
static unsigned long ihash_entries;
static struct kmem_cache *inode_cachep;

// An inode may be counted on one CPU and uncounted on another, so a single CPU's value can be
// negative and only the sum has a meaning.
static DEFINE_PER_CPU(long, nr_inodes);
static DEFINE_PER_CPU(long, nr_unused);

const struct inode_operations empty_inode_ops = {};
const struct address_space_operations empty_aops = {};

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	ihash_entries = simple_strtoul(str, &str, 0);
	// Returning 1 tells the start-up code that the option was handled.
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

// Preemption is off so that the task cannot move to another CPU between finding the counter and
// changing it.
#define inode_counter_add(var, n)             \
	do {                                  \
		preempt_disable();            \
		*this_cpu_ptr(&(var)) += (n); \
		preempt_enable();             \
	} while (0)

static long inode_counter_sum(long *var)
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(*var, cpu);
	// The CPUs are read one after the other while counts go on changing, so the sum can briefly
	// fall below zero. With 5 on one CPU and -2 on another it is 3.
	return sum < 0 ? 0 : sum;
}
long inode_count_sum(void) { return inode_counter_sum(&nr_inodes); }
long inode_unused_sum(void) { return inode_counter_sum(&nr_unused); }
long get_nr_dirty_inodes(void)
{
	// An estimate: every inode that is not on an LRU counts as dirty, including clean ones in use.
	long n = inode_count_sum() - inode_unused_sum();
	return n > 0 ? n : 0;
}

// Mixes the superblock's address into the hash, so equal inode numbers of two file systems tend to
// land in different buckets. The mask keeps the index inside the table: with 16384 buckets it is
// 16383. Entries of several superblocks still share chains, so searches compare i_sb too.
static struct hlist_head *inode_hash_bucket(struct super_block *sb, unsigned long hashval)
{
	const u64 G = 0x61C8864680B583EBULL;
	u64 t = ((u64)hashval * (u64)(unsigned long)sb) ^ ((G + hashval) >> 6);
	t = t ^ ((t ^ G) >> i_hash_shift);
	return inode_hash_table + (t & i_hash_mask);
}

/* ---- set-up and destruction ---- */

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	// Writeback completion changes the marks from interrupts: the index's lock is taken
	// with them off.
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ);
	init_rwsem(&mapping->i_mmap_rwsem);
	INIT_LIST_HEAD(&mapping->private_list);
	spin_lock_init(&mapping->private_lock);
}

// Runs when the slab object is first made, not at each allocation. The list heads set here must
// therefore be empty again when an inode is freed, as the next user gets them as they were left.
void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	address_space_init_once(&inode->i_data);
}

static void inode_cache_ctor(void *obj) { inode_init_once((struct inode *)obj); }

// Resets the per-use fields of a recycled or new inode. It leaves i_state, i_ino and i_mode alone:
// whoever allocates or fills the inode sets them. The inode starts with one reference and one
// link.
int inode_init_always(struct super_block *sb, struct inode *inode)
{
	struct address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic64_set(&inode->i_sequence, 0);
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_inode_ops;
	inode->i_fop = NULL; // no file can be opened through an inode whose file system gave no operations
	inode->__i_nlink = 1;
	inode->i_opflags = sb->s_xattr ? IOP_XATTR : 0;
	inode->i_uid = KUIDT_INIT(0);
	inode->i_gid = KGIDT_INIT(0);
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_write_hint = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_pipe = NULL;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_wb_frn_winner = 0;
	inode->i_wb_frn_avg_time = 0;
	inode->i_wb_frn_history = 0;
	spin_lock_init(&inode->i_lock);
	init_rwsem(&inode->i_rwsem);
	atomic_set(&inode->i_dio_count, 0);
	inode->i_flctx = NULL;

	mapping->host = inode;
	mapping->a_ops = &empty_aops;
	mapping->flags = 0;
	mapping->private_data = NULL;
	mapping->wb_err = 0;
	mapping->writeback_index = 0;
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	inode->i_private = NULL;
	inode->i_mapping = mapping;
	INIT_HLIST_HEAD(&inode->i_dentry);

	// ACL_NOT_CACHED is a marker and not a pointer to an ACL, which is why __destroy_inode tests
	// for it before releasing one.
	inode->i_acl = inode->i_default_acl = (struct posix_acl *)ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;
	inode->i_fsnotify_marks = NULL;
	inode->reserved[0] = inode->reserved[1] = 0;
	// The last step that can fail comes before the counter. An inode that failed here was never
	// counted and must not go through __destroy_inode, which would uncount it.
	if (security_inode_alloc(inode))
		return -ENOMEM;
	inode_counter_add(nr_inodes, 1);
	return 0;
}

static void inode_free_rcu(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	if (inode->free_inode)
		inode->free_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

static void __destroy_inode(struct inode *inode)
{
	security_inode_free(inode);
	locks_free_lock_context(inode);
	if (inode->i_acl && !is_uncached_acl(inode->i_acl))
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl))
		posix_acl_release(inode->i_default_acl);
	// An inode without links was added to s_remove_count when its last link went; its destruction
	// settles that count.
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode_counter_add(nr_inodes, -1);
}

// The memory goes back after a grace period: a lock-free path walk may still look at it.
static void inode_destroy_common(struct inode *inode)
{
	const struct super_operations *ops = inode->i_sb->s_op;
	__destroy_inode(inode);
	// A file system with destroy_inode but no free_inode frees the memory itself. With both,
	// destroy_inode does the immediate part and free_inode runs after the grace period.
	if (ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	// The function is stored in the inode because the callback receives nothing but the RCU head.
	// A null one means that the memory came from inode_cachep.
	inode->free_inode = ops->free_inode;
	call_rcu(&inode->i_rcu, inode_free_rcu);
}

void inode_destroy(struct inode *inode)
{
	// An inode still linked into an LRU or a dispose list would leave a dangling entry there once
	// it is freed.
	BUG_ON(!list_empty(&inode->i_lru));
	inode_destroy_common(inode);
}

struct inode *inode_alloc_on_sb(struct super_block *sb)
{
	const struct super_operations *ops = sb->s_op;
	struct inode *inode;
	if (ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return NULL;
	if (unlikely(inode_init_always(sb, inode))) {
		// Nothing the common destruction undoes was set up, and nobody saw the inode:
		// only its memory goes.
		if (ops->destroy_inode) {
			ops->destroy_inode(inode);
			if (!ops->free_inode)
				return NULL;
		}
		inode->free_inode = ops->free_inode;
		// Called directly, without a grace period, as no other CPU can have seen this inode.
		inode_free_rcu(&inode->i_rcu);
		return NULL;
	}
	return inode;
}

void inode_sb_list_add(struct inode *inode)
{
	spin_lock(&inode->i_sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
	spin_unlock(&inode->i_sb->s_inode_list_lock);
}

static void inode_sb_list_del(struct inode *inode)
{
	// Inodes from new_inode_pseudo have an empty i_sb_list and skip the lock. list_del_init leaves
	// the entry empty, so a second call does nothing.
	if (!list_empty(&inode->i_sb_list)) {
		spin_lock(&inode->i_sb->s_inode_list_lock);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode->i_sb->s_inode_list_lock);
	}
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = inode_alloc_on_sb(sb);
	if (inode) {
		spin_lock(&inode->i_lock);
		inode->i_state = 0;
		spin_unlock(&inode->i_lock);
		// Without this, inode_sb_list_del could not tell that the inode is on no list.
		INIT_LIST_HEAD(&inode->i_sb_list);
	}
	return inode;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

/* ---- LRU ---- */

// i_lock held.
static void inode_lru_add_unused(struct inode *inode)
{
	// Only an inode that is clean, unreferenced and not being freed may wait on the LRU, and only
	// while the superblock is active.
	if (!(inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&inode->i_count) &&
	    (inode->i_sb->s_flags & SB_ACTIVE)) {
		// list_lru_add fails when the inode is already listed. It was then used again since it was
		// added, and I_REFERENCED earns it one more pass before reclaim.
		if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
			inode_counter_add(nr_unused, 1);
		else
			inode->i_state |= I_REFERENCED;
	}
}

void inode_add_lru(struct inode *inode) { inode_lru_add_unused(inode); }

static void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		inode_counter_add(nr_unused, -1);
}

/* ---- eviction ---- */

void clear_inode(struct inode *inode)
{
	BUG_ON(inode->i_data.nrpages || inode->i_data.nrexceptional);
	BUG_ON(!list_empty(&inode->i_data.private_list));
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	BUG_ON(!list_empty(&inode->i_wb_list));
	// Overwrites all other state bits. inode_evict insists on this exact value, so a file system's
	// own evict_inode has to end up calling clear_inode.
	inode->i_state = I_FREEING | I_CLEAR;
}

// Takes apart an inode that its caller has marked I_FREEING and removed from the LRU. Since that
// mark keeps others from taking new references, the steps run without i_lock. The page cache is
// emptied before the hash entry goes, so a lookup for the same inode waits until the old data is
// finished with.
static void inode_evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));
	if (!list_empty(&inode->i_io_list))
		inode_io_list_remove(inode);
	inode_sb_list_del(inode);
	// Writeback that began earlier may still use the inode, so its pages are not dropped before it
	// ends.
	inode_wait_for_writeback(inode);
	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	// A watcher's mark pins the inode, so only one whose marks all went reaches here.
	fsnotify_inode_delete(inode);
	remove_inode_hash(inode);
	spin_lock(&inode->i_lock);
	// Wakes those in wait_on_freeing_inode. They queued themselves while holding the hash lock,
	// which remove_inode_hash needs, so none can queue too late for this wake-up.
	wake_up_bit(&inode->i_state, __I_NEW);
	BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	spin_unlock(&inode->i_lock);
	inode_destroy(inode);
}

static void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		// The list is strung through i_lru, which is free for this because the inodes have left
		// the LRU.
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		inode_evict(inode);
		cond_resched();
	}
}

int generic_delete_inode(struct inode *inode) { return 1; }

// With no links left, or with no hash entry to be found by, caching the inode has no use.
static int generic_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

// i_lock held, i_count 0.
static void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;
	unsigned long state;
	int drop;

	WARN_ON(inode->i_state & I_NEW);
	if (op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = generic_drop_inode(inode);

	// The usual end of a last iput: the inode stays in memory and a later lookup can take it
	// again.
	if (!drop && (sb->s_flags & SB_ACTIVE)) {
		inode_lru_add_unused(inode);
		spin_unlock(&inode->i_lock);
		return;
	}
	state = inode->i_state;
	if (!drop) {
		// The superblock is going away, so dirty data is written now. Writing needs i_lock
		// dropped, and I_WILL_FREE makes lookups wait and igrab refuse in the meantime.
		WRITE_ONCE(inode->i_state, state | I_WILL_FREE);
		spin_unlock(&inode->i_lock);
		write_inode_now(inode, 1);
		spin_lock(&inode->i_lock);
		// The state is read again because writing changed it; using the older copy would bring
		// dirty bits back.
		state = inode->i_state;
		WARN_ON(state & I_NEW);
		state &= ~I_WILL_FREE;
	}
	WRITE_ONCE(inode->i_state, state | I_FREEING);
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	spin_unlock(&inode->i_lock);
	inode_evict(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
retry:
	// Takes i_lock only if the count reaches zero, so dropping any other reference stays cheap.
	if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) {
		if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
			// Timestamps that were only noted in memory must be handed to writeback before the
			// inode can go. The count goes from 0 back to 1, so the inode stays referenced while
			// it is marked dirty without i_lock, and the retry drops that reference again.
			atomic_inc(&inode->i_count);
			spin_unlock(&inode->i_lock);
			__mark_inode_dirty(inode, I_DIRTY_SYNC);
			goto retry;
		}
		iput_final(inode);
	}
}

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

// The caller must already own a reference: a result below 2 means that the count was zero, and
// such an inode may be on its way out.
void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode *igrab(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	// Checked under i_lock, where the freeing marks are set, so a reference is not handed out once
	// one of them is visible.
	if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	spin_unlock(&inode->i_lock);
	// being freed: whoever wanted it must look it up again
	return NULL;
}

// Gathers the inodes of sb that nothing uses, restarting after a pause when the CPU is
// wanted. With busy set, dirty ones (unless kill_dirty) and used ones count as busy.
static int sb_inodes_gather_dispose(struct super_block *sb, bool invalidate, bool kill_dirty)
{
	int busy = 0;
	LIST_HEAD(dispose);
again:
	spin_lock(&sb->s_inode_list_lock);
	struct inode *inode, *next;
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		if (atomic_read(&inode->i_count)) {
			busy = 1;
			continue;
		}
		spin_lock(&inode->i_lock);
		// Somebody else is creating or freeing these, so they are neither taken nor counted as
		// busy.
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		if (invalidate && (inode->i_state & I_DIRTY_ALL) && !kill_dirty) {
			spin_unlock(&inode->i_lock);
			busy = 1;
			continue;
		}
		inode->i_state |= I_FREEING;
		if (!list_empty(&inode->i_lru))
			inode_lru_list_del(inode);
		spin_unlock(&inode->i_lock);
		// The inode has just left the LRU, so i_lru can link it into the local list.
		list_add(&inode->i_lru, &dispose);
		if (need_resched()) {
			spin_unlock(&sb->s_inode_list_lock);
			cond_resched();
			// The inodes gathered so far are disposed of first. The list may have changed while
			// the lock was dropped, so the saved next pointer is useless and the walk starts over;
			// the progress made keeps it from repeating the same work.
			dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->s_inode_list_lock);
	dispose_list(&dispose);
	return busy;
}

// Dirty inodes are evicted here as well, and those in use are skipped without telling the caller.
void evict_inodes(struct super_block *sb) { (void)sb_inodes_gather_dispose(sb, false, false); }

int invalidate_sb_inodes(struct super_block *sb, bool kill_dirty) { return sb_inodes_gather_dispose(sb, true, kill_dirty); }

static enum lru_status inode_lru_isolate_one(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					     void *arg)
{
	struct list_head *freeable = (struct list_head *)arg;
	struct inode *inode = container_of(item, struct inode, i_lru);

	// The LRU lock is already held, and other paths take i_lock first and then the LRU lock.
	// Waiting here could deadlock, so a busy inode is skipped.
	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;
	// An inode in use, or with any state besides I_REFERENCED, does not belong on the LRU. It is
	// only unlinked here; a later iput or inode_add_lru puts it back.
	if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
		list_lru_isolate(lru, &inode->i_lru);
		spin_unlock(&inode->i_lock);
		inode_counter_add(nr_unused, -1);
		return LRU_REMOVED;
	}
	// The second chance: the mark is cleared and the inode moves to the far end, so it is
	// reclaimed on the next visit unless it is used again.
	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}
	if (inode->i_data.nrpages) {
		// The reference keeps the inode alive while both locks are dropped to free its cached
		// pages. The iput may find it still listed and set I_REFERENCED, so it is then rotated
		// once before it can be freed.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(lru_lock);
		invalidate_mapping_pages(&inode->i_data, 0, -1);
		iput(inode);
		spin_lock(lru_lock);
		// The LRU lock was given up, so the walker must not trust its position in the list.
		return LRU_RETRY;
	}
	WARN_ON(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	spin_unlock(&inode->i_lock);
	inode_counter_add(nr_unused, -1);
	return LRU_REMOVED;
}

long sb_inode_lru_prune(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	long freed = (long)list_lru_shrink_walk(&sb->s_inode_lru, sc, inode_lru_isolate_one, &freeable);
	dispose_list(&freeable);
	return freed;
}

/* ---- hash ---- */

// Sleeps until an inode being freed is gone; both locks held on entry, the hash lock again
// on return.
static void wait_on_freeing_inode(struct inode *inode)
{
	struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __I_NEW);
	struct wait_bit_queue_entry wbq;
	wbq.key = (struct wait_bit_key)__WAIT_BIT_KEY_INITIALIZER(&inode->i_state, __I_NEW);
	wbq.wq_entry.flags = 0;
	wbq.wq_entry.private_ = current;
	wbq.wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wbq.wq_entry.entry);
	// Queued before either lock is dropped, so a wake-up between the unlock and schedule is not
	// lost.
	prepare_to_wait(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_table_lock);
	schedule();
	finish_wait(wq, &wbq.wq_entry);
	spin_lock(&inode_hash_table_lock);
}

static void wait_on_inode(struct inode *inode) { wait_on_bit(&inode->i_state, __I_NEW, TASK_UNINTERRUPTIBLE); }

// Hash lock held. An inode with a reference, NULL, or -ESTALE for one still being created.
static struct inode *inode_hash_find_test(struct super_block *sb, struct hlist_head *head,
					  int (*test)(struct inode *, void *), void *data)
{
// Waiting drops the hash lock, and both the chain and the inode may be gone afterwards, so the
// search begins again at the head.
repeat:
	struct inode *inode;
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb)
			continue;
		// test runs under a spinlock and must not sleep. It may also see inodes that are still
		// being filled, so it can rely only on what was set before hashing.
		if (!test(inode, data))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			wait_on_freeing_inode(inode);
			goto repeat;
		}
		if (unlikely(inode->i_state & I_CREATING)) {
			spin_unlock(&inode->i_lock);
			return (struct inode *)ERR_PTR(-ESTALE);
		}
		// The inode may still be I_NEW. Callers that need its contents call wait_on_inode after
		// dropping the hash lock.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return NULL;
}

static int inode_has_ino(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }

static struct inode *inode_hash_find_ino(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
	return inode_hash_find_test(sb, head, inode_has_ino, &ino);
}

// Adds the inode without looking for one that is already there. Callers that need uniqueness use
// the insert functions or the iget family.
void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hash_bucket(inode->i_sb, hashval);
	spin_lock(&inode_hash_table_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_table_lock);
}

void __remove_inode_hash(struct inode *inode)
{
	spin_lock(&inode_hash_table_lock);
	spin_lock(&inode->i_lock);
	// The entry is left in its unhashed form, which inode_unhashed tests; waiters use that to tell
	// a failed creation from a finished one.
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_table_lock);
}

void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~(I_NEW | I_CREATING);
	// Makes the cleared bit visible before wake_up_bit looks for sleepers; otherwise one could
	// check the old bit and then miss the wake-up.
	smp_mb();
	wake_up_bit(&inode->i_state, __I_NEW);
	spin_unlock(&inode->i_lock);
}

void discard_new_inode(struct inode *inode)
{
	unlock_new_inode(inode);
	iput(inode);
}

void iget_failed(struct inode *inode)
{
	// The inode is marked bad before it is unlocked, so waiters do not take it for a good one.
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			      void *data)
{
	struct hlist_head *head = inode_hash_bucket(sb, hashval);
	spin_lock(&inode_hash_table_lock);
	struct inode *inode = inode_hash_find_test(sb, head, test, data);
	spin_unlock(&inode_hash_table_lock);
	// An inode still being created is reported as absent, while an I_NEW one is returned without
	// waiting.
	return IS_ERR(inode) ? NULL : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
	for (;;) {
		struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
		if (!inode)
			return NULL;
		wait_on_inode(inode);
		// Being hashed after the wait means that the creator succeeded.
		if (likely(!inode_unhashed(inode)))
			return inode;
		// its creator failed: look again
		iput(inode);
	}
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hash_bucket(sb, ino);
	for (;;) {
		spin_lock(&inode_hash_table_lock);
		struct inode *inode = inode_hash_find_ino(sb, head, ino);
		spin_unlock(&inode_hash_table_lock);
		if (IS_ERR_OR_NULL(inode))
			return NULL;
		wait_on_inode(inode);
		if (likely(!inode_unhashed(inode)))
			return inode;
		iput(inode);
	}
}

// Leaves the whole decision to match, which runs under the hash lock: 0 goes on, 1 returns this
// inode, and any other value stops with NULL. No state is checked and no reference taken, so match
// has to do both itself if the caller wants to keep the inode.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct hlist_head *head = inode_hash_bucket(sb, hashval);
	struct inode *inode, *ret_inode = NULL;
	spin_lock(&inode_hash_table_lock);
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		if (mval == 1)
			ret_inode = inode;
		break;
	}
	spin_unlock(&inode_hash_table_lock);
	return ret_inode;
}

struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hash_bucket(inode->i_sb, hashval);
	// With I_CREATING set, as insert_inode_locked4 does, the inode is already on the superblock's
	// list and must not be added twice.
	bool creating = inode->i_state & I_CREATING;
again:
	spin_lock(&inode_hash_table_lock);
	struct inode *old = inode_hash_find_test(inode->i_sb, head, test, data);
	if (unlikely(old)) {
		spin_unlock(&inode_hash_table_lock);
		if (IS_ERR(old))
			return NULL;
		wait_on_inode(old);
		if (unlikely(inode_unhashed(old))) {
			iput(old);
			goto again;
		}
		// The caller receives a referenced, finished inode instead of its own, which it still has
		// to release.
		return old;
	}
	// set gives the new inode its identity under the same lock as the search, so two tasks cannot
	// both miss and insert the same one. A nonzero return abandons the insertion.
	if (set && unlikely(set(inode, data))) {
		spin_unlock(&inode_hash_table_lock);
		return NULL;
	}
	spin_lock(&inode->i_lock);
	inode->i_state |= I_NEW;
	hlist_add_head(&inode->i_hash, head);
	spin_unlock(&inode->i_lock);
	if (!creating)
		inode_sb_list_add(inode);
	spin_unlock(&inode_hash_table_lock);
	return inode;
}

// Returns an existing inode or a new one marked I_NEW, which the caller has to fill and pass to
// unlock_new_inode or iget_failed. Allocation may sleep, so it happens between the lookup and
// inode_insert5, and the latter searches again.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data)
{
	struct inode *inode = ilookup5(sb, hashval, test, data);
	if (!inode) {
		struct inode *nw = inode_alloc_on_sb(sb);
		if (nw) {
			nw->i_state = 0;
			inode = inode_insert5(nw, hashval, test, set, data);
			// Another task inserted the same inode first, or set failed. The spare one was never
			// hashed or listed, so it is destroyed without eviction.
			if (unlikely(inode != nw))
				inode_destroy(nw);
		}
	}
	return inode;
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hash_bucket(sb, ino);
again:
	spin_lock(&inode_hash_table_lock);
	struct inode *inode = inode_hash_find_ino(sb, head, ino);
	spin_unlock(&inode_hash_table_lock);
	if (inode) {
		if (IS_ERR(inode))
			return NULL;
		wait_on_inode(inode);
		if (unlikely(inode_unhashed(inode))) {
			iput(inode);
			goto again;
		}
		return inode;
	}

	inode = inode_alloc_on_sb(sb);
	if (inode) {
		spin_lock(&inode_hash_table_lock);
		// the lock was dropped: someone may have made it meanwhile
		struct inode *old = inode_hash_find_ino(sb, head, ino);
		if (!old) {
			// The number is set before the inode is hashed, because inode_has_ino compares it as
			// soon as the hash lock is free.
			inode->i_ino = ino;
			spin_lock(&inode->i_lock);
			inode->i_state = I_NEW;
			hlist_add_head(&inode->i_hash, head);
			spin_unlock(&inode->i_lock);
			inode_sb_list_add(inode);
			spin_unlock(&inode_hash_table_lock);
			return inode;
		}
		spin_unlock(&inode_hash_table_lock);
		inode_destroy(inode);
		if (IS_ERR(old))
			return NULL;
		inode = old;
		wait_on_inode(inode);
		if (unlikely(inode_unhashed(inode))) {
			iput(inode);
			goto again;
		}
	}
	return inode;
}

int insert_inode_locked(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	struct hlist_head *head = inode_hash_bucket(sb, ino);

	for (;;) {
		struct inode *old = NULL;
		spin_lock(&inode_hash_table_lock);
		// If the chain ends without a match, old is NULL; after the break it is a match whose
		// i_lock is still held.
		hlist_for_each_entry(old, head, i_hash) {
			if (old->i_ino != ino || old->i_sb != sb)
				continue;
			spin_lock(&old->i_lock);
			// A dying inode with the same number does not stand in the way: it is passed over
			// instead of waited for.
			if (old->i_state & (I_FREEING | I_WILL_FREE)) {
				spin_unlock(&old->i_lock);
				continue;
			}
			break;
		}
		if (likely(!old)) {
			spin_lock(&inode->i_lock);
			inode->i_state |= I_NEW | I_CREATING;
			hlist_add_head(&inode->i_hash, head);
			spin_unlock(&inode->i_lock);
			spin_unlock(&inode_hash_table_lock);
			return 0;
		}
		if (unlikely(old->i_state & I_CREATING)) {
			spin_unlock(&old->i_lock);
			spin_unlock(&inode_hash_table_lock);
			return -EBUSY;
		}
		__iget(old);
		spin_unlock(&old->i_lock);
		spin_unlock(&inode_hash_table_lock);
		wait_on_inode(old);
		// Still hashed after its creation ended means that the number is really taken. If it was
		// unhashed, its creator gave up and the loop tries again.
		if (unlikely(!inode_unhashed(old))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
	inode->i_state |= I_CREATING;
	struct inode *old = inode_insert5(inode, hashval, test, NULL, data);
	if (old != inode) {
		// old can be NULL when the match is itself being created, and iput accepts that.
		iput(old);
		return -EBUSY;
	}
	return 0;
}

/* ---- numbers ---- */

#define LAST_INO_BATCH 1024
static DEFINE_PER_CPU(unsigned int, cpu_last_ino);
static atomic_t shared_next_ino;

// Hands out numbers from per-CPU batches, so the shared counter is touched once in 1024 calls. The
// first CPU takes base 0 and returns 1 to 1024; a second one takes base 1024 and returns 1025 to
// 2048. When the last number is a multiple of 1024 the batch is used up and the next is reserved.
// Numbers are not checked against existing inodes.
unsigned int get_next_ino(void)
{
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&cpu_last_ino);
	unsigned int res = *p;
	if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
		res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_next_ino) - LAST_INO_BATCH;
	res++;
	// 0 is no inode number: the wrap goes on at 1
	if (unlikely(!res))
		res++;
	*p = res;
	preempt_enable();
	return res;
}

static bool inode_number_hashed(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *b = inode_hash_bucket(sb, ino);
	struct inode *inode;
	spin_lock(&inode_hash_table_lock);
	hlist_for_each_entry(inode, b, i_hash) {
		if (inode->i_ino == ino && inode->i_sb == sb) {
			spin_unlock(&inode_hash_table_lock);
			return true;
		}
	}
	spin_unlock(&inode_hash_table_lock);
	return false;
}

// Finds a number above max_reserved that no hashed inode of sb uses. With max_reserved 10 the
// counter jumps from 0 to 11, returns 11 and goes on at 12. When it wraps, it jumps over the
// reserved range again. The counter serves all superblocks, and only inodes hashed under their own
// number are seen.
unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	static DEFINE_SPINLOCK(iunique_counter_lock);
	static unsigned int iunique_counter;
	unsigned long res;

	spin_lock(&iunique_counter_lock);
	do {
		if (iunique_counter <= max_reserved)
			iunique_counter = (unsigned int)max_reserved + 1;
		res = iunique_counter++;
	} while (inode_number_hashed(sb, res));
	spin_unlock(&iunique_counter_lock);
	return res;
}

/* ---- link counts ---- */

void drop_nlink(struct inode *inode)
{
	// already 0 is a caller's error: say so and keep the count from wrapping
	if (WARN_ON(inode->i_nlink == 0))
		return;
	inode->__i_nlink--;
	// s_remove_count counts inodes without links that still exist. Going from 2 links to 1 leaves
	// it alone; from 1 to 0 adds one, which __destroy_inode takes off again.
	if (!inode->i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
	// The test keeps a second call from counting the inode twice.
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
	} else {
		// A link count rising from zero takes the inode off the count of removed ones.
		if (inode->i_nlink == 0)
			atomic_long_dec(&inode->i_sb->s_remove_count);
		inode->__i_nlink = nlink;
	}
}

void inc_nlink(struct inode *inode)
{
	if (unlikely(inode->i_nlink == 0)) {
		// Only an inode marked I_LINKABLE is expected to gain a link after having none.
		WARN_ON(!(inode->i_state & I_LINKABLE));
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}

/* ---- assorted helpers ---- */

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipe_fifo_file_ops;
	} else if (S_ISSOCK(mode)) {
		// nothing more: its file operations come with the socket layer
	} else {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->i_sb->s_id, inode->i_ino);
	}
}

// Pages for this mapping then always have a kernel address, so code may use them without mapping
// them first.
void inode_nohighmem(struct inode *inode) { inode->i_mapping->gfp_mask = GFP_USER; }

void lock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
	// Both orders of arguments lock the lower address first, so two tasks with the same pair
	// cannot deadlock. NULL sorts first and is skipped, directories are left unlocked, and one
	// inode given twice is locked once.
	if (inode1 > inode2) {
		struct inode *t = inode1;
		inode1 = inode2;
		inode2 = t;
	}
	if (inode1 && !S_ISDIR(inode1->i_mode))
		inode_lock(inode1);
	if (inode2 && !S_ISDIR(inode2->i_mode) && inode2 != inode1)
		inode_lock_nested(inode2, 1);
}

void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
	// Applies the same tests as the locking side, so exactly the locks taken there are released;
	// their order does not matter here.
	if (inode1 && !S_ISDIR(inode1->i_mode))
		inode_unlock(inode1);
	if (inode2 && !S_ISDIR(inode2->i_mode) && inode2 != inode1)
		inode_unlock(inode2);
}

// The inode's count of direct I/O in flight, which truncation waits on.
void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }
EXPORT_SYMBOL(inode_dio_begin);

void inode_dio_end(struct inode *inode)
{
	// Only the last request to finish wakes the waiters. The bit number serves as a key for the
	// wait queue, and the bit itself is not tested.
	if (atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}
EXPORT_SYMBOL(inode_dio_end);

void inode_dio_wait(struct inode *inode)
{
	struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
	struct wait_bit_queue_entry wbq;
	wbq.key = (struct wait_bit_key)__WAIT_BIT_KEY_INITIALIZER(&inode->i_state, __I_DIO_WAKEUP);
	wbq.wq_entry.flags = 0;
	wbq.wq_entry.private_ = current;
	wbq.wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wbq.wq_entry.entry);
	// The count is read again after queueing, so a request that ends between the first test and
	// the sleep is not missed. New requests are not held off, so a caller that needs the count to
	// stay zero must stop them itself.
	while (atomic_read(&inode->i_dio_count)) {
		prepare_to_wait(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&inode->i_dio_count))
			schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->i_flags);
	// Replaces only the bits in mask and keeps changes made by others. With flags 1011, mask 0011
	// and new bits 0001 the result is 1001. If the word changed meanwhile, the exchange reloads
	// old and the value is worked out again.
	while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED)) {
	}
}

sector_t bmap(struct inode *inode, sector_t block)
{
	// A mapping that cannot translate block numbers answers 0.
	if (!inode->i_mapping->a_ops->bmap)
		return 0;
	return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
}

int inode_needs_sync(struct inode *inode)
{
	if (inode->i_sb->s_flags & SB_SYNCHRONOUS || inode->i_flags & S_SYNC)
		return 1;
	if (S_ISDIR(inode->i_mode) && (inode->i_sb->s_flags & SB_DIRSYNC || inode->i_flags & S_DIRSYNC))
		return 1;
	return 0;
}

/* ---- start-up ---- */

void inode_init_early(void)
{
	// ihash_entries from the command line sets the size, and 0 leaves it to the allocator. The
	// same call fills in the shift and mask that inode_hash_bucket needs, so no inode can be
	// hashed before it.
	inode_hash_table = (struct hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift,
		&i_hash_mask, 0, 0);
}

void inode_init(void)
{
	// SLAB_PANIC stops the start-up if the cache cannot be made, so the result is not tested.
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
					 inode_cache_ctor);
	// A build that did not size the table early (host tests) makes it now.
	if (!inode_hash_table)
		inode_hash_table = (struct hlist_head *)alloc_large_system_hash(
			"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_ZERO, &i_hash_shift,
			&i_hash_mask, 0, 0);
}
