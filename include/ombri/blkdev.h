/* Request queues: their limits, entry, submission of bios to them, plugs, the request
 * record the completion helpers work on, and discard and zero-out. */
#ifndef OMBRI_BLKDEV_H
#define OMBRI_BLKDEV_H

#include <ombri/bio.h>
#include <ombri/genhd.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu-refcount.h>
#include <ombri/rbtree.h>
#include <ombri/refcount.h>
#include <ombri/smp.h>
#include <ombri/sched.h>
#include <ombri/timer.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

struct backing_dev_info;
struct scatterlist;
struct rq_qos;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct elevator_queue;

/* A function type; the queue stores a pointer to it. */
typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

enum blk_zoned_model { BLK_ZONED_NONE, BLK_ZONED_HA, BLK_ZONED_HM };

/* Sizes named in sectors use 512-byte units, whatever the logical block size. The struct holds no
   pointers, so it can be copied by assignment and combined with another device's limits. */
struct queue_limits {
	unsigned long bounce_pfn;
	/* Boundary masks are a size minus one. With BLK_SEG_BOUNDARY_MASK, 0xFFFFFFFF, a segment must
	   not cross a multiple of 4 GiB. */
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;
	unsigned int chunk_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int logical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int max_write_zeroes_sectors;
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	/* Sixteen bits, the same width as a request's nr_phys_segments that is held against it. */
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned short max_discard_segments;
	unsigned char misaligned;
	unsigned char discard_misaligned;
	unsigned char raid_partial_stripes_expensive;
	enum blk_zoned_model zoned;
};

/* In bytes: 255 sectors are 130560, just under 128 KiB, and the 2560 of the next line are 1280
   KiB. */
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENTS 128
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLKDEV_MAX_RQ 128
#define BLKDEV_MIN_RQ 4

/* Bit numbers in queue_flags, to be used with test_bit and the blk_queue_flag_ calls and never
   or-ed in as masks. Numbers 2 and 15 are not assigned. */
enum {
	QUEUE_FLAG_STOPPED = 0,
	QUEUE_FLAG_DYING = 1,
	QUEUE_FLAG_NOMERGES = 3,
	QUEUE_FLAG_SAME_COMP = 4,
	QUEUE_FLAG_FAIL_IO = 5,
	QUEUE_FLAG_NONROT = 6,
	QUEUE_FLAG_IO_STAT = 7,
	QUEUE_FLAG_DISCARD = 8,
	QUEUE_FLAG_NOXMERGES = 9,
	QUEUE_FLAG_ADD_RANDOM = 10,
	QUEUE_FLAG_SECERASE = 11,
	QUEUE_FLAG_SAME_FORCE = 12,
	QUEUE_FLAG_DEAD = 13,
	QUEUE_FLAG_INIT_DONE = 14,
	QUEUE_FLAG_POLL = 16,
	QUEUE_FLAG_WC = 17,
	QUEUE_FLAG_FUA = 18,
	QUEUE_FLAG_DAX = 19,
	QUEUE_FLAG_STATS = 20,
	QUEUE_FLAG_POLL_STATS = 21,
	QUEUE_FLAG_REGISTERED = 22,
	QUEUE_FLAG_SCSI_PASSTHROUGH = 23,
	QUEUE_FLAG_QUIESCED = 24,
	QUEUE_FLAG_PCI_P2PDMA = 25,
	QUEUE_FLAG_ZONE_RESETALL = 26,
	QUEUE_FLAG_RQ_ALLOC_TIME = 27,
};

typedef unsigned int blk_mq_req_flags_t;
/* Unlike the queue flags above, these are masks and may be or-ed together. */
#define BLK_MQ_REQ_NOWAIT (1u << 0)
#define BLK_MQ_REQ_RESERVED (1u << 1)
#define BLK_MQ_REQ_INTERNAL (1u << 2)
#define BLK_MQ_REQ_PREEMPT (1u << 3)

/* Polling's size classes: reads and writes of 1, 2, ... 64 sectors, and 128 or more. */
#define BLK_MQ_POLL_STATS_BKTS 16
#define BLK_MQ_POLL_CLASSIC -1

