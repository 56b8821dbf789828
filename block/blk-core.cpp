// Request queues and the road of a bio into them: allocation and entry (freezing, the
// power-management-only and dying states), the submission checks with the partition
// remap, the recursion lists that turn stacked make-request calls into a loop, accounted
// submission, plugs, "kblockd" and the block core's start-up.
#include <ombri/backing-dev.h>
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blk-cgroup.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/idr.h>
#include <ombri/kernel.h>
#include <ombri/panic.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/psi.h>
#include <ombri/ratelimit.h>
#include <ombri/elevator.h>
#include <ombri/iocontext.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/timekeeping.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <asm/current.h>

#include "blk-mq.h"
#include "blk.h"
#include "blk-stat.h"

#define TRACE_EVENT_CREATE
#include <trace/events/block.h>

// Carries a bio from its submitter to the driver and guards the queue's lifetime on the way.
// submit_bio does the accounting, then generic_make_request checks the bio, enters the queue,
// calls its make_request_fn and leaves again. Being inside a queue means holding q_usage_counter:
// freezing kills that counter, unfreezing revives it and cleanup waits for it to reach zero, all
// sleeping and waking on mq_freeze_wq. A separate kobject reference keeps the queue's memory.
// Per-task state lives in current->bio_list and current->plug. blk_dev_init has to run before a
// queue is allocated, because it creates the cache and workqueue used here.
static DEFINE_IDA(blk_queue_ida);
static struct kmem_cache *blk_requestq_cachep;
static struct workqueue_struct *kblockd_workqueue;


void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
EXPORT_SYMBOL(blk_queue_flag_set);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }
EXPORT_SYMBOL(blk_queue_flag_clear);
bool blk_queue_flag_test_and_set(unsigned int flag, struct request_queue *q)
{
	return test_and_set_bit(flag, &q->queue_flags);
}
EXPORT_SYMBOL_GPL(blk_queue_flag_test_and_set);

// Wipes the whole request, so it must not be used on one that is still queued or in flight. The
// fields set after the memset are those for which zero would be wrong or misleading: 0 is a valid
// tag and a valid sector, and a zeroed list head is not an empty list.
void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queuelist);
	rq->q = q;
	rq->__sector = (u64)-1;
	INIT_HLIST_NODE(&rq->hash);
	RB_CLEAR_NODE(&rq->rb_node);
	rq->tag = -1;
	rq->internal_tag = -1;
	rq->start_time_ns = ktime_get_ns();
}
EXPORT_SYMBOL(blk_rq_init);

// Returns an ERR_PTR on failure, not null, so callers test with IS_ERR. A caller that must not
// sleep says so through flags; REQ_NOWAIT in op only raises the warning. The driver's hook runs on
// a successfully allocated request only.
struct request *blk_get_request(struct request_queue *q, unsigned int op, blk_mq_req_flags_t flags)
{
	WARN_ON_ONCE(op & REQ_NOWAIT);
	WARN_ON_ONCE(flags & ~(BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_PREEMPT));
	struct request *req = blk_mq_alloc_request(q, op, flags);
	if (!IS_ERR(req) && q->mq_ops->initialize_rq_fn)
		q->mq_ops->initialize_rq_fn(req);
	return req;
}
EXPORT_SYMBOL(blk_get_request);

void blk_put_request(struct request *req) { blk_mq_free_request(req); }
EXPORT_SYMBOL(blk_put_request);

// A count rather than a flag, so that several holders can overlap. While it is above zero,
// blk_queue_enter admits only BLK_MQ_REQ_PREEMPT callers; tasks already inside are not waited for.
void blk_set_pm_only(struct request_queue *q) { atomic_inc(&q->pm_only); }
EXPORT_SYMBOL_GPL(blk_set_pm_only);

void blk_clear_pm_only(struct request_queue *q)
{
	int pm_only = atomic_dec_return(&q->pm_only);
	WARN_ON_ONCE(pm_only < 0);
	// Only the last holder wakes the sleepers in blk_queue_enter; with two holders the first clear
	// takes the count from 2 to 1 and entry stays restricted.
	if (pm_only == 0)
		wake_up_all(&q->mq_freeze_wq);
}
EXPORT_SYMBOL_GPL(blk_clear_pm_only);

