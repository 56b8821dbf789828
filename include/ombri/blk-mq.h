/* The multi-queue request engine: a driver's tag set, its tag maps with the preallocated
 * requests, the hardware contexts and per-CPU software queues of a queue, and the
 * operations a driver implements and calls. */
#ifndef OMBRI_BLK_MQ_H
#define OMBRI_BLK_MQ_H

#include <ombri/blkdev.h>
#include <ombri/cpumask.h>
#include <ombri/sbitmap.h>
#include <ombri/spinlock.h>
#include <ombri/srcu.h>

/* These values are array indexes: a tag set's map, a software context's rq_lists, index_hw and
   hctxs all have one slot per type. HCTX_MAX_TYPES is their length, so a new type goes before it
   and each of those arrays grows with it. */
enum hctx_type { HCTX_TYPE_DEFAULT = 0, HCTX_TYPE_READ = 1, HCTX_TYPE_POLL = 2, HCTX_MAX_TYPES = 3 };

struct blk_mq_queue_map {
	unsigned int *mq_map;
	unsigned int nr_queues;
	unsigned int queue_offset;
};

struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	atomic_t active_queues;
	struct sbitmap_queue bitmap_tags;
	struct sbitmap_queue breserved_tags;
	struct request **rqs;
	struct request **static_rqs;
	struct list_head page_list;
	spinlock_t lock;
};

struct pci_dev;
struct virtio_device;
struct blk_flush_queue;
struct blk_mq_ctxs;

/* The srcu array at the end has length zero and adds nothing to sizeof, so a context that uses it
   must be allocated with extra room for one srcu_struct. A field added after it would share that
   memory. */
struct blk_mq_hw_ctx {
	struct {
		spinlock_t lock;
		struct list_head dispatch;
		/* Holds the BLK_MQ_S_ values as bit numbers, for test_bit and its relatives. */
		unsigned long state;
	};
	struct delayed_work run_work;
	cpumask_t cpumask;
	int next_cpu;
	int next_cpu_batch;
	unsigned long flags;
	void *sched_data;
	struct request_queue *queue;
	struct blk_flush_queue *fq;
	void *driver_data;
	struct sbitmap ctx_map;
	struct blk_mq_ctx *dispatch_from;
	unsigned int dispatch_busy;
	unsigned short type;
	unsigned short nr_ctx;
	struct blk_mq_ctx **ctxs;
	spinlock_t dispatch_wait_lock;
	wait_queue_entry_t dispatch_wait;
	atomic_t wait_index;
	struct blk_mq_tags *tags;
	struct blk_mq_tags *sched_tags;
	unsigned long queued;
	unsigned long run;
#define BLK_MQ_MAX_DISPATCH_ORDER 7
	unsigned long dispatched[BLK_MQ_MAX_DISPATCH_ORDER];
	unsigned int numa_node;
	unsigned int queue_num;
	atomic_t nr_active;
	struct hlist_node cpuhp_dead;
	struct kobject kobj;
	unsigned long poll_considered;
	unsigned long poll_invoked;
	unsigned long poll_success;
	struct list_head hctx_list;
	/* Only in contexts of blocking sets: must stay last. */
	struct srcu_struct srcu[0];
};

/* The alignment keeps the per-CPU copies apart: sizeof is a multiple of 64, so with 64-byte cache
   lines two CPUs' contexts never share a line. Fields grouped inside the aligned struct sit
   together with the lock that starts it. */
struct blk_mq_ctx {
	struct {
		spinlock_t lock;
		struct list_head rq_lists[HCTX_MAX_TYPES];
	} __attribute__((aligned(64)));
	unsigned int cpu;
	unsigned short index_hw[HCTX_MAX_TYPES];
	struct blk_mq_hw_ctx *hctxs[HCTX_MAX_TYPES];
	unsigned long rq_dispatched[2];
	unsigned long rq_merged;
	/* Starts a new 64-byte block, so counting completions, which may happen on another CPU, does
	   not keep pulling away the line that holds the submission counters above. */
	unsigned long __attribute__((aligned(64))) rq_completed[2];
	struct request_queue *queue;
	struct blk_mq_ctxs *ctxs;
	struct kobject kobj;
} __attribute__((aligned(64)));

struct blk_mq_queue_data {
	struct request *rq;
	bool last;
};

/* Fixed underlying type: a driver answering anything else is warned about, not undefined. */
enum blk_eh_timer_return : int { BLK_EH_DONE = 0, BLK_EH_RESET_TIMER = 1 };

struct blk_mq_tag_set;

/* The driver's table. The set holds it through a const pointer and so does the request queue, so
   one static table can serve many queues and must outlive them. Set-up hooks return int and can
   report failure; their exit counterparts return nothing, so a teardown has no way to refuse. */
