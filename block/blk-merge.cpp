// Splitting bios against a queue's limits, counting segments, the back and front merge
// rules of a bio into a request, and mapping a request's data to a scatterlist.
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/mm.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/mmzone.h>
#include <ombri/scatterlist.h>

#include "blk.h"

#include <trace/events/block.h>

/* The largest bio in sectors whose byte size fits in 32 bits, as a multiple of the
 * logical block size. */
static unsigned int bio_allowed_max_sectors(struct request_queue *q)
{
	// With 4096-byte blocks: 0xFFFFF000 >> 9 = 8388600 sectors.
	return round_down(UINT_MAX, queue_logical_block_size(q)) >> 9;
}

static phys_addr_t bvec_phys(const struct bio_vec *bv) { return PFN_PHYS(page_to_pfn(bv->bv_page)) + bv->bv_offset; }

// The vectors must touch in physical memory and, from first byte to last, stay inside one boundary
// window. With a mask of 0xFFFF, 4 KiB at 0x1F000 followed by 4 KiB at 0x20000 touch but end in
// different windows, 0x1FFFF and 0x2FFFF, so they stay separate.
static bool biovec_phys_mergeable(struct request_queue *q, struct bio_vec *vec1, struct bio_vec *vec2)
{
	unsigned long mask = q->limits.seg_boundary_mask;
	phys_addr_t addr1 = bvec_phys(vec1);
	phys_addr_t addr2 = bvec_phys(vec2);
	if (addr1 + vec1->bv_len != addr2)
		return false;
	if ((addr1 | mask) != ((addr2 + vec2->bv_len - 1) | mask))
		return false;
	return true;
}

// A gap exists if the earlier vector does not end on the virtual boundary or the next does not
// start on it. With a mask of 0xFFF, a vector ending at offset 0x800 leaves one.
static bool __bvec_gap_to_prev(struct request_queue *q, struct bio_vec *bprv, unsigned int offset)
{
	return (offset & q->limits.virt_boundary_mask) ||
	       ((bprv->bv_offset + bprv->bv_len) & q->limits.virt_boundary_mask);
}

static bool bvec_gap_to_prev(struct request_queue *q, struct bio_vec *bprv, unsigned int offset)
{
	if (!q->limits.virt_boundary_mask)
		return false;
	return __bvec_gap_to_prev(q, bprv, offset);
}

// Tells whether joining next behind prev would break the virtual boundary rule. For a back merge
// prev_rq is the request and prev its last bio; for a front merge prev_rq is null and prev is the
// new bio.
static bool bio_will_gap(struct request_queue *q, struct request *prev_rq, struct bio *prev, struct bio *next)
{
	struct bio_vec pb, nb;
	if (!bio_has_data(prev) || !q->limits.virt_boundary_mask)
		return false;
	if (prev_rq)
		pb = bio_iter_iovec(prev_rq->bio, prev_rq->bio->bi_iter);
	else
		pb = bio_iter_iovec(prev, prev->bi_iter);
	// If the joined data would start off the boundary, the merge is refused outright.
	if (pb.bv_offset & q->limits.virt_boundary_mask)
		return true;
	// The last vector of the earlier part and the first of the later.
	struct bvec_iter it = prev->bi_iter;
	struct bio_vec bv;
	pb = bio_iter_iovec(prev, it);
	// Steps through the bio on a copy of its iterator; when the bytes run out, pb holds the last
	// vector.
	while (it.bi_size) {
		bv = mp_bvec_iter_bvec(prev->bi_io_vec, it);
		pb = bv;
		bio_advance_iter(prev, &it, bv.bv_len);
	}
	nb = mp_bvec_iter_bvec(next->bi_io_vec, next->bi_iter);
	// Physically contiguous vectors can share a segment, so no gap arises between them.
	if (biovec_phys_mergeable(q, &pb, &nb))
		return false;
	return __bvec_gap_to_prev(q, &pb, nb.bv_offset);
}