// Only begins a freeze: new entries fail from here on, but the caller must still wait for
// q_usage_counter to reach zero before relying on an idle queue. Freezes nest, and each needs its
// own blk_mq_unfreeze_queue.
void blk_freeze_queue_start(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	// The counter may be killed only once per freeze, so just the step from 0 to 1 does it; deeper
	// freezes merely raise the depth.
	if (++q->mq_freeze_depth == 1) {
		percpu_ref_kill(&q->q_usage_counter);
		mutex_unlock(&q->mq_freeze_lock);
		// Requests waiting in software queues must drain for the freeze to complete.
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
	} else {
		mutex_unlock(&q->mq_freeze_lock);
	}
}
EXPORT_SYMBOL_GPL(blk_freeze_queue_start);

void blk_mq_unfreeze_queue(struct request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	// An unfreeze without its freeze is the caller's fault: leave the counter alone, or
	// the next freeze would not kill it.
	if (WARN_ON_ONCE(q->mq_freeze_depth <= 0)) {
		mutex_unlock(&q->mq_freeze_lock);
		return;
	}
	q->mq_freeze_depth--;
	if (!q->mq_freeze_depth) {
		// Revive the counter before the wake-up, so that woken tasks find it live when they retry.
		// A task that sees depth 0 a moment earlier fails its tryget and simply goes round the
		// loop again.
		percpu_ref_resurrect(&q->q_usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
	mutex_unlock(&q->mq_freeze_lock);
}
EXPORT_SYMBOL_GPL(blk_mq_unfreeze_queue);

void blk_set_queue_dying(struct request_queue *q)
{
	// The flag goes first: tasks woken by the calls below recheck it and leave with -ENODEV. Were
	// it set after the last wake-up, they could go back to sleep on a queue that is never
	// unfrozen.
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	blk_freeze_queue_start(q);
	if (queue_is_mq(q))
		blk_mq_wake_waiters(q);
	wake_up_all(&q->mq_freeze_wq);
}
EXPORT_SYMBOL_GPL(blk_set_queue_dying);

// May sleep for as long as I/O is outstanding, so the caller must not itself be inside the queue,
// or the wait for zero would never end. It gives up a queue reference at the end, after which the
// caller may not touch q unless it holds another.
void blk_cleanup_queue(struct request_queue *q)
{
	mutex_lock(&q->sysfs_lock);
	blk_set_queue_dying(q);
	blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
	blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
	blk_queue_flag_set(QUEUE_FLAG_DYING, q);
	mutex_unlock(&q->sysfs_lock);
	// Wait until every task and request that entered before has left.
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->q_usage_counter));
	// Dying means no new entries; dead is set only now, when the counter has reached zero and
	// nobody is left inside.
	blk_queue_flag_set(QUEUE_FLAG_DEAD, q);
	// The timer goes before the work, because its handler queues timeout_work; in the other order
	// a late expiry could queue the work again after it was cancelled.
	del_timer_sync(&q->timeout);
	cancel_work_sync(&q->timeout_work);
	// The scheduler's requests belong to the driver's tag set, which may go once the
	// queue is cleaned up; the scheduler itself goes with the queue's last reference.
	mutex_lock(&q->sysfs_lock);
	if (q->elevator)
		blk_mq_sched_free_requests(q);
	mutex_unlock(&q->sysfs_lock);
	if (queue_is_mq(q))
		blk_mq_exit_queue(q);
	percpu_ref_exit(&q->q_usage_counter);
	blk_put_queue(q);
}
EXPORT_SYMBOL(blk_cleanup_queue);

