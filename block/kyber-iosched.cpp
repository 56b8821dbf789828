// The kyber I/O scheduler: latency control by throttling. Requests fall into four domains
// (reads, writes, discards, everything else), each with a pool of tokens that bounds how
// many of its requests the device holds. Completion latencies are compared with a target
// per domain; when a sampling window closes, domains that meet their target give tokens
// up while the device is congested, and domains that miss it get more.
#include <ombri/backing-dev.h>
#include <ombri/bitops.h>
#include <ombri/device.h>
#include <ombri/blk-mq.h>
#include <ombri/elevator.h>
#include <ombri/genhd.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/sbitmap.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/timer.h>

#include "blk-mq.h"
#include "blk-stat.h"
#include "kyber-iosched.h"

#define TRACE_EVENT_CREATE
#include <trace/events/kyber.h>

// Requests arrive through kyber_insert_requests into lists kept per software context and domain,
// with a bitmap marking the lists that hold something. kyber_dispatch_request, under the hardware
// context's lock, drains one domain's lists at a time and hands a request out once it has a token
// from that domain's queue-wide pool. The token number travels in the request until finish or
// requeue gives it back. Completions add latency samples to per-cpu buckets and arm a timer, and
// kyber_timer_fn folds those samples together and resizes the pools.
static const char *const kyber_domain_names[] = {"READ", "WRITE", "DISCARD", "OTHER"};
// The most requests of each domain the device is given at once.
static const unsigned int kyber_depth[] = {256, 128, 64, 16};
// Requests dispatched from one domain before the others get a turn.
static const unsigned int kyber_batch_size[] = {16, 8, 1, 1};
// Default latency targets of the measured domains, in ns.
static const u64 kyber_latency_targets[] = {2ULL * NSEC_PER_MSEC, 10ULL * NSEC_PER_MSEC, 5ULL * NSEC_PER_SEC};
// Indexed by KYBER_TOTAL_LATENCY and KYBER_IO_LATENCY, so the order must follow that enum.
static const char *const kyber_latency_type_names[] = {"total", "I/O"};

// Declared early because kyber_init_hctx installs it in the wait entries ahead of its definition.
static int kyber_domain_wake(struct wait_queue_entry *wait, unsigned mode, int flags, void *key);

// Flag bits are masked off first, so a synchronous and an asynchronous write share a domain.
// KYBER_OTHER must stay after the measured domains: the latency arrays have KYBER_OTHER rows and
// the loops over them stop there.
static unsigned int kyber_sched_domain(unsigned int op)
{
	switch (op & REQ_OP_MASK) {
	case REQ_OP_READ:
		return KYBER_READ;
	case REQ_OP_WRITE:
		return KYBER_WRITE;
	case REQ_OP_DISCARD:
		return KYBER_DISCARD;
	default:
		return KYBER_OTHER;
	}
}

// The device number of the queue's disk, once it has one.
static dev_t kyber_dev(struct request_queue *q)
{
	// The result feeds the trace events alone, so 0 will do while there is no owner.
	struct device *owner = q->backing_dev_info ? q->backing_dev_info->owner : nullptr;
	return owner ? owner->devt : 0;
}

// Moves one cpu's counts into the queue-wide window. The exchange reads and zeroes a bucket in one
// step, so a completion counting at the same moment lands either in this window or in the next and
// is not lost.
static void flush_latency_buckets(struct kyber_queue_data *kqd, struct kyber_cpu_latency *cpu_latency,
				  unsigned int sched_domain, unsigned int type)
{
	unsigned int *buckets = kqd->latency_buckets[sched_domain][type];
	atomic_t *cpu_buckets = cpu_latency->buckets[sched_domain][type];
	for (unsigned int bucket = 0; bucket < KYBER_LATENCY_BUCKETS; bucket++)
		buckets[bucket] += (unsigned int)atomic_xchg(&cpu_buckets[bucket], 0);
}

