// Tag maps: the two scalable bitmaps of a hardware queue's tag numbers (reserved and
// normal), the table of requests holding driver tags, the preallocated requests, the fair
// division of a shared tag space, the busy iterators and depth changes.
#include <ombri/blk-mq.h>
#include <ombri/delay.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/elevator.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "blk-mq.h"

// Marks this context as an active user of its tag map, which narrows the share that hctx_may_queue
// gives each user. It returns true whether or not the mark was already set.
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	// The plain test spares the atomic write when the bit is already set. If two callers both see
	// it clear, test_and_set_bit lets just one of them through, so a context is counted once in
	// active_queues.
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		atomic_inc(&hctx->tags->active_queues);
	return true;
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
	sbitmap_queue_wake_all(&tags->bitmap_tags);
	if (include_reserve)
		sbitmap_queue_wake_all(&tags->breserved_tags);
}

// Undoes __blk_mq_tag_busy. Clearing the bit atomically means that of several callers only the one
// that found it set lowers the count.
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	struct blk_mq_tags *tags = hctx->tags;
	if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return;
	atomic_dec(&tags->active_queues);
	// With one user fewer the shares of the others grow, so sleepers held back by their share must
	// try again. Reserved tags are left out of this wake-up.
	blk_mq_tag_wakeup_all(tags, false);
}

// Each active user of a shared map gets an even share, never fewer than 4 tags; a map of
// one tag cannot be divided.
bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt)
{
	if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
		return true;
	// A context not marked active is not counted among the users, so no share is worked out for
	// it.
	if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
		return true;
	if (bt->sb.depth == 1)
		return true;
	unsigned int users = (unsigned)atomic_read(&hctx->tags->active_queues);
	// The count is read without a lock and may be zero here, which would make the division below
	// fail.
	if (!users)
		return true;
	// Rounds up: 64 tags among 3 users give (64 + 2) / 3 = 22 each. With 8 tags and 4 users the
	// quotient is 2 and the floor lifts it to 4, so the shares together can exceed the map.
	unsigned int depth = max((bt->sb.depth + users - 1) / users, 4U);
	return (unsigned)atomic_read(&hctx->nr_active) < depth;
}

// Makes one attempt without sleeping and returns a bit number within bt, not yet a tag, or -1.
// Allocations flagged BLK_MQ_REQ_INTERNAL skip the share check.
static int __blk_mq_get_tag(struct blk_mq_alloc_data *data, struct sbitmap_queue *bt)
{
	if (!(data->flags & BLK_MQ_REQ_INTERNAL) && !hctx_may_queue(data->hctx, bt))
		return -1;
	if (data->shallow_depth)
		return __sbitmap_queue_get_shallow(bt, data->shallow_depth);
	return __sbitmap_queue_get(bt);
}

// Reserved tags take the numbers from 0 up to nr_reserved_tags - 1 and normal tags follow them.
// With 2 reserved tags, bit 5 of the normal bitmap is tag 7, and blk_mq_put_tag subtracts the same
// 2 again.
static struct sbitmap_queue *tag_bitmap(struct blk_mq_tags *tags, struct blk_mq_alloc_data *data,
					unsigned int *offset)
{
	if (data->flags & BLK_MQ_REQ_RESERVED) {
		*offset = 0;
		return &tags->breserved_tags;
	}
	*offset = tags->nr_reserved_tags;
	return &tags->bitmap_tags;
}