struct blk_mq_ops {
	blk_status_t (*queue_rq)(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *);
	void (*commit_rqs)(struct blk_mq_hw_ctx *);
	bool (*get_budget)(struct blk_mq_hw_ctx *);
	void (*put_budget)(struct blk_mq_hw_ctx *);
	enum blk_eh_timer_return (*timeout)(struct request *, bool);
	int (*poll)(struct blk_mq_hw_ctx *);
	void (*complete)(struct request *);
	int (*init_hctx)(struct blk_mq_hw_ctx *, void *, unsigned int);
	void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	int (*init_request)(struct blk_mq_tag_set *set, struct request *, unsigned int, unsigned int);
	void (*exit_request)(struct blk_mq_tag_set *set, struct request *, unsigned int);
	void (*initialize_rq_fn)(struct request *rq);
	void (*cleanup_rq)(struct request *);
	bool (*busy)(struct request_queue *);
	int (*map_queues)(struct blk_mq_tag_set *set);
};

struct blk_mq_tag_set {
	/* Room for every context type; nr_maps says how many entries are in use. */
	struct blk_mq_queue_map map[HCTX_MAX_TYPES];
	unsigned int nr_maps;
	const struct blk_mq_ops *ops;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	int numa_node;
	unsigned int timeout;
	unsigned int flags;
	void *driver_data;
	struct blk_mq_tags **tags;
	struct mutex tag_list_lock;
	struct list_head tag_list;
};

/* Two kinds of constants share this enum. The BLK_MQ_F_ values up to NO_SCHED are masks to be
   or-ed into flags, while the BLK_MQ_S_ values are bit numbers. BLK_MQ_S_STOPPED is 0, so using it
   as a mask would test nothing. */
enum {
	BLK_MQ_F_SHOULD_MERGE = 1 << 0,
	BLK_MQ_F_TAG_SHARED = 1 << 1,
	BLK_MQ_F_BLOCKING = 1 << 5,
	BLK_MQ_F_NO_SCHED = 1 << 6,
	/* The allocation policy is a field inside the set's flags, starting at bit 8 and one bit wide,
	   so it can tell only policies 0 and 1 apart. */
	BLK_MQ_F_ALLOC_POLICY_START_BIT = 8,
	BLK_MQ_F_ALLOC_POLICY_BITS = 1,

	BLK_MQ_S_STOPPED = 0,
	BLK_MQ_S_TAG_ACTIVE = 1,
	BLK_MQ_S_SCHED_RESTART = 2,

	BLK_MQ_MAX_DEPTH = 10240,
	BLK_MQ_CPU_WORK_BATCH = 8,
};
#define BLK_TAG_ALLOC_FIFO 0
#define BLK_TAG_ALLOC_RR 1
/* Round robin travels as 1 << 8 = 0x100 and comes back as (0x100 >> 8) & 1 = 1. The mask 1 is
   written out here, so a wider policy field needs this macro changed along with
   BLK_MQ_F_ALLOC_POLICY_BITS. */
#define BLK_MQ_FLAG_TO_ALLOC_POLICY(flags) (((flags) >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1)
#define BLK_ALLOC_POLICY_TO_MQ_FLAG(policy) ((policy) << BLK_MQ_F_ALLOC_POLICY_START_BIT)

/* All 32 bits set, far above BLK_MQ_MAX_DEPTH, so it cannot be mistaken for a real tag. Stored in
   an int such as request.tag it reads as -1. */
#define BLK_MQ_TAG_FAIL (-1U)
/* A unique tag packs the hardware queue number above bit 16 and the tag below it. Sixteen bits
   hold tags up to 65535, enough for the depth limit of 10240. Example: 0x00030005 is tag 5 of
   hardware queue 3. */
#define BLK_MQ_UNIQUE_TAG_BITS 16
#define BLK_MQ_UNIQUE_TAG_MASK ((1U << BLK_MQ_UNIQUE_TAG_BITS) - 1)
#define BLK_MAX_REQUEST_COUNT 16
#define BLK_PLUG_FLUSH_SIZE (128 * 1024)
#define BLK_MAX_TIMEOUT (5 * HZ)

/* A function type, not a pointer type: parameters and fields must be declared with an extra star,
   as in busy_tag_iter_fn *fn. */
typedef bool(busy_iter_fn)(struct blk_mq_hw_ctx *, struct request *, void *, bool);
typedef bool(busy_tag_iter_fn)(struct request *, void *, bool);

/* The driver's per-request data begins right behind struct request, so each request must have been
   allocated with that extra space following it. */
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
/* Steps back by one whole struct request, so it needs the exact pointer blk_mq_rq_to_pdu gave; the
   address of a field further inside the driver's data would yield a bogus request. */
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }
/* READ_ONCE makes this a single load, since another CPU may change the state meanwhile. The answer
   is a snapshot and may be out of date when the caller acts on it. */