// Sectors allowed from offset without crossing a chunk border. The mask arithmetic needs a
// power-of-two chunk: with chunk 256 and offset 1000, 1000 & 255 = 232, leaving 24 sectors.
static unsigned blk_max_size_offset(struct request_queue *q, u64 offset)
{
	unsigned chunk = q->limits.chunk_sectors;
	if (!chunk)
		return q->limits.max_sectors;
	return min(q->limits.max_sectors, (unsigned int)(chunk - (offset & (chunk - 1))));
}

unsigned int blk_queue_get_max_sectors(struct request_queue *q, int op)
{
	// Capped so that the byte size of a discard still fits in 32 bits.
	if (unlikely(op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE))
		return min(q->limits.max_discard_sectors, UINT_MAX >> 9);
	if (unlikely(op == REQ_OP_WRITE_SAME))
		return q->limits.max_write_same_sectors;
	if (unlikely(op == REQ_OP_WRITE_ZEROES))
		return q->limits.max_write_zeroes_sectors;
	return q->limits.max_sectors;
}

unsigned int blk_rq_get_max_sectors(struct request *rq, u64 offset)
{
	struct request_queue *q = rq->q;
	// A driver's own command is held to the hardware limit rather than the one for ordinary I/O.
	if (blk_rq_is_passthrough(rq))
		return q->limits.max_hw_sectors;
	// Chunk borders are not applied to discards and secure erases.
	if (!q->limits.chunk_sectors || req_op(rq) == REQ_OP_DISCARD || req_op(rq) == REQ_OP_SECURE_ERASE)
		return blk_queue_get_max_sectors(q, (int)req_op(rq));
	return min(blk_max_size_offset(q, offset), blk_queue_get_max_sectors(q, (int)req_op(rq)));
}

static struct bio *blk_bio_discard_split(struct request_queue *q, struct bio *bio, struct bio_set *bs,
					 unsigned *nsegs)
{
	unsigned int max_discard_sectors, granularity;
	int alignment;
	u64 tmp;
	unsigned split_sectors;

	*nsegs = 1;
	granularity = max(q->limits.discard_granularity >> 9, 1U);
	max_discard_sectors = min(q->limits.max_discard_sectors, bio_allowed_max_sectors(q));
	// Cut down to a multiple of the granularity. A limit below one granule becomes 0, and the bio
	// is then passed on whole.
	max_discard_sectors -= max_discard_sectors % granularity;
	if (unlikely(!max_discard_sectors))
		return nullptr;
	if (bio_sectors(bio) <= max_discard_sectors)
		return nullptr;
	split_sectors = max_discard_sectors;
	// The remainder starts aligned to the discard granularity.
	alignment = (int)((q->limits.discard_alignment >> 9) % granularity);
	// Example: granularity 8, alignment 0, start 3, limit 96. The split would end at sector 99,
	// and 99 % 8 = 3, so it shrinks to 93 sectors and the remainder starts at 96.
	tmp = bio->bi_iter.bi_sector + split_sectors - (u64)alignment;
	tmp = tmp % granularity;
	// Shortens the split only if something is left of it, as a split of zero sectors would make no
	// progress.
	if (split_sectors > tmp)
		split_sectors -= (unsigned)tmp;
	return bio_split(bio, (int)split_sectors, GFP_NOIO, bs);
}

// Counts zero segments, because the command carries no data; blk_recalc_rq_segments agrees. A
// limit of 0 returns null, leaving the bio whole.
static struct bio *blk_bio_write_zeroes_split(struct request_queue *q, struct bio *bio, struct bio_set *bs,
					      unsigned *nsegs)
{
	*nsegs = 0;
	if (!q->limits.max_write_zeroes_sectors)
		return nullptr;
	if (bio_sectors(bio) <= q->limits.max_write_zeroes_sectors)
		return nullptr;
	return bio_split(bio, (int)q->limits.max_write_zeroes_sectors, GFP_NOIO, bs);
}