// Tries once, then sleeps until a tag comes free unless BLK_MQ_REQ_NOWAIT is set. After a sleep
// data->ctx and data->hctx may differ from those passed in, so callers must read them again from
// data.
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
	struct blk_mq_tags *tags = blk_mq_tags_from_data(data);
	unsigned int tag_offset;
	// Without reserved tags that bitmap has no bits, so a waiter on it could not be satisfied.
	if ((data->flags & BLK_MQ_REQ_RESERVED) && WARN_ON_ONCE(!tags->nr_reserved_tags))
		return BLK_MQ_TAG_FAIL;
	struct sbitmap_queue *bt = tag_bitmap(tags, data, &tag_offset);
	int tag = __blk_mq_get_tag(data, bt);
	if (tag != -1)
		return (unsigned)tag + tag_offset;
	if (data->flags & BLK_MQ_REQ_NOWAIT)
		return BLK_MQ_TAG_FAIL;

	struct sbq_wait wait = {};
	wait.sbq = nullptr;
	init_wait(&wait.wait);
	// The mask keeps the index inside the ws array and counts on SBQ_WAIT_QUEUES being a power of
	// two.
	struct sbq_wait_state *ws = &bt->ws[atomic_read(&data->hctx->wait_index) & (SBQ_WAIT_QUEUES - 1)];
	for (;;) {
		// Running the queue may free a tag of our own context.
		blk_mq_run_hw_queue(data->hctx, false);
		tag = __blk_mq_get_tag(data, bt);
		if (tag != -1)
			break;
		sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
		// Tries again now that the task is queued. A tag freed between the last attempt and the
		// queueing woke nobody here, and without this attempt the task could sleep through it.
		tag = __blk_mq_get_tag(data, bt);
		if (tag != -1)
			break;
		// The tags of a dying queue come back to nobody who waits: fail rather than
		// sleep again. Checked once queued, so the wake-up of the dying mark is not lost.
		if (blk_queue_dying(data->q)) {
			sbitmap_finish_wait(bt, ws, &wait);
			return BLK_MQ_TAG_FAIL;
		}
		io_schedule();
		sbitmap_finish_wait(bt, ws, &wait);

		// The task may wake on another CPU, so the context, the hardware queue, the map, the
		// bitmap and the offset are all looked up again. Keeping an old offset or wait queue would
		// pair them with the wrong bitmap.
		struct sbitmap_queue *bt_prev = bt;
		data->ctx = blk_mq_get_ctx(data->q);
		data->hctx = blk_mq_map_queue(data->q, data->cmd_flags, data->ctx);
		tags = blk_mq_tags_from_data(data);
		bt = tag_bitmap(tags, data, &tag_offset);
		// Moved to another context: leave no waiter of the old map unwoken.
		if (bt != bt_prev)
			sbitmap_queue_wake_up(bt_prev);
		ws = &bt->ws[atomic_read(&data->hctx->wait_index) & (SBQ_WAIT_QUEUES - 1)];
	}
	// Both breaks end here: the first with the task off the wait queue, the second with it still
	// queued and its state set for sleeping.
	sbitmap_finish_wait(bt, ws, &wait);
	return (unsigned)tag + tag_offset;
}

// The reverse of blk_mq_get_tag: picks the bitmap by the tag's range and turns a normal tag back
// into its bit number. The tags argument must be the map the tag came from.
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag)
{
	if (!blk_mq_tag_is_reserved(tags, tag)) {
		const unsigned int real_tag = tag - tags->nr_reserved_tags;
		BUG_ON(real_tag >= tags->nr_tags);
		sbitmap_queue_clear(&tags->bitmap_tags, real_tag, ctx->cpu);
	} else {
		sbitmap_queue_clear(&tags->breserved_tags, tag, ctx->cpu);
	}
}

// A request found by its tag, pinned by a reference so that it is not freed under the
// iterator; the lock keeps a pool being freed from clearing the entry meanwhile.
static struct request *blk_mq_find_and_get_req(struct blk_mq_tags *tags, unsigned int bitnr)
{
	struct request *rq;
	unsigned long flags;
	spin_lock_irqsave(&tags->lock, flags);
	rq = tags->rqs[bitnr];
	// An entry can outlast its request's use. A count of zero means the request is already
	// released, and it must not be revived.
	if (!rq || !refcount_inc_not_zero(&rq->ref))
		rq = nullptr;
	spin_unlock_irqrestore(&tags->lock, flags);
	return rq;
}