struct blk_queue_stats;
struct request;
struct blkcg_gq;
typedef int(dma_drain_needed_fn)(struct request *);
struct blk_stat_callback;
struct keyslot_manager;

/* One queue serves two kinds of driver: one made from a tag set has mq_ops and uses the
   multi-queue fields further down, while one with mq_ops null is driven by bios through
   make_request_fn alone. Test with queue_is_mq before touching the multi-queue part. */
struct request_queue {
	void *last_merge;
	struct elevator_queue *elevator;
	/* Completion statistics: the consumers' callbacks. */
	struct blk_queue_stats *stats;
	struct rq_qos *rq_qos;
	make_request_fn *make_request_fn;
	const struct blk_mq_ops *mq_ops;
	struct backing_dev_info *backing_dev_info;
	void *queuedata;
	/* A single word shared by all QUEUE_FLAG_ bits, so a plain assignment or a non-atomic or could
	   wipe out a flag another CPU is setting. */
	unsigned long queue_flags;
	/* A counter instead of a flag, so several holders can overlap: the queue stays restricted
	   until each blk_set_pm_only has had its blk_clear_pm_only. */
	atomic_t pm_only;
	int id;
	gfp_t bounce_gfp;
	spinlock_t queue_lock;
	struct kobject kobj;
	unsigned int nr_requests;
	unsigned int dma_pad_mask;
	/* A mask, not a size: 511 asks for buffers aligned to 512 bytes. */
	unsigned int dma_alignment;
	unsigned int rq_timeout;
	unsigned int queue_depth;
	unsigned int required_elevator_features;
	/* The inline-encryption engine's key slots, or null when the device has none. */
	struct keyslot_manager *ksm;
	/* The links of tasks' I/O contexts to this queue's scheduler. */
	struct list_head icq_list;
	/* Block-I/O control groups: the policies active here (one bit per slot), the root
	 * cgroup's group and every group of the queue, newest first. */
	unsigned long blkcg_pols;
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list;
	struct timer_list timeout;
	struct work_struct timeout_work;
	struct queue_limits limits;
	int node;
	struct mutex sysfs_lock;
	struct mutex sysfs_dir_lock;
	/* A depth, so freezes nest: each start must be matched by one blk_mq_unfreeze_queue before the
	   queue opens again. */
	int mq_freeze_depth;
	wait_queue_head_t mq_freeze_wq;
	struct mutex mq_freeze_lock;
	struct percpu_ref q_usage_counter;
	struct bio_set bio_split;
	/* The multi-queue engine's state of a queue made from a tag set. */
	struct blk_mq_ctx __percpu *queue_ctx;
	struct blk_mq_hw_ctx **queue_hw_ctx;
	unsigned int nr_queues;
	unsigned int nr_hw_queues;
	struct kobject *mq_kobj;
	/* The "mq" directory and its contexts' directories are in sysfs. */
	bool mq_sysfs_init_done;
	struct list_head unused_hctx_list;
	spinlock_t unused_hctx_lock;
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
	struct list_head requeue_list;
	spinlock_t requeue_lock;
	struct delayed_work requeue_work;
	/* A buffer the driver's device may overrun at the end of a transfer, appended as one
	 * more segment to the requests dma_drain_needed picks. */
	dma_drain_needed_fn *dma_drain_needed;
	void *dma_drain_buffer;
	unsigned int dma_drain_size;
	/* The polling statistics and the last window's results per size class. */
	struct blk_stat_callback *poll_cb;
	/* Sixteen buckets are two directions times eight sizes: 1, 2, 4, 8, 16, 32 and 64 sectors, and
	   128 or more. Adding a size class means two more buckets. */
	struct blk_rq_stat poll_stat[BLK_MQ_POLL_STATS_BKTS];
	int poll_nsec;
	unsigned int sg_reserved_size;
	struct work_struct release_work;
	struct rcu_head rcu_head;
};

/* These tests take a snapshot without a lock. The flag may change right after, so they suit hints
   and early exits; a caller that needs the answer to hold must prevent the change by other means. */
