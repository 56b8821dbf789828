/* What file systems and quotactl call of the disk-quota core: the dquot cache, charging and
 * releasing space and inodes, transfers on chown, turning quota on and off, and the generic
 * operation tables. */
#pragma once

#include <ombri/fs.h>
#include <ombri/quota.h>

/* Reads a volume's quota state from the flags word in its super block's quota_info, and wraps the
   core's charge and release calls in the forms file systems use. The sb_has_ tests answer for one
   quota type, the sb_any_ tests work on a mask of types, and dquot_active adds the inode's own
   exemption. The block helpers turn a block count into bytes before calling down. Space taken with
   dquot_reserve_block is later made real usage by dquot_claim_block or given back by
   dquot_release_reservation_block. */
static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }

static inline bool is_quota_modification(struct inode *inode, struct iattr *ia);

/* Returns the masked flag bit itself, not 0 or 1, so the result may only be tested for zero. */
static inline unsigned int sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type);
}
static inline unsigned int sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
}
static inline unsigned int sb_has_quota_suspended(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type);
}
/* Either bit is enough: a type that tracks usage without enforcing limits is loaded too. */
static inline bool sb_has_quota_loaded(struct super_block *sb, int type)
{
	return sb_has_quota_usage_enabled(sb, type) || sb_has_quota_limits_enabled(sb, type);
}
/* Suspension is a separate bit, so a type can be loaded and suspended at once; such a type is not
   active. */
static inline bool sb_has_quota_active(struct super_block *sb, int type)
{
	return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}
static inline unsigned int sb_any_quota_suspended(struct super_block *sb)
{
	return dquot_state_types(sb_dqopt(sb)->flags, DQUOT_SUSPENDED);
}
static inline unsigned int sb_any_quota_loaded(struct super_block *sb)
{
	return dquot_state_types(sb_dqopt(sb)->flags, DQUOT_USAGE_ENABLED) |
	       dquot_state_types(sb_dqopt(sb)->flags, DQUOT_LIMITS_ENABLED);
}
static inline bool sb_any_quota_active(struct super_block *sb)
{
	/* The masking works type by type, which relies on dquot_state_types giving a type the same bit
	   whichever state it is asked about. With a usage mask of binary 11 and a suspended mask of
	   10, 11 & ~10 leaves 01 and the answer is true; with both suspended nothing is left and it is
	   false. */
	return dquot_state_types(sb_dqopt(sb)->flags, DQUOT_USAGE_ENABLED) & ~sb_any_quota_suspended(sb);
}

/* An inode takes part in quota when its volume has quota on and it is not a quota file. */
static inline bool IS_NOQUOTA(const struct inode *inode) { return inode->i_flags & S_NOQUOTA; }

__BEGIN_DECLS

extern spinlock_t dq_data_lock;
extern int dquot_print_warnings;

void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...) __printf(3, 4);
/* Has to be a macro: inside a function, __func__ would name the wrapper instead of the caller. The
   ## drops the comma when no arguments follow fmt. */
#define quota_error(sb, fmt, ...) __quota_error((sb), __func__, fmt, ##__VA_ARGS__)

int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);

void mark_info_dirty(struct super_block *sb, int type);
/* DQF_INFO_DIRTY_B is a bit number, as test_bit expects, not a mask to be ANDed with dqi_flags. */
static inline bool info_dirty(struct mem_dqinfo *info) { return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags); }

int dquot_mark_dquot_dirty(struct dquot *dquot);
/* Goes through the volume's dq_op table and not straight to dquot_mark_dquot_dirty, so a file
   system can put its own handler in between. The table must be set, since nothing is checked here. */
static inline int mark_dquot_dirty(struct dquot *dquot) { return dquot->dq_sb->dq_op->mark_dirty(dquot); }
int dquot_acquire(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
void dquot_destroy(struct dquot *dquot);
struct dquot *dquot_alloc(struct super_block *sb, int type);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv);
struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
/* Only raises the count, with no lookup, so the caller must already hold a reference that keeps
   the dquot alive. The new reference needs its own dqput. */
static inline struct dquot *dqgrab(struct dquot *dquot)
{
	atomic_inc(&dquot->dq_count);
	return dquot;
}
/* Suits a caller that holds one reference: a count of 1 is then its own, and 2 means another user.
   A modified dquot is busy even at 1. */
static inline bool dquot_is_busy(struct dquot *dquot)
{
	return test_bit(DQ_MOD_B, &dquot->dq_flags) || atomic_read(&dquot->dq_count) > 1;
}

int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);
int dquot_initialize(struct inode *inode);
bool dquot_initialize_needed(struct inode *inode);
void dquot_drop(struct inode *inode);
int __dquot_alloc_space(struct inode *inode, qsize_t number, int flags);
int dquot_alloc_inode(struct inode *inode);
void dquot_free_inode(struct inode *inode);
int dquot_claim_space_nodirty(struct inode *inode, qsize_t number);
void dquot_reclaim_space_nodirty(struct inode *inode, qsize_t number);
void __dquot_free_space(struct inode *inode, qsize_t number, int flags);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);
int dquot_file_open(struct inode *inode, struct file *file);