// On 0 the caller holds a usage reference and must drop it with blk_queue_exit. Otherwise nothing
// is held: -EBUSY means a BLK_MQ_REQ_NOWAIT caller would have had to wait, -ENODEV that the queue
// is dying. Without that flag the call may sleep.
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags)
{
	const bool pm = flags & BLK_MQ_REQ_PREEMPT;
	for (;;) {
		bool success = false;
		rcu_read_lock();
		// The reference is taken first and pm_only read while holding it; a caller that is not
		// allowed in gives the reference back. The tryget fails once a freeze has killed the
		// counter, whatever the flags are, so BLK_MQ_REQ_PREEMPT passes the power-management gate
		// but not a freeze.
		if (percpu_ref_tryget_live(&q->q_usage_counter)) {
			if (pm || !blk_queue_pm_only(q))
				success = true;
			else
				percpu_ref_put(&q->q_usage_counter);
		}
		rcu_read_unlock();
		if (success)
			return 0;
		// This comes before any look at the dying flag, so a no-wait caller gets -EBUSY from a
		// dying queue too. fail_entry therefore checks the flag itself.
		if (flags & BLK_MQ_REQ_NOWAIT)
			return -EBUSY;
		// Pairs with the barrier of the freeze that killed the counter.
		smp_rmb();
		wait_event(q->mq_freeze_wq, (!q->mq_freeze_depth && (pm || !blk_queue_pm_only(q))) ||
						    blk_queue_dying(q));
		// Waking up grants nothing by itself: unless the queue is dying, the loop tries for the
		// reference again, since another freeze may have started in between.
		if (blk_queue_dying(q))
			return -ENODEV;
	}
}

void blk_queue_exit(struct request_queue *q) { percpu_ref_put(&q->q_usage_counter); }

// Runs when the last reference of a killed counter is dropped, and wakes whoever waits for the
// drain, such as blk_cleanup_queue.
static void blk_queue_usage_counter_release(struct percpu_ref *ref)
{
	struct request_queue *q = container_of(ref, struct request_queue, q_usage_counter);
	wake_up_all(&q->mq_freeze_wq);
}

// Timer callbacks run in a context that may not sleep, so the handling is passed on to the kblockd
// workqueue.
static void blk_rq_timed_out_timer(struct timer_list *t)
{
	struct request_queue *q = from_timer(q, t, timeout);
	kblockd_schedule_work(&q->timeout_work);
}

static void blk_timeout_work(struct work_struct *) {}