#define blk_queue_dying(q) test_bit(QUEUE_FLAG_DYING, &(q)->queue_flags)
#define blk_queue_dead(q) test_bit(QUEUE_FLAG_DEAD, &(q)->queue_flags)
#define blk_queue_init_done(q) test_bit(QUEUE_FLAG_INIT_DONE, &(q)->queue_flags)
#define blk_queue_nomerges(q) test_bit(QUEUE_FLAG_NOMERGES, &(q)->queue_flags)
#define blk_queue_noxmerges(q) test_bit(QUEUE_FLAG_NOXMERGES, &(q)->queue_flags)
#define blk_queue_nonrot(q) test_bit(QUEUE_FLAG_NONROT, &(q)->queue_flags)
#define blk_queue_io_stat(q) test_bit(QUEUE_FLAG_IO_STAT, &(q)->queue_flags)
#define blk_queue_discard(q) test_bit(QUEUE_FLAG_DISCARD, &(q)->queue_flags)
#define blk_queue_secure_erase(q) test_bit(QUEUE_FLAG_SECERASE, &(q)->queue_flags)
#define blk_queue_registered(q) test_bit(QUEUE_FLAG_REGISTERED, &(q)->queue_flags)
/* Gives the count itself, not a bool; any non-zero value means restricted. */
#define blk_queue_pm_only(q) atomic_read(&(q)->pm_only)
/* The one test that separates request-based queues from bio-based ones. */
#define queue_is_mq(q) ((q)->mq_ops != nullptr)

/* Host-aware and host-managed devices both count. The test names the two models, so a model added
   to the enum is treated as not zoned until it is added here. */
static inline bool blk_queue_is_zoned(const struct request_queue *q)
{
	return q->limits.zoned == BLK_ZONED_HA || q->limits.zoned == BLK_ZONED_HM;
}

/* A request: the record the completion and accounting helpers work on. The multi-queue
 * engine allocates and dispatches them. */
typedef unsigned int req_flags_t;
/* Engine-side state of a request, kept in rq_flags. These are masks of a different word from the
   REQ_ flags in cmd_flags, and the same bit means different things in the two. */
#define RQF_SORTED ((req_flags_t)(1u << 0))
#define RQF_STARTED ((req_flags_t)(1u << 1))
#define RQF_SOFTBARRIER ((req_flags_t)(1u << 3))
#define RQF_FLUSH_SEQ ((req_flags_t)(1u << 4))
#define RQF_MIXED_MERGE ((req_flags_t)(1u << 5))
#define RQF_MQ_INFLIGHT ((req_flags_t)(1u << 6))
#define RQF_DONTPREP ((req_flags_t)(1u << 7))
#define RQF_PREEMPT ((req_flags_t)(1u << 8))
#define RQF_COPY_USER ((req_flags_t)(1u << 9))
#define RQF_FAILED ((req_flags_t)(1u << 10))
#define RQF_QUIET ((req_flags_t)(1u << 11))
#define RQF_ELVPRIV ((req_flags_t)(1u << 12))
#define RQF_IO_STAT ((req_flags_t)(1u << 13))
#define RQF_ALLOCED ((req_flags_t)(1u << 14))
#define RQF_PM ((req_flags_t)(1u << 15))
#define RQF_HASHED ((req_flags_t)(1u << 16))
#define RQF_STATS ((req_flags_t)(1u << 17))
#define RQF_SPECIAL_PAYLOAD ((req_flags_t)(1u << 18))
#define RQF_ZONE_WRITE_LOCKED ((req_flags_t)(1u << 19))
#define RQF_MQ_POLL_SLEPT ((req_flags_t)(1u << 20))
#define RQF_TIMED_OUT ((req_flags_t)(1u << 21))
/* Any one of these rules out merging. It covers rq_flags only; REQ_NOMERGE_FLAGS is its
   counterpart for cmd_flags, so a full merge check has to test each mask against its own field. */
#define RQF_NOMERGE_FLAGS (RQF_STARTED | RQF_SOFTBARRIER | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD)

/* Read through blk_mq_rq_state, as completion and time-out handling may look at it from different
   CPUs. */
enum mq_rq_state { MQ_RQ_IDLE = 0, MQ_RQ_IN_FLIGHT = 1, MQ_RQ_COMPLETE = 2 };

struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct io_cq;

/* A request's cross-CPU call record, laid out as call_single_data_t but without its
 * 32-byte alignment: lists of requests are walked from heads that live in 8-byte aligned
 * records, and the walk's end test must not see an over-aligned type there. Request
 * slots start on cache lines, which puts the record on its boundary (see rq_csd). */