// The bucket of the percentile, or -1 when the window has too few samples yet.
static int calculate_percentile(struct kyber_queue_data *kqd, unsigned int sched_domain, unsigned int type,
				unsigned int percentile)
{
	unsigned int *buckets = kqd->latency_buckets[sched_domain][type];
	unsigned int bucket, samples = 0, percentile_samples;
	for (bucket = 0; bucket < KYBER_LATENCY_BUCKETS; bucket++)
		samples += buckets[bucket];
	// Returning here keeps an idle domain from opening a window that has nothing in it.
	if (!samples)
		return -1;
	// The window opens with the first samples and closes at 500 samples or after a
	// second, whichever comes first.
	if (!kqd->latency_timeout[sched_domain]) {
		// Zero means that no window is open, so a deadline that wraps to exactly 0 is stored as 1.
		unsigned long t = jiffies + HZ;
		kqd->latency_timeout[sched_domain] = t ? t : 1;
	}
	if (samples < 500 && time_is_after_jiffies(kqd->latency_timeout[sched_domain]))
		return -1;
	kqd->latency_timeout[sched_domain] = 0;
	// The rank of the wanted sample, rounded up. With 10 samples and percentile 90 it is 9; for
	// buckets 5, 3, 1, 1 the loop below subtracts 5 and then 3, leaving 1, and stops at bucket 2.
	percentile_samples = DIV_ROUND_UP(samples * percentile, 100);
	// The last bucket is not tested: whatever rank is left over by then must fall into it.
	for (bucket = 0; bucket < KYBER_LATENCY_BUCKETS - 1; bucket++) {
		if (buckets[bucket] >= percentile_samples)
			break;
		percentile_samples -= buckets[bucket];
	}
	// The size is taken from the array row, because buckets is a pointer and its own size would
	// clear just part of the counts.
	memset(buckets, 0, sizeof(kqd->latency_buckets[sched_domain][type]));
	trace_kyber_latency(kyber_dev(kqd->q), kyber_domain_names[sched_domain], kyber_latency_type_names[type],
			    percentile, bucket + 1, 1 << KYBER_LATENCY_SHIFT, samples);
	return (int)bucket;
}

static void kyber_resize_domain(struct kyber_queue_data *kqd, unsigned int sched_domain, unsigned int depth)
{
	// At least one token must remain, or the domain could dispatch nothing, complete nothing and
	// so yield no samples to grow again.
	depth = clamp(depth, 1U, kyber_depth[sched_domain]);
	if (depth != kqd->domain_tokens[sched_domain].sb.depth) {
		sbitmap_queue_resize(&kqd->domain_tokens[sched_domain], depth);
		trace_kyber_adjust(kyber_dev(kqd->q), kyber_domain_names[sched_domain], depth);
	}
}

// Runs once per arming and does not rearm itself; kyber_completed_request does that, so a queue
// without completions has no timer running. The first pass over the domains must finish before the
// second starts, because one congested domain changes how the others are scaled.
void kyber_timer_fn(struct timer_list *t)
{
	struct kyber_queue_data *kqd = from_timer(kqd, t, timer);
	unsigned int sched_domain;
	int cpu;
	bool bad = false;

	for_each_online_cpu(cpu) {
		struct kyber_cpu_latency *cpu_latency = per_cpu_ptr(kqd->cpu_latency, cpu);
		// Both latency types are folded in before a percentile is taken, so the two passes below
		// judge the same sampling interval.
		for (sched_domain = 0; sched_domain < KYBER_OTHER; sched_domain++) {
			flush_latency_buckets(kqd, cpu_latency, sched_domain, KYBER_TOTAL_LATENCY);
			flush_latency_buckets(kqd, cpu_latency, sched_domain, KYBER_IO_LATENCY);
		}
	}
	// Congestion: a domain whose device latency is beyond its target at the 90th percentile.
	for (sched_domain = 0; sched_domain < KYBER_OTHER; sched_domain++) {
		int p90 = calculate_percentile(kqd, sched_domain, KYBER_IO_LATENCY, 90);
		// A result of -1, too few samples, compares below the limit and does not count as
		// congestion. Buckets 0 to 3 lie within the target, 4 to 7 beyond it.
		if (p90 >= KYBER_GOOD_BUCKETS)
			bad = true;
	}
	for (sched_domain = 0; sched_domain < KYBER_OTHER; sched_domain++) {
		int p99 = calculate_percentile(kqd, sched_domain, KYBER_TOTAL_LATENCY, 99);
		// A percentile measured while the device was fine is kept in domain_p99, so that a domain
		// with too few samples when congestion appears can still be scaled. It is used up at that
		// point, since it describes an older window.
		if (bad) {
			if (p99 < 0)
				p99 = kqd->domain_p99[sched_domain];
			kqd->domain_p99[sched_domain] = -1;
		} else if (p99 >= 0) {
			kqd->domain_p99[sched_domain] = p99;
		}
		if (p99 < 0)
			continue;
		// Under congestion every measured domain is scaled to its latency; without it
		// only the domains that miss their target grow.
		if (bad || p99 >= KYBER_GOOD_BUCKETS) {
			unsigned int orig_depth = kqd->domain_tokens[sched_domain].sb.depth;
			// Bucket b stands for up to b + 1 quarters of the target, and the depth is scaled by
			// that fraction. A depth of 128 with p99 in bucket 1 becomes 128 * 2 / 4 = 64, bucket
			// 3 leaves it at 128, and bucket 7 doubles it to 256 before the domain's limit
			// applies.
			unsigned int depth = (orig_depth * (unsigned)(p99 + 1)) >> KYBER_LATENCY_SHIFT;
			kyber_resize_domain(kqd, sched_domain, depth);
		}
	}
}

