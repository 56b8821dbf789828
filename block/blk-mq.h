/* What the multi-queue engine's files share: allocation requests, tag maps, contexts,
 * the scheduler glue and flush sequencing. */
#ifndef BLOCK_BLK_MQ_H
#define BLOCK_BLK_MQ_H

#include <ombri/blk-mq.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>

/* Binds the tag code, the request engine, the scheduler glue, flush handling and sysfs through
   shared structures, small inline helpers and prototypes. An allocation travels in one
   blk_mq_alloc_data: the software queue is chosen first, the hardware context is mapped from it,
   and the flags then select the tag map. The order matters, since each helper reads what the step
   before has filled in. The remaining helpers guard dispatch against quiescing and test single
   bits of a tag bitmap. */
struct blk_mq_alloc_data {
	struct request_queue *q;
	/* Starts as the caller's wishes; blk_mq_get_request adds BLK_MQ_REQ_NOWAIT for a REQ_NOWAIT
	   operation and BLK_MQ_REQ_INTERNAL when the queue has a scheduler. */
	blk_mq_req_flags_t flags;
	/* Zero from the callers' empty initialisers; a scheduler's limit_depth hook receives the
	   structure before the tag is taken. */
	unsigned int shallow_depth;
	/* Operation and REQ_ flags together; they decide the kind of hardware context and whether the
	   request counts as synchronous. */
	unsigned int cmd_flags;
	/* Null asks for the current CPU's software queue. A preset value is kept, even if the tag
	   allocation fails. */
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

/* The holder that keeps the per-CPU software contexts alive for their sysfs objects. */
struct blk_mq_ctxs {
	struct kobject kobj;
	struct blk_mq_ctx __percpu *queue_ctx;
};

/* One hardware context's flush machinery. */
struct blk_flush_queue {
	/* These three bit-fields share storage, so writing one rewrites its neighbours; writers have
	   to exclude one another. */
	unsigned int flush_queue_delayed : 1;
	/* One bit wide, so it can hold just 0 or 1, the two valid indexes of flush_queue. */
	unsigned int flush_pending_idx : 1;
	unsigned int flush_running_idx : 1;
	blk_status_t rq_status;
	unsigned long flush_pending_since;
	struct list_head flush_queue[2];
	struct list_head flush_data_in_flight;
	struct request *flush_rq;
	struct request *orig_rq;
	spinlock_t mq_flush_lock;
};

/* Reads are always synchronous, other operations only with one of the three flags: a plain write
   is not, a write with REQ_FUA is. As a bool the result also serves as index 0 or 1 into the
   dispatch and completion counters. */
static inline bool op_is_sync_rq(unsigned int op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}

static inline struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu)
{
	return per_cpu_ptr(q->queue_ctx, cpu);
}
static inline struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
	/* The task may move to another CPU right after this. That is harmless, as the request
	   remembers the software queue it was given and keeps using it. */
	return __blk_mq_get_ctx(q, raw_smp_processor_id());
}
static inline struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *, unsigned int flags,
						     struct blk_mq_ctx *ctx)
{
	/* REQ_HIPRI is tested first, so a polled read goes to the poll context and not the read one. A
	   write without it stays with the default. */
	enum hctx_type type = HCTX_TYPE_DEFAULT;
	if (flags & REQ_HIPRI)
		type = HCTX_TYPE_POLL;
	else if ((flags & REQ_OP_MASK) == REQ_OP_READ)
		type = HCTX_TYPE_READ;
	return ctx->hctxs[type];
}
/* A context without software queues or without tags can take no requests, so callers pass over it. */
static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }
static inline struct blk_mq_tags *blk_mq_tags_from_data(struct blk_mq_alloc_data *data)
{
	/* The answer is right only once blk_mq_get_request has settled BLK_MQ_REQ_INTERNAL. */
	return (data->flags & BLK_MQ_REQ_INTERNAL) ? data->hctx->sched_tags : data->hctx->tags;
}
static inline bool blk_mq_tag_is_reserved(struct blk_mq_tags *tags, unsigned int tag)
{
	/* Reserved tags are the lowest numbers: with 2 reserved out of 32, they are tags 0 and 1. */
	return tag < tags->nr_reserved_tags;
}