struct rq_call_single_data {
	/* The fields must keep the order and types of call_single_data_t, because rq_csd casts one to
	   the other. */
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};
/* Compares sizes only: two fields of equal size swapped by mistake would still pass, so the order
   has to be kept by hand. */
static_assert(sizeof(struct rq_call_single_data) == sizeof(call_single_data_t));
typedef void(rq_end_io_fn)(struct request *, blk_status_t);

/* Several members share storage in unions to keep the request small. Each union relies on its
   members being needed at different stages of a request's life; before using one, make sure that
   nothing still reads the others. The driver's own data follows directly behind this struct, so
   its size also sets where that data starts. */
struct request {
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	struct blk_mq_hw_ctx *mq_hctx;
	unsigned int cmd_flags;
	req_flags_t rq_flags;
	/* Signed, so BLK_MQ_TAG_FAIL can be stored and reads as -1. The separate internal_tag below
	   lets a request carry two tags at once. */
	int tag;
	int internal_tag;
	/* Length in bytes, while __sector counts 512-byte units. Read both through blk_rq_bytes,
	   blk_rq_sectors and blk_rq_pos. */
	unsigned int __data_len;
	u64 __sector;
	/* First and last bio of a chain linked through bi_next; biotail allows appending without
	   walking it, so a merge at the back must update both the link and the tail. */
	struct bio *bio;
	struct bio *biotail;
	struct list_head queuelist;
	/* A request cannot be in the merge hash and on a completion list at once: linking it into one
	   overwrites the links of the other. It has to leave the hash before it completes. */
	union {
		struct hlist_node hash;
		struct list_head ipi_list;
	};
	/* The tree node and the special payload overlap, so a request that carries its own vector must
	   not be in a sorted tree, and storing completion_data destroys either of them. */
	union {
		struct rb_node rb_node;
		struct bio_vec special_vec;
		void *completion_data;
		int error_count;
	};
	/* Scheduler data and flush state overlap: a request going through the flush sequence cannot
	   also hold a scheduler's private pointers. Initialising one side leaves garbage in the other. */
	union {
		struct {
			struct io_cq *icq;
			void *priv[2];
		} elv;
		struct {
			unsigned int seq;
			struct list_head list;
			rq_end_io_fn *saved_end_io;
		} flush;
	};
	struct gendisk *rq_disk;
	struct hd_struct *part;
	u64 start_time_ns;
	u64 io_start_time_ns;
	unsigned short stats_sectors;
	unsigned short nr_phys_segments;
	unsigned short write_hint;
	unsigned short ioprio;
	unsigned int extra_len;
	enum mq_rq_state state;
	refcount_t ref;
	unsigned int timeout;
	unsigned long deadline;
	/* fifo_time is usable only until the call record is filled in for a completion on another CPU,
	   which overwrites it. */
	union {
		struct rq_call_single_data csd;
		u64 fifo_time;
	};
	rq_end_io_fn *end_io;
	void *end_io_data;
};

/* The cast in rq_csd promises 32-byte alignment, which holds only if this offset is a multiple of
   32 and the request itself starts on such a boundary. Adding or resizing a field above csd may
   trip this; restore the offset by reordering or padding, not by dropping the check. */
static_assert(offsetof(struct request, csd) % 32 == 0, "the call record keeps its boundary in a slot");
/* Going through void * lets the cast raise the alignment from 8 to 32 bytes. Use it only on
   requests in the aligned slots: one placed on a stack or inside another struct has just its
   natural alignment. */
static inline call_single_data_t *rq_csd(struct request *rq) { return (call_single_data_t *)(void *)&rq->csd; }

/* Built on the parity of the operation, so discards and zero-writes also come out as WRITE
   although they may carry no data pages. */
#define rq_data_dir(rq) (op_is_write(req_op(rq)) ? WRITE : READ)
static inline u64 blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
/* Shifting by 9 divides by 512 and drops a remainder: 4096 bytes give 8 sectors, 700 bytes give 1.
   Passthrough commands can have such odd lengths, so use the byte count for them. */
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
/* Relies on the four driver and SCSI operations being consecutive, 32 to 35. A new passthrough
   operation must fall inside this range, and an ordinary one outside it, or it will be accounted
   and completed as the wrong kind. */
