// Queue limits: the defaults, the setters drivers call while configuring a queue (raising
// values below a minimum, with a message), and the stacking of a component device's
// limits into a stacked device's.
#include <ombri/backing-dev.h>
#include <ombri/blkdev.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/math.h>
#include <ombri/memblock.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>

// Builds and combines the limits that say how large, how aligned and how split a queue's I/O may
// be. blk_queue_make_request loads the defaults over the whole structure, so it has to run before
// the individual setters, which then adjust single values. For a stacked device,
// blk_set_stacking_limits starts the top structure wide open and blk_stack_limits folds in one
// component at a time: maximums shrink, block sizes grow, and alignments are reconciled or flagged
// as misaligned. The two frame numbers here are filled in at boot and read by
// blk_queue_bounce_limit. The setters take no lock themselves.
unsigned long blk_max_low_pfn, blk_max_pfn;



// The bounce limits: the highest low-memory frame and the highest frame.
int blk_settings_init(void)
{
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);

// Zero has two meanings among these values. For max_dev_sectors it means no limit was stated,
// while for discard, write-same and write-zeroes it means the operation is not offered.
void blk_set_default_limits(struct queue_limits *lim)
{
	lim->max_segments = BLK_MAX_SEGMENTS;
	lim->max_discard_segments = 1;
	lim->max_integrity_segments = 0;
	lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
	lim->virt_boundary_mask = 0;
	lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
	lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
	lim->max_dev_sectors = 0;
	lim->chunk_sectors = 0;
	lim->max_write_same_sectors = 0;
	lim->max_write_zeroes_sectors = 0;
	lim->max_discard_sectors = 0;
	lim->max_hw_discard_sectors = 0;
	lim->discard_granularity = 0;
	lim->discard_alignment = 0;
	lim->discard_misaligned = 0;
	// All three start equal so that logical <= physical <= io_min holds from the beginning; the
	// block-size setters keep that order by raising the later values.
	lim->logical_block_size = lim->physical_block_size = lim->io_min = 512;
	lim->io_opt = 0;
	// The same frame number that shifting the highest 64-bit address right by 12 gives, so no
	// frame lies above the default.
	lim->bounce_pfn = 0xFFFFFFFFFFFFFUL;
	lim->alignment_offset = 0;
	lim->misaligned = 0;
	lim->zoned = BLK_ZONED_NONE;
}
EXPORT_SYMBOL(blk_set_default_limits);

// Only values that are folded by taking a minimum are opened up. Block sizes keep their small
// defaults because blk_stack_limits takes the larger of those.
void blk_set_stacking_limits(struct queue_limits *lim)
{
	blk_set_default_limits(lim);
	// Unlimited, so that the first component's limits win.
	lim->max_segments = U16_MAX;
	// The default of 1 would win every minimum and hide what the components can do.
	lim->max_discard_segments = U16_MAX;
	lim->max_hw_sectors = UINT_MAX;
	lim->max_segment_size = UINT_MAX;
	lim->max_sectors = UINT_MAX;
	lim->max_dev_sectors = UINT_MAX;
	// This and the next limit are folded with a plain minimum, so leaving them at the default zero
	// would keep the operation off whatever the components support.
	lim->max_write_same_sectors = UINT_MAX;
	lim->max_write_zeroes_sectors = UINT_MAX;
}
EXPORT_SYMBOL(blk_set_stacking_limits);

// Any limit set on the queue earlier is lost here, because the defaults overwrite q->limits as a
// whole.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
	q->nr_requests = BLKDEV_MAX_RQ;
	q->make_request_fn = mfn;
	// The value is a mask: 511 asks for buffers aligned to 512 bytes.
	blk_queue_dma_alignment(q, 511);
	blk_set_default_limits(&q->limits);
}
EXPORT_SYMBOL(blk_queue_make_request);

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
	unsigned long b_pfn = (unsigned long)(max_addr >> 12);
	q->bounce_gfp = GFP_NOIO;
	// Bounce buffering is not built: the limit is only recorded.
	q->limits.bounce_pfn = max(blk_max_low_pfn, b_pfn);
	// Addresses below this bound get the caller's own frame even when it lies under the end of low
	// memory, and allocations then come from the DMA zone. For example, 0xFFFFFF records frame
	// 0xFFF, where the maximum above could have recorded a higher one. A 32-bit limit of
	// 0xFFFFFFFF is not below the bound and keeps the maximum.
	if (max_addr < 0xFFFFF000ULL) {
		q->limits.bounce_pfn = b_pfn;
		q->bounce_gfp = GFP_NOIO | __GFP_DMA;
	}
}
EXPORT_SYMBOL(blk_queue_bounce_limit);

