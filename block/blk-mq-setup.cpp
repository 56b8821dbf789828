// Building what the request engine runs on: a driver's tag set with its maps and tag
// maps, a queue's hardware contexts and per-CPU software contexts bound by the CPU maps,
// sharing a tag set between queues, changing the number of hardware queues, and tearing
// it down again.
#include <ombri/blk-mq.h>
#include <ombri/elevator.h>
#include <ombri/cpuhotplug.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>

#include "blk-mq.h"
#include "blk-stat.h"
#include "blk.h"

// Sets up and takes down the memory and bindings that block requests run on. Tags and request
// pools belong to the tag set and are shared by its queues; hardware contexts belong to one queue,
// and a retired one waits on that queue's unused list until it is taken again or the queue is
// released. Setup starts with the tag set, then builds a queue's contexts, joins the queue to the
// set and binds each CPU's software context to hardware contexts. Changing the hardware queue
// count repeats the mapping, context and binding steps with every queue of the set frozen, under
// the set's tag_list_lock. A null slot in the set's tag array means that hardware queue has no
// tags, and much of the code here tests for that.
static unsigned int tag_set_array_len(const struct blk_mq_tag_set *set)
{
	return set->nr_maps == 1 ? nr_cpu_ids : max(set->nr_hw_queues, nr_cpu_ids);
}

// Fills one slot of the set's tag array and returns true on success. On failure the slot is null
// again, so the caller can retry or fall back without cleaning up.
static bool __blk_mq_alloc_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	set->tags[hctx_idx] = blk_mq_alloc_rq_map(set, hctx_idx, set->queue_depth, set->reserved_tags);
	if (!set->tags[hctx_idx])
		return false;
	if (!blk_mq_alloc_rqs(set, set->tags[hctx_idx], hctx_idx, set->queue_depth))
		return true;
	blk_mq_free_rq_map(set->tags[hctx_idx]);
	set->tags[hctx_idx] = nullptr;
	return false;
}

// Safe to repeat on a slot: the pointer is cleared after freeing, so queues sharing the set can
// each ask for the same index to be dropped.
static void blk_mq_free_map_and_requests(struct blk_mq_tag_set *set, unsigned int hctx_idx)
{
	if (set->tags && set->tags[hctx_idx]) {
		blk_mq_free_rqs(set, set->tags[hctx_idx], hctx_idx);
		blk_mq_free_rq_map(set->tags[hctx_idx]);
		set->tags[hctx_idx] = nullptr;
	}
}

static int __blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	unsigned int i;
	for (i = 0; i < set->nr_hw_queues; i++)
		if (!__blk_mq_alloc_rq_map(set, i))
			goto out_unwind;
	return 0;
out_unwind:
	// Slot i failed and has emptied itself, so only the ones below it are freed: a failure at 3
	// frees 2, 1 and 0, a failure at 0 frees nothing.
	while (i--)
		blk_mq_free_map_and_requests(set, i);
	return -ENOMEM;
}