static unsigned int kyber_sched_tags_shift(struct request_queue *q)
{
	// All contexts' scheduler tags are alike: the first one tells the word size.
	return q->queue_hw_ctx[0]->sched_tags->bitmap_tags.sb.shift;
}

static struct kyber_queue_data *kyber_queue_data_alloc(struct request_queue *q)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)kzalloc_node(sizeof(*kqd), GFP_KERNEL, q->node);
	// Stands for the two allocations below; the token pool setup replaces it with its own result.
	int ret = -ENOMEM;
	int i;
	if (!kqd)
		goto err;
	kqd->q = q;
	kqd->cpu_latency = (struct kyber_cpu_latency __percpu *)__alloc_percpu_gfp(
		sizeof(struct kyber_cpu_latency), __alignof__(u64), GFP_KERNEL | __GFP_ZERO);
	if (!kqd->cpu_latency)
		goto err_kqd;
	// Set up but not armed, so the error paths below have no timer to stop.
	timer_setup(&kqd->timer, kyber_timer_fn, 0);
	for (i = 0; i < KYBER_NUM_DOMAINS; i++) {
		WARN_ON(!kyber_depth[i]);
		WARN_ON(!kyber_batch_size[i]);
		ret = sbitmap_queue_init_node(&kqd->domain_tokens[i], kyber_depth[i], -1, false, GFP_KERNEL, q->node);
		if (ret) {
			// Pool i itself failed, so freeing starts at the one before it: a failure at 2 frees 1
			// and 0.
			while (--i >= 0)
				sbitmap_queue_free(&kqd->domain_tokens[i]);
			goto err_buckets;
		}
	}
	for (i = 0; i < KYBER_OTHER; i++) {
		// No percentile remembered yet; 0 would be read as a real result, the fastest bucket.
		kqd->domain_p99[i] = -1;
		kqd->latency_targets[i] = kyber_latency_targets[i];
	}
	{
		unsigned int shift = kyber_sched_tags_shift(q);
		// Counted per word of the tag bitmap, not for the whole map. With a shift of 6 a word has
		// 64 tags and asynchronous requests may use 48 of them.
		kqd->async_depth = (1U << shift) * KYBER_ASYNC_PERCENT / 100U;
	}
	return kqd;

err_buckets:
	free_percpu(kqd->cpu_latency);
err_kqd:
	kfree(kqd);
err:
	return (struct kyber_queue_data *)ERR_PTR(ret);
}

// Either the queue ends up with a complete elevator or nothing is left behind: q->elevator is
// assigned last, after the steps that can fail.
static int kyber_init_sched(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	struct kyber_queue_data *kqd = kyber_queue_data_alloc(q);
	if (IS_ERR(kqd)) {
		// Drops the reference from elevator_alloc, which releases the elevator queue.
		kobject_put(&eq->kobj);
		return (int)PTR_ERR(kqd);
	}
	// Device latency needs the start time that statistics accounting records.
	blk_stat_enable_accounting(q);
	eq->elevator_data = kqd;
	// kyber_init_hctx finds the queue data through q->elevator, so this must be in place before
	// hardware contexts are initialised.
	q->elevator = eq;
	return 0;
}