// Walks one bitmap and calls fn for the requests of this context. A false result from fn ends this
// bitmap only; blk_mq_queue_tag_busy_iter still goes on to the next one.
static void bt_for_each(struct blk_mq_hw_ctx *hctx, struct sbitmap_queue *bt, busy_iter_fn *fn, void *data,
			bool reserved)
{
	struct blk_mq_tags *tags = hctx->tags;
	for (unsigned int bitnr = 0; bitnr < bt->sb.depth; bitnr++) {
		if (!sb_bit_busy(&bt->sb, bitnr))
			continue;
		// The rqs table is indexed by tag, so bits of the normal bitmap need the reserved count
		// added.
		struct request *rq = blk_mq_find_and_get_req(tags, bitnr + (reserved ? 0 : tags->nr_reserved_tags));
		if (!rq)
			continue;
		bool more = true;
		// A shared map also holds requests of other queues, which are skipped. The fields can be
		// read because the reference is already held, and it is dropped on either path.
		if (rq->q == hctx->queue && rq->mq_hctx == hctx)
			more = fn(hctx, rq, data, reserved);
		blk_mq_put_rq_ref(rq);
		if (!more)
			break;
	}
}

void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_iter_fn *fn, void *priv)
{
	// A zero counter means the hardware queues may be changing under a freeze.
	if (!percpu_ref_tryget(&q->q_usage_counter))
		return;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!blk_mq_hw_queue_mapped(hctx))
			continue;
		struct blk_mq_tags *tags = hctx->tags;
		if (tags->nr_reserved_tags)
			bt_for_each(hctx, &tags->breserved_tags, fn, priv, true);
		bt_for_each(hctx, &tags->bitmap_tags, fn, priv, false);
	}
	// Gives back the usage reference taken above, which kept a freeze from completing during the
	// walk.
	blk_queue_exit(q);
}

// Like bt_for_each, but for a whole map: it passes on started requests of any queue that uses it.
static void bt_tags_for_each(struct blk_mq_tags *tags, struct sbitmap_queue *bt, busy_tag_iter_fn *fn, void *data,
			     bool reserved)
{
	if (!tags->rqs)
		return;
	for (unsigned int bitnr = 0; bitnr < bt->sb.depth; bitnr++) {
		if (!sb_bit_busy(&bt->sb, bitnr))
			continue;
		struct request *rq = blk_mq_find_and_get_req(tags, bitnr + (reserved ? 0 : tags->nr_reserved_tags));
		if (!rq)
			continue;
		bool more = true;
		if (blk_mq_request_started(rq))
			more = fn(rq, data, reserved);
		blk_mq_put_rq_ref(rq);
		if (!more)
			break;
	}
}

// Covers the hardware queues of the set whatever request queue owns the requests. It takes no
// usage reference, so the caller must keep the set's maps from being replaced meanwhile.
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv)
{
	for (unsigned int i = 0; i < tagset->nr_hw_queues; i++) {
		struct blk_mq_tags *tags = tagset->tags ? tagset->tags[i] : nullptr;
		if (!tags)
			continue;
		if (tags->nr_reserved_tags)
			bt_tags_for_each(tags, &tags->breserved_tags, fn, priv, true);
		bt_tags_for_each(tags, &tags->bitmap_tags, fn, priv, false);
	}
}
EXPORT_SYMBOL(blk_mq_tagset_busy_iter);

static bool blk_mq_tagset_count_completed_rqs(struct request *rq, void *data, bool)
{
	unsigned *count = (unsigned *)data;
	if (blk_mq_request_completed(rq))
		(*count)++;
	return true;
}

// Polls until one full pass finds no request that is completed but still holds its tag. Requests
// in other states are not waited for, and the sleeps mean it cannot be called from atomic context.
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset)
{
	for (;;) {
		unsigned count = 0;
		blk_mq_tagset_busy_iter(tagset, blk_mq_tagset_count_completed_rqs, &count);
		if (!count)
			break;
		msleep(5);
	}
}
EXPORT_SYMBOL(blk_mq_tagset_wait_completed_request);

