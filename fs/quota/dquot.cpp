// The dquot cache: one record per (volume, type, id), hashed, reference counted, parked on a
// free list after its last user and revived from there; the generic calls into the quota
// file format; attaching records to inodes; space charging; statistics, the shrinker and
// start-up.
#include "dquot_internal.h"

#include <ombri/stat.h>

#include <ombri/blkdev.h>
#include <ombri/init.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>

// Lock order: dquot_list_lock, then dquot_state_lock; dq_data_lock, then an inode's i_lock,
// then a dquot's dq_dqb_lock. dq_lock (a mutex) is never taken under a spin lock.
DEFINE_SPINLOCK(dquot_list_lock);
DEFINE_SPINLOCK(dquot_state_lock);
extern "C" {
DEFINE_SPINLOCK(dq_data_lock);
}
struct srcu_struct dquot_srcu;
DECLARE_WAIT_QUEUE_HEAD(dquot_ref_wq);

static struct quota_format_type *quota_formats;
static LIST_HEAD(inuse_list);
static LIST_HEAD(free_dquots);
static struct hlist_head *dquot_hash;
static struct kmem_cache *dquot_cachep;
static bool dquot_cache_ready;

struct dquot_stat dqstats;

static const unsigned int dq_hash_bits = 9;
static const unsigned int dq_hash_mask = (1u << dq_hash_bits) - 1;

DEFINE_RATELIMIT_STATE(quota_error_ratelimit, 5 * HZ, 10);

extern "C" void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
	if (!__ratelimit(&quota_error_ratelimit))
		return;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
	va_end(args);
}

extern "C" int register_quota_format(struct quota_format_type *fmt)
{
	spin_lock(&dquot_list_lock);
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	spin_unlock(&dquot_list_lock);
	return 0;
}

extern "C" void unregister_quota_format(struct quota_format_type *fmt)
{
	spin_lock(&dquot_list_lock);
	struct quota_format_type **actqf = &quota_formats;
	while (*actqf && *actqf != fmt)
		actqf = &(*actqf)->qf_next;
	if (*actqf)
		*actqf = (*actqf)->qf_next;
	spin_unlock(&dquot_list_lock);
}

struct quota_format_type *dquot_find_format(int id)
{
	// Both formats of this system live in the kernel itself, so there is no module to ask
	// for: an unknown id is simply not there.
	spin_lock(&dquot_list_lock);
	struct quota_format_type *actqf = quota_formats;
	while (actqf && actqf->qf_fmt_id != id)
		actqf = actqf->qf_next;
	spin_unlock(&dquot_list_lock);
	return actqf;
}

static unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
	unsigned int id = qid.id;
	int type = qid.type;
	unsigned long tmp = (((unsigned long)sb >> 6) ^ id) * (unsigned long)(MAXQUOTAS - type);
	return (unsigned int)((tmp + (tmp >> dq_hash_bits)) & dq_hash_mask);
}

static struct dquot *find_dquot(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
	struct dquot *dquot;
	hlist_for_each_entry(dquot, &dquot_hash[hashent], dq_hash) {
		if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid))
			return dquot;
	}
	return nullptr;
}

static void put_dquot_last(struct dquot *dquot)
{
	list_add_tail(&dquot->dq_free, &free_dquots);
	dqstats_inc(DQST_FREE_DQUOTS);
}

static void remove_free_dquot(struct dquot *dquot)
{
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	dqstats_dec(DQST_FREE_DQUOTS);
}

static void put_inuse(struct dquot *dquot) { list_add_tail(&dquot->dq_inuse, &inuse_list); }

static void remove_inuse(struct dquot *dquot)
{
	dqstats_dec(DQST_ALLOC_DQUOTS);
	list_del(&dquot->dq_inuse);
}

static void wait_on_dquot(struct dquot *dquot)
{
	mutex_lock(&dquot->dq_lock);
	mutex_unlock(&dquot->dq_lock);
}