// Memory may be short for a deep set: halve the depth until the pools fit.
static int blk_mq_alloc_rq_maps(struct blk_mq_tag_set *set)
{
	unsigned int depth = set->queue_depth;
	int err;
	do {
		err = __blk_mq_alloc_rq_maps(set);
		if (!err)
			break;
		set->queue_depth >>= 1;
		// At least one tag must remain beyond the reserved ones. With depth 256 and 40 reserved,
		// the tries are 256, 128 and 64; 32 is below 41, so the loop gives up with -ENOMEM.
		if (set->queue_depth < set->reserved_tags + 1) {
			err = -ENOMEM;
			break;
		}
	} while (set->queue_depth);
	if (!set->queue_depth || err) {
		printk(KERN_ERR "blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

static int blk_mq_update_queue_map(struct blk_mq_tag_set *set)
{
	// With a single map its queue count follows the set's. With several, the counts are left as
	// they stand for the driver's map_queues.
	if (set->nr_maps == 1)
		set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
	if (set->ops->map_queues) {
		for (unsigned int i = 0; i < set->nr_maps; i++) {
			unsigned int cpu;
			// CPUs the driver's hook leaves out must not keep an index from an earlier, larger
			// queue count, so each starts at queue 0.
			for_each_possible_cpu(cpu)
				set->map[i].mq_map[cpu] = 0;
		}
		return set->ops->map_queues(set);
	}
	// The default spreading fills one map only; a set with several maps has to bring its own
	// map_queues.
	BUG_ON(set->nr_maps > 1);
	return blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
}

// Checks and adjusts the driver's settings in place, so the driver must read queue_depth, nr_maps
// and nr_hw_queues back afterwards. The map slots in use should come in with null mq_map pointers,
// because the error path frees all of them, even those not reached yet.
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set)
{
	int ret;
	if (!set->nr_hw_queues)
		return -EINVAL;
	if (!set->queue_depth)
		return -EINVAL;
	if (set->queue_depth < set->reserved_tags + 1)
		return -EINVAL;
	if (!set->ops || !set->ops->queue_rq)
		return -EINVAL;
	// The budget hooks come as a pair: the negations differ exactly when one is set and the other
	// is not.
	if (!set->ops->get_budget ^ !set->ops->put_budget)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", (unsigned)BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	if (!set->nr_maps)
		set->nr_maps = 1;
	else if (set->nr_maps > HCTX_MAX_TYPES)
		return -EINVAL;
	// With one map each CPU uses one queue, so more queues than CPUs would stay idle. The tag
	// array also has just nr_cpu_ids slots then: 16 queues on 4 CPUs would run past its end, so
	// the count becomes 4.
	if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
		set->nr_hw_queues = nr_cpu_ids;

	// Zeroed, since a null slot is how the rest of the code recognises a queue without tags.
	set->tags = (struct blk_mq_tags **)kcalloc(tag_set_array_len(set), sizeof(struct blk_mq_tags *), GFP_KERNEL);
	if (!set->tags)
		return -ENOMEM;
	ret = -ENOMEM;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		set->map[i].mq_map = (unsigned int *)kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL);
		if (!set->map[i].mq_map)
			goto out_free_mq_map;
		set->map[i].nr_queues = set->nr_hw_queues;
	}
	ret = blk_mq_update_queue_map(set);
	if (ret)
		goto out_free_mq_map;
	ret = blk_mq_alloc_rq_maps(set);
	if (ret)
		goto out_free_mq_map;
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;

out_free_mq_map:
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		kfree(set->map[i].mq_map);
		set->map[i].mq_map = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
	return ret;
}
EXPORT_SYMBOL(blk_mq_alloc_tag_set);