// Sets the hardware limit and derives from it the limit in effect and the backing device's
// io_pages. The backing_dev_info must already be attached, and a later change of max_dev_sectors
// has no effect until this is called again.
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
	struct queue_limits *limits = &q->limits;
	unsigned int max_sectors;
	// A request must be able to carry a whole page: with 4096-byte pages the minimum is 8 sectors.
	if (max_hw_sectors < (PAGE_SIZE >> 9)) {
		max_hw_sectors = 1 << (PAGE_SHIFT - 9);
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_hw_sectors);
	}
	limits->max_hw_sectors = max_hw_sectors;
	// A zero device limit means none was given, so it must not take part in the minimum.
	max_sectors = limits->max_dev_sectors ? min(max_hw_sectors, limits->max_dev_sectors) : max_hw_sectors;
	max_sectors = min_t(unsigned int, max_sectors, BLK_DEF_MAX_SECTORS);
	limits->max_sectors = max_sectors;
	// Sectors to pages: with 4096-byte pages, 1024 sectors become 128 pages.
	q->backing_dev_info->io_pages = max_sectors >> (PAGE_SHIFT - 9);
}
EXPORT_SYMBOL(blk_queue_max_hw_sectors);

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	// Zero is not a power of two either, so a queue without chunks must leave the default alone
	// rather than pass 0.
	BUG_ON(!is_power_of_2(chunk_sectors));
	q->limits.chunk_sectors = chunk_sectors;
}
EXPORT_SYMBOL(blk_queue_chunk_sectors);

// Zero switches discards off; queue_limit_discard_alignment then reports 0 as well.
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
	q->limits.max_hw_discard_sectors = max_discard_sectors;
	q->limits.max_discard_sectors = max_discard_sectors;
}
EXPORT_SYMBOL(blk_queue_max_discard_sectors);

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int n) { q->limits.max_write_same_sectors = n; }
EXPORT_SYMBOL(blk_queue_max_write_same_sectors);

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int n)
{
	q->limits.max_write_zeroes_sectors = n;
}
EXPORT_SYMBOL(blk_queue_max_write_zeroes_sectors);

// Zero cannot be stored, because blk_stack_limits reads a zero segment count as no limit, the
// opposite of a very small one.
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_segments);
	}
	q->limits.max_segments = max_segments;
}
EXPORT_SYMBOL(blk_queue_max_segments);

// Stored unchecked: 0 and 1 both keep bio_attempt_discard_merge from joining discards.
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments)
{
	q->limits.max_discard_segments = max_segments;
}
EXPORT_SYMBOL_GPL(blk_queue_max_discard_segments);

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	// Keeps a segment large enough for one full page.
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %d\n", __func__, max_size);
	}
	// A segment-size limit and a virtual boundary are two rules for the same thing.
	WARN_ON_ONCE(q->limits.virt_boundary_mask);
	q->limits.max_segment_size = max_size;
}
EXPORT_SYMBOL(blk_queue_max_segment_size);

// Raises the physical size and then io_min where they fall short, in that order because io_min is
// compared with the updated physical size. From the defaults, 4096 makes all three 4096; going
// back to 512 afterwards lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.logical_block_size = size;
	if (q->limits.physical_block_size < size)
		q->limits.physical_block_size = size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_logical_block_size);

// A size below the logical block size is replaced by it: 512 on a queue with 4096-byte logical
// blocks is stored as 4096.
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
	q->limits.physical_block_size = size;
	if (q->limits.physical_block_size < q->limits.logical_block_size)
		q->limits.physical_block_size = q->limits.logical_block_size;
	if (q->limits.io_min < q->limits.physical_block_size)
		q->limits.io_min = q->limits.physical_block_size;
}
EXPORT_SYMBOL(blk_queue_physical_block_size);

void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	// The mask works only for a power-of-two physical size, which must be set first. An offset of
	// 3584 survives with 4096-byte physical blocks, but with the default 512 it is masked to 0.
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

// Unlike the block-size setters this can also lower io_min, though not below either block size.
// With 512-byte logical and 4096-byte physical blocks, a request for 2048 ends as 4096.
void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
	limits->io_min = min;
	if (limits->io_min < limits->logical_block_size)
		limits->io_min = limits->logical_block_size;
	if (limits->io_min < limits->physical_block_size)
		limits->io_min = limits->physical_block_size;
}
EXPORT_SYMBOL(blk_limits_io_min);

void blk_queue_io_min(struct request_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
EXPORT_SYMBOL(blk_queue_io_min);

// Zero means no preferred size, and blk_stack_limits then takes the other side's value.
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt) { limits->io_opt = opt; }
EXPORT_SYMBOL(blk_limits_io_opt);

void blk_queue_io_opt(struct request_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }
EXPORT_SYMBOL(blk_queue_io_opt);

// The mask is the boundary size minus one: 0xffff keeps a segment from crossing a 64 KiB line.
// Anything under a page is raised so that a whole page never has to be split.
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
	}
	q->limits.seg_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