// Returns null on any failure. The labels at the end undo the steps in reverse, each falling
// through to the next: if the stats allocation fails, fail_stats puts the backing device info,
// then the bio set, the id and the queue memory are released. A new step needs its undo at the
// matching place in that chain.
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	struct request_queue *q = (struct request_queue *)kmem_cache_zalloc(blk_requestq_cachep, gfp_mask);
	if (!q)
		return nullptr;
	q->last_merge = nullptr;
	q->id = ida_alloc(&blk_queue_ida, gfp_mask);
	// No id was obtained, so the jump skips ida_free and releases only the memory.
	if (q->id < 0)
		goto fail_q;
	if (bioset_init(&q->bio_split, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS))
		goto fail_id;
	q->backing_dev_info = bdi_alloc_node(gfp_mask, node_id);
	if (!q->backing_dev_info)
		goto fail_split;
	q->backing_dev_info->ra_pages = 128;
	q->backing_dev_info->io_pages = 128;
	q->backing_dev_info->capabilities = BDI_CAP_CGROUP_WRITEBACK;
	q->backing_dev_info->name = "block";
	q->stats = blk_alloc_queue_stats();
	if (!q->stats)
		goto fail_stats;
	q->node = node_id;
	// Nothing polls a queue without poll queues: it reads as classic polling.
	q->poll_nsec = BLK_MQ_POLL_CLASSIC;
	timer_setup(&q->timeout, blk_rq_timed_out_timer, 0);
	INIT_WORK(&q->timeout_work, blk_timeout_work);
	kobject_init(&q->kobj, &blk_queue_ktype);
	mutex_init(&q->sysfs_lock);
	INIT_LIST_HEAD(&q->icq_list);
	mutex_init(&q->sysfs_dir_lock);
	spin_lock_init(&q->queue_lock);
	init_waitqueue_head(&q->mq_freeze_wq);
	mutex_init(&q->mq_freeze_lock);
	// Atomic until the queue is registered, which switches it to per-CPU counting.
	if (percpu_ref_init(&q->q_usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
		goto fail_bdi;
	if (blkcg_init_queue(q))
		goto fail_ref;
	return q;

fail_ref:
	percpu_ref_exit(&q->q_usage_counter);
fail_bdi:
	blk_free_queue_stats(q->stats);
fail_stats:
	bdi_put(q->backing_dev_info);
fail_split:
	bioset_exit(&q->bio_split);
fail_id:
	ida_free(&blk_queue_ida, (unsigned)q->id);
fail_q:
	kmem_cache_free(blk_requestq_cachep, q);
	return nullptr;
}
EXPORT_SYMBOL(blk_alloc_queue_node);

// -1 as the node means no NUMA preference.
struct request_queue *blk_alloc_queue(gfp_t gfp_mask) { return blk_alloc_queue_node(gfp_mask, -1); }
EXPORT_SYMBOL(blk_alloc_queue);

/* The last reference's work: what is left of a queue once nothing points at it. */
void blk_free_queue(struct request_queue *q)
{
	if (queue_is_mq(q)) {
		struct blk_mq_hw_ctx *hctx;
		unsigned int i;
		// Both kinds of work use the queue and its hardware contexts, so they must be cancelled,
		// and a running one waited for, before blk_mq_release and the final free.
		cancel_delayed_work_sync(&q->requeue_work);
		queue_for_each_hw_ctx(q, hctx, i)
			cancel_delayed_work_sync(&hctx->run_work);
		blk_mq_release(q);
	}
	bdi_put(q->backing_dev_info);
	bioset_exit(&q->bio_split);
	ida_free(&blk_queue_ida, (unsigned)q->id);
	kmem_cache_free(blk_requestq_cachep, q);
}

// Takes a reference on the queue's memory, not an entry: a holder must still pass blk_queue_enter
// before issuing I/O. Returns false, with nothing taken, for a dying queue; on true the caller
// owes a blk_put_queue.
bool blk_get_queue(struct request_queue *q)
{
	if (likely(!blk_queue_dying(q))) {
		kobject_get(&q->kobj);
		return true;
	}
	return false;
}
EXPORT_SYMBOL(blk_get_queue);

void blk_put_queue(struct request_queue *q) { kobject_put(&q->kobj); }
EXPORT_SYMBOL(blk_put_queue);

static void handle_bad_sector(struct bio *bio, u64 maxsector)
{
	// The rate limit state is static, so one limit is shared by all devices, and a flood from one
	// can suppress messages about another.
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	char b[BDEVNAME_SIZE];
	if (___ratelimit(&rs, "handle_bad_sector"))
		printk(KERN_INFO "attempt to access beyond end of device\n%s: rw=%d, want=%llu, limit=%llu\n",
		       bio_devname(bio, b), bio->bi_opf, (unsigned long long)bio_end_sector(bio),
		       (unsigned long long)maxsector);
}

static bool should_fail_request(struct hd_struct *, unsigned int) { return false; }

static bool bio_check_ro(struct bio *bio, struct hd_struct *part)
{
	const int op = (int)bio_op(bio);
	if (part->policy && op_is_write((unsigned)op)) {
		char b[BDEVNAME_SIZE];
		if (op_is_flush(bio->bi_opf) && !bio_sectors(bio))
			return false;
		printk(KERN_WARNING "Trying to write to read-only block-device %s (partno %d)\n",
		       bio_devname(bio, b), part->partno);
	}
	return false;
}

/* True when the bio reaches past maxsector sectors; a capacity of 0 bounds nothing. */
static bool bio_check_eod(struct bio *bio, u64 maxsector)
{
	unsigned int nr_sectors = bio_sectors(bio);
	// Written without adding start and length, which could wrap. The first size test also keeps
	// the subtraction from going below zero. With maxsector 100 and 8 sectors, start 92 passes (it
	// ends exactly at 100) and start 93 is refused. A bio without sectors, such as an empty flush,
	// is never out of range.
	if (nr_sectors && maxsector && (nr_sectors > maxsector || bio->bi_iter.bi_sector > maxsector - nr_sectors)) {
		handle_bad_sector(bio, maxsector);
		return true;
	}
	return false;
}

// Turns a partition-relative bio into a whole-disk one; returns 0, or -EIO if the partition is
// gone or the range does not fit. The partition pointer is used only inside the RCU read section,
// as no reference is dropped at the end.
static int blk_partition_remap(struct bio *bio)
{
	int ret = -EIO;
	rcu_read_lock();
	struct hd_struct *p = __disk_get_part(bio->bi_disk, bio->bi_partno);
	if (unlikely(!p))
		goto out;
	if (unlikely(should_fail_request(p, bio->bi_iter.bi_size)))
		goto out;
	if (unlikely(bio_check_ro(bio, p)))
		goto out;
	if (bio_sectors(bio)) {
		if (bio_check_eod(bio, part_nr_sects_read(p)))
			goto out;
		// For a partition starting at sector 2048, sector 10 becomes 2058. The bounds check above
		// needs the relative sector, so it has to come before this line; the trace below subtracts
		// the start again to report the old one.
		bio->bi_iter.bi_sector += p->start_sect;
		// A partition slot reaching past its disk (a bad table, or one filled without a
		// capacity check) must not send I/O beyond the device: the remapped range is
		// checked against the whole disk as well.
		if (bio_check_eod(bio, get_capacity(bio->bi_disk)))
			goto out;
		trace_block_bio_remap(bio->bi_disk->queue, bio, part_devt(p), bio->bi_iter.bi_sector - p->start_sect);
	}
	// Marks the bio as addressing the whole disk, so that a later pass through the checks does not
	// add the partition start a second time.
	bio->bi_partno = 0;
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

// True means the caller goes on with the bio. On false it must not touch the bio again: the error
// paths have already completed it, while a refusal by blkcg_bio_issue_check returns without
// completing it here.
static bool generic_make_request_checks(struct bio *bio)
{
	struct request_queue *q;
	int nr_sectors = (int)bio_sectors(bio);
	blk_status_t status = BLK_STS_IOERR;
	char b[BDEVNAME_SIZE];

	q = bio->bi_disk ? bio->bi_disk->queue : nullptr;
	if (unlikely(!q)) {
		printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
		       bio->bi_disk ? bio_devname(bio, b) : "?", (long long)bio->bi_iter.bi_sector);
		goto end_io;
	}
	// A no-wait bio for a queue that is not blk-mq ends with BLK_STS_AGAIN, before any remapping.
	if ((bio->bi_opf & REQ_NOWAIT) && !queue_is_mq(q))
		goto not_supported_again;

	if (bio->bi_partno) {
		if (unlikely(blk_partition_remap(bio)))
			goto end_io;
	} else {
		if (unlikely(bio_check_ro(bio, &bio->bi_disk->part0)))
			goto end_io;
		if (unlikely(bio_check_eod(bio, get_capacity(bio->bi_disk))))
			goto end_io;
	}

	// A device without a volatile write cache needs neither flushes nor FUA.
	if (op_is_flush(bio->bi_opf) && !test_bit(QUEUE_FLAG_WC, &q->queue_flags)) {
		bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
		// With the flush flags gone, an empty bio has nothing left to do and completes
		// successfully here. One with data goes on as a plain write.
		if (!nr_sectors) {
			status = BLK_STS_OK;
			goto end_io;
		}
	}
	if (!test_bit(QUEUE_FLAG_POLL, &q->queue_flags))
		bio->bi_opf &= ~REQ_HIPRI;

	// Only the optional operations need a capability; reads, writes and the rest take the default
	// branch. An unsupported one ends with BLK_STS_NOTSUPP, which submitters can tell from a real
	// I/O error.
	switch (bio_op(bio)) {
	case REQ_OP_DISCARD:
		if (!blk_queue_discard(q))
			goto not_supported;
		break;
	case REQ_OP_SECURE_ERASE:
		if (!blk_queue_secure_erase(q))
			goto not_supported;
		break;
	case REQ_OP_WRITE_SAME:
		if (!q->limits.max_write_same_sectors)
			goto not_supported;
		break;
	case REQ_OP_ZONE_RESET:
	case REQ_OP_ZONE_OPEN:
	case REQ_OP_ZONE_CLOSE:
	case REQ_OP_ZONE_FINISH:
		if (!blk_queue_is_zoned(q))
			goto not_supported;
		break;
	case REQ_OP_ZONE_RESET_ALL:
		if (!blk_queue_is_zoned(q) || !test_bit(QUEUE_FLAG_ZONE_RESETALL, &q->queue_flags))
			goto not_supported;
		break;
	case REQ_OP_WRITE_ZEROES:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	default:
		break;
	}

	// Schedulers that keep per-task state find the submitter's context ready.
	create_io_context(GFP_ATOMIC, q->node);
	if (!blkcg_bio_issue_check(q, bio))
		return false;
	// Packs two values into one word: the low 51 bits of the time in nanoseconds, and above them
	// the low 12 bits of the sector count, in bits 51 to 62. A bio of 8 sectors stores 8 << 51
	// plus the time.
	bio->bi_issue = (ktime_get_ns() & ((1ULL << 51) - 1)) | ((u64)(bio_sectors(bio) & 4095) << 51);
	// The flag stays on the bio, so one that comes through these checks again is not traced as
	// queued twice.
	if (!bio_flagged(bio, BIO_TRACE_COMPLETION)) {
		trace_block_bio_queue(q, bio);
		// Its completion is traced too.
		bio_set_flag(bio, BIO_TRACE_COMPLETION);
	}
	return true;

not_supported:
	status = BLK_STS_NOTSUPP;
	goto end_io;
not_supported_again:
	status = BLK_STS_AGAIN;
end_io:
	bio->bi_status = status;
	bio_endio(bio);
	return false;
}

// Ends a bio that could not enter its queue. A no-wait bio on a live queue gets the would-block
// error, so its submitter may retry; on a dying queue a retry is pointless and it gets an I/O
// error like the others.
static void fail_entry(struct request_queue *q, struct bio *bio)
{
	if (!blk_queue_dying(q) && (bio->bi_opf & REQ_NOWAIT))
		bio_wouldblock_error(bio);
	else
		bio_io_error(bio);
}

// The outermost call on a task runs the loop; calls made from within a make_request_fn only append
// and return BLK_QC_T_NONE. The return value is that of the last make_request_fn called, which
// with stacked devices may belong to another bio than the one passed in. The bio may be completed
// and freed before this returns.
blk_qc_t generic_make_request(struct bio *bio)
{
	struct bio_list bio_list_on_stack[2];
	blk_qc_t ret = BLK_QC_T_NONE;

	if (!generic_make_request_checks(bio))
		goto out;

	// Inside a make-request function already: queue the bio for the outer loop, so that
	// stacked devices use constant stack depth.
	if (current->bio_list) {
		bio_list_add(&current->bio_list[0], bio);
		goto out;
	}

	// The bio lists link through bi_next, so a bio that is still chained to others would corrupt
	// them.
	BUG_ON(bio->bi_next);
	bio_list_init(&bio_list_on_stack[0]);
	current->bio_list = bio_list_on_stack;
	do {
		struct request_queue *q = bio->bi_disk->queue;
		blk_mq_req_flags_t flags = (bio->bi_opf & REQ_NOWAIT) ? BLK_MQ_REQ_NOWAIT : 0;

		if (likely(blk_queue_enter(q, flags) == 0)) {
			struct bio_list lower, same;

			// Sets the older pending bios aside, so that list 0 collects only what this one
			// make_request_fn call submits.
			bio_list_on_stack[1] = bio_list_on_stack[0];
			bio_list_init(&bio_list_on_stack[0]);
			// The encryption step takes a key slot, or hands the bio to the fallback,
			// which may put its encrypted copy in its place or end it.
			if (!blk_crypto_submit_bio(&bio))
				ret = q->make_request_fn(q, bio);
			// From here on q is compared as a pointer only; it is no longer protected by the usage
			// reference.
			blk_queue_exit(q);

			// Lower devices first, then more of this device, then what was pending.
			bio_list_init(&lower);
			bio_list_init(&same);
			// Suppose X was pending and this call submitted A for a lower device, B for the same
			// queue and C for a lower device. The new order is A, C, B, X, so the lower I/O is
			// finished with before more is taken on, and order within each group is kept.
			while ((bio = bio_list_pop(&bio_list_on_stack[0])) != nullptr)
				bio_list_add(bio->bi_disk->queue == q ? &same : &lower, bio);
			bio_list_merge(&bio_list_on_stack[0], &lower);
			bio_list_merge(&bio_list_on_stack[0], &same);
			bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
		} else {
			fail_entry(q, bio);
		}
		bio = bio_list_pop(&bio_list_on_stack[0]);
	} while (bio);
	// The list lives in this stack frame. Left set, the pointer would make the task's next
	// submission append to dead memory instead of starting a loop.
	current->bio_list = nullptr;
out:
	return ret;
}
EXPORT_SYMBOL(generic_make_request);

// Like generic_make_request for a single bio, but without using current->bio_list: make_request_fn
// runs at once on the caller's stack even when an outer loop is active, so it gives no protection
// against deep recursion.
blk_qc_t direct_make_request(struct bio *bio)
{
	if (!generic_make_request_checks(bio))
		return BLK_QC_T_NONE;
	struct request_queue *q = bio->bi_disk->queue;
	if (unlikely(blk_queue_enter(q, (bio->bi_opf & REQ_NOWAIT) ? BLK_MQ_REQ_NOWAIT : 0))) {
		fail_entry(q, bio);
		return BLK_QC_T_NONE;
	}
	blk_qc_t ret = BLK_QC_T_NONE;
	if (!blk_crypto_submit_bio(&bio))
		ret = q->make_request_fn(q, bio);
	blk_queue_exit(q);
	return ret;
}
EXPORT_SYMBOL_GPL(direct_make_request);

blk_qc_t submit_bio(struct bio *bio)
{
	bool workingset_read = false;
	unsigned long pflags;
	blk_qc_t ret;

	if (bio->bi_opf & REQ_CGROUP_PUNT) {
		// True means the bio was taken over for submission elsewhere, so it must not be touched
		// here.
		if (blkcg_punt_bio_submit(bio))
			return BLK_QC_T_NONE;
	}

	if (bio_has_data(bio)) {
		unsigned int count;
		// A write-same bio carries one logical block of data however large its target range is, so
		// that block is what counts: 4096 bytes >> 9 gives 8 sectors.
		if (unlikely(bio_op(bio) == REQ_OP_WRITE_SAME))
			count = (bio->bi_disk && bio->bi_disk->queue)
					? queue_logical_block_size(bio->bi_disk->queue) >> 9
					: 1;
		else
			count = bio_sectors(bio);

		// Counted before the checks, so a bio that is refused later is included, and the sector
		// printed below is still relative to its partition.
		if (op_is_write(bio_op(bio))) {
			count_vm_events(PGPGOUT, count);
		} else {
			if (bio_flagged(bio, BIO_WORKINGSET))
				workingset_read = true;
			current->ioac.read_bytes += bio->bi_iter.bi_size;
			count_vm_events(PGPGIN, count);
		}

		if (unlikely(block_dump)) {
			char b[BDEVNAME_SIZE];
			printk(KERN_DEBUG "%s(%d): %s block %Lu on %s (%u sectors)\n", current->comm,
			       task_pid_nr(current), op_is_write(bio_op(bio)) ? "WRITE" : "READ",
			       (unsigned long long)bio->bi_iter.bi_sector, bio->bi_disk ? bio_devname(bio, b) : "?",
			       count);
		}
	}

	// Submission time of a refaulting read counts as memory pressure.
	if (workingset_read)
		psi_memstall_enter(&pflags);
	// The bio may already be gone when this returns, which is why the memory stall decision was
	// saved in a local variable.
	ret = generic_make_request(bio);
	if (workingset_read)
		psi_memstall_leave(&pflags);
	return ret;
}
EXPORT_SYMBOL(submit_bio);

bool blk_lld_busy(struct request_queue *q)
{
	if (queue_is_mq(q) && q->mq_ops->busy)
		return q->mq_ops->busy(q);
	return false;
}
EXPORT_SYMBOL_GPL(blk_lld_busy);

int kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }
EXPORT_SYMBOL(kblockd_schedule_work);