// Returns at once if the tag array is gone, so a set already freed, or one whose allocation
// failed, does no harm. The whole array is walked rather than just nr_hw_queues slots; empty ones
// are skipped.
void blk_mq_free_tag_set(struct blk_mq_tag_set *set)
{
	if (!set->tags)
		return;
	for (unsigned int i = 0; i < tag_set_array_len(set); i++)
		blk_mq_free_map_and_requests(set, i);
	for (unsigned int j = 0; j < set->nr_maps; j++) {
		kfree(set->map[j].mq_map);
		set->map[j].mq_map = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
}
EXPORT_SYMBOL(blk_mq_free_tag_set);

/* Hardware contexts. */

static int blk_mq_dispatch_wake(struct wait_queue_entry *wait, unsigned int, int, void *)
{
	// Runs when a driver tag is freed while this context waits for one. It takes the entry off the
	// wait queue and reruns the context asynchronously.
	struct blk_mq_hw_ctx *hctx = container_of(wait, struct blk_mq_hw_ctx, dispatch_wait);
	spin_lock(&hctx->dispatch_wait_lock);
	// The entry may have been unlinked already by someone else holding dispatch_wait_lock. Testing
	// under the lock keeps ws_active from being lowered twice for one wait.
	if (!list_empty(&wait->entry)) {
		list_del_init(&wait->entry);
		struct sbitmap_queue *sbq = &hctx->tags->bitmap_tags;
		atomic_dec(&sbq->ws_active);
	}
	spin_unlock(&hctx->dispatch_wait_lock);
	blk_mq_run_hw_queue(hctx, true);
	return 1;
}

static struct blk_mq_hw_ctx *blk_mq_alloc_hctx(struct request_queue *q, struct blk_mq_tag_set *set, int node)
{
	// GFP_NOIO keeps reclaim from starting I/O that could wait on a queue frozen during a change
	// of queue count. Failing early and quietly is acceptable, as blk_mq_realloc_hw_ctxs can keep
	// the old context.
	const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	// The SRCU state sits behind the structure and has room only when the set is blocking, so
	// hctx->srcu must not be touched without BLK_MQ_F_BLOCKING.
	size_t size = sizeof(struct blk_mq_hw_ctx) + ((set->flags & BLK_MQ_F_BLOCKING) ? sizeof(struct srcu_struct) : 0);
	struct blk_mq_hw_ctx *hctx = (struct blk_mq_hw_ctx *)kzalloc(size, gfp);
	if (!hctx)
		return nullptr;
	cpumask_clear(&hctx->cpumask);
	hctx->numa_node = (unsigned)node;
	INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
	spin_lock_init(&hctx->lock);
	INIT_LIST_HEAD(&hctx->dispatch);
	hctx->queue = q;
	// Sharing is a matter of how many queues use the set; blk_mq_add_queue_tag_set puts the flag
	// on later if it applies.
	hctx->flags = set->flags & ~BLK_MQ_F_TAG_SHARED;
	INIT_LIST_HEAD(&hctx->hctx_list);
	// Sized for every CPU, since blk_mq_map_swqueue enters a CPU at most once per context.
	hctx->ctxs = (struct blk_mq_ctx **)kcalloc(nr_cpu_ids, sizeof(void *), gfp);
	if (!hctx->ctxs)
		goto free_hctx;
	if (sbitmap_init_node(&hctx->ctx_map, nr_cpu_ids, 3, gfp, node))
		goto free_ctxs;
	hctx->nr_ctx = 0;
	spin_lock_init(&hctx->dispatch_wait_lock);
	init_waitqueue_func_entry(&hctx->dispatch_wait, blk_mq_dispatch_wake);
	// An entry linked to itself reads as empty, which is the test blk_mq_dispatch_wake uses to
	// tell whether it is queued.
	INIT_LIST_HEAD(&hctx->dispatch_wait.entry);
	hctx->fq = blk_alloc_flush_queue(q, node, (int)set->cmd_size, gfp);
	if (!hctx->fq)
		goto free_bitmap;
	if ((hctx->flags & BLK_MQ_F_BLOCKING) && init_srcu_struct(hctx->srcu))
		goto free_fq;
	return hctx;
free_fq:
	blk_free_flush_queue(hctx->fq);
free_bitmap:
	sbitmap_free(&hctx->ctx_map);
free_ctxs:
	kfree(hctx->ctxs);
free_hctx:
	kfree(hctx);
	return nullptr;
}

static void blk_mq_free_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & BLK_MQ_F_BLOCKING)
		cleanup_srcu_struct(hctx->srcu);
	blk_free_flush_queue(hctx->fq);
	sbitmap_free(&hctx->ctx_map);
	kfree(hctx->ctxs);
	kfree(hctx);
}

static int blk_mq_init_request(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx, int node)
{
	if (set->ops->init_request) {
		int ret = set->ops->init_request(set, rq, hctx_idx, (unsigned)node);
		if (ret)
			return ret;
	}
	WRITE_ONCE(rq->state, MQ_RQ_IDLE);
	return 0;
}