// Builds the map with its two bitmaps only; the rqs tables and the requests come from
// blk_mq_alloc_rq_map and blk_mq_alloc_rqs. total_tags includes the reserved ones, so 32 with 2
// reserved leaves 30 normal bits.
struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy)
{
	if (total_tags > BLK_MQ_TAG_FAIL - 1) {
		printk(KERN_ERR "blk-mq: tag depth too large\n");
		return nullptr;
	}
	struct blk_mq_tags *tags = (struct blk_mq_tags *)kzalloc(sizeof(*tags), GFP_KERNEL);
	if (!tags)
		return nullptr;
	tags->nr_tags = total_tags;
	tags->nr_reserved_tags = reserved_tags;
	spin_lock_init(&tags->lock);
	INIT_LIST_HEAD(&tags->page_list);
	bool round_robin = alloc_policy == BLK_TAG_ALLOC_RR;
	if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, round_robin, GFP_KERNEL,
				    node))
		goto free_tags;
	if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, round_robin, GFP_KERNEL, node))
		goto free_bitmap;
	return tags;
free_bitmap:
	sbitmap_queue_free(&tags->bitmap_tags);
free_tags:
	kfree(tags);
	return nullptr;
}

// Frees the bitmaps and the map itself. The rqs tables and request pages must have gone before, as
// their pointers are lost with it.
void blk_mq_free_tags(struct blk_mq_tags *tags)
{
	sbitmap_queue_free(&tags->bitmap_tags);
	sbitmap_queue_free(&tags->breserved_tags);
	kfree(tags);
}

struct blk_mq_tags *blk_mq_alloc_rq_map(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int nr_tags,
					unsigned int reserved_tags)
{
	int node = blk_mq_hw_queue_to_node(&set->map[HCTX_TYPE_DEFAULT], hctx_idx);
	if (node == NUMA_NO_NODE)
		node = set->numa_node;
	struct blk_mq_tags *tags =
		blk_mq_init_tags(nr_tags, reserved_tags, node, (int)BLK_MQ_FLAG_TO_ALLOC_POLICY(set->flags));
	if (!tags)
		return nullptr;
	const gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	tags->rqs = (struct request **)kcalloc(nr_tags, sizeof(struct request *), gfp);
	tags->static_rqs = (struct request **)kcalloc(nr_tags, sizeof(struct request *), gfp);
	// Either table may be the one that failed; kfree accepts null, so both can be passed to it.
	if (!tags->rqs || !tags->static_rqs) {
		kfree(tags->rqs);
		kfree(tags->static_rqs);
		blk_mq_free_tags(tags);
		return nullptr;
	}
	return tags;
}

// Call blk_mq_free_rqs first: it needs both tables and the page list kept in tags.
void blk_mq_free_rq_map(struct blk_mq_tags *tags)
{
	kfree(tags->rqs);
	tags->rqs = nullptr;
	kfree(tags->static_rqs);
	tags->static_rqs = nullptr;
	blk_mq_free_tags(tags);
}

// Driver tags of this index that still name a request of the freed pages would let an
// iterator reach freed memory.
static void blk_mq_clear_rq_mapping(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	struct blk_mq_tags *drv_tags = set->tags ? set->tags[hctx_idx] : nullptr;
	if (!drv_tags || drv_tags == tags || !drv_tags->rqs)
		return;
	struct page *page;
	list_for_each_entry(page, &tags->page_list, lru) {
		unsigned long start = (unsigned long)page_address(page);
		// private_ holds the allocation order stored by blk_mq_alloc_rqs. With 4096-byte pages,
		// order 2 gives a range of 16384 bytes.
		unsigned long end = start + (PAGE_SIZE << page->private_);
		for (unsigned int i = 0; i < drv_tags->nr_tags; i++) {
			struct request *rq = drv_tags->rqs[i];
			unsigned long rq_addr = (unsigned long)rq;
			if (rq_addr >= start && rq_addr < end) {
				WARN_ON_ONCE(refcount_read(&rq->ref) != 0);
				// Clears the entry only if it still names the old request, so one stored by a new
				// user of the tag in the meantime survives.
				cmpxchg(&drv_tags->rqs[i], rq, (struct request *)nullptr);
			}
		}
	}
	unsigned long flags;
	// The empty critical section waits for any lookup that read an old entry under this lock.
	// Later lookups find the cleared entry, so the pages can be freed once this returns.
	spin_lock_irqsave(&drv_tags->lock, flags);
	spin_unlock_irqrestore(&drv_tags->lock, flags);
}