static void kyber_exit_sched(struct elevator_queue *e)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)e->elevator_data;
	// Must come first: a timer function still running uses the token pools and the per-cpu buckets
	// freed below.
	del_timer_sync(&kqd->timer);
	for (int i = 0; i < KYBER_NUM_DOMAINS; i++)
		sbitmap_queue_free(&kqd->domain_tokens[i]);
	free_percpu(kqd->cpu_latency);
	kfree(kqd);
}

static void kyber_ctx_queue_init(struct kyber_ctx_queue *kcq)
{
	spin_lock_init(&kcq->lock);
	for (unsigned int i = 0; i < KYBER_NUM_DOMAINS; i++)
		INIT_LIST_HEAD(&kcq->rq_list[i]);
}

// Builds one hardware context's state. Nothing is published in hctx->sched_data until the
// allocations have succeeded, so a failure only has to undo its own steps.
static int kyber_init_hctx(struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)hctx->queue->elevator->elevator_data;
	struct kyber_hctx_data *khd =
		(struct kyber_hctx_data *)kzalloc_node(sizeof(*khd), GFP_KERNEL, (int)hctx->numa_node);
	int i;
	if (!khd)
		return -ENOMEM;
	// A context without software queues still gets one element, which avoids a zero-sized array;
	// the bitmaps below do the same.
	khd->kcqs = (struct kyber_ctx_queue *)kcalloc(hctx->nr_ctx ? hctx->nr_ctx : 1, sizeof(*khd->kcqs),
						       GFP_KERNEL);
	if (!khd->kcqs)
		goto err_khd;
	for (i = 0; i < hctx->nr_ctx; i++)
		kyber_ctx_queue_init(&khd->kcqs[i]);
	for (i = 0; i < KYBER_NUM_DOMAINS; i++) {
		// One bit per software context, 8 bits to a word, so that contexts marking their bits
		// touch fewer shared words. With 20 contexts the map has 3 words.
		if (sbitmap_init_node(&khd->kcq_map[i], hctx->nr_ctx ? hctx->nr_ctx : 1, ilog2(8), GFP_KERNEL,
				      (int)hctx->numa_node)) {
			while (--i >= 0)
				sbitmap_free(&khd->kcq_map[i]);
			goto err_kcqs;
		}
	}
	spin_lock_init(&khd->lock);
	for (i = 0; i < KYBER_NUM_DOMAINS; i++) {
		INIT_LIST_HEAD(&khd->rqs[i]);
		khd->domain_wait[i].sbq = nullptr;
		init_waitqueue_func_entry(&khd->domain_wait[i].wait, kyber_domain_wake);
		khd->domain_wait[i].wait.private_ = hctx;
		// An empty entry means "not waiting": kyber_get_domain_token relies on this to decide
		// whether to join or leave a wait queue.
		INIT_LIST_HEAD(&khd->domain_wait[i].wait.entry);
		atomic_set(&khd->wait_index[i], 0);
	}
	khd->cur_domain = 0;
	khd->batching = 0;
	hctx->sched_data = khd;
	// Announces the smallest depth that kyber_limit_depth will ask for, so the tag map can size
	// its wake-up batches to suit; with larger batches, tasks waiting under that limit might not
	// be woken.
	sbitmap_queue_min_shallow_depth(&hctx->sched_tags->bitmap_tags, kqd->async_depth);
	return 0;

err_kcqs:
	kfree(khd->kcqs);
err_khd:
	kfree(khd);
	return -ENOMEM;
}

static void kyber_exit_hctx(struct blk_mq_hw_ctx *hctx, unsigned int hctx_idx)
{
	struct kyber_hctx_data *khd = (struct kyber_hctx_data *)hctx->sched_data;
	for (int i = 0; i < KYBER_NUM_DOMAINS; i++)
		sbitmap_free(&khd->kcq_map[i]);
	kfree(khd->kcqs);
	kfree(hctx->sched_data);
}