// Binds an allocated or reused context to a hardware queue number. Failures are undone in reverse
// order and reported as -1; the caller tests for nonzero only and then frees the context.
static int blk_mq_init_hctx(struct request_queue *, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
			    unsigned int hctx_idx)
{
	hctx->queue_num = hctx_idx;
	cpuhp_state_add_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	// Null when the queue count grows and this slot has no tags yet; blk_mq_map_swqueue allocates
	// them and sets the field again.
	hctx->tags = set->tags[hctx_idx];
	if (set->ops->init_hctx && set->ops->init_hctx(hctx, set->driver_data, hctx_idx))
		goto unregister_cpu_notifier;
	if (blk_mq_init_request(set, hctx->fq->flush_rq, hctx_idx, (int)hctx->numa_node))
		goto exit_hctx;
	return 0;
exit_hctx:
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
unregister_cpu_notifier:
	cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	return -1;
}

// The flush request borrows driver tags: entries naming it must go with the context.
static void blk_mq_clear_flush_rq_mapping(struct blk_mq_tags *tags, struct request *flush_rq)
{
	if (!tags || !tags->rqs)
		return;
	// The exchange clears a slot only if it still names this flush request, so a slot that
	// meanwhile holds another request is left alone.
	for (unsigned int i = 0; i < tags->nr_tags; i++)
		cmpxchg(&tags->rqs[i], flush_rq, (struct request *)nullptr);
	unsigned long flags;
	// The empty critical section is a wait: a walker already holding the lock finishes first, and
	// one that takes it later sees the cleared slots.
	spin_lock_irqsave(&tags->lock, flags);
	spin_unlock_irqrestore(&tags->lock, flags);
}

// Detaches a context from its hardware queue without freeing it. It ends on the queue's unused
// list, for blk_mq_alloc_and_init_hctx to reuse or blk_mq_release to free.
static void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
			     unsigned int hctx_idx)
{
	if (blk_mq_hw_queue_mapped(hctx))
		blk_mq_tag_idle(hctx);
	// The flush request must vanish from the tag table before the driver tears it down. When
	// blk_mq_realloc_hw_ctxs has already freed the tags, the slot is null and this does nothing.
	blk_mq_clear_flush_rq_mapping(set->tags[hctx_idx], hctx->fq->flush_rq);
	if (set->ops->exit_request)
		set->ops->exit_request(set, hctx->fq->flush_rq, hctx_idx);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(hctx, hctx_idx);
	cpuhp_state_remove_instance_nocalls(CPUHP_BLK_MQ_DEAD, &hctx->cpuhp_dead);
	// Waits for a run in progress, so that no work is pending on the context once others can find
	// it on the unused list.
	cancel_delayed_work_sync(&hctx->run_work);
	spin_lock(&q->unused_hctx_lock);
	list_add(&hctx->hctx_list, &q->unused_hctx_list);
	spin_unlock(&q->unused_hctx_lock);
}

static struct blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(struct blk_mq_tag_set *set, struct request_queue *q,
							 unsigned int hctx_idx, int node)
{
	struct blk_mq_hw_ctx *hctx = nullptr, *tmp;
	// A context left unused by an earlier change is taken again before a new one.
	spin_lock(&q->unused_hctx_lock);
	list_for_each_entry(tmp, &q->unused_hctx_list, hctx_list) {
		// numa_node is stored unsigned; the cast back makes a node of -1 compare equal again.
		if ((int)tmp->numa_node == node) {
			hctx = tmp;
			break;
		}
	}
	if (hctx)
		list_del_init(&hctx->hctx_list);
	spin_unlock(&q->unused_hctx_lock);
	if (!hctx)
		hctx = blk_mq_alloc_hctx(q, set, node);
	if (!hctx)
		return nullptr;
	if (blk_mq_init_hctx(q, set, hctx, hctx_idx)) {
		blk_mq_free_hctx(hctx);
		return nullptr;
	}
	return hctx;
}

