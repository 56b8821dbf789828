// Completion statuses with their error numbers and names, partial completion of a
// request's bios and its error report, request accounting, merging a bio into a request,
// and the checks of a request cloned into a lower queue.
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/genhd.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/mm_types.h>
#include <asm/cacheflush.h>

#include "blk-mq.h"
#include "blk.h"

namespace {

// Translates completion statuses and carries a request through its life: accounting at start,
// merging of bios, completion in pieces, and cloning into a lower queue. A driver's byte count
// enters at blk_update_request, which ends or advances the bios in order and reports whether
// anything is left. The accounting functions pair up: a new request takes an in-flight count and a
// partition reference, and either completion or being merged away gives both back. Request length,
// start sector and bio list describe the same data and are changed together.
struct blk_error {
	int errno_;
	const char *name;
};

// The row number is the status value itself, so rows must stay in the order of the BLK_STS
// constants.
constexpr blk_error blk_errors[] = {
	{0, ""},
	{-EOPNOTSUPP, "operation not supported"},
	{-ETIMEDOUT, "timeout"},
	{-ENOSPC, "critical space allocation"},
	{-ENOLINK, "recoverable transport"},
	{-EREMOTEIO, "critical target"},
	{-EBADE, "critical nexus"},
	{-ENODATA, "critical medium"},
	{-EILSEQ, "protection"},
	{-ENOMEM, "kernel resource"},
	{-EIO, "I/O"},
	{-EREMCHG, "dm internal retry"},
	{-EAGAIN, "nonblocking retry"},
	{-EBUSY, "device resource"},
};
constexpr unsigned kNrErrors = sizeof(blk_errors) / sizeof(blk_errors[0]);
// Catches a row added or dropped, but not two rows swapped.
static_assert(kNrErrors == 14);

// Indexed by operation number; the null entry holds an unnamed number's place, and blk_op_str
// prints it as UNKNOWN.
const char *const blk_op_name[] = {
	"READ", "WRITE", "FLUSH", "DISCARD", nullptr, "SECURE_ERASE", "ZONE_RESET", "WRITE_SAME",
	"ZONE_RESET_ALL", "WRITE_ZEROES", "ZONE_OPEN", "ZONE_CLOSE", "ZONE_FINISH",
};

} // namespace

// Expects negative error numbers. One without a row, such as -EINVAL, becomes a general I/O error,
// so converting it back yields -EIO.
blk_status_t errno_to_blk_status(int errno_)
{
	for (unsigned i = 0; i < kNrErrors; i++)
		if (blk_errors[i].errno_ == errno_)
			return (blk_status_t)i;
	return BLK_STS_IOERR;
}
EXPORT_SYMBOL_GPL(errno_to_blk_status);

int blk_status_to_errno(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= kNrErrors))
		return -EIO;
	return blk_errors[status].errno_;
}
EXPORT_SYMBOL_GPL(blk_status_to_errno);

// Tells whether trying another path could help. The listed errors come from the target or the
// request itself and would recur on any path. A status of zero also gives true, so ask only about
// real failures.
bool blk_path_error(blk_status_t error)
{
	switch (error) {
	case BLK_STS_NOTSUPP:
	case BLK_STS_NOSPC:
	case BLK_STS_TARGET:
	case BLK_STS_NEXUS:
	case BLK_STS_MEDIUM:
	case BLK_STS_PROTECTION:
		return false;
	default:
		return true;
	}
}

const char *blk_op_str(unsigned int op)
{
	const char *name = nullptr;
	if (op < sizeof(blk_op_name) / sizeof(blk_op_name[0]))
		name = blk_op_name[op];
	else if (op == REQ_OP_SCSI_IN)
		name = "SCSI_IN";
	else if (op == REQ_OP_SCSI_OUT)
		name = "SCSI_OUT";
	else if (op == REQ_OP_DRV_IN)
		name = "DRV_IN";
	else if (op == REQ_OP_DRV_OUT)
		name = "DRV_OUT";
	return name ? name : "UNKNOWN";
}
EXPORT_SYMBOL_GPL(blk_op_str);

static void print_req_error(struct request *req, blk_status_t status, const char *caller)
{
	// One static limiter serves all devices, so a flood from one disk can also suppress messages
	// about another.
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (WARN_ON_ONCE(status >= kNrErrors))
		return;
	if (!___ratelimit(&rs, "print_req_error"))
		return;
	// The priority class is the top three bits of the 16-bit ioprio: 0x4004 prints as class 2.
	printk(KERN_ERR "%s: %s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
	       caller, blk_errors[status].name, req->rq_disk ? req->rq_disk->disk_name : "?",
	       (unsigned long long)blk_rq_pos(req), req_op(req), blk_op_str(req_op(req)),
	       req->cmd_flags & ~REQ_OP_MASK, req->nr_phys_segments, (unsigned)(req->ioprio >> 13) & 7);
}