static bool dquot_active_bit(struct dquot *dquot) { return test_bit(DQ_ACTIVE_B, &dquot->dq_flags); }
static bool dquot_dirty(struct dquot *dquot) { return test_bit(DQ_MOD_B, &dquot->dq_flags); }

extern "C" int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	if (!dquot_active_bit(dquot))
		return 0;
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NOLIST_DIRTY)
		return test_and_set_bit(DQ_MOD_B, &dquot->dq_flags);
	if (dquot_dirty(dquot))
		return 1;
	int ret = 1;
	spin_lock(&dquot_list_lock);
	if (!test_and_set_bit(DQ_MOD_B, &dquot->dq_flags)) {
		list_add(&dquot->dq_dirty, &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
		ret = 0;
	}
	spin_unlock(&dquot_list_lock);
	return ret;
}

// Marks every present dquot of an inode dirty; the first error is returned.
int mark_all_dquot_dirty(struct dquot *const *dquots)
{
	int ret = 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dquot = dquots[cnt];
		if (!dquot)
			continue;
		int err = mark_dquot_dirty(dquot);
		if (err < 0 && !ret)
			ret = err;
	}
	return ret;
}

static void dqput_all(struct dquot **dquots)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(dquots[cnt]);
}

static int clear_dquot_dirty(struct dquot *dquot)
{
	if (sb_dqopt(dquot->dq_sb)->flags & DQUOT_NOLIST_DIRTY)
		return test_and_clear_bit(DQ_MOD_B, &dquot->dq_flags);
	spin_lock(&dquot_list_lock);
	if (!test_and_clear_bit(DQ_MOD_B, &dquot->dq_flags)) {
		spin_unlock(&dquot_list_lock);
		return 0;
	}
	list_del_init(&dquot->dq_dirty);
	spin_unlock(&dquot_list_lock);
	return 1;
}

extern "C" void mark_info_dirty(struct super_block *sb, int type)
{
	spin_lock(&dq_data_lock);
	sb_dqopt(sb)->info[type].dqi_flags |= DQF_INFO_DIRTY;
	spin_unlock(&dq_data_lock);
}

extern "C" int dquot_acquire(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dquot->dq_lock);
	if (!test_bit(DQ_READ_B, &dquot->dq_flags)) {
		ret = dqopt->ops[dquot->dq_id.type]->read_dqblk(dquot);
		if (ret < 0)
			goto out;
	}
	// The contents are in place before anyone sees the read and active bits.
	smp_mb__before_atomic();
	set_bit(DQ_READ_B, &dquot->dq_flags);
	if (!dquot_active_bit(dquot) && !dquot->dq_off) {
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_id.type]))
			ret2 = dqopt->ops[dquot->dq_id.type]->write_file_info(dquot->dq_sb, dquot->dq_id.type);
		if (ret < 0)
			goto out;
		if (ret2 < 0) {
			ret = ret2;
			goto out;
		}
	}
	smp_mb__before_atomic();
	set_bit(DQ_ACTIVE_B, &dquot->dq_flags);
out:
	mutex_unlock(&dquot->dq_lock);
	return ret;
}

extern "C" int dquot_commit(struct dquot *dquot)
{
	int ret = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dquot->dq_lock);
	if (!clear_dquot_dirty(dquot))
		goto out;
	// An inactive dquot has nothing in the file to write over.
	if (dquot_active_bit(dquot))
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
	else
		ret = -EIO;
out:
	mutex_unlock(&dquot->dq_lock);
	return ret;
}

extern "C" int dquot_release(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dquot->dq_lock);
	// Someone took it again while we waited for the lock: keep it.
	if (dquot_is_busy(dquot))
		goto out;
	if (dqopt->ops[dquot->dq_id.type]->release_dqblk) {
		ret = dqopt->ops[dquot->dq_id.type]->release_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_id.type]))
			ret2 = dqopt->ops[dquot->dq_id.type]->write_file_info(dquot->dq_sb, dquot->dq_id.type);
		if (ret >= 0)
			ret = ret2;
	}
	clear_bit(DQ_ACTIVE_B, &dquot->dq_flags);