static inline enum mq_rq_state blk_mq_rq_state(struct request *rq) { return READ_ONCE(rq->state); }
static inline bool blk_mq_hctx_stopped(struct blk_mq_hw_ctx *hctx)
{
	return test_bit(BLK_MQ_S_STOPPED, &hctx->state);
}
static inline bool blk_queue_quiesced(struct request_queue *q)
{
	return test_bit(QUEUE_FLAG_QUIESCED, &q->queue_flags);
}
static inline unsigned int blk_mq_unique_tag_to_hwq(u32 unique_tag) { return unique_tag >> BLK_MQ_UNIQUE_TAG_BITS; }
static inline unsigned int blk_mq_unique_tag_to_tag(u32 unique_tag) { return unique_tag & BLK_MQ_UNIQUE_TAG_MASK; }
/* The internal bit is cleared first because it is bit 31 and would otherwise land in the queue
   number. Cookie 0x80020007 gives queue 2; without the mask it would give 0x8002. Check
   blk_qc_t_valid beforehand, as BLK_QC_T_NONE would decode to queue 0x7fff. */
static inline unsigned int blk_qc_t_to_queue_num(blk_qc_t cookie)
{
	return (cookie & ~BLK_QC_T_INTERNAL) >> BLK_QC_T_SHIFT;
}
/* Keeps the low 16 bits: 0x80020007 gives tag 7. */
static inline unsigned int blk_qc_t_to_tag(blk_qc_t cookie) { return cookie & ((1u << BLK_QC_T_SHIFT) - 1); }
/* BLK_QC_T_NONE has every bit set and so also answers true here; rule it out first. */
static inline bool blk_qc_t_is_internal(blk_qc_t cookie) { return (cookie & BLK_QC_T_INTERNAL) != 0; }
static inline bool blk_qc_t_valid(blk_qc_t cookie) { return cookie != BLK_QC_T_NONE; }

/* The pointer is loaded inside the loop condition, after the bound check, so the table is not read
   past nr_hw_queues. A null slot ends the whole walk instead of being skipped, hence live contexts
   have to fill the table from index 0 without gaps. Arguments are evaluated repeatedly and must
   have no side effects. */
#define queue_for_each_hw_ctx(q, hctx, i) \
	for ((i) = 0; (i) < (q)->nr_hw_queues && ((hctx) = (q)->queue_hw_ctx[i]); (i)++)
/* Same pattern over a hardware context's software queues: nr_ctx bounds the walk and the first
   null entry stops it. */
#define hctx_for_each_ctx(hctx, ctx, i) \
	for ((i) = 0; (i) < (hctx)->nr_ctx && ((ctx) = (hctx)->ctxs[(i)]); (i)++)

__BEGIN_DECLS
/* Tag sets and queues. */
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q,
						  bool elevator_init);
struct request_queue *blk_mq_init_sq_queue(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
					   unsigned int queue_depth, unsigned int set_flags);
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues);
int blk_mq_map_queues(struct blk_mq_queue_map *qmap);
/* The spreading the device's interrupt vectors have: vector offset + queue serves a queue. */
int blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset);
/* The same from a virtio device's queue affinity, else the generic spreading. */
int blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec);
void blk_mq_exit_queue(struct request_queue *q);
void blk_mq_release(struct request_queue *q);
int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index);

/* Requests. */
struct request *blk_mq_alloc_request(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags,
					  unsigned int hctx_idx);
void blk_mq_free_request(struct request *rq);
void blk_mq_start_request(struct request *rq);
bool blk_mq_complete_request(struct request *rq);
void blk_mq_end_request(struct request *rq, blk_status_t error);
void __blk_mq_end_request(struct request *rq, blk_status_t error);
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list);
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head, bool kick_requeue_list);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
int blk_mq_request_started(struct request *rq);
int blk_mq_request_completed(struct request *rq);
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag);
unsigned int blk_mq_rq_cpu(struct request *rq);
bool blk_mq_queue_inflight(struct request_queue *q);
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
u32 blk_mq_unique_tag(struct request *rq);
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv);

/* Running, stopping, quiescing and freezing. */
bool blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
bool blk_mq_queue_stopped(struct request_queue *q);
void blk_mq_quiesce_queue_nowait(struct request_queue *q);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue(struct request_queue *q);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);

/* Time-outs and the completion softirq. */
void blk_add_timer(struct request *req);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_abort_request(struct request *req);
void __blk_complete_request(struct request *req);

/* Flushes. */
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, u64 *error_sector);
__END_DECLS

#endif