// Runs for each partial completion, so sectors add up piece by piece, while blk_account_io_done
// counts the request once.
void blk_account_io_completion(struct request *req, unsigned int bytes)
{
	if (req->part && blk_do_io_stat(req)) {
		const int sgrp = op_stat_group(req_op(req));
		part_stat_lock();
		part_stat_add(req->part, sectors[sgrp], bytes >> 9);
		part_stat_unlock();
	}
}

// Undoes what blk_account_io_start took for a new request. Requests marked as part of a flush
// sequence are left out.
void blk_account_io_done(struct request *req, u64 now)
{
	if (req->part && blk_do_io_stat(req) && !(req->rq_flags & RQF_FLUSH_SEQ)) {
		const int sgrp = op_stat_group(req_op(req));
		struct hd_struct *part = req->part;
		part_stat_lock();
		update_io_ticks(part, jiffies, true);
		part_stat_inc(part, ios[sgrp]);
		part_stat_add(part, nsecs[sgrp], now - req->start_time_ns);
		part_stat_add(part, time_in_queue, (unsigned long)((now - req->start_time_ns) / 4000000));
		part_dec_in_flight(req->q, part, op_is_write(req_op(req)));
		// The reference the start took on the partition's own counter.
		percpu_ref_put(&part->ref);
		part_stat_unlock();
	}
}

void blk_account_io_start(struct request *rq, bool new_io)
{
	if (!blk_do_io_stat(rq))
		return;
	const int rw = op_is_write(req_op(rq));
	part_stat_lock();
	struct hd_struct *part;
	// A merge only bumps a counter: the request already holds its in-flight count and reference
	// from when it was new.
	if (!new_io) {
		part = rq->part;
		part_stat_inc(part, merges[rw]);
	} else {
		part = disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
		// The try can fail once removal has begun; the whole disk's entry then stands in and is
		// remembered in rq->part, so that completion releases the same one.
		if (!percpu_ref_tryget_live(&part->ref)) {
			// The partition is being removed: account to the whole disk instead.
			part = &rq->rq_disk->part0;
			percpu_ref_get(&part->ref);
		}
		part_inc_in_flight(rq->q, part, rw);
		rq->part = part;
	}
	update_io_ticks(part, jiffies, false);
	part_stat_unlock();
}

// For a request absorbed into another: it leaves the in-flight count without being counted as a
// completed I/O.
void blk_account_io_merge(struct request *req)
{
	if (req->part && blk_do_io_stat(req)) {
		part_stat_lock();
		part_dec_in_flight(req->q, req->part, op_is_write(req_op(req)));
		percpu_ref_put(&req->part->ref);
		part_stat_unlock();
	}
}

static void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, blk_status_t error)
{
	// Success is not written, so an error from an earlier piece of the same bio survives.
	if (error)
		bio->bi_status = error;
	if (unlikely(rq->rq_flags & RQF_QUIET))
		bio_set_flag(bio, BIO_QUIET);
	bio_advance(bio, nbytes);
	// A bio ends only when its last byte is done. Within a flush sequence it is left open even
	// then.
	if (bio->bi_iter.bi_size == 0 && !(rq->rq_flags & RQF_FLUSH_SEQ))
		bio_endio(bio);
}

void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
	       (unsigned long long)rq->cmd_flags);
	unsigned cur = 0;
	if (rq->bio)
		cur = bio_no_advance_iter(rq->bio) ? rq->bio->bi_iter.bi_size >> 9 : bio_iter_len(rq->bio, rq->bio->bi_iter) >> 9;
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq), cur);
	printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, blk_rq_bytes(rq));
}
EXPORT_SYMBOL(blk_dump_rq_flags);

