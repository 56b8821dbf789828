/* The records of a source of page writeback: the device (backing_dev_info), its writeback
 * structures (bdi_writeback: the dirty-inode lists, the flusher work, the counters and the
 * bandwidth estimates) and their congestion records. Without memory cgroups every inode
 * writes through its device's embedded root structure. */
#ifndef OMBRI_BACKING_DEV_DEFS_H
#define OMBRI_BACKING_DEV_DEFS_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/kref.h>
#include <ombri/mutex.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <ombri/percpu_counter.h>
#include <ombri/flex_proportions.h>
#include <ombri/log2.h>
#include <ombri/cpumask.h>

struct page;
struct device;
struct dentry;

/* Bits of bdi_writeback.state */
enum wb_state {
	WB_registered,        /* the flusher may be queued */
	WB_writeback_running, /* a flusher cycle runs */
	WB_has_dirty_io,      /* some inode is on b_dirty, b_io or b_more_io */
	WB_start_all,         /* a start-all request is pending */
};

enum wb_congested_state {
	WB_async_congested,
	WB_sync_congested,
};

typedef int(congested_fn)(void *, int);

/* Capabilities of a device */
#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK 0x00000002
#define BDI_CAP_NO_ACCT_WB 0x00000004
#define BDI_CAP_STABLE_WRITES 0x00000008
#define BDI_CAP_STRICTLIMIT 0x00000010
#define BDI_CAP_CGROUP_WRITEBACK 0x00000020
#define BDI_CAP_SYNCHRONOUS_IO 0x00000040
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	NR_WB_STAT_ITEMS,
};

#define WB_STAT_BATCH (8 * (1 + ilog2(nr_cpu_ids)))

/* Why writeback was started; the trace output prints the names of all but the last. */
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_VMSCAN,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FREE_MORE_MEM,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_FOREIGN_FLUSH,
	WB_REASON_MAX,
};

/* A waiter's count of outstanding work items: 1 for the waiter, +1 per queued item. */
struct wb_completion {
	atomic_t cnt;
	wait_queue_head_t *waitq;
};

#define __WB_COMPLETION_INIT(_waitq) {ATOMIC_INIT(1), (_waitq)}
#define DEFINE_WB_COMPLETION(cmpl, bdi) struct wb_completion cmpl = __WB_COMPLETION_INIT(&(bdi)->wb_waitq)

struct bdi_writeback_congested {
	unsigned long state;
	refcount_t refcnt;
	struct backing_dev_info *__bdi; /* cleared when the device goes while this lives on */
	int blkcg_id;
	struct rb_node rb_node;
};

struct bdi_writeback {
	struct backing_dev_info *bdi;

	unsigned long state;
	unsigned long last_old_flush; /* jiffies of the last periodic flush */

	struct list_head b_dirty;      /* dirty inodes, newest at the head */
	struct list_head b_io;         /* queued for this pass, taken from the tail */
	struct list_head b_more_io;    /* to be retried in this work */
	struct list_head b_dirty_time; /* dirty only in their timestamps */
	spinlock_t list_lock;          /* the four lists and the inodes' i_io_list links */

	struct percpu_counter stat[NR_WB_STAT_ITEMS];

	struct bdi_writeback_congested *congested;

	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;     /* pages per second */
	unsigned long avg_write_bandwidth; /* smoothed */

	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;

	struct fprop_local_percpu completions;
	int dirty_exceeded;
	enum wb_reason start_all_reason;

	spinlock_t work_lock; /* work_list and the flusher's requeues */
	struct list_head work_list;
	struct delayed_work dwork;

	unsigned long dirty_sleep; /* jiffies of the last throttling sleep */

	struct list_head bdi_node; /* in bdi->wb_list */
};

struct backing_dev_info {
	u64 id;
	struct rb_node rb_node;
	struct list_head bdi_list;
	unsigned long ra_pages;
	unsigned long io_pages;
	congested_fn *congested_fn;
	void *congested_data;

	const char *name;

	struct kref refcnt;
	unsigned int capabilities;
	unsigned int min_ratio;
	unsigned int max_ratio, max_prop_frac;

	atomic_long_t tot_write_bandwidth;

	struct bdi_writeback wb;
	struct list_head wb_list;
	struct rb_root cgwb_congested_tree;
	struct mutex cgwb_release_mutex;
	struct rw_semaphore wb_switch_rwsem;

	wait_queue_head_t wb_waitq;

	/* Its device in class "bdi" while registered (under dev_name), and the device it was
	 * registered for, referenced, when it was registered by owner. */
	struct device *dev;
	char dev_name[64];
	struct device *owner;

	struct timer_list laptop_mode_wb_timer;
};

enum {
	BLK_RW_ASYNC = 0,
	BLK_RW_SYNC = 1,
};

#endif