static inline bool blk_rq_is_passthrough(const struct request *rq)
{
	unsigned op = req_op(rq);
	return op >= REQ_OP_SCSI_IN && op <= REQ_OP_DRV_OUT;
}
static inline bool blk_do_io_stat(const struct request *rq)
{
	/* All three conditions are needed: the statistics belong to a disk, the request must have been
	   marked for accounting, and a driver's own commands are not disk traffic. The disk pointer
	   may be null, for example for a command sent before a disk exists. */
	return rq->rq_disk && (rq->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(rq);
}

/* Collects a task's requests so they can be issued in a batch. The sleeping path finds it through
   the task's plug pointer, so a plug kept on the stack must be finished before its function
   returns. */
struct blk_plug {
	struct list_head mq_list;
	struct list_head cb_list;
	unsigned short rq_count;
	bool multiple_queues;
};
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
/* The callback receives only this record. A user finds its own state through data or by placing
   the record at the start of a larger struct, whose full size is what blk_check_plugged takes. */
struct blk_plug_cb {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

/* Pages a caller of the user mapping supplies for the copy. */
struct rq_map_data {
	struct page **pages;
	int page_order;
	int nr_entries;
	unsigned long offset;
	int null_mapped;
	int from_user;
};

/* Discard and zero-out flags are separate sets that reuse the same bits: BLKDEV_DISCARD_SECURE
   equals BLKDEV_ZERO_NOUNMAP, so a flag passed to the wrong call is silently taken for the other. */
#define BLKDEV_DISCARD_SECURE (1 << 0)
#define BLKDEV_ZERO_NOUNMAP (1 << 0)
#define BLKDEV_ZERO_NOFALLBACK (1 << 1)


/* Null while no disk is attached to the block device. Of the helpers below, the block size and DMA
   alignment ones accept a null queue; the others dereference it. */
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}
static inline unsigned int queue_logical_block_size(const struct request_queue *q)
{
	/* Falls back to 512 for a null queue and also for a limit still at zero, so the result can be
	   used as a divisor. */
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
/* Works on a device with no disk attached: the null queue passes through and yields 512. */
static inline unsigned int bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev_get_queue(bdev));
}
/* Dereferences q without a test, as the next two helpers do, so a result of bdev_get_queue has to
   be checked first. */
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
/* A null queue gives 511, the mask for 512-byte alignment. The cast is there because the field is
   unsigned while callers get an int. */
static inline int queue_dma_alignment(const struct request_queue *q) { return q ? (int)q->dma_alignment : 511; }
static inline unsigned int queue_max_segment_size(const struct request_queue *q)
{
	return q->limits.max_segment_size;
}

__BEGIN_DECLS
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
/* Returns the flag's previous value, so of several callers racing to set it exactly one sees false
   and may do the one-time work. */
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q);

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
/* Takes a reference that can be refused: drop it with blk_put_queue only after a true result. */
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_cleanup_queue(struct request_queue *q);
void blk_set_queue_dying(struct request_queue *q);
/* A zero result must be balanced by one blk_queue_exit; after an error the queue was not entered
   and no exit may follow. */
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags);
void blk_queue_exit(struct request_queue *q);
void blk_set_pm_only(struct request_queue *q);
void blk_clear_pm_only(struct request_queue *q);
/* Only begins the freeze and does not wait for requests already inside; blk_mq_freeze_queue_wait
   does that. The reverse call is blk_mq_unfreeze_queue. */
void blk_freeze_queue_start(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
blk_qc_t generic_make_request(struct bio *bio);
blk_qc_t direct_make_request(struct bio *bio);
blk_qc_t submit_bio(struct bio *bio);
/* Polls the hardware queue of the request the cookie names: the completions found (> 0),
 * 1 when the caller should look at its I/O again, 0 when nothing was found. */
int blk_poll(struct request_queue *q, blk_qc_t cookie, bool spin);
bool blk_lld_busy(struct request_queue *q);
void blk_rq_init(struct request_queue *q, struct request *rq);
struct request *blk_get_request(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags);
void blk_put_request(struct request *req);

/* Commands of a driver's own: buffers as bios, and running them. */
struct iov_iter;
/* Takes the address of the caller's bio pointer because the bio may be replaced by another; use
   the pointer as it stands after the call. */
int blk_rq_append_bio(struct request *rq, struct bio **bio);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct iov_iter *iter, gfp_t gfp_mask);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void __user *ubuf,
		    unsigned long len, gfp_t gfp_mask);