// A nonzero mask discards an earlier segment-size limit, while a zero mask does not bring one
// back.
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = mask;
	// Segments are then bounded by the boundary rule instead of a size.
	if (mask)
		q->limits.max_segment_size = UINT_MAX;
}
EXPORT_SYMBOL(blk_queue_virt_boundary);

// Replaces the mask outright; blk_queue_update_dma_alignment is the variant that only tightens it.
void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = (unsigned)mask; }
EXPORT_SYMBOL(blk_queue_dma_alignment);

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	// With the default 511, a mask of 3 changes nothing and 1023 takes over.
	if ((unsigned)mask > q->dma_alignment)
		q->dma_alignment = (unsigned)mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_alignment);

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_pad);

// Fails before changing anything when giving up a segment would leave none for data. The buffer
// pointer is kept in the queue, so the buffer must outlive its use there.
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed, void *buf, unsigned int size)
{
	// The drain takes one segment of the request's own.
	if (queue_max_segments(q) < 2)
		return -EINVAL;
	// A limit of 128 becomes 127. Calling blk_queue_max_segments later would overwrite this
	// reservation, and each further successful call here takes another segment.
	blk_queue_max_segments(q, (unsigned short)(queue_max_segments(q) - 1));
	q->dma_drain_needed = dma_drain_needed;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}
EXPORT_SYMBOL_GPL(blk_queue_dma_drain);

void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout) { q->rq_timeout = timeout; }
EXPORT_SYMBOL_GPL(blk_queue_rq_timeout);

void blk_set_queue_depth(struct request_queue *q, unsigned int depth)
{
	// The quality-of-service chain is empty: no policy to tell of the change.
	q->queue_depth = depth;
}
EXPORT_SYMBOL(blk_set_queue_depth);

// Each call states both properties in full: passing false clears a flag that an earlier call set.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
	if (wc)
		blk_queue_flag_set(QUEUE_FLAG_WC, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_WC, q);
	if (fua)
		blk_queue_flag_set(QUEUE_FLAG_FUA, q);
	else
		blk_queue_flag_clear(QUEUE_FLAG_FUA, q);
}
EXPORT_SYMBOL_GPL(blk_queue_write_cache);

void blk_queue_required_elevator_features(struct request_queue *q, unsigned int features)
{
	q->required_elevator_features = features;
}
EXPORT_SYMBOL_GPL(blk_queue_required_elevator_features);

// Treats zero as no limit stated: (0, 8) and (8, 0) both give 8, and only (0, 0) stays 0.
static unsigned int min_not_zero_u(unsigned int a, unsigned int b) { return !a ? b : !b ? a : min(a, b); }
static unsigned long min_not_zero_ul(unsigned long a, unsigned long b) { return !a ? b : !b ? a : min(a, b); }

// Returns how many bytes past the given sector the next aligned position lies. With 4096-byte
// physical blocks and no offset, sector 63 is 7 sectors into its block, so the answer is 4096 -
// 3584 = 512. With an alignment_offset of 3584 it is 0. The larger of the two sizes must be at
// least 512, or the modulo divides by zero.
int queue_limit_alignment_offset(struct queue_limits *lim, u64 sector)
{
	unsigned int granularity = max(lim->physical_block_size, lim->io_min);
	unsigned int alignment = (unsigned int)((sector % (granularity >> 9)) << 9);
	return (int)((granularity + lim->alignment_offset - alignment) % granularity);
}

int queue_limit_discard_alignment(struct queue_limits *lim, u64 sector)
{
	if (!lim->max_discard_sectors)
		return 0;
	unsigned int alignment = lim->discard_alignment >> 9;
	unsigned int granularity = lim->discard_granularity >> 9;
	// A granularity under one sector shifts down to zero and would otherwise be a zero divisor.
	if (!granularity)
		return 0;
	unsigned int offset = (unsigned int)((sector - alignment) % granularity);
	// The second modulo turns a full granule into 0 for a sector already aligned. With a
	// granularity of 2048 sectors, sector 63 is 1985 sectors short of the next granule.
	offset = (granularity - offset) % granularity;
	return (int)(offset << 9);
}

// Rounds down to whole logical blocks but not below a page: with 8-sector blocks, 1023 becomes
// 1016.
static unsigned int round_sectors(unsigned int sectors, unsigned int lbs_sectors)
{
	sectors = sectors / lbs_sectors * lbs_sectors;
	return max(sectors, PAGE_SIZE >> 9);
}

