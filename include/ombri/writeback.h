/* Writeback: the control record every writepage gets, the dirty limits and the throttle,
 * and the inode writeback layer with its flushers. */
#ifndef OMBRI_WRITEBACK_H
#define OMBRI_WRITEBACK_H

#include <ombri/backing-dev-defs.h>
#include <ombri/fs.h>
#include <ombri/sched.h>
#include <ombri/page-flags.h>

struct ctl_table;
struct pagevec;

enum writeback_sync_modes {
	WB_SYNC_NONE, /* don't wait, skip pages under writeback */
	WB_SYNC_ALL,  /* wait on every page and write everything */
};

struct writeback_control {
	long nr_to_write;   /* pages still to write */
	long pages_skipped; /* pages not written */
	loff_t range_start; /* inclusive byte range; 0 and LLONG_MAX: the whole file */
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
	unsigned no_cgroup_owner : 1;
	unsigned punt_to_cgroup : 1;
	struct bdi_writeback *wb;
	struct inode *inode;
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/* A domain of dirty memory: the whole system, or (with memory cgroups) one cgroup. */
struct wb_domain {
	spinlock_t lock;
	struct fprop_global completions;
	struct timer_list period_timer;
	unsigned long period_time;
	unsigned long dirty_limit_tstamp;
	unsigned long dirty_limit;
};

/* One domain's view in one throttling pass. */
struct dirty_limit_calc {
	struct wb_domain *domain;
	struct dirty_limit_calc *global_calc;
	struct bdi_writeback *wb;
	struct fprop_local_percpu *wb_completions;
	unsigned long avail_pages;
	unsigned long dirty_pages;
	unsigned long limit_pages;
	unsigned long bg_limit_pages;
	unsigned long wb_dirty_pages;
	unsigned long wb_limit_pages;
	unsigned long wb_bg_limit_pages;
	unsigned long position;
};

/* A writeback work item of a flusher. */
struct wb_writeback_work {
	long nr_pages;
	struct super_block *sb;
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;
	unsigned int free_when_done : 1;
	enum wb_reason reason;
	struct list_head list;
	struct wb_completion *done;
};

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

#define AOP_WRITEPAGE_ACTIVATE 0x80000

__BEGIN_DECLS
/* The vm settings */
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern unsigned int dirtytime_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern struct wb_domain global_wb_domain;
extern unsigned long cpu_ratelimit_pages;
extern unsigned int bdi_min_ratio;
DECLARE_PER_CPU(int, cpu_dirtied_count);
DECLARE_PER_CPU(int, dirty_throttle_leaks);

/* Dirty limits and throttling */
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
void domain_dirty_thresholds(struct dirty_limit_calc *calc);
unsigned long dirtyable_memory_global(void);
/* Whether the node may still take dirtyable page-cache allocations. */
bool node_dirty_ok(struct pglist_data *pgdat);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time);
void wb_writeout_inc(struct bdi_writeback *wb);
/* The same with interrupts already off (the end of a page's writeback). */
void __wb_writeout_inc(struct bdi_writeback *wb);
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
int wb_domain_init(struct wb_domain *dom, gfp_t gfp);
void wb_domain_exit(struct wb_domain *dom);
void writeback_set_ratelimit(void);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(struct timer_list *t);
/* Start-up, from the page cache's: the global domain and the rate limit's hot-plug states. */
void page_writeback_setup(void);
/* The throttle's arithmetic, for its callers' tests */
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
long position_polynomial(unsigned long setpoint, unsigned long dirty, unsigned long limit);
int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* The vm rows of the settings above, for the sysctl table and for tests. */
extern struct ctl_table vm_writeback_table[];

/* Dirty accounting and write-out of a mapping */
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
int set_page_dirty(struct page *page);
int set_page_dirty_lock(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_cleaned(struct page *page, struct address_space *mapping, struct bdi_writeback *wb);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
void __cancel_dirty_page(struct page *page);
int clear_page_dirty_for_io(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);

/* Inode writeback and the flushers */
void inode_io_list_remove(struct inode *inode);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);
void inode_wait_for_writeback(struct inode *inode);
int inode_congested(struct inode *inode, int cong_bits);
void wb_start_background_writeback(struct bdi_writeback *wb);
void wakeup_flusher_threads(enum wb_reason reason);
void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
int write_inode_now(struct inode *inode, int sync);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
int sync_inode_metadata(struct inode *inode, int wait);
void wb_wait_for_completion(struct wb_completion *done);
__END_DECLS


static inline void cancel_dirty_page(struct page *page)
{
	if (PageDirty(page))
		__cancel_dirty_page(page);
}

#endif