// Reports one segment whatever the length, since one block of payload is repeated over the range.
static struct bio *blk_bio_write_same_split(struct request_queue *q, struct bio *bio, struct bio_set *bs,
					    unsigned *nsegs)
{
	*nsegs = 1;
	if (!q->limits.max_write_same_sectors)
		return nullptr;
	if (bio_sectors(bio) <= q->limits.max_write_same_sectors)
		return nullptr;
	return bio_split(bio, (int)q->limits.max_write_same_sectors, GFP_NOIO, bs);
}

// Prefers an end on a physical block border, so that the next bio starts aligned. With 8-sector
// physical blocks, a limit of 255 and start sector 3: 255 + 3 = 258, rounded down to 256, minus 3
// gives 253, and the next bio starts at 256.
static unsigned get_max_io_size(struct request_queue *q, struct bio *bio)
{
	unsigned sectors = blk_max_size_offset(q, bio->bi_iter.bi_sector);
	unsigned max_sectors = sectors;
	unsigned pbs = q->limits.physical_block_size >> 9;
	unsigned lbs = queue_logical_block_size(q) >> 9;
	unsigned start_offset = (unsigned)(bio->bi_iter.bi_sector & (pbs - 1));
	max_sectors += start_offset;
	max_sectors &= ~(pbs - 1);
	if (max_sectors > start_offset)
		return min(max_sectors - start_offset, bio_allowed_max_sectors(q));
	// The limit does not reach a physical block border, so settle for whole logical blocks.
	return min(sectors & ~(lbs - 1), bio_allowed_max_sectors(q));
}

// Bytes a segment starting here may hold: up to the next boundary of seg_boundary_mask, or
// max_segment_size if that is less. With a mask of 0xFFFF and an address ending in 0xF000, the
// boundary is 0x1000 bytes away.
static unsigned get_max_segment_size(struct request_queue *q, struct page *start_page, unsigned long offset)
{
	unsigned long mask = q->limits.seg_boundary_mask;
	offset = mask & (PFN_PHYS(page_to_pfn(start_page)) + offset);
	unsigned long dist = mask - offset + 1;
	unsigned cap = q->limits.max_segment_size;
	// A boundary distance of 0 is a whole 4 GiB window on a 32-bit mask: no cap.
	if (!dist)
		return cap;
	return cap ? (unsigned)min((unsigned long)cap, dist) : (unsigned)dist;
}

// Cuts one vector into segments and adds them to the running totals; true means part of it did not
// fit. A 12 KiB vector with a maximum segment of 8 KiB and no boundary in the way becomes 8 KiB +
// 4 KiB, adding 2 segments and 24 sectors.
static bool bvec_split_segs(struct request_queue *q, const struct bio_vec *bv, unsigned *nsegs, unsigned *sectors,
			    unsigned max_segs, unsigned max_sectors)
{
	// The bytes still allowed after the sectors already counted. The cap on max_sectors keeps the
	// shift within 32 bits.
	unsigned max_len = (min(max_sectors, UINT_MAX >> 9) - *sectors) << 9;
	unsigned len = min(bv->bv_len, max_len);
	unsigned total_len = 0;
	unsigned seg_size = 0;

	while (len && *nsegs < max_segs) {
		seg_size = get_max_segment_size(q, bv->bv_page, bv->bv_offset + total_len);
		seg_size = min(seg_size, len);
		(*nsegs)++;
		total_len += seg_size;
		len -= seg_size;
		// A segment that ends off the virtual boundary cannot be followed by another, so cutting
		// stops here.
		if ((bv->bv_offset + total_len) & q->limits.virt_boundary_mask)
			break;
	}
	*sectors += total_len >> 9;
	// The first test catches a stop by segment count or boundary, the second a vector longer than
	// the sector budget.
	return len > 0 || bv->bv_len > max_len;
}