out:
	mutex_unlock(&dquot->dq_lock);
	return ret;
}

extern "C" void dquot_destroy(struct dquot *dquot) { kmem_cache_free(dquot_cachep, dquot); }

extern "C" struct dquot *dquot_alloc(struct super_block *sb, int type)
{
	(void)sb;
	(void)type;
	return (struct dquot *)kmem_cache_zalloc(dquot_cachep, GFP_NOFS);
}

static struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
	struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);
	if (!dquot)
		return nullptr;
	mutex_init(&dquot->dq_lock);
	INIT_LIST_HEAD(&dquot->dq_free);
	INIT_LIST_HEAD(&dquot->dq_inuse);
	INIT_HLIST_NODE(&dquot->dq_hash);
	INIT_LIST_HEAD(&dquot->dq_dirty);
	dquot->dq_sb = sb;
	dquot->dq_id = make_kqid(nullptr, type, 0);
	atomic_set(&dquot->dq_count, 1);
	spin_lock_init(&dquot->dq_dqb_lock);
	dqstats_inc(DQST_ALLOC_DQUOTS);
	return dquot;
}

extern "C" struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
	unsigned int hashent = hashfn(sb, qid);
	struct dquot *dquot, *empty = nullptr;

	if (!qid_has_mapping(nullptr, qid))
		return (struct dquot *)ERR_PTR(-EINVAL);
	if (!sb_has_quota_active(sb, qid.type))
		return (struct dquot *)ERR_PTR(-ESRCH);
we_slept:
	spin_lock(&dquot_list_lock);
	spin_lock(&dquot_state_lock);
	if (!sb_has_quota_active(sb, qid.type)) {
		spin_unlock(&dquot_state_lock);
		spin_unlock(&dquot_list_lock);
		dquot = (struct dquot *)ERR_PTR(-ESRCH);
		goto out;
	}
	spin_unlock(&dquot_state_lock);

	dquot = find_dquot(hashent, sb, qid);
	if (!dquot) {
		if (!empty) {
			spin_unlock(&dquot_list_lock);
			empty = get_empty_dquot(sb, qid.type);
			if (!empty)
				cond_resched();
			goto we_slept;
		}
		dquot = empty;
		empty = nullptr;
		dquot->dq_id = qid;
		put_inuse(dquot);
		hlist_add_head(&dquot->dq_hash, &dquot_hash[hashent]);
		spin_unlock(&dquot_list_lock);
		dqstats_inc(DQST_LOOKUPS);
	} else {
		if (!atomic_read(&dquot->dq_count))
			remove_free_dquot(dquot);
		atomic_inc(&dquot->dq_count);
		spin_unlock(&dquot_list_lock);
		dqstats_inc(DQST_CACHE_HITS);
		dqstats_inc(DQST_LOOKUPS);
	}
	// A release running now has finished once we hold the lock, or sees our reference.
	wait_on_dquot(dquot);
	if (!dquot_active_bit(dquot)) {
		int err = sb->dq_op->acquire_dquot(dquot);
		if (err < 0) {
			dqput(dquot);
			dquot = (struct dquot *)ERR_PTR(err);
			goto out;
		}
	}
	// Pairs with the barrier before DQ_ACTIVE_B is set: the contents are seen filled.
	smp_rmb();
out:
	if (empty)
		sb->dq_op->destroy_dquot(empty);
	return dquot;
}