// Completes nr_bytes from the front and returns true while data remains. With bios of 4096 and
// 8192 bytes, completing 6144 ends the first and advances the second by 2048. The request then
// starts 12 sectors later with 6144 bytes left.
bool blk_update_request(struct request *req, blk_status_t error, unsigned int nr_bytes)
{
	int total_bytes;

	if (!req->bio)
		return false;
	// Passthrough requests and those marked quiet fail without a log line.
	if (unlikely(error && !blk_rq_is_passthrough(req) && !(req->rq_flags & RQF_QUIET)))
		print_req_error(req, error, __func__);

	blk_account_io_completion(req, nr_bytes);

	total_bytes = 0;
	while (req->bio) {
		struct bio *bio = req->bio;
		unsigned bio_bytes = min(bio->bi_iter.bi_size, nr_bytes);
		// The request moves on before the bio is ended, since ending it may free it.
		if (bio_bytes == bio->bi_iter.bi_size)
			req->bio = bio->bi_next;
		// The request's completion was traced instead.
		bio_clear_flag(bio, BIO_TRACE_COMPLETION);
		req_bio_endio(req, bio, bio_bytes, error);
		total_bytes += (int)bio_bytes;
		nr_bytes -= bio_bytes;
		if (!nr_bytes)
			break;
	}

	if (!req->bio) {
		// Nothing remains: a stacking driver sees it from the size.
		req->__data_len = 0;
		return false;
	}

	req->__data_len -= (unsigned)total_bytes;
	if (!blk_rq_is_passthrough(req))
		req->__sector += (unsigned)total_bytes >> 9;
	// Once its first bios are gone, a mixed request takes on the failfast flags of the bio now in
	// front.
	if (req->rq_flags & RQF_MIXED_MERGE) {
		req->cmd_flags &= ~REQ_FAILFAST_MASK;
		req->cmd_flags |= req->bio->bi_opf & REQ_FAILFAST_MASK;
	}
	if (!(req->rq_flags & RQF_SPECIAL_PAYLOAD)) {
		unsigned cur = bio_no_advance_iter(req->bio) ? req->bio->bi_iter.bi_size
							     : bio_iter_len(req->bio, req->bio->bi_iter);
		// The remainder cannot be shorter than the first segment still attached; the length is
		// then taken from that segment.
		if (blk_rq_bytes(req) < cur) {
			blk_dump_rq_flags(req, "request botched");
			req->__data_len = cur;
		}
		req->nr_phys_segments = (unsigned short)blk_recalc_rq_segments(req);
	}
	return true;
}
EXPORT_SYMBOL_GPL(blk_update_request);

// Says how many bytes from the front may fail together. In a mixed request that is the leading run
// of bios carrying all of the request's failfast bits: two such 4096-byte bios before one without
// them give 8192.
unsigned int blk_rq_err_bytes(const struct request *rq)
{
	unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	unsigned int bytes = 0;
	if (!(rq->rq_flags & RQF_MIXED_MERGE))
		return blk_rq_bytes(rq);
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		if ((bio->bi_opf & ff) != ff)
			break;
		bytes += bio->bi_iter.bi_size;
	}
	// A result of zero with data remaining would give the caller nothing to complete, so it is
	// fatal.
	BUG_ON(blk_rq_bytes(rq) && !bytes);
	return bytes;
}
EXPORT_SYMBOL_GPL(blk_rq_err_bytes);

// Appends the whole chain to the list in one step and leaves the request empty, so that it can be
// completed without ending those bios.
void blk_steal_bios(struct bio_list *list, struct request *rq)
{
	if (rq->bio) {
		if (list->tail)
			list->tail->bi_next = rq->bio;
		else
			list->head = rq->bio;
		list->tail = rq->biotail;
		rq->bio = nullptr;
		rq->biotail = nullptr;
	}
	rq->__data_len = 0;
}
EXPORT_SYMBOL_GPL(blk_steal_bios);

// Copies the request's failfast bits into its bios so that each keeps its own once differing ones
// join. The flag makes this happen once; a second pass would stamp the bits on bios merged later.
void blk_rq_set_mixed_merge(struct request *rq)
{
	unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	if (rq->rq_flags & RQF_MIXED_MERGE)
		return;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		WARN_ON_ONCE((bio->bi_opf & REQ_FAILFAST_MASK) && (bio->bi_opf & REQ_FAILFAST_MASK) != ff);
		bio->bi_opf |= ff;
	}
	rq->rq_flags |= RQF_MIXED_MERGE;
}

// On refusal neither the request nor the bio is linked, and the caller still owns the bio.
bool bio_attempt_back_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	const unsigned ff = bio->bi_opf & REQ_FAILFAST_MASK;
	if (!ll_back_merge_fn(req, bio, nr_segs))
		return false;
	// Has to come before the bio is linked, or it would receive the request's failfast bits too.
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	blk_account_io_start(req, false);
	return true;
}