// Brings the queue's contexts in line with the set's count. There is no return value: callers
// detect failure by q->nr_hw_queues differing from the set's count, or being 0 on first setup.
static void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q)
{
	struct blk_mq_hw_ctx **hctxs = q->queue_hw_ctx;
	unsigned int i, j, end;

	mutex_lock(&q->sysfs_lock);
	for (i = 0; i < set->nr_hw_queues; i++) {
		int node = blk_mq_hw_queue_to_node(&set->map[HCTX_TYPE_DEFAULT], i);
		// A context already on the right node stays as it is, so an unchanged queue costs nothing
		// here.
		if (hctxs[i] && (int)hctxs[i]->numa_node == node)
			continue;
		// The replacement is built before the old context is let go, so a failed allocation still
		// leaves a working one in the slot.
		struct blk_mq_hw_ctx *hctx = blk_mq_alloc_and_init_hctx(set, q, i, node);
		if (hctx) {
			if (hctxs[i])
				blk_mq_exit_hctx(q, set, hctxs[i], i);
			hctxs[i] = hctx;
		} else {
			if (hctxs[i])
				printk(KERN_WARNING "Allocate new hctx on node %d fails,\t\t\t\t\t\tfallback to previous one on node %d\n",
				       node, (int)hctxs[i]->numa_node);
			else
				break;
		}
	}
	// A loop that stopped early keeps the old count; otherwise contexts past the new
	// count go.
	if (i != set->nr_hw_queues) {
		// Going from 4 to 8 and failing at i = 6 gives j = 4 and end = 6: the new contexts 4 and 5
		// are dropped and the count stays 4.
		j = q->nr_hw_queues;
		end = i;
	} else {
		// Going from 8 to 4 gives j = 4 and end = 8, dropping 4 to 7. Growing from 4 to 8 gives j
		// = 8 and end = 4, so the loop below does not run.
		j = i;
		end = q->nr_hw_queues;
		q->nr_hw_queues = set->nr_hw_queues;
	}
	for (; j < end; j++) {
		struct blk_mq_hw_ctx *hctx = hctxs[j];
		if (hctx) {
			if (hctx->tags)
				blk_mq_free_map_and_requests(set, j);
			blk_mq_exit_hctx(q, set, hctx, j);
			hctxs[j] = nullptr;
		}
	}
	mutex_unlock(&q->sysfs_lock);
}

static struct blk_mq_hw_ctx *blk_mq_map_queue_type(struct request_queue *q, unsigned int type, unsigned int cpu)
{
	// Reads the set through q->tag_set, which therefore has to be assigned before any mapping. If
	// mq_map[5] is 1, CPU 5 gets hardware context 1.
	return q->queue_hw_ctx[q->tag_set->map[type].mq_map[cpu]];
}