int dquot_load_quota_sb(struct super_block *sb, int type, int format_id, unsigned int flags);
int dquot_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_quota_on(struct super_block *sb, int type, int format_id, const struct path *path);
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
static inline int dquot_suspend(struct super_block *sb, int type) { return dquot_disable(sb, type, DQUOT_SUSPENDED); }
int dquot_resume(struct super_block *sb, int type);
int dquot_commit_info(struct super_block *sb, int type);
int dquot_get_next_id(struct super_block *sb, struct kqid *qid);
int dquot_get_dqblk(struct super_block *sb, struct kqid id, struct qc_dqblk *di);
int dquot_get_next_dqblk(struct super_block *sb, struct kqid *id, struct qc_dqblk *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid id, struct qc_dqblk *di);
int dquot_get_state(struct super_block *sb, struct qc_state *state);
int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii);
int dquot_quota_enable_limits(struct super_block *sb, unsigned int flags);
int dquot_quota_disable_limits(struct super_block *sb, unsigned int flags);

extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_sysfile_ops;
extern const struct quotactl_ops dquot_quotactl_ops;

/* The start-up of the cache, callable once (the host tests call it themselves). */
int dquot_cache_init(void);

__END_DECLS

static inline bool dquot_active(const struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (IS_NOQUOTA(inode))
		return false;
	/* Unlike sb_any_quota_active, this starts from the loaded mask, so a type with only limits on
	   counts too. One type left after the suspended ones are removed is enough for true. */
	return sb_any_quota_loaded(sb) & ~sb_any_quota_suspended(sb);
}

/* Leaves the inode unmarked, so a caller that gets 0 has to see to marking it dirty itself. */
static inline int dquot_alloc_space_nodirty(struct inode *inode, qsize_t nr)
{
	return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN);
}
static inline void dquot_alloc_space_nofail(struct inode *inode, qsize_t nr)
{
	/* With DQUOT_SPACE_NOFAIL the charge is not refused, so the result is dropped and the inode is
	   marked dirty without a condition. */
	__dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN | DQUOT_SPACE_NOFAIL);
	mark_inode_dirty_sync(inode);
}
static inline int dquot_alloc_space(struct inode *inode, qsize_t nr)
{
	int ret = dquot_alloc_space_nodirty(inode, nr);
	/* Only a zero return means the space was charged; after an error there is no change to write
	   back. */
	if (!ret)
		mark_inode_dirty_sync(inode);
	return ret;
}
static inline int dquot_alloc_block(struct inode *inode, qsize_t nr)
{
	/* Blocks become bytes by a shift: with i_blkbits 12, 3 blocks are 3 << 12 = 12288 bytes. */
	return dquot_alloc_space(inode, nr << inode->i_blkbits);
}
static inline void dquot_alloc_block_nofail(struct inode *inode, qsize_t nr)
{
	dquot_alloc_space_nofail(inode, nr << inode->i_blkbits);
}
static inline int dquot_prealloc_block(struct inode *inode, qsize_t nr)
{
	return dquot_alloc_space(inode, nr << inode->i_blkbits);
}
static inline int dquot_reserve_block(struct inode *inode, qsize_t nr)
{
	/* DQUOT_SPACE_RESERVE sets the space aside without making it real usage, and the inode is not
	   marked dirty here. */
	return __dquot_alloc_space(inode, nr << inode->i_blkbits, DQUOT_SPACE_WARN | DQUOT_SPACE_RESERVE);
}
static inline int dquot_claim_block(struct inode *inode, qsize_t nr)
{
	/* The claim must cover space reserved earlier, in the same block units as dquot_reserve_block
	   used. */
	int ret = dquot_claim_space_nodirty(inode, nr << inode->i_blkbits);
	if (!ret)
		mark_inode_dirty_sync(inode);
	return ret;
}
static inline void dquot_reclaim_block(struct inode *inode, qsize_t nr)
{
	/* The reverse of dquot_claim_block: usage goes back to being a reservation, which still has to
	   be claimed again or released. */
	dquot_reclaim_space_nodirty(inode, nr << inode->i_blkbits);
	mark_inode_dirty_sync(inode);
}
/* Flags of 0 release real usage; a reservation has to go back through
   dquot_release_reservation_block instead. */
static inline void dquot_free_space_nodirty(struct inode *inode, qsize_t nr) { __dquot_free_space(inode, nr, 0); }
static inline void dquot_free_space(struct inode *inode, qsize_t nr)
{
	dquot_free_space_nodirty(inode, nr);
	mark_inode_dirty_sync(inode);
}
static inline void dquot_free_block_nodirty(struct inode *inode, qsize_t nr)
{
	dquot_free_space_nodirty(inode, nr << inode->i_blkbits);
}
static inline void dquot_free_block(struct inode *inode, qsize_t nr) { dquot_free_space(inode, nr << inode->i_blkbits); }
static inline void dquot_release_reservation_block(struct inode *inode, qsize_t nr)
{
	/* The flag must match the one used when reserving; without it the amount would be taken from
	   real usage. */
	__dquot_free_space(inode, nr << inode->i_blkbits, DQUOT_SPACE_RESERVE);
}

static inline bool is_quota_modification(struct inode *inode, struct iattr *ia)
{
	(void)inode;
	/* Goes by the ia_valid bits alone and compares nothing with the inode, so a chown to the
	   present owner also gives true. */
	return ((ia->ia_valid & ATTR_SIZE) || (ia->ia_valid & ATTR_UID) || (ia->ia_valid & ATTR_GID));
}