bool bio_attempt_front_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	const unsigned ff = bio->bi_opf & REQ_FAILFAST_MASK;
	if (!ll_front_merge_fn(req, bio, nr_segs))
		return false;
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	bio->bi_next = req->bio;
	req->bio = bio;
	// The request now begins where the new bio does.
	req->__sector = bio->bi_iter.bi_sector;
	req->__data_len += bio->bi_iter.bi_size;
	blk_account_io_start(req, false);
	return true;
}

bool bio_attempt_discard_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	// Each discard bio counts as one segment, and a request with a count of zero already holds
	// one.
	unsigned short segments = req->nr_phys_segments ? req->nr_phys_segments : 1;
	if (segments >= q->limits.max_discard_segments)
		goto no_merge;
	if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
		goto no_merge;
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	req->nr_phys_segments = (unsigned short)(segments + 1);
	blk_account_io_start(req, false);
	return true;
no_merge:
	// Marks the request so that it is not tried for merging again, and drops it as the queue's
	// merge hint.
	req->cmd_flags |= REQ_NOMERGE;
	if (q->last_merge == req)
		q->last_merge = nullptr;
	return false;
}

// Checks the clone against the lower queue, whose limits may be tighter than those it was built
// under. Both size failures return before any accounting has started.
blk_status_t blk_insert_cloned_request(struct request_queue *q, struct request *rq)
{
	unsigned max = blk_queue_get_max_sectors(q, (int)req_op(rq));
	if (blk_rq_sectors(rq) > max) {
		printk(KERN_ERR "%s: over max size limit. (%u > %u)\n", "blk_cloned_rq_check_limits",
		       blk_rq_sectors(rq), max);
		return BLK_STS_IOERR;
	}
	// The count copied from the source may not match this queue, so it is taken afresh before the
	// comparison.
	rq->nr_phys_segments = (unsigned short)blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > queue_max_segments(q)) {
		printk(KERN_ERR "%s: over max segments limit. (%hu > %hu)\n", "blk_cloned_rq_check_limits",
		       rq->nr_phys_segments, queue_max_segments(q));
		return BLK_STS_IOERR;
	}
	// Only a multi-queue queue has a driver to hand a request to.
	if (!queue_is_mq(q))
		return BLK_STS_NOTSUPP;
	if (blk_queue_io_stat(q))
		blk_account_io_start(rq, true);
	// The lower queue's scheduler already saw the original: straight to its driver.
	return blk_mq_request_issue_directly(rq, true);
}
EXPORT_SYMBOL_GPL(blk_insert_cloned_request);

// Drops one reference per bio and leaves rq->bio null, so a second call does nothing.
void blk_rq_unprep_clone(struct request *rq)
{
	struct bio *bio;
	while ((bio = rq->bio) != nullptr) {
		rq->bio = bio->bi_next;
		bio_put(bio);
	}
}
EXPORT_SYMBOL_GPL(blk_rq_unprep_clone);

// Clones the bios but not the data pages, so the source must stay alive while the clone is in use.
// The target must start without bios, since new ones are appended and a failure releases the whole
// chain. A nonzero result from bio_ctr is reported as -ENOMEM, whatever its value.
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data)
{
	struct bio *bio, *bio_src;
	if (!bs)
		bs = &fs_bio_set;
	for (bio_src = rq_src->bio; bio_src; bio_src = bio_src->bi_next) {
		bio = bio_clone_fast(bio_src, gfp_mask, bs);
		if (!bio)
			goto free_and_out;
		if (bio_ctr && bio_ctr(bio, bio_src, data)) {
			// This clone is not linked yet, so the cleanup below would miss it.
			bio_put(bio);
			goto free_and_out;
		}
		if (rq->bio) {
			rq->biotail->bi_next = bio;
			rq->biotail = bio;
		} else {
			rq->bio = rq->biotail = bio;
		}
	}
	rq->__sector = blk_rq_pos(rq_src);
	rq->__data_len = blk_rq_bytes(rq_src);
	if (rq_src->rq_flags & RQF_SPECIAL_PAYLOAD) {
		rq->rq_flags |= RQF_SPECIAL_PAYLOAD;
		rq->special_vec = rq_src->special_vec;
	}
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	rq->extra_len = rq_src->extra_len;
	return 0;

free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}
EXPORT_SYMBOL_GPL(blk_rq_prep_clone);

// Matters where the data cache can hold a page under more than one address; a bio without segments
// adds nothing.
void rq_flush_dcache_pages(struct request *rq)
{
	struct bio_vec bvec;
	struct bvec_iter iter;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		bio_for_each_segment(bvec, bio, iter)
			flush_dcache_page(bvec.bv_page);
}
EXPORT_SYMBOL_GPL(rq_flush_dcache_pages);
