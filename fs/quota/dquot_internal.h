// What the files of the quota core share: the locks, the statistics, the warning records,
// the charging primitives under a dquot's dq_dqb_lock and the cache's internal walks.
#pragma once

#include <ombri/quotaops.h>
#include <ombri/percpu_counter.h>
#include <ombri/ratelimit.h>
#include <ombri/srcu.h>
#include <ombri/wait.h>

extern spinlock_t dquot_list_lock;
extern spinlock_t dquot_state_lock;
extern struct srcu_struct dquot_srcu;
extern struct wait_queue_head dquot_ref_wq;
// The limit of the quota error reports (10 each 5 seconds).
extern struct ratelimit_state quota_error_ratelimit;

struct dquot_stat {
	unsigned long stat[_DQST_DQSTAT_LAST];
	struct percpu_counter counter[_DQST_DQSTAT_LAST];
};
extern struct dquot_stat dqstats;

void dqstats_inc(unsigned int type);
void dqstats_dec(unsigned int type);
unsigned long dqstats_read(unsigned int type);

// One warning per quota type per operation, delivered after every lock is dropped.
struct dquot_warn {
	struct super_block *w_sb;
	struct kqid w_dq_id;
	short w_type;
};

struct quota_format_type *dquot_find_format(int id);
int mark_all_dquot_dirty(struct dquot *const *dquots);
void dquot_invalidate_type(struct super_block *sb, int type);
unsigned long dquot_free_unused(unsigned long nr);
void remove_dquot_hash(struct dquot *dquot);
void do_destroy_dquot(struct dquot *dquot);
int dquot_initialize_type(struct inode *inode, int type);

struct dquot **i_dquot(struct inode *inode);
// Charges reach the dquots only of an inode whose volume keeps dquot pointers and has a
// type on.
static inline bool inode_quota_active(const struct inode *inode)
{
	return inode->i_sb->s_op->get_dquots && dquot_active(inode);
}
qsize_t *inode_reserved_space(struct inode *inode);
qsize_t inode_get_rsv_space(struct inode *inode);
void __inode_add_rsv_space(struct inode *inode, qsize_t number);
void __inode_sub_rsv_space(struct inode *inode, qsize_t number);

// Charges and counts of one dquot; each takes the dquot's dq_dqb_lock itself.
int dquot_space_charge(struct dquot *dquot, qsize_t space, qsize_t rsv_space, unsigned int flags,
		       struct dquot_warn *warn);
int dquot_add_inode_usage(struct dquot *dquot, qsize_t inodes, struct dquot_warn *warn);
void dquot_decr_inodes(struct dquot *dquot, qsize_t number);
void dquot_decr_space(struct dquot *dquot, qsize_t number);
void dquot_free_reserved_space(struct dquot *dquot, qsize_t number);

void flush_warnings(struct dquot_warn *warn);