// The token word: the first of the request's two scheduler words.
static int rq_get_domain_token(struct request *rq) { return (int)(long)rq->elv.priv[0]; }
// Token numbers start at 0, so -1 is the mark for a request that holds none.
static void rq_set_domain_token(struct request *rq, int token) { rq->elv.priv[0] = (void *)(long)token; }

// The pool is worked out again from cmd_flags, so the operation must not change between dispatch
// and this call, or the number would be returned to another domain's pool.
static void rq_clear_domain_token(struct kyber_queue_data *kqd, struct request *rq)
{
	int nr = rq_get_domain_token(rq);
	if (nr != -1) {
		unsigned int sched_domain = kyber_sched_domain(rq->cmd_flags);
		sbitmap_queue_clear(&kqd->domain_tokens[sched_domain], (unsigned)nr, rq->mq_ctx->cpu);
	}
}

static void kyber_limit_depth(unsigned int op, struct blk_mq_alloc_data *data)
{
	// Asynchronous requests must leave part of the scheduler tags to synchronous ones.
	if (!op_is_sync_rq(op)) {
		struct kyber_queue_data *kqd = (struct kyber_queue_data *)data->q->elevator->elevator_data;
		// The limit applies to each bitmap word, which leaves the rest of that word to synchronous
		// requests.
		data->shallow_depth = kqd->async_depth;
	}
}

// Looks in the same list that kyber_insert_requests would choose for this context and domain.
// Requests already moved to khd->rqs are out of reach, which is why dispatch delays that move
// until it has a token.
static bool kyber_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	struct blk_mq_ctx *ctx = blk_mq_get_ctx(q);
	struct blk_mq_hw_ctx *hctx = blk_mq_map_queue(q, bio->bi_opf, ctx);
	struct kyber_hctx_data *khd = (struct kyber_hctx_data *)hctx->sched_data;
	struct kyber_ctx_queue *kcq = &khd->kcqs[ctx->index_hw[hctx->type]];
	unsigned int sched_domain = kyber_sched_domain(bio->bi_opf);
	struct list_head *rq_list = &kcq->rq_list[sched_domain];
	spin_lock(&kcq->lock);
	bool merged = blk_mq_bio_list_merge(hctx->queue, rq_list, bio, nr_segs);
	spin_unlock(&kcq->lock);
	return merged;
}

// A request may end without having been dispatched; the mark tells rq_clear_domain_token that
// there is nothing to return.
static void kyber_prepare_request(struct request *rq, struct bio *) { rq_set_domain_token(rq, -1); }

static void kcq_map_set(struct sbitmap *sb, unsigned int bit)
{
	// The low bits pick the position and the rest pick the word. With a shift of 3, bit 10 is
	// position 2 of word 1.
	set_bit(bit & ((1U << sb->shift) - 1), &sb->map[bit >> sb->shift].word);
}
static void kcq_map_clear(struct sbitmap *sb, unsigned int bit)
{
	clear_bit(bit & ((1U << sb->shift) - 1), &sb->map[bit >> sb->shift].word);
}

static void kyber_insert_requests(struct blk_mq_hw_ctx *hctx, struct list_head *rq_list, bool at_head)
{
	struct kyber_hctx_data *khd = (struct kyber_hctx_data *)hctx->sched_data;
	struct request *rq, *next;
	// The safe form of the loop is needed because the body moves the request to another list.
	list_for_each_entry_safe(rq, next, rq_list, queuelist) {
		unsigned int sched_domain = kyber_sched_domain(rq->cmd_flags);
		unsigned int idx = rq->mq_ctx->index_hw[hctx->type];
		struct kyber_ctx_queue *kcq = &khd->kcqs[idx];
		struct list_head *head = &kcq->rq_list[sched_domain];
		spin_lock(&kcq->lock);
		if (at_head)
			list_move(&rq->queuelist, head);
		else
			list_move_tail(&rq->queuelist, head);
		// Set under the same lock as the list change. kyber_flush_busy_kcqs empties the list and
		// clears the bit under that lock too, so a queued request is not left without its bit.
		kcq_map_set(&khd->kcq_map[sched_domain], idx);
		blk_mq_sched_request_inserted(rq);
		spin_unlock(&kcq->lock);
	}
}