// Works in a fixed order: the driver's exit_request while the requests still exist, then the table
// entries that name them, then the pages. The map and its tables stay for blk_mq_free_rq_map.
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (tags->rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			struct request *rq = tags->static_rqs[i];
			if (!rq)
				continue;
			set->ops->exit_request(set, rq, hctx_idx);
			tags->static_rqs[i] = nullptr;
		}
	}
	blk_mq_clear_rq_mapping(set, tags, hctx_idx);
	// Entries of the map's own table name its own requests, which go now.
	if (tags->rqs) {
		unsigned long flags;
		for (unsigned int i = 0; i < tags->nr_tags; i++)
			WRITE_ONCE(tags->rqs[i], (struct request *)nullptr);
		spin_lock_irqsave(&tags->lock, flags);
		spin_unlock_irqrestore(&tags->lock, flags);
	}
	while (!list_empty(&tags->page_list)) {
		struct page *page = list_first_entry(&tags->page_list, struct page, lru);
		list_del_init(&page->lru);
		__free_pages(page, (unsigned)page->private_);
	}
}

static size_t order_to_size(unsigned int order) { return (size_t)PAGE_SIZE << order; }

// Carves depth requests, each followed by cmd_size bytes for the driver, out of page blocks of up
// to order 4. On failure everything built so far is freed again, but the map remains the caller's.
int blk_mq_alloc_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx, unsigned int depth)
{
	const unsigned int max_order = 4;
	size_t rq_size = round_up(sizeof(struct request) + set->cmd_size, (size_t)64);
	size_t left = rq_size * depth;
	int node = blk_mq_hw_queue_to_node(&set->map[HCTX_TYPE_DEFAULT], hctx_idx);
	if (node == NUMA_NO_NODE)
		node = set->numa_node;
	(void)node;

	for (unsigned int i = 0; i < depth;) {
		unsigned int this_order = max_order;
		struct page *page;
		// Picks the smallest order that holds what is left, up to the maximum. With 4096-byte
		// pages, 20 requests of 512 bytes need 10240 bytes, so the order falls from 4 to 2, which
		// is 16384 bytes.
		while (this_order && left < order_to_size(this_order - 1))
			this_order--;
		do {
			page = alloc_pages(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order);
			if (page)
				break;
			// On failure tries the next smaller order, and gives up after order 0 or once a block
			// could not hold a single request. page is null in both cases.
			if (!this_order--)
				break;
			if (order_to_size(this_order) < rq_size)
				break;
		} while (1);
		if (!page)
			goto fail;
		page->private_ = this_order;
		list_add_tail(&page->lru, &tags->page_list);
		char *p = (char *)page_address(page);
		unsigned int entries_per_page = (unsigned)(order_to_size(this_order) / rq_size);
		// The last block may have more room than needed: 32 entries fit in the 16384 bytes above,
		// but only 20 are set up.
		unsigned int to_do = min(entries_per_page, depth - i);
		left -= to_do * rq_size;
		for (unsigned int j = 0; j < to_do; j++) {
			struct request *rq = (struct request *)p;
			tags->static_rqs[i] = rq;
			if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, (unsigned)node)) {
				// Keeps blk_mq_free_rqs from calling exit_request on a request whose init_request
				// failed.
				tags->static_rqs[i] = nullptr;
				goto fail;
			}
			WRITE_ONCE(rq->state, MQ_RQ_IDLE);
			p += rq_size;
			i++;
		}
	}
	return 0;