/* Takes the bio, not the request. Completion moves rq->bio along, so a caller has to save the
   pointer after mapping and pass that one here. */
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
/* Returns before the command has finished; done runs later, so whatever it uses must stay alive
   until then. blk_execute_rq is the variant that waits. */
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
			   rq_end_io_fn *done);
void blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head);

/* Each start needs a blk_finish_plug by the same task, otherwise the requests collected on the
   plug may sit there unissued. */
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);

int kblockd_schedule_work(struct work_struct *work);
int kblockd_schedule_work_on(int cpu, struct work_struct *work);
int kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
int blk_dev_init(void);

/* Status codes and request completion. */
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_);
bool blk_path_error(blk_status_t error);
const char *blk_op_str(unsigned int op);
/* True while the request still has bytes left, false once it is used up and can be ended. Calling
   it with fewer bytes than the request holds completes the leading bios and leaves the rest in
   place. */
bool blk_update_request(struct request *req, blk_status_t error, unsigned int nr_bytes);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_steal_bios(struct bio_list *list, struct request *rq);
void blk_account_io_start(struct request *req, bool new_io);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req, u64 now);
bool bio_attempt_back_merge(struct request *req, struct bio *bio, unsigned int nr_segs);
bool bio_attempt_front_merge(struct request *req, struct bio *bio, unsigned int nr_segs);
bool bio_attempt_discard_merge(struct request_queue *q, struct request *req, struct bio *bio);
/* Merges bio into req the way blk_try_merge says it fits: NONE when it fits in no way,
 * FAILED when it fits but the merge was refused, OK when merged. */
enum bio_merge_status { BIO_MERGE_OK, BIO_MERGE_NONE, BIO_MERGE_FAILED };
enum bio_merge_status blk_attempt_bio_merge(struct request_queue *q, struct request *req, struct bio *bio,
					    unsigned int nr_segs);
blk_status_t blk_insert_cloned_request(struct request_queue *q, struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
void rq_flush_dcache_pages(struct request *rq);

/* Limits. */
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_write_zeroes_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
/* Records the low-memory bounds of the bounce limit (a subsystem start-up step). */
int blk_settings_init(void);
/* Page frame numbers, not byte addresses. */
extern unsigned long blk_max_low_pfn, blk_max_pfn;
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed, void *buf, unsigned int size);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
/* Takes a mask, size minus one: pass 0xFFFF for a 64 KiB boundary, not 0x10000. The DMA alignment
   setters and the virtual boundary follow the same convention. */
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_set_queue_depth(struct request_queue *q, unsigned int depth);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features);
/* Narrows t so that it also suits b, and start is where b's data begins, in sectors. Stack each
   lower device in turn into the same t. A negative result reports misalignment. */
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, u64 start);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, u64 start);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
int queue_limit_alignment_offset(struct queue_limits *lim, u64 sector);
int queue_limit_discard_alignment(struct queue_limits *lim, u64 sector);

/* Splitting and merging against the limits. */
enum elv_merge { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2, ELEVATOR_DISCARD_MERGE = 3 };
/* The pointer is passed by address because after a split *bio is the front part, small enough for
   the limits, and the rest has been resubmitted. Continue with *bio, not with a copy taken
   earlier. */
void __blk_queue_split(struct request_queue *q, struct bio **bio, unsigned int *nr_segs);
void blk_queue_split(struct request_queue *q, struct bio **bio);
unsigned int blk_recalc_rq_segments(struct request *rq);
int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs);
int ll_front_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
enum elv_merge blk_try_merge(struct request *rq, struct bio *bio);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **same_queue_rq);
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
unsigned int blk_rq_get_max_sectors(struct request *rq, u64 offset);
unsigned int blk_queue_get_max_sectors(struct request_queue *q, int op);