// Also serves as the requeue hook, so a requeued request gives its token back and takes a new one
// when it is dispatched again.
static void kyber_finish_request(struct request *rq)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)rq->q->elevator->elevator_data;
	rq_clear_domain_token(kqd, rq);
}

static void add_latency_sample(struct kyber_cpu_latency *cpu_latency, unsigned int sched_domain, unsigned int type,
			       u64 target, u64 latency)
{
	unsigned int bucket;
	if (latency > 0) {
		// A quarter of the target, at least 1 so that a target below 4 ns does not divide by zero.
		// For a 2 ms target it is 500000: 1.9 ms falls into bucket 3, and everything above 4 ms
		// ends in bucket 7. Subtracting 1 from the latency keeps a request of exactly 2 ms in
		// bucket 3, within target.
		u64 divisor = max_t(u64, target >> KYBER_LATENCY_SHIFT, 1);
		// Capped before it is narrowed: a latency of billions of quarters is still late.
		bucket = (unsigned int)min_t(u64, (latency - 1) / divisor, KYBER_LATENCY_BUCKETS - 1);
	} else {
		bucket = 0;
	}
	atomic_inc(&cpu_latency->buckets[sched_domain][type][bucket]);
}

static void kyber_completed_request(struct request *rq, u64 now)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)rq->q->elevator->elevator_data;
	unsigned int sched_domain = kyber_sched_domain(rq->cmd_flags);
	// This domain has no target and no row in the latency arrays.
	if (sched_domain == KYBER_OTHER)
		return;
	u64 target = kqd->latency_targets[sched_domain];
	// Keeps the task on one cpu while it uses that cpu's buckets.
	preempt_disable();
	struct kyber_cpu_latency *cpu_latency = this_cpu_ptr(kqd->cpu_latency);
	add_latency_sample(cpu_latency, sched_domain, KYBER_TOTAL_LATENCY, target, now - rq->start_time_ns);
	add_latency_sample(cpu_latency, sched_domain, KYBER_IO_LATENCY, target, now - rq->io_start_time_ns);
	preempt_enable();
	// Arms an idle timer or brings a later expiry forward, but does not push one back. Steady
	// completions therefore cannot postpone the next evaluation beyond a tenth of a second.
	timer_reduce(&kqd->timer, jiffies + HZ / 10);
}

// Appends the pending requests of a domain to list, one software context after another. The bit is
// tested without the lock, so an insertion that comes just after the test keeps its bit and is
// picked up by a later flush.
static void kyber_flush_busy_kcqs(struct kyber_hctx_data *khd, unsigned int sched_domain, struct list_head *list)
{
	struct sbitmap *sb = &khd->kcq_map[sched_domain];
	for (unsigned int bit = 0; bit < sb->depth; bit++) {
		if (!sbitmap_test_bit(sb, bit))
			continue;
		struct kyber_ctx_queue *kcq = &khd->kcqs[bit];
		spin_lock(&kcq->lock);
		list_splice_tail_init(&kcq->rq_list[sched_domain], list);
		kcq_map_clear(sb, bit);
		spin_unlock(&kcq->lock);
	}
}

// Called by the token pool's wake-up with the wait queue's lock held, which is what makes removing
// the entry here valid. The hardware queue is run asynchronously, since the waker may be in the
// middle of completing a request.
static int kyber_domain_wake(struct wait_queue_entry *wqe, unsigned mode, int flags, void *key)
{
	struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)READ_ONCE(wqe->private_);
	struct sbq_wait *wait = container_of(wqe, struct sbq_wait, wait);
	sbitmap_del_wait_queue(wait);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