int kblockd_schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, kblockd_workqueue, work); }
EXPORT_SYMBOL(kblockd_schedule_work_on);

// Unlike the plain scheduling calls, this changes the delay of work that is already pending
// instead of leaving it as it was.
int kblockd_mod_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}
EXPORT_SYMBOL(kblockd_mod_delayed_work_on);

// The plug normally sits on the caller's stack and the task points to it, so blk_finish_plug must
// be called before that frame ends. An inner plug that is skipped here stays uninitialised.
void blk_start_plug(struct blk_plug *plug)
{
	struct task_struct *tsk = current;
	// Nested plugs fold into the outer one.
	if (tsk->plug)
		return;
	INIT_LIST_HEAD(&plug->mq_list);
	INIT_LIST_HEAD(&plug->cb_list);
	plug->rq_count = 0;
	plug->multiple_queues = false;
	tsk->plug = plug;
}
EXPORT_SYMBOL(blk_start_plug);

static void flush_plug_callbacks(struct blk_plug *plug, bool from_schedule)
{
	LIST_HEAD(callbacks);
	while (!list_empty(&plug->cb_list)) {
		// The entries move to a private list because a callback may register new ones on cb_list;
		// the outer loop picks those up until none are left.
		list_splice_init(&plug->cb_list, &callbacks);
		while (!list_empty(&callbacks)) {
			struct blk_plug_cb *cb = list_first_entry(&callbacks, struct blk_plug_cb, list);
			// Unlinked before the call, since the callback takes over the entry and may free it;
			// nothing here touches it afterwards.
			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
}

// Finds or creates the entry for this pair of callback and data, so repeated calls under one plug
// share it. Null means there is no plug or no memory, and the caller must do the work now. size
// covers the caller's own structure, which must begin with struct blk_plug_cb; the extra space is
// zeroed in a new entry.
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	struct blk_plug *plug = current->plug;
	struct blk_plug_cb *cb;
	if (!plug)
		return nullptr;
	list_for_each_entry(cb, &plug->cb_list, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;
	BUG_ON(size < (int)sizeof(*cb));
	cb = (struct blk_plug_cb *)kzalloc((size_t)size, GFP_ATOMIC);
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->cb_list);
	}
	return cb;
}
EXPORT_SYMBOL(blk_check_plugged);

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
	// Callbacks go first: they may submit I/O whose requests land on mq_list, which is flushed
	// next.
	flush_plug_callbacks(plug, from_schedule);
	if (!list_empty(&plug->mq_list))
		blk_mq_flush_plug_list(plug, from_schedule);
}

void blk_finish_plug(struct blk_plug *plug)
{
	// An inner plug that blk_start_plug ignored is not the current one, so finishing it does
	// nothing and batching goes on until the outer plug ends.
	if (plug != current->plug)
		return;
	blk_flush_plug_list(plug, false);
	current->plug = nullptr;
}
EXPORT_SYMBOL(blk_finish_plug);

int blk_dev_init(void)
{
	// WQ_MEM_RECLAIM guarantees a rescuer thread, so block work can proceed even when memory is
	// too short to create workers, which matters because writing pages out is how memory gets
	// freed.
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	// SLAB_PANIC makes a failed creation stop the boot, so the result needs no check.
	blk_requestq_cachep =
		kmem_cache_create("request_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
	if (bio_crypt_ctx_init() < 0)
		panic("Failed to allocate mem for bio crypt ctxs\n");
	if (blk_crypto_fallback_init() < 0)
		panic("Failed to init blk-crypto-fallback\n");
	return 0;
}