// Rebuilds the binding between software and hardware contexts from the CPU maps. It starts from
// nothing each time, so it must run only while the queue is frozen or not yet in use.
static void blk_mq_map_swqueue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j;

	queue_for_each_hw_ctx(q, hctx, i) {
		cpumask_clear(&hctx->cpumask);
		hctx->nr_ctx = 0;
		// The saved round robin position could name a software context that now belongs to another
		// hardware context.
		hctx->dispatch_from = nullptr;
	}
	for_each_possible_cpu(i) {
		struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, i);
		for (j = 0; j < set->nr_maps; j++) {
			// A type without queues of its own is served by the default type's context.
			if (!set->map[j].nr_queues) {
				ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, i);
				continue;
			}
			unsigned int hctx_idx = set->map[j].mq_map[i];
			// A queue whose tags cannot be had is served by queue 0, whose tags exist.
			if (!set->tags[hctx_idx] && !__blk_mq_alloc_rq_map(set, hctx_idx))
				set->map[j].mq_map[i] = 0;
			// Looked up only now, because the step above may have redirected this CPU to queue 0.
			hctx = blk_mq_map_queue_type(q, j, i);
			ctx->hctxs[j] = hctx;
			// Two types can lead to the same context. Entering the CPU a second time would list
			// its software context twice and overwrite its index.
			if (cpumask_test_cpu(i, &hctx->cpumask))
				continue;
			cpumask_set_cpu(i, &hctx->cpumask);
			hctx->type = (unsigned short)j;
			// The index is the software context's place in hctx->ctxs, which blk_mq_next_ctx uses
			// to find the following one. The third CPU bound gets index 2 and leaves nr_ctx at 3.
			ctx->index_hw[hctx->type] = hctx->nr_ctx;
			hctx->ctxs[hctx->nr_ctx++] = ctx;
			// Catches the counter wrapping round to 0 after the increment.
			BUG_ON(!hctx->nr_ctx);
		}
		for (; j < HCTX_MAX_TYPES; j++)
			ctx->hctxs[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, i);
	}
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->nr_ctx) {
			// Context 0's tags stay: CPUs whose own queue has none fall back to it.
			if (i && set->tags[i])
				blk_mq_free_map_and_requests(set, i);
			// No CPU submits here. The null also tells blk_mq_realloc_hw_ctxs that there are no
			// tags to free through this context.
			hctx->tags = nullptr;
			continue;
		}
		hctx->tags = set->tags[i];
		WARN_ON(!hctx->tags);
		// The bitmap was made for all CPUs; shrinking it to the bound contexts keeps scans short.
		sbitmap_resize(&hctx->ctx_map, hctx->nr_ctx);
		hctx->next_cpu = blk_mq_first_mapped_cpu(hctx);
		hctx->next_cpu_batch = BLK_MQ_CPU_WORK_BATCH;
	}
}

/* Sharing a tag set. */

static void queue_set_hctx_shared(struct request_queue *q, bool shared)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (shared)
			hctx->flags |= BLK_MQ_F_TAG_SHARED;
		else
			hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
	}
}

// Both callers hold tag_list_lock, which keeps the list still. Each queue is frozen while its
// flags change, so no request is in flight across the switch.
void blk_mq_update_tag_set_depth(struct blk_mq_tag_set *set, bool shared)
{
	struct request_queue *q;
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}

static void blk_mq_del_queue_tag_set(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	mutex_lock(&set->tag_list_lock);
	list_del_rcu(&q->tag_set_list);
	// One queue left means nobody shares the tags any more. The leaving queue is off the list by
	// now, so only the remaining one is frozen and updated.
	if (list_is_singular(&set->tag_list)) {
		set->flags &= ~BLK_MQ_F_TAG_SHARED;
		blk_mq_update_tag_set_depth(set, false);
	}
	mutex_unlock(&set->tag_list_lock);
	INIT_LIST_HEAD(&q->tag_set_list);
}

static void blk_mq_add_queue_tag_set(struct blk_mq_tag_set *set, struct request_queue *q)
{
	mutex_lock(&set->tag_list_lock);
	// Only the second queue to join triggers the switch: the first finds the list empty, and a
	// third finds the flag already set.
	if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_SHARED)) {
		set->flags |= BLK_MQ_F_TAG_SHARED;
		blk_mq_update_tag_set_depth(set, true);
	}
	if (set->flags & BLK_MQ_F_TAG_SHARED)
		queue_set_hctx_shared(q, true);
	list_add_tail_rcu(&q->tag_set_list, &set->tag_list);
	mutex_unlock(&set->tag_list_lock);
}

/* Queues. */

struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q,
						  bool elevator_init)
{
	q->mq_ops = set->ops;
	q->poll_cb = blk_mq_alloc_poll_stats(q);
	if (!q->poll_cb) {
		q->mq_ops = nullptr;
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	}
	struct blk_mq_ctxs *ctxs = (struct blk_mq_ctxs *)kzalloc(sizeof(*ctxs), GFP_KERNEL);
	if (!ctxs)
		goto err_exit;
	ctxs->queue_ctx = alloc_percpu(struct blk_mq_ctx);
	if (!ctxs->queue_ctx) {
		kfree(ctxs);
		goto err_exit;
	}
	q->queue_ctx = ctxs->queue_ctx;
	q->mq_kobj = &ctxs->kobj;
	{
		unsigned int cpu;
		// Each software context points to the common holder, which is how blk_mq_release finds it
		// again.
		for_each_possible_cpu(cpu)
			per_cpu_ptr(q->queue_ctx, cpu)->ctxs = ctxs;
	}

	q->nr_queues = tag_set_array_len(set);
	q->queue_hw_ctx = (struct blk_mq_hw_ctx **)kcalloc(q->nr_queues, sizeof(void *), GFP_KERNEL);
	if (!q->queue_hw_ctx)
		goto err_sys_init;
	// The unused list and its lock must be ready before blk_mq_realloc_hw_ctxs, which searches the
	// list for a context to reuse.
	INIT_LIST_HEAD(&q->unused_hctx_list);
	spin_lock_init(&q->unused_hctx_lock);
	INIT_LIST_HEAD(&q->tag_set_list);
	blk_mq_realloc_hw_ctxs(set, q);
	// The count is raised only when every context was built, so 0 here means at least one failed.
	if (!q->nr_hw_queues)
		goto err_hctxs;

	INIT_WORK(&q->timeout_work, blk_mq_timeout_work);
	blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30 * HZ);
	// Needed before blk_mq_map_swqueue below, which takes the set from the queue.
	q->tag_set = set;
	q->queue_flags |= (1UL << QUEUE_FLAG_SAME_COMP) | (1UL << QUEUE_FLAG_IO_STAT);
	if (set->nr_maps > HCTX_TYPE_POLL && set->map[HCTX_TYPE_POLL].nr_queues)
		blk_queue_flag_set(QUEUE_FLAG_POLL, q);
	q->sg_reserved_size = INT_MAX;
	INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->requeue_list);
	spin_lock_init(&q->requeue_lock);
	blk_queue_make_request(q, blk_mq_make_request);
	q->nr_requests = set->queue_depth;
	q->poll_nsec = -1;

	{
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct blk_mq_ctx *ctx = per_cpu_ptr(q->queue_ctx, cpu);
			ctx->cpu = cpu;
			spin_lock_init(&ctx->lock);
			for (unsigned int k = 0; k < HCTX_MAX_TYPES; k++)
				INIT_LIST_HEAD(&ctx->rq_lists[k]);
			ctx->queue = q;
		}
	}
	blk_mq_add_queue_tag_set(set, q);
	blk_mq_map_swqueue(q);
	if (elevator_init)
		elevator_init_mq(q);
	return q;

err_hctxs:
	kfree(q->queue_hw_ctx);
	q->queue_hw_ctx = nullptr;
	q->nr_hw_queues = 0;
err_sys_init:
	free_percpu(q->queue_ctx);
	q->queue_ctx = nullptr;
	kfree(ctxs);
err_exit:
	blk_stat_free_callback(q->poll_cb);
	q->poll_cb = nullptr;
	q->mq_ops = nullptr;
	return (struct request_queue *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(blk_mq_init_allocated_queue);

struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set)
{
	struct request_queue *uninit_q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
	if (!uninit_q)
		return (struct request_queue *)ERR_PTR(-ENOMEM);
	struct request_queue *q = blk_mq_init_allocated_queue(set, uninit_q, false);
	// q holds an error code here, so the cleanup has to go through uninit_q.
	if (IS_ERR(q))
		blk_cleanup_queue(uninit_q);
	return q;
}
EXPORT_SYMBOL(blk_mq_init_queue);

struct request_queue *blk_mq_init_sq_queue(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops,
					   unsigned int queue_depth, unsigned int set_flags)
{
	// Wipes whatever the caller had put in the set; fields such as driver_data have to be filled
	// in after this call or they are lost.
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	set->nr_hw_queues = 1;
	set->nr_maps = 1;
	set->queue_depth = queue_depth;
	set->numa_node = NUMA_NO_NODE;
	set->flags = set_flags;
	int ret = blk_mq_alloc_tag_set(set);
	if (ret)
		return (struct request_queue *)ERR_PTR(ret);
	struct request_queue *q = blk_mq_init_queue(set);
	if (IS_ERR(q)) {
		blk_mq_free_tag_set(set);
		return q;
	}
	return q;
}
EXPORT_SYMBOL(blk_mq_init_sq_queue);