// Takes a token for khd->cur_domain, or returns a negative number and leaves the context waiting
// for one. The caller holds khd->lock, so one context has at most one entry waiting per domain.
static int kyber_get_domain_token(struct kyber_queue_data *kqd, struct kyber_hctx_data *khd,
				  struct blk_mq_hw_ctx *hctx)
{
	unsigned int sched_domain = khd->cur_domain;
	struct sbitmap_queue *domain_tokens = &kqd->domain_tokens[sched_domain];
	struct sbq_wait *wait = &khd->domain_wait[sched_domain];
	struct sbq_wait_state *ws;
	int nr = __sbitmap_queue_get(domain_tokens);
	// Wait on the pool only when none is left; a token freed meanwhile is tried once more.
	if (nr < 0 && list_empty_careful(&wait->wait.entry)) {
		atomic_t *wait_index = &khd->wait_index[sched_domain];
		int idx = atomic_read(wait_index);
		ws = &domain_tokens->ws[idx];
		// Moves the next wait on to the following wait queue, so that waiters are spread over
		// them.
		atomic_cmpxchg(wait_index, idx, (idx + 1) % SBQ_WAIT_QUEUES);
		// Remembered because the entry may be removed in a later call, which must lock the wait
		// queue it was put on.
		khd->domain_ws[sched_domain] = ws;
		sbitmap_add_wait_queue(domain_tokens, ws, wait);
		// A token freed between the first attempt and joining the queue would have woken nobody,
		// and without this second attempt the domain could stall.
		nr = __sbitmap_queue_get(domain_tokens);
	}
	// With a token in hand the entry must go, or it would absorb a wake-up that another waiter
	// needs. The wake function may have removed it in the meantime, hence the lock around the
	// removal.
	if (nr >= 0 && !list_empty_careful(&wait->wait.entry)) {
		ws = khd->domain_ws[sched_domain];
		spin_lock_irq(&ws->wait.lock);
		sbitmap_del_wait_queue(wait);
		spin_unlock_irq(&ws->wait.lock);
	}
	return nr;
}

static struct request *kyber_dispatch_cur_domain(struct kyber_queue_data *kqd, struct kyber_hctx_data *khd,
						 struct blk_mq_hw_ctx *hctx)
{
	struct list_head *rqs = &khd->rqs[khd->cur_domain];
	struct request *rq;
	int nr;
	// Requests already taken off the per-context queues go first; the others stay where
	// bios can still merge into them until a token is there.
	if (!list_empty(rqs)) {
		nr = kyber_get_domain_token(kqd, khd, hctx);
		if (nr >= 0) {
			khd->batching++;
			rq = list_first_entry(rqs, struct request, queuelist);
			rq_set_domain_token(rq, nr);
			list_del_init(&rq->queuelist);
			return rq;
		}
		trace_kyber_throttled(kyber_dev(kqd->q), kyber_domain_names[khd->cur_domain]);
	} else if (sbitmap_any_bit_set(&khd->kcq_map[khd->cur_domain])) {
		nr = kyber_get_domain_token(kqd, khd, hctx);
		if (nr >= 0) {
			// This yields at least one request: a bit is set together with a queued request, and
			// it is cleared here alone, under khd->lock. The first entry can therefore be taken
			// without another check.
			kyber_flush_busy_kcqs(khd, khd->cur_domain, rqs);
			rq = list_first_entry(rqs, struct request, queuelist);
			khd->batching++;
			rq_set_domain_token(rq, nr);
			list_del_init(&rq->queuelist);
			return rq;
		}
		trace_kyber_throttled(kyber_dev(kqd->q), kyber_domain_names[khd->cur_domain]);
	}
	return nullptr;
}

static struct request *kyber_dispatch_request(struct blk_mq_hw_ctx *hctx)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)hctx->queue->elevator->elevator_data;
	struct kyber_hctx_data *khd = (struct kyber_hctx_data *)hctx->sched_data;
	struct request *rq = nullptr;
	spin_lock(&khd->lock);
	// With reads and writes both plentiful and tokens available, 16 reads are followed by 8
	// writes, then the cursor moves on to discards.
	if (khd->batching < kyber_batch_size[khd->cur_domain]) {
		rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
		if (rq)
			goto out;
	}
	// The batch is over or the domain is empty or out of tokens: the next domains, once
	// round, ending where it started.
	khd->batching = 0;
	// Advances before trying, so from READ the order is WRITE, DISCARD, OTHER and READ again. The
	// last step matters when a read batch is over but no other domain has a request to give.
	for (int i = 0; i < KYBER_NUM_DOMAINS; i++) {
		if (khd->cur_domain == KYBER_NUM_DOMAINS - 1)
			khd->cur_domain = 0;
		else
			khd->cur_domain++;
		rq = kyber_dispatch_cur_domain(kqd, khd, hctx);
		if (rq)
			goto out;
	}
	rq = nullptr;