static struct bio *blk_bio_segment_split(struct request_queue *q, struct bio *bio, struct bio_set *bs,
					 unsigned *segs)
{
	struct bio_vec bv, bvprv, *bvprvp = nullptr;
	struct bvec_iter iter;
	unsigned nsegs = 0, sectors = 0;
	const unsigned max_sectors = get_max_io_size(q, bio);
	const unsigned max_segs = queue_max_segments(q);

	bio_for_each_bvec(bv, bio, iter) {
		// The gap lies before this vector, so the split falls in front of it and nothing of it is
		// counted.
		if (bvprvp && bvec_gap_to_prev(q, bvprvp, bv.bv_offset))
			goto split;
		// Short cut for a vector that lies within one page and fits both limits: it counts as one
		// segment without the cutting loop.
		if (nsegs < max_segs && sectors + (bv.bv_len >> 9) <= max_sectors && bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
			nsegs++;
			sectors += bv.bv_len >> 9;
		} else if (bvec_split_segs(q, &bv, &nsegs, &sectors, max_segs, max_sectors)) {
			// bvec_split_segs has already added the part that fits, so the split may fall inside
			// this vector.
			goto split;
		}
		bvprv = bv;
		bvprvp = &bvprv;
	}
	*segs = nsegs;
	return nullptr;
split:
	*segs = nsegs;
	return bio_split(bio, (int)sectors, GFP_NOIO, bs);
}

// On return *bio is the part the caller should go on with: the original bio if it fits the limits,
// otherwise its front piece. nr_segs describes that part.
void __blk_queue_split(struct request_queue *q, struct bio **bio, unsigned int *nr_segs)
{
	struct bio *split;
	switch (bio_op(*bio)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		split = blk_bio_discard_split(q, *bio, &q->bio_split, nr_segs);
		break;
	case REQ_OP_WRITE_ZEROES:
		split = blk_bio_write_zeroes_split(q, *bio, &q->bio_split, nr_segs);
		break;
	case REQ_OP_WRITE_SAME:
		split = blk_bio_write_same_split(q, *bio, &q->bio_split, nr_segs);
		break;
	default:
		split = blk_bio_segment_split(q, *bio, &q->bio_split, nr_segs);
		break;
	}
	if (split) {
		// The front piece was cut at a limit, so trying to grow it again would be wasted work.
		split->bi_opf |= REQ_NOMERGE;
		// The remainder already holds the queue reference it came in with.
		bio_set_flag(*bio, BIO_QUEUE_ENTERED);
		// The original bio now covers the remainder and completes only after the front piece has,
		// so its owner sees one completion for both.
		bio_chain(split, *bio);
		trace_block_split(q, split, (*bio)->bi_iter.bi_sector);
		// The remainder goes back through submission, where it can be split again if it is still
		// too large.
		generic_make_request(*bio);
		*bio = split;
	}
}

void blk_queue_split(struct request_queue *q, struct bio **bio)
{
	unsigned int nr_segs;
	__blk_queue_split(q, bio, &nr_segs);
}
EXPORT_SYMBOL(blk_queue_split);

// Recounts from the bios, for callers whose stored count is out of date. Segments are counted per
// vector, without joining across bios, so the figure can exceed the number of entries
// blk_rq_map_sg produces.
unsigned int blk_recalc_rq_segments(struct request *rq)
{
	unsigned int nr_phys_segs = 0;
	unsigned int nr_sectors = 0;
	struct bvec_iter iter;
	struct bio_vec bv;

	if (!rq->bio)
		return 0;
	switch (bio_op(rq->bio)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		// With multi-range discards each bio is a range of its own and counts as a segment.
		if (rq->q->limits.max_discard_segments > 1) {
			unsigned n = 0;
			for (struct bio *b = rq->bio; b; b = b->bi_next)
				n++;
			return n;
		}
		return 1;
	case REQ_OP_WRITE_ZEROES:
		return 0;
	case REQ_OP_WRITE_SAME:
		return 1;
	}
	// Both limits are UINT_MAX, so the cuts come from segment size and boundaries alone.
	for (struct bio *b = rq->bio; b; b = b->bi_next)
		bio_for_each_bvec(bv, b, iter)
			bvec_split_segs(rq->q, &bv, &nr_phys_segs, &nr_sectors, UINT_MAX, UINT_MAX);
	return nr_phys_segs;
}