fail:
	blk_mq_free_rqs(set, tags, hctx_idx);
	return -ENOMEM;
}

// May replace the map behind tagsptr, so callers must not keep the old pointer.
// blk_mq_update_nr_requests freezes and quiesces the queue before calling it.
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
			    bool can_grow)
{
	struct blk_mq_tags *tags = *tagsptr;
	// At least one normal tag must remain: with 2 reserved tags the smallest depth accepted is 3.
	if (tdepth <= tags->nr_reserved_tags)
		return -EINVAL;
	// nr_tags keeps the allocated size when a map shrinks. A map of 128 cut to 64 can therefore go
	// back to 128 by a resize alone.
	if (tdepth > tags->nr_tags) {
		struct blk_mq_tag_set *set = hctx->queue->tag_set;
		if (!can_grow || tdepth > 16 * BLKDEV_MAX_RQ)
			return -EINVAL;
		struct blk_mq_tags *new_tags = blk_mq_alloc_rq_map(set, hctx->queue_num, tdepth, tags->nr_reserved_tags);
		if (!new_tags)
			return -ENOMEM;
		if (blk_mq_alloc_rqs(set, new_tags, hctx->queue_num, tdepth)) {
			// blk_mq_alloc_rqs has already freed its own pages, so only the tables and the map are
			// left.
			blk_mq_free_rq_map(new_tags);
			return -ENOMEM;
		}
		// The old map goes only after the new one is complete, so a failed allocation leaves the
		// queue with its old depth.
		blk_mq_free_rqs(set, *tagsptr, hctx->queue_num);
		blk_mq_free_rq_map(*tagsptr);
		*tagsptr = new_tags;
	} else {
		// Only the normal tags shrink or grow back; reserved tags never change.
		sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
	}
	return 0;
}

int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr)
{
	struct blk_mq_tag_set *set = q->tag_set;
	struct blk_mq_hw_ctx *hctx;
	unsigned int i;
	int ret = 0;
	if (!set)
		return -EINVAL;
	if (q->nr_requests == nr)
		return 0;
	// Freezing drains the requests in flight and quiescing stops dispatch, so no tag is in use
	// while maps are resized or replaced. The two are undone in reverse order.
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	queue_for_each_hw_ctx(q, hctx, i) {
		if (!hctx->tags)
			continue;
		// Without a scheduler map the depth applies to the driver tags, which may not grow past
		// their allocated size. A scheduler map may be replaced by a larger one.
		if (!hctx->sched_tags)
			ret = blk_mq_tag_update_depth(hctx, &hctx->tags, nr, false);
		else
			ret = blk_mq_tag_update_depth(hctx, &hctx->sched_tags, nr, true);
		if (ret)
			break;
		if (q->elevator && q->elevator->type->ops.depth_updated)
			q->elevator->type->ops.depth_updated(hctx);
	}
	// The new depth is recorded only when no context reported an error.
	if (!ret)
		q->nr_requests = nr;
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	return ret;
}

// Tags repeat between hardware queues, so the queue number goes into the bits above the tag. Queue
// 2 with tag 5 gives (2 << BLK_MQ_UNIQUE_TAG_BITS) | 5.
u32 blk_mq_unique_tag(struct request *rq)
{
	return (rq->mq_hctx->queue_num << BLK_MQ_UNIQUE_TAG_BITS) | ((u32)rq->tag & BLK_MQ_UNIQUE_TAG_MASK);
}
EXPORT_SYMBOL(blk_mq_unique_tag);

// A snapshot of the normal tags only: it takes nothing, ignores the fair share, and the free tag
// may be gone by the time the caller asks for it.
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx)
{
	if (!hctx->tags)
		return true;
	return sbitmap_any_bit_clear(&hctx->tags->bitmap_tags.sb);
}
EXPORT_SYMBOL(blk_mq_can_queue);