out:
	spin_unlock(&khd->lock);
	return rq;
}

// Checks both places a request can wait, without locks. A domain that is out of tokens still
// counts as having work.
static bool kyber_has_work(struct blk_mq_hw_ctx *hctx)
{
	struct kyber_hctx_data *khd = (struct kyber_hctx_data *)hctx->sched_data;
	for (int i = 0; i < KYBER_NUM_DOMAINS; i++) {
		if (!list_empty_careful(&khd->rqs[i]) || sbitmap_any_bit_set(&khd->kcq_map[i]))
			return true;
	}
	return false;
}

/* Tunables. */

static ssize_t kyber_lat_show(struct elevator_queue *e, char *page, unsigned int domain)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)e->elevator_data;
	return sprintf(page, "%llu\n", (unsigned long long)kqd->latency_targets[domain]);
}

static ssize_t kyber_lat_store(struct elevator_queue *e, const char *page, size_t count, unsigned int domain)
{
	struct kyber_queue_data *kqd = (struct kyber_queue_data *)e->elevator_data;
	unsigned long long nsec;
	// Malformed or overflowing text returns the error and leaves the old target. Zero is accepted,
	// since add_latency_sample keeps its divisor at 1 or more.
	int ret = kstrtoull(page, 10, &nsec);
	if (ret)
		return ret;
	kqd->latency_targets[domain] = nsec;
	return (ssize_t)count;
}

static ssize_t kyber_read_lat_show(struct elevator_queue *e, char *page) { return kyber_lat_show(e, page, KYBER_READ); }
static ssize_t kyber_read_lat_store(struct elevator_queue *e, const char *page, size_t count)
{
	return kyber_lat_store(e, page, count, KYBER_READ);
}
static ssize_t kyber_write_lat_show(struct elevator_queue *e, char *page)
{
	return kyber_lat_show(e, page, KYBER_WRITE);
}
static ssize_t kyber_write_lat_store(struct elevator_queue *e, const char *page, size_t count)
{
	return kyber_lat_store(e, page, count, KYBER_WRITE);
}

// The entry with the null name ends the list. Discards have a target too, but no attribute, so
// theirs keeps its default.
static struct elv_fs_entry kyber_sched_attrs[] = {
	{{"read_lat_nsec", 0644}, kyber_read_lat_show, kyber_read_lat_store},
	{{"write_lat_nsec", 0644}, kyber_write_lat_show, kyber_write_lat_store},
	{{nullptr, 0}, nullptr, nullptr},
};

static struct elevator_type kyber_sched = {
	.icq_cache = nullptr,
	.ops =
		{
			.init_sched = kyber_init_sched,
			.exit_sched = kyber_exit_sched,
			.init_hctx = kyber_init_hctx,
			.exit_hctx = kyber_exit_hctx,
			.depth_updated = nullptr,
			.allow_merge = nullptr,
			.bio_merge = kyber_bio_merge,
			.request_merge = nullptr,
			.request_merged = nullptr,
			.requests_merged = nullptr,
			.limit_depth = kyber_limit_depth,
			.prepare_request = kyber_prepare_request,
			.finish_request = kyber_finish_request,
			.insert_requests = kyber_insert_requests,
			.dispatch_request = kyber_dispatch_request,
			.has_work = kyber_has_work,
			.completed_request = kyber_completed_request,
			.requeue_request = kyber_finish_request,
			.former_request = nullptr,
			.next_request = nullptr,
			.init_icq = nullptr,
			.exit_icq = nullptr,
		},
	.icq_size = 0,
	.icq_align = 0,
	.elevator_attrs = kyber_sched_attrs,
	.elevator_name = "kyber",
	.elevator_alias = nullptr,
	.elevator_features = 0,
	.elevator_owner = THIS_MODULE,
	.icq_cache_name = {},
	.list = {},
};

int kyber_init(void) { return elv_register(&kyber_sched); }
// After mq-deadline, which registers at the plain device level.
device_initcall_sync(kyber_init);

MODULE_DESCRIPTION("Kyber I/O scheduler");