// Contexts are only retired here. Their pointers stay in queue_hw_ctx and their memory lives on
// until blk_mq_release.
void blk_mq_exit_queue(struct request_queue *q)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (i == set->nr_hw_queues)
			break;
		blk_mq_exit_hctx(q, set, hctx, i);
	}
	blk_mq_del_queue_tag_set(q);
}

void blk_mq_release(struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx, *next;
	unsigned int i;
	// Each context should have been retired to the unused list by now; one that was not would be
	// missed by the loop below.
	queue_for_each_hw_ctx(q, hctx, i)
		WARN_ON_ONCE(hctx && list_empty(&hctx->hctx_list));
	list_for_each_entry_safe(hctx, next, &q->unused_hctx_list, hctx_list) {
		list_del_init(&hctx->hctx_list);
		blk_mq_free_hctx(hctx);
	}
	kfree(q->queue_hw_ctx);
	q->queue_hw_ctx = nullptr;
	if (q->queue_ctx) {
		// The holder is reachable only through the per-CPU memory, so it is fetched before that
		// memory is freed.
		struct blk_mq_ctxs *ctxs = per_cpu_ptr(q->queue_ctx, 0)->ctxs;
		free_percpu(q->queue_ctx);
		kfree(ctxs);
		q->queue_ctx = nullptr;
	}
}

static void __blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	struct request_queue *q;
	int prev_nr_hw_queues;

	if (set->nr_maps == 1 && nr_hw_queues > (int)nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	// With several maps an equal count still goes through, since the split between the maps may
	// have changed.
	if (nr_hw_queues < 1 || (set->nr_maps == 1 && nr_hw_queues == (int)set->nr_hw_queues))
		return;
	// The contexts can grow only up to what the queues' tables were made for.
	if ((unsigned)nr_hw_queues > tag_set_array_len(set))
		nr_hw_queues = (int)tag_set_array_len(set);

	// The queues share maps and tags, so all are frozen before anything changes and none is
	// released until the last has been remapped.
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_freeze_queue(q);
	synchronize_rcu();
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_unregister(q);
	prev_nr_hw_queues = (int)set->nr_hw_queues;
	set->nr_hw_queues = (unsigned)nr_hw_queues;
	blk_mq_update_queue_map(set);
fallback:
	list_for_each_entry(q, &set->tag_list, tag_set_list) {
		blk_mq_realloc_hw_ctxs(set, q);
		// One queue short of contexts sends the whole set back. If the second queue fails going
		// from 4 to 8, the set returns to 4 and the loop restarts, so the first queue drops its
		// contexts 4 to 7 again.
		if (q->nr_hw_queues != set->nr_hw_queues) {
			printk(KERN_WARNING "Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues,
			       prev_nr_hw_queues);
			set->nr_hw_queues = (unsigned)prev_nr_hw_queues;
			blk_mq_map_queues(&set->map[HCTX_TYPE_DEFAULT]);
			blk_mq_update_queue_map(set);
			goto fallback;
		}
		blk_mq_map_swqueue(q);
	}
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_sysfs_register(q);
	list_for_each_entry(q, &set->tag_list, tag_set_list)
		blk_mq_unfreeze_queue(q);
}

void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues)
{
	// Held across the whole change, so no queue can join or leave the set between freezing and
	// unfreezing.
	mutex_lock(&set->tag_list_lock);
	__blk_mq_update_nr_hw_queues(set, nr_hw_queues);
	mutex_unlock(&set->tag_list_lock);
}
EXPORT_SYMBOL_GPL(blk_mq_update_nr_hw_queues);