static void req_set_nomerge(struct request_queue *q, struct request *req)
{
	req->cmd_flags |= REQ_NOMERGE;
	// The queue's cached merge candidate would otherwise keep pointing at a request that takes no
	// more bios.
	if (req == q->last_merge)
		q->last_merge = nullptr;
}

// For discards the limit counts ranges, not memory segments.
static unsigned blk_rq_get_max_segments(struct request *rq)
{
	if (req_op(rq) == REQ_OP_DISCARD)
		return rq->q->limits.max_discard_segments;
	return queue_max_segments(rq->q);
}

static int ll_new_hw_segment(struct request *req, struct bio *bio, unsigned int nr_phys_segs)
{
	if (req_op(req) == REQ_OP_DISCARD && req->q->limits.max_discard_segments > 1)
		return 1;
	// The total is checked before it is stored, so a refused bio leaves the request's count as it
	// was. The request is marked because it has run out of segments.
	if (req->nr_phys_segments + nr_phys_segs > blk_rq_get_max_segments(req)) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	req->nr_phys_segments = (unsigned short)(req->nr_phys_segments + nr_phys_segs);
	return 1;
}

// Returns 1 and adds the segments if the bio may go behind the request; linking it in is left to
// the caller. The segment count is changed last, once the other tests have passed.
int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	// A gap does not mark the request as unmergeable: another bio may still fit.
	if (req->bio && bio_will_gap(req->q, req, req->biotail, bio))
		return 0;
	// The size limit, in contrast, is nearly used up, so the request is marked and later attempts
	// stop early.
	if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	// The bio must carry the request's key and continue its data-unit numbers.
	if (req->bio && !bio_crypt_ctx_mergeable(req->bio, blk_rq_bytes(req), bio))
		return 0;
	if (req->bio && req->bio->bi_blkg != bio->bi_blkg) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	return ll_new_hw_segment(req, bio, nr_segs);
}

int ll_front_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	if (req->bio && bio_will_gap(req->q, nullptr, bio, req->bio))
		return 0;
	// The merged request would start at the bio's sector, so the limit is taken there. With
	// 128-sector chunks, 8 sectors at 120 in front of a request at 128 are refused: 8 sectors
	// remain to the border, fewer than the joined size.
	if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, bio->bi_iter.bi_sector)) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	// The roles are swapped: the bio comes first, so the request's data-unit numbers must continue
	// the bio's.
	if (req->bio && !bio_crypt_ctx_mergeable(bio, bio->bi_iter.bi_size, req->bio))
		return 0;
	if (req->bio && req->bio->bi_blkg != bio->bi_blkg) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	return ll_new_hw_segment(req, bio, nr_segs);
}

// Tests properties that do not depend on position or size; blk_try_merge and the merge functions
// check those afterwards.
bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
	if (!rq_mergeable(rq) || !bio_mergeable(bio))
		return false;
	if (req_op(rq) != bio_op(bio))
		return false;
	if (op_is_write(req_op(rq)) != op_is_write(bio_op(bio)))
		return false;
	if (rq->rq_disk != bio->bi_disk)
		return false;
	if (rq->bio && rq->bio->bi_blkg != bio->bi_blkg)
		return false;
	if (rq->bio && !bio_crypt_ctx_compatible(bio, rq->bio))
		return false;
	// The joined command sends one payload block, so both must use the same page at the same
	// offset.
	if (req_op(rq) == REQ_OP_WRITE_SAME) {
		struct bio_vec a = bio_iter_iovec(rq->bio, rq->bio->bi_iter);
		struct bio_vec b = bio_iter_iovec(bio, bio->bi_iter);
		if (a.bv_page != b.bv_page || a.bv_offset != b.bv_offset)
			return false;
	}
	if (rq->write_hint != bio->bi_write_hint)
		return false;
	if (rq->ioprio != bio->bi_ioprio)
		return false;
	return true;
}