/* The first online CPU a context serves, else its first CPU. */
static inline int blk_mq_first_mapped_cpu(struct blk_mq_hw_ctx *hctx)
{
	unsigned int cpu = cpumask_next_and(-1, &hctx->cpumask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(&hctx->cpumask);
	/* For an empty CPU mask the result is not a valid CPU, being nr_cpu_ids or above, so callers
	   must allow for that. */
	return (int)cpu;
}

/* The read-side section of dispatch and direct issue, which quiescing waits for: SRCU
 * for contexts whose driver may sleep, RCU otherwise. */
static inline void hctx_lock(struct blk_mq_hw_ctx *hctx, int *srcu_idx)
{
	/* Under plain RCU the code in between must not sleep. The index is still set to 0, so that it
	   has a defined value to pass back. */
	if (!(hctx->flags & BLK_MQ_F_BLOCKING)) {
		*srcu_idx = 0;
		rcu_read_lock();
	} else {
		*srcu_idx = srcu_read_lock(hctx->srcu);
	}
}
static inline void hctx_unlock(struct blk_mq_hw_ctx *hctx, int srcu_idx)
{
	/* Must take the same branch as hctx_lock did, so BLK_MQ_F_BLOCKING may not change in between,
	   and the SRCU index has to be the one handed out there. */
	if (!(hctx->flags & BLK_MQ_F_BLOCKING))
		rcu_read_unlock();
	else
		srcu_read_unlock(hctx->srcu, srcu_idx);
}

/* A bit of a scalable bitmap that is set and not yet given back. */
static inline bool sb_bit_busy(const struct sbitmap *sb, unsigned int bitnr)
{
	/* With a shift of 6, bit 70 is bit 6 of word 1. Freed bits are first noted in cleared and
	   removed from word later, so word alone would still show them as taken. */
	const struct sbitmap_word *w = &sb->map[bitnr >> sb->shift];
	unsigned long bit = 1UL << (bitnr & ((1U << sb->shift) - 1));
	return (READ_ONCE(w->word) & bit) && !(READ_ONCE(w->cleared) & bit);
}

__BEGIN_DECLS
/* Tags. */
struct blk_mq_tags *blk_mq_init_tags(unsigned int nr_tags, unsigned int reserved_tags, int node, int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
struct blk_mq_tags *blk_mq_alloc_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int nr_tags,
					unsigned int reserved_tags);
int blk_mq_alloc_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx, unsigned int depth);
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_free_rq_map(struct blk_mq_tags *tags);
/* Gives BLK_MQ_TAG_FAIL when no tag could be had; other values index the map that
   blk_mq_tags_from_data selects. */
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
/* The map must be the one the tag came from: tags for the driver tag, sched_tags for the internal
   one. */
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag);
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt);
/* A shared tag map can hold requests of other queues, so a callback that cares must compare the
   request's queue itself. */
void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_iter_fn *fn, void *priv);
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int depth,
			    bool can_grow);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set, bool shared);

static inline bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	return (hctx->flags & BLK_MQ_F_TAG_SHARED) ? __blk_mq_tag_busy(hctx) : false;
}
static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & BLK_MQ_F_TAG_SHARED)
		__blk_mq_tag_idle(hctx);
}

/* Maps. */
int __blk_mq_map_queues(struct blk_mq_queue_map *qmap, const struct cpumask *possible,
			const struct cpumask *present, unsigned int nr_cpus);

/* Requests, insertion and dispatch. */
blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio);
void __blk_mq_insert_request(struct blk_mq_hw_ctx *hctx, struct request *rq, bool at_head);
void blk_mq_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list);
void blk_mq_request_bypass_insert(struct request *rq, bool at_head, bool run_queue);
/* Stops at the first request refused for lack of resources; whatever is still on the list belongs
   to the caller. */
void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list);
blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last);
bool blk_mq_dispatch_rq_list(struct request_queue *q, struct list_head *list, bool got_budget);
bool blk_mq_get_driver_tag(struct request *rq);
void blk_mq_put_driver_tag(struct request *rq);
void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list);
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start);
/* To be taken before the driver tag, and given back if the request is not passed to the driver
   after all. */
bool blk_mq_get_dispatch_budget(struct blk_mq_hw_ctx *hctx);
void blk_mq_put_dispatch_budget(struct blk_mq_hw_ctx *hctx);
void blk_mq_put_rq_ref(struct request *rq);
void blk_mq_wake_waiters(struct request_queue *q);
void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy);
void __blk_mq_run_hw_queue_delay(struct blk_mq_hw_ctx *hctx, bool async, unsigned long msecs);
bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx);
void blk_mq_timeout_work(struct work_struct *work);
void blk_mq_requeue_work(struct work_struct *work);
void blk_mq_run_work_fn(struct work_struct *work);
int blk_mq_init(void);
/* Start-up steps, for host tests that do not run the initcalls. */
int blk_softirq_startup(void);
int iocontext_init(void);
int deadline_init(void);
int kyber_init(void);

/* The scheduler glue; with no scheduler registered every queue runs its "none" paths. */
void blk_mq_sched_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
/* blk_mq_flush_plug_list passes the same list head batch after batch, so the list must be empty on
   return. */
void blk_mq_sched_insert_requests(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, struct list_head *list,
				  bool run_queue_async);
void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx);
/* True means the bio now belongs to an existing request, and the submitter must leave it alone. */
bool __blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
bool blk_mq_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs);
void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx);
void blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx);

/* The "mq" directory in sysfs; the caller of the first two holds the queue's sysfs_dir_lock. */
int __blk_mq_register_dev(struct device *dev, struct request_queue *q);
void blk_mq_unregister_dev(struct device *dev, struct request_queue *q);
int blk_mq_sysfs_register(struct request_queue *q);
void blk_mq_sysfs_unregister(struct request_queue *q);

/* Flush sequencing. */
void blk_insert_flush(struct request *rq);
struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, int node, int cmd_size, gfp_t flags);
void blk_free_flush_queue(struct blk_flush_queue *fq);
bool is_flush_rq(struct request *rq, struct blk_mq_hw_ctx *hctx);
__END_DECLS

#endif