extern "C" void dqput(struct dquot *dquot)
{
	if (!dquot)
		return;
	dqstats_inc(DQST_DROPS);
we_slept:
	spin_lock(&dquot_list_lock);
	if (atomic_read(&dquot->dq_count) > 1) {
		atomic_dec(&dquot->dq_count);
		// Quota off waits for the last users of a type going away.
		if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
			wake_up(&dquot_ref_wq);
		spin_unlock(&dquot_list_lock);
		return;
	}
	if (dquot_dirty(dquot)) {
		spin_unlock(&dquot_list_lock);
		int ret = dquot->dq_sb->dq_op->write_dquot(dquot);
		if (ret < 0) {
			quota_error(dquot->dq_sb, "Can't write quota structure (error %d). Quota may get out of sync!",
				    ret);
			// Clean it anyway, or the loop never ends.
			clear_dquot_dirty(dquot);
		}
		goto we_slept;
	}
	if (dquot_active_bit(dquot)) {
		spin_unlock(&dquot_list_lock);
		dquot->dq_sb->dq_op->release_dquot(dquot);
		goto we_slept;
	}
	atomic_dec(&dquot->dq_count);
	put_dquot_last(dquot);
	spin_unlock(&dquot_list_lock);
}

extern "C" int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
				 unsigned long priv)
{
	struct dquot *dquot, *old_dquot = nullptr;
	int ret = 0;

	spin_lock(&dquot_list_lock);
	list_for_each_entry(dquot, &inuse_list, dq_inuse) {
		if (!dquot_active_bit(dquot) || dquot->dq_sb != sb)
			continue;
		// Our reference keeps the dquot, and so the list position, in place.
		atomic_inc(&dquot->dq_count);
		spin_unlock(&dquot_list_lock);
		dqstats_inc(DQST_LOOKUPS);
		dqput(old_dquot);
		old_dquot = dquot;
		wait_on_dquot(dquot);
		if (dquot_active_bit(dquot)) {
			ret = fn(dquot, priv);
			if (ret < 0)
				goto out;
		}
		spin_lock(&dquot_list_lock);
	}
	spin_unlock(&dquot_list_lock);
out:
	dqput(old_dquot);
	return ret;
}

extern "C" int dquot_writeback_dquots(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int err, ret = 0;

	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		LIST_HEAD(dirty);
		spin_lock(&dquot_list_lock);
		// Dquots dirtied during the walk go to the volume's list, not ours, so the walk
		// ends.
		list_splice_init(&dqopt->info[cnt].dqi_dirty_list, &dirty);
		while (!list_empty(&dirty)) {
			struct dquot *dquot = list_first_entry(&dirty, struct dquot, dq_dirty);
			WARN_ON(!dquot_active_bit(dquot));
			dqgrab(dquot);
			spin_unlock(&dquot_list_lock);
			dqstats_inc(DQST_LOOKUPS);
			err = sb->dq_op->write_dquot(dquot);
			if (err) {
				// Clear it so that the list is emptied; the error is returned.
				clear_dquot_dirty(dquot);
				if (!ret)
					ret = err;
			}
			dqput(dquot);
			spin_lock(&dquot_list_lock);
		}
		spin_unlock(&dquot_list_lock);
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) && info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	dqstats_inc(DQST_SYNCS);
	return ret;
}

extern "C" int dquot_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = dquot_writeback_dquots(sb, type);
	if (ret)
		return ret;
	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
		return 0;
	// Readers of the quota files through the page cache see what we wrote.
	if (sb->s_op->sync_fs) {
		ret = sb->s_op->sync_fs(sb, 1);
		if (ret)
			return ret;
	}
	if (sb->s_bdev) {
		ret = sync_blockdev(sb->s_bdev);
		if (ret)
			return ret;
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt) || !dqopt->files[cnt])
			continue;
		inode_lock(dqopt->files[cnt]);
		truncate_inode_pages(&dqopt->files[cnt]->i_data, 0);
		inode_unlock(dqopt->files[cnt]);
	}
	return 0;
}