// Returns the entry to fill next: the table's first when nothing has been filled yet, otherwise
// the one after *sg.
static struct scatterlist *blk_next_sg(struct scatterlist **sg, struct scatterlist *sglist)
{
	if (!*sg)
		return sglist;
	// A table reused from a shorter mapping may still have an end mark here, and sg_next would
	// stop at it.
	sg_unmark_end(*sg);
	return sg_next(*sg);
}

// Fills entries for a vector that reaches beyond one page, cutting with the same
// get_max_segment_size that bvec_split_segs counts with, so the two agree.
static unsigned blk_bvec_map_sg(struct request_queue *q, struct bio_vec *bvec, struct scatterlist *sglist,
				struct scatterlist **sg)
{
	unsigned nbytes = bvec->bv_len;
	unsigned nsegs = 0, total = 0;
	while (nbytes > 0) {
		unsigned offset = bvec->bv_offset + total;
		unsigned len = min(get_max_segment_size(q, bvec->bv_page, offset), nbytes);
		struct page *page = bvec->bv_page;
		// No entry carries an offset of a page or more.
		page += offset >> PAGE_SHIFT;
		// With 4 KiB pages, offset 0x1800 becomes the following page and offset 0x800.
		offset &= PAGE_SIZE - 1;
		*sg = blk_next_sg(sg, sglist);
		sg_set_page(*sg, page, len, offset);
		total += len;
		nbytes -= len;
		nsegs++;
	}
	return nsegs;
}

// Fills the table from a chain of bios and returns the number of entries. The first vector of a
// bio may extend the previous entry if it is physically contiguous and the size allows.
static int __blk_bios_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist,
			     struct scatterlist **sg)
{
	struct bio_vec bvec, bvprv = {};
	struct bvec_iter iter;
	int nsegs = 0;
	bool new_bio = false;

	for (; bio; bio = bio->bi_next) {
		bio_for_each_bvec(bvec, bio, iter) {
			// Within a bio, vectors were merged already when pages were added.
			if (new_bio && *sg && (*sg)->length + bvec.bv_len <= queue_max_segment_size(q) &&
			    biovec_phys_mergeable(q, &bvprv, &bvec)) {
				(*sg)->length += bvec.bv_len;
			} else if (bvec.bv_offset + bvec.bv_len <= PAGE_SIZE) {
				*sg = blk_next_sg(sg, sglist);
				sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
				nsegs++;
			} else {
				nsegs += (int)blk_bvec_map_sg(q, &bvec, sglist, sg);
			}
			new_bio = false;
		}
		// An empty bio brought no vector, so the last one seen stays the candidate for joining.
		if (likely(bio->bi_iter.bi_size)) {
			bvprv = bvec;
			new_bio = true;
		}
	}
	return nsegs;
}