/* Discard, write-same and zero-out. */
int __blkdev_issue_discard(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, int flags,
			   struct bio **biop);
int blkdev_issue_discard(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, struct page *page);
int __blkdev_issue_zeroout(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, struct bio **biop,
			   unsigned flags);
int blkdev_issue_zeroout(struct block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp_mask, unsigned flags);
struct bio *blk_next_bio(struct bio *bio, unsigned int nr_pages, gfp_t gfp);

/* The queue's sysfs directory. */
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
__END_DECLS


/* Block-device files: the device objects of the "bdev" file system, opening and claiming,
 * the soft block size, freeze and thaw, size changes. */
#define BDEVFS_MAGIC 0x62646576
static inline sector_t get_start_sect(struct block_device *bdev) { return bdev->bd_part->start_sect; }
/* Base-2 logarithm of a block size, for powers of two from 512 up. 4096 is halved to 2048, 1024,
   512 and 256 while bits goes 9, 10, 11, 12, and the result is 12. */
static inline unsigned int blksize_bits(unsigned int size)
{
	unsigned int bits = 8;
	/* The body runs before the test, so 9 is the smallest result: 512 gives 9 after one pass, and
	   smaller sizes, even 0, give 9 too. */
	do {
		bits++;
		size >>= 1;
	} while (size > 256);
	return bits;
}
struct writeback_control;
__BEGIN_DECLS
extern struct super_block *blockdev_superblock;
extern const struct file_operations def_blk_fops;
extern const struct address_space_operations blkdev_aops;
void bdev_pseudo_fs_init(void);
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
struct block_device *I_BDEV(struct inode *inode);
struct block_device *bdev_acquire_for_inode(struct inode *inode);
void bd_forget(struct inode *inode);
void bdev_unhash_inode(dev_t dev);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
unsigned long nr_blockdev_pages(void);
struct block_device *lookup_bdev(const char *path);
/* The ioctls of block-device files, of 64-bit and of 32-bit callers. */
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
long compat_blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int __blkdev_reread_part(struct block_device *bdev);
int blkdev_reread_part(struct block_device *bdev);
/* What BLKALIGNOFF reports: -1 for misaligned limits, else the device's own offset. */
int blkdev_alignment_offset_of(struct block_device *bdev);
/* The mode given here is needed again: blkdev_put must get the same one, because it decides from
   it whether an exclusive claim has to be released. */
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
/* First half of a claim. It returns the whole-disk device, which the caller passes on to exactly
   one of bd_finish_claiming or bd_abort_claiming; until then other claimers of the disk have to
   wait. */
struct block_device *bd_start_claiming(struct block_device *bdev, void *holder);
void bd_finish_claiming(struct block_device *bdev, struct block_device *whole, void *holder);
void bd_abort_claiming(struct block_device *bdev, struct block_device *whole, void *holder);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_set_size(struct block_device *bdev, loff_t size);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
int sync_blockdev(struct block_device *bdev);
int sync_blockdev_maybe_wait(struct block_device *bdev, int wait);
int fsync_bdev(struct block_device *bdev);
void kill_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
void iterate_bdevs(void (*fn)(struct block_device *, void *), void *arg);
/* Keep the returned super block and hand it to thaw_bdev. Freezes are counted per device, so every
   one needs its own thaw. */
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev, bool verbose);
int revalidate_disk(struct gendisk *disk);
int check_disk_change(struct block_device *bdev);
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
/* Direct I/O of a block-special file, and the bio pool it takes from (a start-up step). */
ssize_t blkdev_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
int blkdev_dio_init(void);
void dio_warn_stale_pagecache(struct file *filp);
__END_DECLS

/* The scheduler's flush of a sleeping task's plug. */
static inline void blk_schedule_flush_plug(struct task_struct *tsk)
{
	/* Read from the task itself, so plugged requests are flushed on its behalf before it sleeps.
	   Otherwise it could wait for I/O still held in its own plug. */
	struct blk_plug *plug = tsk->plug;
	/* A task that is not plugging has nothing to flush. Passing true for from_schedule marks a
	   flush made on the way to sleep, as opposed to an ordinary blk_finish_plug. */
	if (plug)
		blk_flush_plug_list(plug, true);
}

#endif