// Frees up to nr unused dquots from the head of the free list.
unsigned long dquot_free_unused(unsigned long nr)
{
	unsigned long freed = 0;
	spin_lock(&dquot_list_lock);
	while (!list_empty(&free_dquots) && nr) {
		struct dquot *dquot = list_first_entry(&free_dquots, struct dquot, dq_free);
		remove_dquot_hash(dquot);
		remove_free_dquot(dquot);
		remove_inuse(dquot);
		do_destroy_dquot(dquot);
		nr--;
		freed++;
	}
	spin_unlock(&dquot_list_lock);
	return freed;
}

void remove_dquot_hash(struct dquot *dquot) { hlist_del_init(&dquot->dq_hash); }
void do_destroy_dquot(struct dquot *dquot) { dquot->dq_sb->dq_op->destroy_dquot(dquot); }

// Releases every cached dquot of a type being turned off: a dquot still in use is waited
// for until only our reference is left, then released, and the walk starts again.
void dquot_invalidate_type(struct super_block *sb, int type)
{
restart:
	spin_lock(&dquot_list_lock);
	struct dquot *dquot, *tmp;
	list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse) {
		if (dquot->dq_sb != sb || dquot->dq_id.type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			dqgrab(dquot);
			spin_unlock(&dquot_list_lock);
			wait_event(dquot_ref_wq, atomic_read(&dquot->dq_count) == 1);
			dqput(dquot);
			goto restart;
		}
		remove_dquot_hash(dquot);
		remove_free_dquot(dquot);
		remove_inuse(dquot);
		do_destroy_dquot(dquot);
	}
	spin_unlock(&dquot_list_lock);
}

// Inodes: their dquot pointers and reserved-space counter.
struct dquot **i_dquot(struct inode *inode) { return (struct dquot **)inode->i_sb->s_op->get_dquots(inode); }

qsize_t *inode_reserved_space(struct inode *inode)
{
	if (!inode->i_sb->dq_op || !inode->i_sb->dq_op->get_reserved_space)
		return nullptr;
	return inode->i_sb->dq_op->get_reserved_space(inode);
}

qsize_t inode_get_rsv_space(struct inode *inode)
{
	qsize_t *rsv = inode_reserved_space(inode);
	if (!rsv)
		return 0;
	spin_lock(&inode->i_lock);
	qsize_t ret = *rsv;
	spin_unlock(&inode->i_lock);
	return ret;
}

void __inode_add_rsv_space(struct inode *inode, qsize_t number)
{
	qsize_t *rsv = inode_reserved_space(inode);
	// A volume without a reservation counter has no quota to keep it for.
	if (rsv)
		*rsv += number;
}

void __inode_sub_rsv_space(struct inode *inode, qsize_t number)
{
	qsize_t *rsv = inode_reserved_space(inode);
	if (rsv)
		*rsv -= number;
}

static bool dquot_inode_takes_part(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!sb->s_op->get_dquots || !sb->dq_op || IS_NOQUOTA(inode))
		return false;
	return true;
}