int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	struct scatterlist *sg = nullptr;
	int nsegs = 0;

	// The driver supplied its own payload, which is mapped instead of the bios.
	if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
		sg = blk_next_sg(&sg, sglist);
		sg_set_page(sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
		nsegs = 1;
	} else if (rq->bio && bio_op(rq->bio) == REQ_OP_WRITE_SAME) {
		struct bio_vec bv = bio_iter_iovec(rq->bio, rq->bio->bi_iter);
		sg = blk_next_sg(&sg, sglist);
		sg_set_page(sg, bv.bv_page, bv.bv_len, bv.bv_offset);
		nsegs = 1;
	} else if (rq->bio) {
		nsegs = __blk_bios_map_sg(q, rq->bio, sglist, &sg);
	}

	if (unlikely(rq->rq_flags & RQF_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
		// Bytes needed to reach the next multiple of the pad size: with a mask of 3 and 510 bytes,
		// (3 & ~510) + 1 = 2, giving 512. The last entry grows, and extra_len keeps the addition
		// apart from the request's data length.
		unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
		sg->length += pad_len;
		rq->extra_len += pad_len;
	}
	// Some devices transfer more than was asked. An extra entry takes the excess, and it is
	// cleared for writes so that no stale memory goes out.
	if (q->dma_drain_size && q->dma_drain_needed(rq)) {
		if (op_is_write(req_op(rq)))
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg = blk_next_sg(&sg, sglist);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    (unsigned int)offset_in_page(q->dma_drain_buffer));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}
	// sg is null if nothing was mapped, and then there is no entry to mark.
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);

// Compares positions: for a request of 8 sectors at 100, a bio at 108 goes to the back and an
// 8-sector bio at 92 to the front. Multi-range discards join regardless of position.
enum elv_merge blk_try_merge(struct request *rq, struct bio *bio)
{
	if (blk_discard_mergable(rq))
		return ELEVATOR_DISCARD_MERGE;
	if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
		return ELEVATOR_BACK_MERGE;
	if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}

// BIO_MERGE_NONE means the positions do not meet; BIO_MERGE_FAILED means they do but a limit or
// rule refused the join.
enum bio_merge_status blk_attempt_bio_merge(struct request_queue *q, struct request *req, struct bio *bio,
					    unsigned int nr_segs)
{
	bool merged;
	switch (blk_try_merge(req, bio)) {
	case ELEVATOR_BACK_MERGE:
		merged = bio_attempt_back_merge(req, bio, nr_segs);
		break;
	case ELEVATOR_FRONT_MERGE:
		merged = bio_attempt_front_merge(req, bio, nr_segs);
		break;
	case ELEVATOR_DISCARD_MERGE:
		merged = bio_attempt_discard_merge(q, req, bio);
		break;
	default:
		return BIO_MERGE_NONE;
	}
	return merged ? BIO_MERGE_OK : BIO_MERGE_FAILED;
}

// Looks for a partner among the requests this task has plugged, newest first. A refused candidate
// does not end the search. If same_queue_rq is given, it is left at the last request of this queue
// that was visited.
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **same_queue_rq)
{
	struct blk_plug *plug = current->plug;
	struct request *rq;

	if (!plug)
		return false;
	// A zoned queue's writes are never plugged; no queue is zoned here.
	list_for_each_entry_reverse(rq, &plug->mq_list, queuelist) {
		if (rq->q == q && same_queue_rq)
			*same_queue_rq = rq;
		if (rq->q != q || !blk_rq_merge_ok(rq, bio))
			continue;
		if (blk_attempt_bio_merge(q, rq, bio, nr_segs) == BIO_MERGE_OK)
			return true;
	}
	return false;
}

/* Merging two queued requests. */

static unsigned short blk_rq_nr_discard_segments(struct request *rq)
{
	// A discard stored with no segments still covers one range.
	return rq->nr_phys_segments ? rq->nr_phys_segments : 1;
}