// Folds component b, whose data begins at sector start, into t; b is only read. Returns 0, or -1
// when alignment cannot be reconciled, but t is fully updated either way, so the caller may go on
// with the misaligned flag set. That flag can also come from b alone, with a return of 0.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, u64 start)
{
	unsigned int top, bottom, alignment, ret = 0;

	t->max_sectors = min_not_zero_u(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero_u(t->max_hw_sectors, b->max_hw_sectors);
	t->max_dev_sectors = min_not_zero_u(t->max_dev_sectors, b->max_dev_sectors);
	t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
	t->max_write_zeroes_sectors = min(t->max_write_zeroes_sectors, b->max_write_zeroes_sectors);
	t->bounce_pfn = min_not_zero_ul(t->bounce_pfn, b->bounce_pfn);
	t->seg_boundary_mask = min_not_zero_ul(t->seg_boundary_mask, b->seg_boundary_mask);
	t->virt_boundary_mask = min_not_zero_ul(t->virt_boundary_mask, b->virt_boundary_mask);
	t->max_segments = (unsigned short)min_not_zero_u(t->max_segments, b->max_segments);
	t->max_discard_segments = (unsigned short)min_not_zero_u(t->max_discard_segments, b->max_discard_segments);
	t->max_integrity_segments = (unsigned short)min_not_zero_u(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero_u(t->max_segment_size, b->max_segment_size);
	t->misaligned |= b->misaligned;

	alignment = (unsigned)queue_limit_alignment_offset(b, start);
	if (t->alignment_offset != alignment) {
		// Uses t's sizes as they were before this component, so it must precede the maximums
		// below. A 512-byte top over a 4096-byte bottom shifted by 512 compares 512 with 4608,
		// which divides evenly. A 4096-byte top leaves a remainder of 512 and is misaligned.
		top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		bottom = max(b->physical_block_size, b->io_min) + alignment;
		if (max(top, bottom) % min(top, bottom)) {
			t->misaligned = 1;
			ret = (unsigned)-1;
		}
	}

	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	// The optimal size has to suit both sides: 64 KiB and 96 KiB give 192 KiB.
	t->io_opt = (unsigned int)lcm_not_zero(t->io_opt, b->io_opt);

	// The checks run from the smallest unit up, since each corrected size is the base for the
	// next. An io_min of 6144 over 4096-byte blocks, for instance, falls back to 4096.
	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = (unsigned)-1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = (unsigned)-1;
	}
	if (t->io_opt & (t->physical_block_size - 1)) {
		// Dropping the hint is preferable to keeping one that splits physical blocks.
		t->io_opt = 0;
		t->misaligned = 1;
		ret = (unsigned)-1;
	}

	t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);

	// Relies on the merged sizes above: offsets 0 and 512 with 4096-byte blocks give 512.
	t->alignment_offset = (unsigned int)(lcm_not_zero(t->alignment_offset, alignment) %
					     max(t->physical_block_size, t->io_min));
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = (unsigned)-1;
	}

	// Rounding waits for the final logical block size, so that no maximum ends inside a block.
	unsigned int lbs = t->logical_block_size >> 9;
	t->max_sectors = round_sectors(t->max_sectors, lbs);
	t->max_hw_sectors = round_sectors(t->max_hw_sectors, lbs);
	t->max_dev_sectors = round_sectors(t->max_dev_sectors, lbs);

	// A component without a discard granularity leaves the top's discard limits untouched.
	if (b->discard_granularity) {
		alignment = (unsigned)queue_limit_discard_alignment(b, start);
		// With no granularity yet in the top there is nothing to conflict with. A mismatch here
		// sets only the discard flag, not the return value.
		if (t->discard_granularity != 0 && t->discard_alignment != alignment) {
			top = t->discard_granularity + t->discard_alignment;
			bottom = b->discard_granularity + alignment;
			if ((max(top, bottom) % min(top, bottom)) != 0)
				t->discard_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero_u(t->max_discard_sectors, b->max_discard_sectors);
		t->max_hw_discard_sectors = min_not_zero_u(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
		// Must precede the modulo below: b's granularity is nonzero here, so the divisor is too.
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		t->discard_alignment =
			(unsigned int)(lcm_not_zero(t->discard_alignment, alignment) % t->discard_granularity);
	}
	if (b->chunk_sectors)
		t->chunk_sectors = min_not_zero_u(t->chunk_sectors, b->chunk_sectors);
	return (int)ret;
}
EXPORT_SYMBOL(blk_stack_limits);

// Turns a start relative to the partition into one relative to the whole device, which is what the
// queue's limits describe: start 8 in a partition at 2048 becomes 2056.
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, u64 start)
{
	struct request_queue *bq = bdev_get_queue(bdev);
	start += bdev->bd_part ? bdev->bd_part->start_sect : 0;
	return blk_stack_limits(t, &bq->limits, start);
}
EXPORT_SYMBOL(bdev_stack_limits);

// The result is dropped, so a caller learns of a mismatch only from the misaligned flag in t's
// limits.
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);