static int __dquot_initialize(struct inode *inode, int type)
{
	struct super_block *sb = inode->i_sb;
	struct dquot *got[MAXQUOTAS] = {};
	int ret = 0;
	bool init_needed = false;

	if (!dquot_inode_takes_part(inode))
		return 0;
	struct dquot **dquots = i_dquot(inode);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct kqid qid;
		if (type != -1 && cnt != type)
			continue;
		// Racy, but the store below rechecks under dq_data_lock.
		if (READ_ONCE(dquots[cnt]))
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		init_needed = true;
		switch (cnt) {
		case USRQUOTA:
			qid = make_kqid_uid(inode->i_uid);
			break;
		case GRPQUOTA:
			qid = make_kqid_gid(inode->i_gid);
			break;
		default: {
			kprojid_t projid;
			if (!sb->dq_op->get_projid || sb->dq_op->get_projid(inode, &projid))
				continue;
			qid = make_kqid_projid(projid);
			break;
		}
		}
		struct dquot *dquot = dqget(sb, qid);
		if (IS_ERR(dquot)) {
			// Quota turned off meanwhile: leave the slot empty.
			if (PTR_ERR(dquot) != -ESRCH) {
				ret = (int)PTR_ERR(dquot);
				goto out_put;
			}
			dquot = nullptr;
		}
		got[cnt] = dquot;
	}
	if (!init_needed)
		return 0;

	spin_lock(&dq_data_lock);
	if (IS_NOQUOTA(inode))
		goto out_lock;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		if (!got[cnt] || dquots[cnt])
			continue;
		dquots[cnt] = got[cnt];
		got[cnt] = nullptr;
		// Space reserved before quota was on comes into the new dquot now, so that its
		// claim or release later balances.
		qsize_t rsv = inode_get_rsv_space(inode);
		if (unlikely(rsv)) {
			spin_lock(&dquots[cnt]->dq_dqb_lock);
			dquots[cnt]->dq_dqb.dqb_rsvspace += rsv;
			spin_unlock(&dquots[cnt]->dq_dqb_lock);
		}
	}
out_lock:
	spin_unlock(&dq_data_lock);
out_put:
	dqput_all(got);
	return ret;
}

extern "C" int dquot_initialize(struct inode *inode) { return __dquot_initialize(inode, -1); }

int dquot_initialize_type(struct inode *inode, int type) { return __dquot_initialize(inode, type); }

extern "C" bool dquot_initialize_needed(struct inode *inode)
{
	if (!dquot_active(inode) || !inode->i_sb->s_op->get_dquots)
		return false;
	struct dquot **dquots = i_dquot(inode);
	for (int i = 0; i < MAXQUOTAS; i++)
		if (!dquots[i] && sb_has_quota_active(inode->i_sb, i))
			return true;
	return false;
}

extern "C" void dquot_drop(struct inode *inode)
{
	struct dquot *put[MAXQUOTAS];
	if (IS_NOQUOTA(inode) || !inode->i_sb->s_op->get_dquots)
		return;
	struct dquot **dquots = i_dquot(inode);
	bool any = false;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		any |= dquots[cnt] != nullptr;
	if (!any)
		return;
	spin_lock(&dq_data_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		put[cnt] = dquots[cnt];
		dquots[cnt] = nullptr;
	}
	spin_unlock(&dq_data_lock);
	dqput_all(put);
}

extern "C" int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags)
{
	int ret = 0, index;
	struct dquot_warn warn[MAXQUOTAS];
	bool reserve = flags & DQUOT_SPACE_RESERVE;

	if (!inode_quota_active(inode)) {
		if (reserve) {
			spin_lock(&inode->i_lock);
			__inode_add_rsv_space(inode, number);
			spin_unlock(&inode->i_lock);
		} else {
			inode_add_bytes(inode, number);
		}
		return 0;
	}
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		warn[cnt].w_type = QUOTA_NL_NOWARN;

	struct dquot **dquots = i_dquot(inode);
	index = srcu_read_lock(&dquot_srcu);
	spin_lock(&inode->i_lock);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (!dquots[cnt])
			continue;
		if (reserve)
			ret = dquot_space_charge(dquots[cnt], 0, number, flags, &warn[cnt]);
		else
			ret = dquot_space_charge(dquots[cnt], number, 0, flags, &warn[cnt]);
		if (ret) {
			// Give back what the earlier types took.
			for (cnt--; cnt >= 0; cnt--) {
				if (!dquots[cnt])
					continue;
				spin_lock(&dquots[cnt]->dq_dqb_lock);
				if (reserve)
					dquot_free_reserved_space(dquots[cnt], number);
				else
					dquot_decr_space(dquots[cnt], number);
				spin_unlock(&dquots[cnt]->dq_dqb_lock);
			}
			spin_unlock(&inode->i_lock);
			goto out_flush_warn;
		}
	}
	if (reserve)
		__inode_add_rsv_space(inode, number);
	else
		__inode_add_bytes(inode, number);
	spin_unlock(&inode->i_lock);

	if (!reserve)
		mark_all_dquot_dirty(dquots);