static bool req_attempt_discard_merge(struct request_queue *q, struct request *req, struct request *next)
{
	unsigned short segments = blk_rq_nr_discard_segments(req);
	if (segments >= q->limits.max_discard_segments)
		goto no_merge;
	if (blk_rq_sectors(req) + bio_sectors(next->bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
		goto no_merge;
	req->nr_phys_segments = (unsigned short)(segments + blk_rq_nr_discard_segments(next));
	return true;
no_merge:
	req_set_nomerge(q, req);
	return false;
}

// Joins the counts of two adjacent requests once every rule holds. Unlike ll_back_merge_fn it does
// not mark req on refusal, and req is unchanged until the count is stored.
static int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next)
{
	if (req->bio && bio_will_gap(q, req, req->biotail, next->bio))
		return 0;
	if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
		return 0;
	unsigned total_phys_segments = (unsigned)req->nr_phys_segments + next->nr_phys_segments;
	if (total_phys_segments > blk_rq_get_max_segments(req))
		return 0;
	if (req->bio && next->bio && req->bio->bi_blkg != next->bio->bi_blkg)
		return 0;
	if (req->bio && next->bio && !bio_crypt_ctx_mergeable(req->bio, blk_rq_bytes(req), next->bio))
		return 0;
	req->nr_phys_segments = (unsigned short)total_phys_segments;
	return 1;
}

// next must start exactly where req ends; there is no front case, because callers pass the earlier
// request first.
static enum elv_merge blk_try_req_merge(struct request *req, struct request *next)
{
	if (blk_discard_mergable(req))
		return ELEVATOR_DISCARD_MERGE;
	if (blk_rq_pos(req) + blk_rq_sectors(req) == blk_rq_pos(next))
		return ELEVATOR_BACK_MERGE;
	return ELEVATOR_NO_MERGE;
}

// Returns next when req absorbed it; the caller frees it.
static struct request *attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return nullptr;
	if (req_op(req) != req_op(next))
		return nullptr;
	if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk)
		return nullptr;
	if (req_op(req) == REQ_OP_WRITE_SAME) {
		struct bio_vec a = bio_iter_iovec(req->bio, req->bio->bi_iter);
		struct bio_vec b = bio_iter_iovec(next->bio, next->bio->bi_iter);
		if (a.bv_page != b.bv_page || a.bv_offset != b.bv_offset)
			return nullptr;
	}
	// A request carries one write hint and one priority, so a join would lose one side's.
	if (req->write_hint != next->write_hint || req->ioprio != next->ioprio)
		return nullptr;
	switch (blk_try_req_merge(req, next)) {
	case ELEVATOR_DISCARD_MERGE:
		if (!req_attempt_discard_merge(q, req, next))
			return nullptr;
		break;
	case ELEVATOR_BACK_MERGE:
		if (!ll_merge_requests_fn(q, req, next))
			return nullptr;
		break;
	default:
		return nullptr;
	}
	// Fail-fast flags differ per bio once requests of both kinds are joined.
	if (((req->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		// Done on both requests before the chains are joined, while each still knows which bios
		// are its own.
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	// The joined request is as old as its older half.
	if (next->start_time_ns < req->start_time_ns)
		req->start_time_ns = next->start_time_ns;
	// The limits have been checked and the segments counted by now; here the bio chain and the
	// byte count follow.
	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->__data_len += blk_rq_bytes(next);
	if (!blk_discard_mergable(req))
		elv_merge_requests(q, req, next);
	blk_account_io_merge(next);
	// The bios now belong to req, so freeing next must not reach them.
	next->bio = nullptr;
	return next;
}

struct request *attempt_back_merge(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_latter_request(q, rq);
	return next ? attempt_merge(q, rq, next) : nullptr;
}

// The earlier request survives, so on success the request returned is rq itself, absorbed into its
// predecessor, and the caller must stop using it.
struct request *attempt_front_merge(struct request_queue *q, struct request *rq)
{
	struct request *prev = elv_former_request(q, rq);
	return prev ? attempt_merge(q, prev, rq) : nullptr;
}

// Returns 1 if next was absorbed. It is released here, so the caller must not touch it afterwards;
// on 0 both requests remain.
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	struct request *free = attempt_merge(q, rq, next);
	if (free) {
		blk_put_request(free);
		return 1;
	}
	return 0;
}
