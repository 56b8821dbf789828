/* Backing devices: their life (allocation, registration under a name and an id, lookup,
 * unregistration, release), congestion, and the counters of their writeback structures. */
#ifndef OMBRI_BACKING_DEV_H
#define OMBRI_BACKING_DEV_H

#include <ombri/backing-dev-defs.h>
#include <ombri/blk_types.h>
#include <ombri/fs.h>
#include <ombri/sched.h>
#include <ombri/sprintf.h>

/* The block layer's default readahead window: 128 pages, 512 KiB. */
#define VM_READAHEAD_PAGES 128

__BEGIN_DECLS
extern struct backing_dev_info noop_backing_dev_info;
int inode_congested(struct inode *inode, int cong_bits);
extern struct workqueue_struct *bdi_wq;
extern spinlock_t bdi_lock;
extern struct list_head bdi_list;

struct backing_dev_info *bdi_alloc_node(gfp_t gfp, int node);
int bdi_register_va(struct backing_dev_info *bdi, const char *fmt, va_list args);
__printf(2, 3) int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
struct backing_dev_info *bdi_get_by_id(u64 id);
const char *bdi_dev_name(struct backing_dev_info *bdi);
/* Registered under the owner's device number, "major:minor"; the owner is referenced until
 * the device is unregistered. */
int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner);
/* The class "bdi" whose devices carry the attribute files; a postcore initcall. */
extern struct class_ *bdi_class;
int bdi_class_init(void);
void set_wb_congested(struct bdi_writeback_congested *congested, int sync);
void clear_wb_congested(struct bdi_writeback_congested *congested, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(int sync, long timeout);
void wb_wakeup_delayed(struct bdi_writeback *wb);
struct bdi_writeback_congested *wb_congested_get_create(struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp);
void wb_congested_put(struct bdi_writeback_congested *congested);

/* The device's attribute files, served to whoever shows them. */
ssize_t bdi_read_ahead_kb_show(struct backing_dev_info *bdi, char *buf);
ssize_t bdi_read_ahead_kb_store(struct backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_min_ratio_show(struct backing_dev_info *bdi, char *buf);
ssize_t bdi_min_ratio_store(struct backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_max_ratio_show(struct backing_dev_info *bdi, char *buf);
ssize_t bdi_max_ratio_store(struct backing_dev_info *bdi, const char *buf, size_t count);
ssize_t bdi_stable_pages_required_show(struct backing_dev_info *bdi, char *buf);

/* A superblock's own device, named "<fs type>-<n>" and released at unmount. */
int super_setup_bdi(struct super_block *sb);
__printf(2, 3) int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);

/* The shared device of superblocks without one of their own: it neither counts nor writes
 * back. Set up before the first superblock, with the VFS caches. */
void noop_bdi_setup(void);
/* The "writeback" workqueue; a subsystem initcall. */
int default_bdi_init(void);

/* The flusher's work function; the flusher starts it on the "writeback" queue. */
void wb_workfn(struct work_struct *work);
__END_DECLS

static inline struct backing_dev_info *bdi_alloc(gfp_t gfp) { return bdi_alloc_node(gfp, -1); }

static inline void inc_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	percpu_counter_add_batch(&wb->stat[item], 1, WB_STAT_BATCH);
}
static inline void dec_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	percpu_counter_add_batch(&wb->stat[item], -1, WB_STAT_BATCH);
}
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_read_positive(&wb->stat[item]);
}
static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_sum_positive(&wb->stat[item]);
}
/* How far the approximate reads of a structure's counters can be off. */
static inline unsigned long wb_stat_error(void) { return nr_cpu_ids * (unsigned long)WB_STAT_BATCH; }

static inline bool wb_has_dirty_io(struct bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state); }
static inline bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
	return atomic_long_read(&bdi->tot_write_bandwidth) != 0;
}

static inline struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode)
		return &noop_backing_dev_info;
	struct super_block *sb = inode->i_sb;
	// A block device's own inode writes through its disk's context.
	if (sb && sb_is_blkdev_sb(sb))
		return I_BDEV(inode)->bd_bdi;
	return sb ? sb->s_bdi : &noop_backing_dev_info;
}
/* Without memory cgroups an inode writes through its device's root structure, attached at
 * its first use and kept for the inode's life. */
static inline struct bdi_writeback *inode_to_wb(struct inode *inode)
{
	if (!READ_ONCE(inode->i_wb))
		WRITE_ONCE(inode->i_wb, &inode_to_bdi(inode)->wb);
	return (struct bdi_writeback *)inode->i_wb;
}

static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}

static inline bool wb_congested(struct bdi_writeback *wb, int cong_bits)
{
	struct backing_dev_info *bdi = wb->bdi;
	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, cong_bits);
	return wb->congested->state & (unsigned long)cong_bits;
}

static inline bool inode_read_congested(struct inode *inode) { return inode_congested(inode, 1 << WB_sync_congested); }
static inline bool inode_write_congested(struct inode *inode) { return inode_congested(inode, 1 << WB_async_congested); }

static inline bool writeback_in_progress(struct bdi_writeback *wb)
{
	return test_bit(WB_writeback_running, &wb->state);
}

#endif