out_flush_warn:
	srcu_read_unlock(&dquot_srcu, index);
	flush_warnings(warn);
	return ret;
}

// Statistics.
void dqstats_inc(unsigned int type) { percpu_counter_inc(&dqstats.counter[type]); }
void dqstats_dec(unsigned int type) { percpu_counter_dec(&dqstats.counter[type]); }

unsigned long dqstats_read(unsigned int type)
{
	s64 value = percpu_counter_sum(&dqstats.counter[type]);
	// Allocation and free counts taken on one CPU and dropped on another may sum below
	// zero for a moment.
	if ((type == DQST_ALLOC_DQUOTS || type == DQST_FREE_DQUOTS) && value < 0)
		value = 0;
	return (unsigned long)value;
}

static int do_proc_dqstats(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned int type = (unsigned long *)table->data - dqstats.stat;
	dqstats.stat[type] = dqstats_read(type);
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

extern "C" {
int dquot_print_warnings = 1;
}

static struct ctl_table fs_dqstats_table[] = {
	{"lookups", &dqstats.stat[DQST_LOOKUPS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"drops", &dqstats.stat[DQST_DROPS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"reads", &dqstats.stat[DQST_READS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"writes", &dqstats.stat[DQST_WRITES], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"cache_hits", &dqstats.stat[DQST_CACHE_HITS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"allocated_dquots", &dqstats.stat[DQST_ALLOC_DQUOTS], sizeof(unsigned long), 0444, nullptr,
	 do_proc_dqstats},
	{"free_dquots", &dqstats.stat[DQST_FREE_DQUOTS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"syncs", &dqstats.stat[DQST_SYNCS], sizeof(unsigned long), 0444, nullptr, do_proc_dqstats},
	{"warnings", &dquot_print_warnings, sizeof(int), 0644, nullptr, proc_dointvec},
	{},
};

static unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
	unsigned long count = dqstats_read(DQST_FREE_DQUOTS);
	unsigned long pressure = (unsigned long)sysctl_vfs_cache_pressure;
	return count / 100 * pressure + (count % 100) * pressure / 100;
}

static unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	return dquot_free_unused(sc->nr_to_scan);
}

static struct shrinker dqcache_shrinker = {
	.count_objects = dqcache_shrink_count,
	.scan_objects = dqcache_shrink_scan,
	.seeks = DEFAULT_SEEKS,
};

extern "C" int dquot_cache_init(void)
{
	if (dquot_cache_ready)
		return 0;
	printk(KERN_NOTICE "VFS: Disk quotas %s\n", __DQUOT_VERSION__);
	register_sysctl("fs/quota", fs_dqstats_table);
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), sizeof(unsigned long) * 4,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
					 nullptr);
	unsigned long nr_hash = 1ul << dq_hash_bits;
	dquot_hash = (struct hlist_head *)kcalloc(nr_hash, sizeof(struct hlist_head), GFP_KERNEL);
	if (!dquot_hash)
		panic("Cannot create dquot hash table");
	for (int i = 0; i < _DQST_DQSTAT_LAST; i++)
		if (percpu_counter_init(&dqstats.counter[i], 0, GFP_KERNEL))
			panic("Cannot create dquot stat counters");
	if (init_srcu_struct(&dquot_srcu))
		panic("Cannot create dquot SRCU domain");
	printk(KERN_INFO "VFS: Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", (long)nr_hash, 0l,
	       (long)(nr_hash * sizeof(struct hlist_head)));
	if (register_shrinker(&dqcache_shrinker))
		panic("Cannot register dquot shrinker");
	dquot_cache_ready = true;
	return 0;
}
fs_initcall(dquot_cache_init);
