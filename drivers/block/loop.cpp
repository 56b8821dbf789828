// Loop devices: block devices "loop%d" on major 7 whose sectors are the bytes of a file (or
// of another block device) from a chosen offset on. User space binds a device to an open
// file, optionally through a transfer (the built-in XOR, or one another module registers),
// and unbinds it again. Each device is a one-queue multi-queue disk whose requests a kernel
// thread of its own runs against the file, page by page through the page cache or as one
// direct asynchronous call. "loop-control" finds, adds and removes devices.
#define pr_fmt(fmt) "loop: " fmt

#include "loop.h"

#include <asm/cacheflush.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/file.h>
#include <ombri/genhd.h>
#include <ombri/gfp.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/memblock.h>
#include <ombri/miscdevice.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/sched/mm.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/falloc.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "loop."

// Maps a device's number to its loop_device. loop_add enters a device before its disk exists and
// LOOP_CTL_REMOVE takes it out before freeing it, both under loop_control_lock, so a lookup made
// under that mutex returns a record that stays valid until the mutex is dropped.
DEFINE_IDR(loop_index);
// Serialises binding, unbinding, status changes, open counts and the adding and removing of
// devices. The block device's own mutex is the outer one of the two, as the block layer calls
// lo_open and lo_release with it held, so nothing that takes that mutex may run while this one is
// held.
DEFINE_MUTEX(loop_control_lock);
// Log2 of the minors given to one device: with 4, device 3 owns minors 48 to 63. Set by loop_init
// before any device is made, and it has to stay fixed after that, since loop_probe turns minors
// back into numbers with it.
int part_shift;

static int max_loop;
static int max_part;
module_param(max_loop, int, 0444);
module_param(max_part, int, 0444);

int loop_max_part(void) { return max_part; }

// Takes the boot option in decimal, octal or hex (base 0). Returning 1 marks the option as
// handled; the range is checked later, in loop_init.
static int max_loop_setup(char *str)
{
	max_loop = (int)simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("max_loop=", max_loop_setup);

namespace {

// The request's bios and their single-page segments, in order.
#define for_each_rq_segment(bv, req, cur, it) \
	for ((cur) = (req)->bio; (cur); (cur) = (cur)->bi_next) \
		bio_for_each_segment(bv, cur, it)

// XOR undoes itself, so reading and writing differ just in which page is the source. With a 3-byte
// key, byte 511 uses key[1] (511 % 3) and byte 512 starts again at key[0]. The key size is a
// divisor here and must not be 0, which xor_init sees to before the transfer is installed.
int transfer_xor(struct loop_device *lo, int cmd, struct page *raw_page, unsigned raw_off, struct page *loop_page,
		 unsigned loop_off, int size, sector_t real_block)
{
	char *raw_buf = (char *)page_address(raw_page) + raw_off;
	char *loop_buf = (char *)page_address(loop_page) + loop_off;
	char *in, *out;
	if (cmd == READ) {
		in = raw_buf;
		out = loop_buf;
	} else {
		in = loop_buf;
		out = raw_buf;
	}
	const char *key = lo->lo_encrypt_key;
	int keysize = lo->lo_encrypt_key_size;
	// The key index starts again every 512 bytes.
	for (int i = 0; i < size; i++)
		*out++ = *in++ ^ key[(i & 511) % keysize];
	return 0;
}

// Runs from loop_apply_info before the device takes the key over, so it must look at the size in
// info and not at the one in the device.
int xor_init(struct loop_device *, const struct loop_info64 *info)
{
	if (unlikely(info->lo_encrypt_key_size <= 0))
		return -EINVAL;
	return 0;
}

// Holds slot 0 so that loop_register_transfer finds it taken. Devices without a transfer do not
// point here: loop_apply_info gives them a null lo_encryption and a null transfer.
struct loop_func_table none_funcs = {
	.number = LO_CRYPT_NONE,
};

struct loop_func_table xor_funcs = {
	.number = LO_CRYPT_XOR,
	.transfer = transfer_xor,
	.init = xor_init,
};

// Indexed by the transfer's number, so a table's place must match its .number. A null slot is free
// for loop_register_transfer and is refused by loop_apply_info.
struct loop_func_table *xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

// Computes the device's size in 512-byte sectors. A file of 10000 bytes with offset 4096 leaves
// 5904 bytes, which is 11 sectors; the last 272 bytes do not fill a sector and cannot be reached
// through the device. A sizelimit of 2048 would cut that to 4 sectors, while a limit of 0, or one
// larger than what is left, changes nothing.
loff_t get_size(loff_t offset, loff_t sizelimit, struct file *file)
{
	loff_t loopsize = i_size_read(file->f_mapping->host);
	if (offset > 0)
		loopsize -= offset;
	// An offset past the end of the file: no sectors.
	if (loopsize < 0)
		return 0;
	if (sizelimit > 0 && sizelimit < loopsize)
		loopsize = sizelimit;
	return loopsize >> 9;
}

loff_t get_loop_size(struct loop_device *lo, struct file *file)
{
	return get_size(lo->lo_offset, lo->lo_sizelimit, file);
}

// The logical block size of the block device under the file's file system (512 when it has
// none or reports 0), or 0 when the file system sits on no block device.
unsigned short backing_alignment(struct file *file)
{
	struct block_device *sb_bdev = file->f_mapping->host->i_sb->s_bdev;
	if (!sb_bdev)
		return 0;
	unsigned short sb_bsize = bdev_get_queue(sb_bdev) ? (unsigned short)bdev_logical_block_size(sb_bdev) : 0;
	return sb_bsize ? sb_bsize : 512;
}

// Switches direct I/O on if asked for and possible, else off. It reports nothing: a caller that
// must know compares lo->use_dio afterwards, as loop_set_dio does. lo_backing_file must be set.
void __loop_update_dio(struct loop_device *lo, bool dio)
{
	struct file *file = lo->lo_backing_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned short sb_bsize = backing_alignment(file);
	unsigned short lbs = (unsigned short)queue_logical_block_size(lo->lo_queue);
	if (!lbs)
		lbs = 512;
	bool use_dio;
	// Direct I/O needs the device's blocks and the offset aligned to what the file's own
	// device takes, and no transfer to run over the data on the way.
	if (dio) {
		// With a backing device of 4096-byte blocks, a loop device of 512-byte blocks is refused,
		// and so is an offset of 512, since 512 & 4095 is not 0. A file system on no block device
		// gives sb_bsize 0, which passes both tests and leaves the decision to direct_IO and the
		// transfer.
		use_dio = lbs >= sb_bsize && (!sb_bsize || !(lo->lo_offset & (sb_bsize - 1))) &&
			  inode->i_mapping->a_ops && inode->i_mapping->a_ops->direct_IO && !lo->transfer;
	} else {
		use_dio = false;
	}
	if (lo->use_dio == use_dio)
		return;
	// Buffered writes still in the file's page cache go out first, so that direct reads after the
	// switch find them in the file.
	vfs_fsync(file, 0);
	// Freezing waits for the requests under way, so that a request is not caught between the two
	// modes. An unbound device takes no requests and needs no freeze. Callers such as
	// loop_set_status have the queue frozen already; freezes nest, so the inner unfreeze does not
	// restart it.
	if (lo->lo_state == LO_STATE_BOUND)
		blk_mq_freeze_queue(lo->lo_queue);
	lo->use_dio = use_dio;
	// Merging follows the mode: a merged request becomes one larger direct call in lo_rw_aio,
	// while the buffered path splits it into segments again anyway.
	if (use_dio) {
		blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, lo->lo_queue);
		lo->lo_flags |= LO_FLAGS_DIRECT_IO;
	} else {
		blk_queue_flag_set(QUEUE_FLAG_NOMERGES, lo->lo_queue);
		lo->lo_flags &= ~LO_FLAGS_DIRECT_IO;
	}
	if (lo->lo_state == LO_STATE_BOUND)
		blk_mq_unfreeze_queue(lo->lo_queue);
}

// Takes the size in sectors, as get_loop_size returns it, and gives it to the disk in sectors and
// to the block device's inode in bytes. The change event tells user space to look at the device
// again.
void loop_set_size(struct loop_device *lo, loff_t size)
{
	struct block_device *bdev = lo->lo_device;
	set_capacity(lo->lo_disk, (sector_t)size);
	if (bdev)
		bd_set_size(bdev, size << 9);
	kobject_uevent(&disk_to_dev(lo->lo_disk)->kobj, KOBJ_CHANGE);
}

// Runs the device's transfer for one segment. rpage is the side that holds the file's bytes and
// lpage the side that holds the request's, whichever way the data go. rblock is a position in the
// file in 512-byte units, so it includes the device's offset.
int lo_do_transfer(struct loop_device *lo, int cmd, struct page *rpage, unsigned roffs, struct page *lpage,
		   unsigned loffs, int size, sector_t rblock)
{
	int ret = lo->transfer(lo, cmd, rpage, roffs, lpage, loffs, size, rblock);
	if (likely(!ret))
		return 0;
	printk_ratelimited(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n",
			   (unsigned long long)rblock << 9, size);
	return ret;
}

// Writes one segment at *ppos and moves *ppos on by what was written, which is how callers get
// from one segment to the next. Returns 0 just for a full write: a short one becomes -EIO, and a
// negative result is passed on as it is.
int lo_write_bvec(struct file *file, struct bio_vec *bvec, loff_t *ppos)
{
	struct iov_iter i;
	iov_iter_bvec(&i, WRITE, bvec, 1, bvec->bv_len);
	bool reg = S_ISREG(file_inode(file)->i_mode);
	// A regular file's file system may be frozen: the write waits for it to thaw.
	if (reg)
		sb_start_write(file_inode(file)->i_sb);
	ssize_t bw = vfs_iter_write(file, &i, ppos, 0);
	if (reg)
		sb_end_write(file_inode(file)->i_sb);
	if (likely(bw == bvec->bv_len))
		return 0;
	printk_ratelimited(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n",
			   (unsigned long long)*ppos, bvec->bv_len);
	if (bw >= 0)
		bw = -EIO;
	return (int)bw;
}

// Buffered write in the worker thread. pos is a local copy that lo_write_bvec advances, so the
// segments land one after another in the file. The first failure ends the request, with the
// earlier segments already written.
int lo_write_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
	struct bio_vec bvec;
	struct bvec_iter iter;
	struct bio *bio;
	for_each_rq_segment(bvec, rq, bio, iter) {
		int ret = lo_write_bvec(lo->lo_backing_file, &bvec, &pos);
		if (ret < 0)
			return ret;
		// A large request can keep the worker busy for long, so it offers the CPU between
		// segments.
		cond_resched();
	}
	return 0;
}

// Writes through the transfer: each segment is transformed into a bounce page first, so
// the caller's data stay as they were.
int lo_write_transfer(struct loop_device *lo, struct request *rq, loff_t pos)
{
	// One page is enough because the iteration yields segments that lie within a single page.
	// GFP_NOIO keeps the allocation from starting I/O that might have to wait for this same
	// worker.
	struct page *page = alloc_page(GFP_NOIO);
	if (unlikely(!page))
		return -ENOMEM;
	int ret = 0;
	struct bio_vec bvec, b;
	struct bvec_iter iter;
	struct bio *bio;
	for_each_rq_segment(bvec, rq, bio, iter) {
		ret = lo_do_transfer(lo, WRITE, page, 0, bvec.bv_page, bvec.bv_offset, (int)bvec.bv_len,
				     (sector_t)(pos >> 9));
		if (unlikely(ret))
			break;
		// The bounce page is used from its start, wherever the segment lay in its own page,
		// matching the raw offset 0 given to the transfer above.
		b.bv_page = page;
		b.bv_offset = 0;
		b.bv_len = bvec.bv_len;
		ret = lo_write_bvec(lo->lo_backing_file, &b, &pos);
		if (ret < 0)
			break;
	}
	__free_page(page);
	return ret;
}

// The rest of the request from segment byte `from` of bvec on reads as zeros: the file
// ended there. What was read before stays.
void zero_from(struct bio_vec *bvec, unsigned int from)
{
	memset((char *)page_address(bvec->bv_page) + bvec->bv_offset + from, 0, bvec->bv_len - from);
	flush_dcache_page(bvec->bv_page);
}

// Buffered read in the worker thread. A short read is taken as the end of the file and is no
// error: if a 4096-byte segment gets 1000 bytes, bytes 1000 to 4095 are zeroed and the segments
// after it are zeroed whole, without asking the file again.
int lo_read_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
	struct bio_vec bvec;
	struct bvec_iter iter;
	struct bio *bio;
	bool ended = false;
	for_each_rq_segment(bvec, rq, bio, iter) {
		if (ended) {
			zero_from(&bvec, 0);
			continue;
		}
		struct iov_iter i;
		iov_iter_bvec(&i, READ, &bvec, 1, bvec.bv_len);
		ssize_t len = vfs_iter_read(lo->lo_backing_file, &i, &pos, 0);
		if (len < 0)
			return (int)len;
		flush_dcache_page(bvec.bv_page);
		if (len != bvec.bv_len) {
			zero_from(&bvec, (unsigned int)len);
			ended = true;
		}
		cond_resched();
	}
	return 0;
}

// Like lo_read_simple, but the file's bytes go to a bounce page first and the transfer writes them
// into the caller's page. The transfer is given just the bytes that came, and the zeros past the
// end of the file are put in afterwards, untransformed.
int lo_read_transfer(struct loop_device *lo, struct request *rq, loff_t pos)
{
	struct page *page = alloc_page(GFP_NOIO);
	if (unlikely(!page))
		return -ENOMEM;
	int ret = 0;
	bool ended = false;
	struct bio_vec bvec, b;
	struct bvec_iter iter;
	struct bio *bio;
	for_each_rq_segment(bvec, rq, bio, iter) {
		if (ended) {
			zero_from(&bvec, 0);
			continue;
		}
		// vfs_iter_read moves pos, and the transfer needs the position where this segment began.
		loff_t offset = pos;
		b.bv_page = page;
		b.bv_offset = 0;
		b.bv_len = bvec.bv_len;
		struct iov_iter i;
		iov_iter_bvec(&i, READ, &b, 1, b.bv_len);
		ssize_t len = vfs_iter_read(lo->lo_backing_file, &i, &pos, 0);
		if (len < 0) {
			ret = (int)len;
			break;
		}
		ret = lo_do_transfer(lo, READ, page, 0, bvec.bv_page, bvec.bv_offset, (int)len, (sector_t)(offset >> 9));
		if (ret)
			break;
		flush_dcache_page(bvec.bv_page);
		if (len != bvec.bv_len) {
			zero_from(&bvec, (unsigned int)len);
			ended = true;
		}
	}
	__free_page(page);
	return ret;
}

// Serves both discard and write-zeroes; mode tells which kind of unmapping the file is asked for.
// Works on the whole request in one call, with no data segments involved.
int lo_fallocate(struct loop_device *lo, struct request *rq, loff_t pos, int mode)
{
	// Unmapping is the file's business: punch a hole or zero a range; the size stays.
	struct file *file = lo->lo_backing_file;
	mode |= FALLOC_FL_KEEP_SIZE;
	// loop_config_discard sets this flag only for a block device or for a file whose operations
	// have fallocate, so the test also guards the call through f_op below.
	if (!blk_queue_discard(lo->lo_queue))
		return -EOPNOTSUPP;
	int ret = file->f_op->fallocate(file, mode, pos, blk_rq_bytes(rq));
	if (unlikely(ret && ret != -EINVAL && ret != -EOPNOTSUPP))
		ret = -EIO;
	return ret;
}

int lo_req_flush(struct loop_device *lo, struct request *)
{
	int ret = vfs_fsync(lo->lo_backing_file, 0);
	if (unlikely(ret && ret != -EINVAL))
		ret = -EIO;
	return ret;
}

// Drops one of the two references lo_rw_aio sets up, and completes the request on the second drop.
// The segment array may still be in use by the submitting call after the file's completion has
// run, so it is freed here and not in the callback.
void lo_rw_aio_do_completion(struct loop_cmd *cmd)
{
	struct request *rq = blk_mq_rq_from_pdu(cmd);
	if (!atomic_dec_and_test(&cmd->ref))
		return;
	kfree(cmd->bvec);
	cmd->bvec = nullptr;
	blk_mq_complete_request(rq);
}

// Called by the file when an asynchronous call finishes, or by lo_rw_aio itself when the call
// finished at once. ret is the byte count or a negative error and is stored before the reference
// is dropped, because lo_complete_rq reads it.
void lo_rw_aio_complete(struct kiocb *iocb, long ret, long)
{
	struct loop_cmd *cmd = container_of(iocb, struct loop_cmd, iocb);
	cmd->css = nullptr;
	cmd->ret = ret;
	lo_rw_aio_do_completion(cmd);
}

// Sends the whole request to the file as one direct call. Returning 0 means that the request will
// be completed through lo_rw_aio_complete, whatever the outcome of the I/O; a nonzero return means
// nothing was sent and the caller must complete it.
int lo_rw_aio(struct loop_device *lo, struct loop_cmd *cmd, loff_t pos, bool rw)
{
	struct request *rq = blk_mq_rq_from_pdu(cmd);
	struct file *file = lo->lo_backing_file;
	struct bio *bio = rq->bio;
	struct bio_vec *bvec;
	unsigned int offset;
	int nr_bvec = 0;
	{
		struct bio_vec tmp;
		struct bvec_iter iter;
		struct bio *b;
		for_each_rq_segment(tmp, rq, b, iter)
			nr_bvec++;
	}
	if (rq->bio != rq->biotail) {
		// Several bios: one array of all their segments, as they iterate.
		bvec = (struct bio_vec *)kmalloc_array((size_t)nr_bvec, sizeof(struct bio_vec), GFP_NOIO);
		if (!bvec)
			return -EIO;
		cmd->bvec = bvec;
		struct bio_vec tmp;
		struct bvec_iter iter;
		struct bio *b;
		for_each_rq_segment(tmp, rq, b, iter)
			*bvec++ = tmp;
		bvec = cmd->bvec;
		offset = 0;
	} else {
		// One bio: its own vector from where its iterator stands.
		offset = bio->bi_iter.bi_bvec_done;
		// A bio can start inside its vector, for instance after lo_complete_rq has completed the
		// first part of a short read. The array is then used from the current entry on, and the
		// bytes already done in that entry are skipped through iov_offset.
		bvec = &bio->bi_io_vec[bio->bi_iter.bi_idx];
	}
	// One reference belongs to this function and one to the completion callback. Both exist before
	// the file is called, since the callback may run before write_iter or read_iter returns.
	atomic_set(&cmd->ref, 2);
	struct iov_iter iter;
	iov_iter_bvec(&iter, rw ? WRITE : READ, bvec, (unsigned long)nr_bvec, blk_rq_bytes(rq));
	iter.iov_offset = offset;
	cmd->iocb.ki_pos = pos;
	cmd->iocb.ki_filp = file;
	cmd->iocb.ki_complete = lo_rw_aio_complete;
	cmd->iocb.ki_flags = IOCB_DIRECT;
	cmd->iocb.ki_ioprio = 0;
	ssize_t ret;
	if (rw)
		ret = file->f_op->write_iter(&cmd->iocb, &iter);
	else
		ret = file->f_op->read_iter(&cmd->iocb, &iter);
	// If the call was queued, the request may be complete and reused as soon as this reference is
	// gone, so cmd must not be touched any more. If it was not queued, no callback will come: the
	// second reference is still there, keeps cmd valid and is dropped by the call below.
	lo_rw_aio_do_completion(cmd);
	if (ret != -EIOCBQUEUED)
		cmd->iocb.ki_complete(&cmd->iocb, (long)ret, 0);
	return 0;
}

int do_req_filebacked(struct loop_device *lo, struct request *rq)
{
	struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
	// Sector 8 of a device with offset 4096 is byte 8 * 512 + 4096 = 8192 of the file. The shift
	// is done in loff_t, so that large sector numbers do not lose their upper bits.
	loff_t pos = ((loff_t)blk_rq_pos(rq) << 9) + lo->lo_offset;
	switch (req_op(rq)) {
	case REQ_OP_FLUSH:
		return lo_req_flush(lo, rq);
	case REQ_OP_WRITE_ZEROES:
		// Keep the blocks allocated when the caller says not to unmap them.
		return lo_fallocate(lo, rq, pos,
				    (rq->cmd_flags & REQ_NOUNMAP) ? FALLOC_FL_ZERO_RANGE : FALLOC_FL_PUNCH_HOLE);
	case REQ_OP_DISCARD:
		return lo_fallocate(lo, rq, pos, FALLOC_FL_PUNCH_HOLE);
	case REQ_OP_WRITE:
		// The transfer is tested ahead of use_aio: transformed data have to pass through a bounce
		// page, which the direct call does not provide.
		if (lo->transfer)
			return lo_write_transfer(lo, rq, pos);
		if (cmd->use_aio)
			return lo_rw_aio(lo, cmd, pos, WRITE);
		return lo_write_simple(lo, rq, pos);
	case REQ_OP_READ:
		if (lo->transfer)
			return lo_read_transfer(lo, rq, pos);
		if (cmd->use_aio)
			return lo_rw_aio(lo, cmd, pos, READ);
		return lo_read_simple(lo, rq, pos);
	default:
		WARN_ON_ONCE(1);
		return -EIO;
	}
}

// Runs in the device's worker thread, one request at a time. Writing operations, which include
// discard and write-zeroes, are refused on a read-only device before the file is touched.
void loop_handle_cmd(struct loop_cmd *cmd)
{
	struct request *rq = blk_mq_rq_from_pdu(cmd);
	const bool write = op_is_write(req_op(rq));
	struct loop_device *lo = (struct loop_device *)rq->q->queuedata;
	int ret = 0;
	if (write && (lo->lo_flags & LO_FLAGS_READ_ONLY)) {
		ret = -EIO;
		goto failed;
	}
	ret = do_req_filebacked(lo, rq);
failed:
	// An asynchronous call that went out completes the request itself.
	if (!cmd->use_aio || ret) {
		// Also reached with use_aio set when the request failed before anything was sent; without
		// this nobody would complete it. lo_complete_rq then sees a negative ret and ends the
		// request with an error.
		cmd->ret = ret ? -EIO : 0;
		blk_mq_complete_request(rq);
	}
}

void loop_queue_work(struct kthread_work *work)
{
	struct loop_cmd *cmd = container_of(work, struct loop_cmd, work);
	loop_handle_cmd(cmd);
}

int loop_kthread_worker_fn(void *worker_ptr)
{
	// Reclaim must not wait on I/O through this very device.
	current->flags |= PF_LESS_THROTTLE | PF_MEMALLOC_NOIO;
	return kthread_worker_fn(worker_ptr);
}

// Hands the request to the worker thread and returns at once, since the file operations may sleep.
// The choice between buffered and direct I/O is made here and kept in the command; a later switch
// waits for this request, because __loop_update_dio freezes the queue of a bound device.
blk_status_t loop_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
	struct loop_device *lo = (struct loop_device *)rq->q->queuedata;
	blk_mq_start_request(rq);
	// Covers requests that arrive before binding has finished or once unbinding has begun. The
	// worker thread exists for the whole of the bound state, so nothing is queued to a stopped
	// one.
	if (lo->lo_state != LO_STATE_BOUND)
		return BLK_STS_IOERR;
	switch (req_op(rq)) {
	case REQ_OP_FLUSH:
	case REQ_OP_DISCARD:
	case REQ_OP_WRITE_ZEROES:
		// These run synchronously in the worker through vfs_fsync or fallocate, so loop_handle_cmd
		// has to complete them itself.
		cmd->use_aio = false;
		break;
	default:
		cmd->use_aio = lo->use_dio;
		break;
	}
	cmd->css = nullptr;
	kthread_queue_work(&lo->worker, &cmd->work);
	return BLK_STS_OK;
}

// Ends the request with the result left in cmd->ret. A direct read that returned fewer bytes than
// asked for, with no error, is the one case that goes past the first test.
void lo_complete_rq(struct request *rq)
{
	struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
	blk_status_t ret = BLK_STS_OK;
	if (!cmd->use_aio || cmd->ret < 0 || cmd->ret == blk_rq_bytes(rq) || req_op(rq) != REQ_OP_READ) {
		if (cmd->ret < 0)
			ret = BLK_STS_IOERR;
		goto end_io;
	}
	// A short direct read: what came is completed, the rest is asked for again; nothing at
	// all means the file ended, which is an error here.
	if (cmd->ret) {
		// For an 8192-byte read that brought 4096 bytes, this completes the first 4096 and moves
		// the request's position on. After the requeue, do_req_filebacked computes pos from the
		// new start, and lo_rw_aio asks for the remaining 4096.
		blk_update_request(rq, BLK_STS_OK, (unsigned int)cmd->ret);
		cmd->ret = 0;
		blk_mq_requeue_request(rq, true);
	} else {
		// The buffers are cleared before the error is reported, so that they do not hold whatever
		// was in those pages before.
		if (cmd->use_aio) {
			for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
				zero_fill_bio(bio);
		}
		ret = BLK_STS_IOERR;
end_io:
		blk_mq_end_request(rq, ret);
	}
}

// Runs when a request is set up with the tag set, not at each use: the work item is then queued
// again and again by loop_queue_rq with the same function.
int loop_init_request(struct blk_mq_tag_set *, struct request *rq, unsigned int, unsigned int)
{
	struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
	kthread_init_work(&cmd->work, loop_queue_work);
	return 0;
}

const struct blk_mq_ops loop_mq_ops = {
	.queue_rq = loop_queue_rq,
	.complete = lo_complete_rq,
	.init_request = loop_init_request,
};

// ---- The "loop" attribute group, present while the device is bound.

struct loop_device *dev_to_loop(struct device *dev) { return (struct loop_device *)dev_to_disk(dev)->private_data; }

// Sysfs reads do not take loop_control_lock, so lo_lock is what keeps the file from being
// exchanged or cleared while its path is built. Writers of lo_backing_file on a bound device take
// lo_lock as well.
ssize_t backing_file_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct loop_device *lo = dev_to_loop(dev);
	char *p = nullptr;
	ssize_t ret;
	spin_lock_irq(&lo->lo_lock);
	if (lo->lo_backing_file)
		p = file_path(lo->lo_backing_file, buf, (int)PAGE_SIZE - 1);
	spin_unlock_irq(&lo->lo_lock);
	// With no file p is still null, PTR_ERR gives 0 and the attribute reads as empty; a failed
	// path lookup gives its error code.
	if (IS_ERR_OR_NULL(p))
		ret = PTR_ERR(p);
	else {
		ret = (ssize_t)strlen(p);
		// file_path builds the path at the end of the buffer, so it is moved to the front, and the
		// two may overlap. The limit of PAGE_SIZE - 1 leaves room for the newline: with 4096-byte
		// pages the longest path has 4094 characters, the newline goes to index 4094 and the zero
		// to 4095.
		memmove(buf, p, (size_t)ret);
		buf[ret++] = '\n';
		buf[ret] = 0;
	}
	return ret;
}

ssize_t offset_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_offset);
}
ssize_t sizelimit_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_loop(dev)->lo_sizelimit);
}
ssize_t flag_show(struct device *dev, char *buf, int flag)
{
	return sprintf(buf, "%s\n", (dev_to_loop(dev)->lo_flags & flag) ? "1" : "0");
}
ssize_t autoclear_show(struct device *dev, struct device_attribute *, char *buf)
{
	return flag_show(dev, buf, LO_FLAGS_AUTOCLEAR);
}
ssize_t partscan_show(struct device *dev, struct device_attribute *, char *buf)
{
	return flag_show(dev, buf, LO_FLAGS_PARTSCAN);
}
ssize_t dio_show(struct device *dev, struct device_attribute *, char *buf)
{
	return flag_show(dev, buf, LO_FLAGS_DIRECT_IO);
}

DEVICE_ATTR_RO(backing_file);
DEVICE_ATTR_RO(offset);
DEVICE_ATTR_RO(sizelimit);
DEVICE_ATTR_RO(autoclear);
DEVICE_ATTR_RO(partscan);
DEVICE_ATTR_RO(dio);

struct attribute *loop_attrs[] = {
	&dev_attr_backing_file.attr, &dev_attr_offset.attr, &dev_attr_sizelimit.attr,
	&dev_attr_autoclear.attr,    &dev_attr_partscan.attr, &dev_attr_dio.attr,
	nullptr,
};

const struct attribute_group loop_attribute_group = {
	.name = "loop",
	.attrs = loop_attrs,
};

// A failure does not stop the binding; it is remembered so that loop_sysfs_exit does not remove a
// group that was not created.
void loop_sysfs_init(struct loop_device *lo)
{
	lo->sysfs_inited = !sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

void loop_sysfs_exit(struct loop_device *lo)
{
	if (lo->sysfs_inited)
		sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
	lo->sysfs_inited = false;
}

// Sets what the device offers for discard and write-zeroes from what its file can do. Must run
// after the key has been taken over, which is why both loop_configure and loop_set_status call it
// after loop_apply_info.
void loop_config_discard(struct loop_device *lo)
{
	struct file *file = lo->lo_backing_file;
	struct inode *inode = file->f_mapping->host;
	struct request_queue *q = lo->lo_queue;
	unsigned int max_discard_sectors, granularity = 0;
	// A key means the file holds transformed data: a hole would not read back as zeros.
	if (S_ISBLK(inode->i_mode) && !lo->lo_encrypt_key_size) {
		struct request_queue *backingq = bdev_get_queue(I_BDEV(inode));
		// A file that is a block device passes on its own write-zeroes limit, so 0 there turns
		// discard off here too. Its physical block size stands in when it reports no discard
		// granularity.
		max_discard_sectors = backingq->limits.max_write_zeroes_sectors;
		granularity = backingq->limits.discard_granularity ? backingq->limits.discard_granularity
								   : backingq->limits.physical_block_size;
	} else if (!file->f_op->fallocate || lo->lo_encrypt_key_size) {
		max_discard_sectors = 0;
	} else {
		// The request's length in bytes is held in an unsigned int, so the limit is 8388607
		// sectors: one more would make 2^32 bytes and wrap to 0.
		max_discard_sectors = UINT_MAX >> 9;
		granularity = (unsigned int)inode->i_sb->s_blocksize;
	}
	if (max_discard_sectors) {
		q->limits.discard_granularity = granularity;
		blk_queue_max_discard_sectors(q, max_discard_sectors);
		blk_queue_max_write_zeroes_sectors(q, max_discard_sectors);
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, q);
	} else {
		q->limits.discard_granularity = 0;
		blk_queue_max_discard_sectors(q, 0);
		blk_queue_max_write_zeroes_sectors(q, 0);
		blk_queue_flag_clear(QUEUE_FLAG_DISCARD, q);
	}
	q->limits.discard_alignment = 0;
}

// Copies the rotational property of the device under the file's file system. With no such device
// the loop device counts as non-rotational.
void loop_update_rotational(struct loop_device *lo)
{
	struct block_device *file_bdev = lo->lo_backing_file->f_mapping->host->i_sb->s_bdev;
	struct request_queue *file_q = file_bdev ? bdev_get_queue(file_bdev) : nullptr;
	bool nonrot = true;
	if (file_q && !blk_queue_nonrot(file_q))
		nonrot = false;
	if (nonrot)
		blk_queue_flag_set(QUEUE_FLAG_NONROT, lo->lo_queue);
	else
		blk_queue_flag_clear(QUEUE_FLAG_NONROT, lo->lo_queue);
}

// Checks again whether direct I/O is possible after the file or the block size has changed. It is
// asked for if the file was opened with O_DIRECT or if it is on now, so a change of file or block
// size can turn it off when the alignment no longer fits.
void loop_update_dio(struct loop_device *lo)
{
	__loop_update_dio(lo, (lo->lo_backing_file->f_flags & O_DIRECT) | lo->use_dio);
}

// Must be called without loop_control_lock: the scan takes the block device's mutex and may open
// the device, which comes back into lo_open. A failure is just logged, and the binding stands.
void loop_reread_partitions(struct loop_device *lo, struct block_device *bdev)
{
	int rc = blkdev_reread_part(bdev);
	if (rc)
		pr_warn("%s: partition scan of loop%d (%s) failed (rc=%d)\n", "loop_reread_partitions", lo->lo_number,
			lo->lo_file_name, rc);
}

// Looks at the inode behind the mapping, so that a device node in some file system is recognised
// by the device it stands for.
bool is_loop_device(struct file *file)
{
	struct inode *i = file->f_mapping->host;
	return i && S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

// The file may itself be a loop device: follow the chain of bound loops down to a file,
// refusing one that leads back to this device or through one that is not bound.
int loop_validate_file(struct file *file, struct block_device *bdev)
{
	struct inode *inode = file->f_mapping->host;
	struct file *f = file;
	while (is_loop_device(f)) {
		struct block_device *fbdev = I_BDEV(f->f_mapping->host);
		// Compares the disks as well as the block devices, so that a partition of this device is
		// refused like the whole device. Letting it through would make the device its own backing
		// store, with requests that wait on themselves.
		if (fbdev == bdev || (fbdev->bd_disk && fbdev->bd_disk == bdev->bd_disk))
			return -EBADF;
		// private_data is null once LOOP_CTL_REMOVE has begun to take the device away. The caller
		// holds loop_control_lock, which keeps the states and files along the chain from changing
		// during the walk.
		struct loop_device *l = fbdev->bd_disk ? (struct loop_device *)fbdev->bd_disk->private_data : nullptr;
		if (!l || l->lo_state != LO_STATE_BOUND)
			return -EINVAL;
		f = l->lo_backing_file;
	}
	inode = f->f_mapping->host;
	if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
		return -EINVAL;
	return 0;
}

// Releases the current transfer, if any.
int loop_release_xfer(struct loop_device *lo)
{
	int err = 0;
	struct loop_func_table *xfer = lo->lo_encryption;
	if (xfer) {
		if (xfer->release)
			err = xfer->release(lo);
		// The device's pointers are cleared before the module reference goes, as the table and its
		// functions may vanish with the module. They are cleared even if release failed, and the
		// error is still returned.
		lo->transfer = nullptr;
		lo->lo_encryption = nullptr;
		module_put(xfer->owner);
	}
	return err;
}

// Takes over the record's settings. The new transfer is checked and started before the old
// one is let go, so that a refused change leaves the device transforming as before.
int loop_apply_info(struct loop_device *lo, const struct loop_info64 *info)
{
	// The cast also catches a negative size from an old record, which arrives here as a very large
	// unsigned number. This bound is what keeps the key copy below inside lo_encrypt_key.
	if ((unsigned int)info->lo_encrypt_key_size > LO_KEY_SIZE)
		return -EINVAL;
	struct loop_func_table *xfer = nullptr;
	u32 type = info->lo_encrypt_type;
	if (type) {
		if (type >= MAX_LO_CRYPT)
			return -EINVAL;
		xfer = xfer_funcs[type];
		if (!xfer)
			return -EINVAL;
	} else {
		xfer = nullptr;
	}
	// The reference keeps the module that owns the transfer loaded while the device uses it.
	// loop_release_xfer gives it back, as do the failure paths below.
	if (xfer && !try_module_get(xfer->owner))
		return -EINVAL;
	// The new transfer's init sees the key it will be used with.
	if (xfer && xfer->init) {
		int err = xfer->init(lo, info);
		if (err) {
			module_put(xfer->owner);
			return err;
		}
	}
	int err = loop_release_xfer(lo);
	if (err) {
		if (xfer) {
			if (xfer->release)
				xfer->release(lo);
			module_put(xfer->owner);
		}
		return err;
	}
	lo->lo_encryption = xfer;
	// The caller's flags as given: a status change then keeps what it may not change.
	lo->lo_flags = (int)info->lo_flags;
	lo->lo_offset = (loff_t)info->lo_offset;
	lo->lo_sizelimit = (loff_t)info->lo_sizelimit;
	memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
	memcpy(lo->lo_crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
	// The names come from user space and may fill the field without a terminating zero, while
	// loop_reread_partitions prints lo_file_name as a string.
	lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
	lo->lo_crypt_name[LO_NAME_SIZE - 1] = 0;
	lo->transfer = xfer ? xfer->transfer : nullptr;
	lo->ioctl = xfer ? xfer->ioctl : nullptr;
	lo->lo_encrypt_key_size = (int)info->lo_encrypt_key_size;
	lo->lo_init[0] = (u32)info->lo_init[0];
	lo->lo_init[1] = (u32)info->lo_init[1];
	// Without a key the former owner stays recorded, which does no harm: loop_set_status compares
	// owners just when the key size is not 0.
	if (info->lo_encrypt_key_size) {
		memcpy(lo->lo_encrypt_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
		lo->lo_key_owner = current_uid();
	}
	return 0;
}

// Starts the thread that runs the device's requests. It must succeed before the state becomes
// bound, as loop_queue_rq queues to lo->worker without checking that it exists.
int loop_prepare_queue(struct loop_device *lo)
{
	kthread_init_worker(&lo->worker);
	lo->worker_task = kthread_create(loop_kthread_worker_fn, &lo->worker, "loop%d", lo->lo_number);
	if (IS_ERR(lo->worker_task))
		return -ENOMEM;
	wake_up_process(lo->worker_task);
	set_user_nice(lo->worker_task, -20);
	return 0;
}

// Finishes what is still queued before stopping the thread. The caller must have made sure that
// nothing new is queued, which the rundown state does through loop_queue_rq.
void loop_unprepare_queue(struct loop_device *lo)
{
	kthread_flush_worker(&lo->worker);
	kthread_stop(lo->worker_task);
}

// Binds the device to the file behind config->fd. The checks come first, then the transfer and the
// worker thread, then the queue limits and the size, and the bound state last. On success the
// reference from fget stays with the device until __loop_clr_fd; on failure it is dropped here.
int loop_configure(struct loop_device *lo, fmode_t mode, struct block_device *bdev,
		   const struct loop_config *config)
{
	struct file *file = fget(config->fd);
	if (!file)
		return -EBADF;
	struct inode *inode;
	struct address_space *mapping;
	struct block_device *claimed_bdev = nullptr;
	int error;
	loff_t size;
	bool partscan, dio;
	unsigned short bsize;

	// Keeps other exclusive openers out while the device is set up.
	if (!(mode & FMODE_EXCL)) {
		claimed_bdev = bd_start_claiming(bdev, (void *)loop_configure);
		if (IS_ERR(claimed_bdev)) {
			error = (int)PTR_ERR(claimed_bdev);
			goto out_putf;
		}
	}
	error = mutex_lock_killable(&loop_control_lock);
	if (error)
		goto out_bdev;
	error = -EBUSY;
	// Also refuses a device in rundown, so a new binding cannot start until __loop_clr_fd has
	// finished with the old one.
	if (lo->lo_state != LO_STATE_UNBOUND)
		goto out_unlock;
	error = loop_validate_file(file, bdev);
	if (error)
		goto out_unlock;
	mapping = file->f_mapping;
	inode = mapping->host;
	error = -EINVAL;
	if ((config->info.lo_flags & ~LOOP_CONFIGURE_SETTABLE_FLAGS) != 0)
		goto out_unlock;
	if (config->block_size) {
		u32 bs = config->block_size;
		// bs & (bs - 1) is 0 just for powers of two: 4096 & 4095 gives 0, while 1536 & 1535 gives
		// 1024. The error is the -EINVAL set above the flags test.
		if (bs < 512 || bs > PAGE_SIZE || (bs & (bs - 1)))
			goto out_unlock;
	}
	error = loop_apply_info(lo, &config->info);
	if (error)
		goto out_unlock;
	// The device is writable if the file was opened for writing, the device was opened for writing
	// and the file has a write_iter. Otherwise the flag is forced on, whatever the caller asked
	// for.
	if (!(file->f_mode & FMODE_WRITE) || !(mode & FMODE_WRITE) || !file->f_op->write_iter)
		lo->lo_flags |= LO_FLAGS_READ_ONLY;
	error = loop_prepare_queue(lo);
	if (error)
		goto out_unlock;
	set_device_ro(bdev, (lo->lo_flags & LO_FLAGS_READ_ONLY) != 0);
	// Direct I/O starts off and is switched on below when asked for and possible, so that
	// the queue's merging follows it as it does for a later change.
	dio = lo->lo_flags & LO_FLAGS_DIRECT_IO;
	lo->use_dio = false;
	lo->lo_flags &= ~LO_FLAGS_DIRECT_IO;
	lo->lo_device = bdev;
	lo->lo_backing_file = file;
	// Kept so that __loop_clr_fd and loop_change_fd can give the file its own mask back when it is
	// let go.
	lo->old_gfp_mask = mapping_gfp_mask(mapping);
	// The file's page cache must not recurse into I/O or the file system under reclaim.
	mapping_set_gfp_mask(mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
	// Announcing a write cache makes the block layer send flush requests, which lo_req_flush turns
	// into an fsync of the file.
	if (!(lo->lo_flags & LO_FLAGS_READ_ONLY) && file->f_op->fsync)
		blk_queue_write_cache(lo->lo_queue, true, false);
	if (config->block_size)
		bsize = (unsigned short)config->block_size;
	else if ((lo->lo_backing_file->f_flags & O_DIRECT) && inode->i_sb->s_bdev)
		bsize = backing_alignment(file);
	else
		bsize = 512;
	blk_queue_logical_block_size(lo->lo_queue, bsize);
	blk_queue_physical_block_size(lo->lo_queue, bsize);
	blk_queue_io_min(lo->lo_queue, bsize);
	loop_config_discard(lo);
	loop_update_rotational(lo);
	__loop_update_dio(lo, (file->f_flags & O_DIRECT) || dio);
	loop_sysfs_init(lo);
	size = get_loop_size(lo, file);
	loop_set_size(lo, size);
	set_blocksize(bdev, S_ISBLK(inode->i_mode) ? (int)I_BDEV(inode)->bd_block_size : (int)PAGE_SIZE);
	// From here on loop_queue_rq accepts requests, so the file, worker, limits and size must be in
	// place before it. The partition scan below reads from the device and depends on this.
	lo->lo_state = LO_STATE_BOUND;
	if (part_shift)
		lo->lo_flags |= LO_FLAGS_PARTSCAN;
	partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
	if (partscan)
		lo->lo_disk->flags &= ~GENHD_FL_NO_PART_SCAN;
	// Held until unbinding: the device stays while a file is bound to it.
	bdgrab(bdev);
	mutex_unlock(&loop_control_lock);
	// The decision was copied into partscan under the mutex, since the scan has to run after it is
	// released.
	if (partscan)
		loop_reread_partitions(lo, bdev);
	if (claimed_bdev)
		bd_abort_claiming(bdev, claimed_bdev, (void *)loop_configure);
	return 0;

out_unlock:
	mutex_unlock(&loop_control_lock);
out_bdev:
	if (claimed_bdev)
		bd_abort_claiming(bdev, claimed_bdev, (void *)loop_configure);
out_putf:
	fput(file);
	return error;
}

// Takes a device apart that the caller has already put in rundown state. That state keeps others
// from binding, changing or removing it while the mutex is dropped for the partition scan in the
// middle. release tells whether the call comes from the last close.
int __loop_clr_fd(struct loop_device *lo, bool release)
{
	struct file *filp = nullptr;
	gfp_t gfp = lo->old_gfp_mask;
	struct block_device *bdev = lo->lo_device;
	int err = 0;
	bool partscan = false;
	int lo_number;

	mutex_lock(&loop_control_lock);
	if (WARN_ON_ONCE(lo->lo_state != LO_STATE_RUNDOWN)) {
		err = -ENXIO;
		goto out_unlock;
	}
	filp = lo->lo_backing_file;
	if (filp == nullptr) {
		err = -EINVAL;
		goto out_unlock;
	}
	// Waits until the requests under way are done, so that the worker is not using the file, the
	// transfer or the key while they are taken away below.
	blk_mq_freeze_queue(lo->lo_queue);
	spin_lock_irq(&lo->lo_lock);
	lo->lo_backing_file = nullptr;
	spin_unlock_irq(&lo->lo_lock);
	loop_release_xfer(lo);
	lo->transfer = nullptr;
	lo->ioctl = nullptr;
	lo->lo_device = nullptr;
	lo->lo_encryption = nullptr;
	lo->lo_offset = 0;
	lo->lo_sizelimit = 0;
	lo->lo_encrypt_key_size = 0;
	memset(lo->lo_encrypt_key, 0, LO_KEY_SIZE);
	memset(lo->lo_crypt_name, 0, LO_NAME_SIZE);
	memset(lo->lo_file_name, 0, LO_NAME_SIZE);
	blk_queue_logical_block_size(lo->lo_queue, 512);
	blk_queue_physical_block_size(lo->lo_queue, 512);
	blk_queue_io_min(lo->lo_queue, 512);
	if (bdev) {
		bdput(bdev);
		invalidate_bdev(bdev);
		bdev->bd_inode->i_mapping->wb_err = 0;
	}
	set_capacity(lo->lo_disk, 0);
	loop_sysfs_exit(lo);
	if (bdev) {
		bd_set_size(bdev, 0);
		kobject_uevent(&disk_to_dev(bdev->bd_disk)->kobj, KOBJ_CHANGE);
	}
	// The file may be used by others after this, so its page cache gets back the allocation mask
	// it had before binding.
	mapping_set_gfp_mask(filp->f_mapping, gfp);
	blk_mq_unfreeze_queue(lo->lo_queue);
	partscan = lo->lo_flags & LO_FLAGS_PARTSCAN && bdev;
	lo_number = lo->lo_number;
	// The queue runs again but the state is rundown, so loop_queue_rq fails new requests instead
	// of queueing them, and the thread can be stopped.
	loop_unprepare_queue(lo);
out_unlock:
	mutex_unlock(&loop_control_lock);
	// With the capacity now 0 the scan finds nothing and drops the partitions of the former file.
	// Its error is logged and then cleared, as the unbinding itself has succeeded.
	if (partscan) {
		// At the last close the block device's own mutex is held already.
		if (release)
			err = __blkdev_reread_part(bdev);
		else
			err = blkdev_reread_part(bdev);
		if (err)
			pr_warn("%s: partition scan of loop%d failed (rc=%d)\n", "__loop_clr_fd", lo_number, err);
		err = 0;
	}
	// The device becomes unbound in a second step, after the scan. Were it done earlier, another
	// process could bind it and then lose its flags here, or have its partitions rescanned by this
	// call.
	mutex_lock(&loop_control_lock);
	lo->lo_flags = 0;
	if (!part_shift)
		lo->lo_disk->flags |= GENHD_FL_NO_PART_SCAN;
	lo->lo_state = LO_STATE_UNBOUND;
	mutex_unlock(&loop_control_lock);
	// Outside the lock: releasing the file may take the block device's mutex.
	if (filp)
		fput(filp);
	return err;
}

// The count includes the caller's own open, so 1 means that nobody else has the device. The state
// is set to rundown under the mutex, so that of two callers just one goes on to __loop_clr_fd.
int loop_clr_fd(struct loop_device *lo)
{
	int err = mutex_lock_killable(&loop_control_lock);
	if (err)
		return err;
	if (lo->lo_state != LO_STATE_BOUND) {
		err = -ENXIO;
		goto out_unlock;
	}
	// Others have it open: it is unbound at the last close.
	if (atomic_read(&lo->lo_open_count) > 1) {
		lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
		mutex_unlock(&loop_control_lock);
		return 0;
	}
	lo->lo_state = LO_STATE_RUNDOWN;
	mutex_unlock(&loop_control_lock);
	return __loop_clr_fd(lo, false);
out_unlock:
	mutex_unlock(&loop_control_lock);
	return err;
}

// Changes the settings of a bound device without unbinding it. Requests are held off by the frozen
// queue while offset, key and transfer change, so that a request does not see a mixture of old and
// new.
int loop_set_status(struct loop_device *lo, const struct loop_info64 *info)
{
	int err;
	struct block_device *bdev;
	kuid_t uid = current_uid();
	int prev_lo_flags;
	bool partscan = false;
	bool size_changed = false;

	err = mutex_lock_killable(&loop_control_lock);
	if (err)
		return err;
	// Once a key is set, the settings can be changed by the user who set it or by one with
	// CAP_SYS_ADMIN.
	if (lo->lo_encrypt_key_size && !uid_eq(lo->lo_key_owner, uid) && !capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out_unlock;
	}
	if (lo->lo_state != LO_STATE_BOUND) {
		err = -ENXIO;
		goto out_unlock;
	}
	// The device's page cache is indexed by position on the device. After a change of offset the
	// same position means other bytes of the file, so dirty pages are written to the old place and
	// cached ones dropped first.
	if (lo->lo_offset != (loff_t)info->lo_offset || lo->lo_sizelimit != (loff_t)info->lo_sizelimit) {
		size_changed = true;
		sync_blockdev(lo->lo_device);
		invalidate_bdev(lo->lo_device);
	}
	blk_mq_freeze_queue(lo->lo_queue);
	// Pages may have been cached again between the invalidation and the freeze. Nothing has been
	// changed yet, so the caller can simply try again.
	if (size_changed && lo->lo_device->bd_inode->i_mapping->nrpages) {
		err = -EAGAIN;
		pr_warn("%s: loop%d (%s) has still dirty pages (nrpages=%lu)\n", "loop_set_status", lo->lo_number,
			lo->lo_file_name, lo->lo_device->bd_inode->i_mapping->nrpages);
		goto out_unfreeze;
	}
	prev_lo_flags = lo->lo_flags;
	err = loop_apply_info(lo, info);
	if (err)
		goto out_unfreeze;
	// Autoclear comes and goes; partscan only comes; read-only and direct I/O stay.
	lo->lo_flags = (int)(info->lo_flags & LOOP_SET_STATUS_SETTABLE_FLAGS) |
		       (prev_lo_flags & ~LOOP_SET_STATUS_CLEARABLE_FLAGS);
	// loop_apply_info has stored the new offset and limit by now, which get_loop_size reads from
	// the device.
	if (size_changed)
		loop_set_size(lo, get_loop_size(lo, lo->lo_backing_file));
	loop_config_discard(lo);
	__loop_update_dio(lo, lo->use_dio);
out_unfreeze:
	blk_mq_unfreeze_queue(lo->lo_queue);
	if (!err && (lo->lo_flags & LO_FLAGS_PARTSCAN) && !(prev_lo_flags & LO_FLAGS_PARTSCAN)) {
		lo->lo_disk->flags &= ~GENHD_FL_NO_PART_SCAN;
		bdev = lo->lo_device;
		partscan = true;
	}
out_unlock:
	mutex_unlock(&loop_control_lock);
	if (partscan)
		loop_reread_partitions(lo, bdev);
	return err;
}

// Fills the record under the mutex, then asks the file system about the file after dropping it.
// Clearing the record first also leaves the key and its size at 0 for a caller without
// CAP_SYS_ADMIN.
int loop_get_status(struct loop_device *lo, struct loop_info64 *info)
{
	int ret = mutex_lock_killable(&loop_control_lock);
	if (ret)
		return ret;
	if (lo->lo_state != LO_STATE_BOUND) {
		mutex_unlock(&loop_control_lock);
		return -ENXIO;
	}
	memset(info, 0, sizeof(*info));
	info->lo_number = (u32)lo->lo_number;
	info->lo_offset = (u64)lo->lo_offset;
	info->lo_sizelimit = (u64)lo->lo_sizelimit;
	// A value the record cannot carry back as it was set.
	if (lo->lo_offset < 0 || lo->lo_sizelimit < 0) {
		mutex_unlock(&loop_control_lock);
		return -EOVERFLOW;
	}
	info->lo_flags = (u32)lo->lo_flags;
	memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
	memcpy(info->lo_crypt_name, lo->lo_crypt_name, LO_NAME_SIZE);
	info->lo_encrypt_type = lo->lo_encryption ? (u32)lo->lo_encryption->number : 0;
	if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
		info->lo_encrypt_key_size = (u32)lo->lo_encrypt_key_size;
		memcpy(info->lo_encrypt_key, lo->lo_encrypt_key, (size_t)lo->lo_encrypt_key_size);
	}
	// The path is held by its own reference, so it stays valid for vfs_getattr even if the device
	// is unbound meanwhile. The query may wait on the file system, and is therefore kept out of
	// the mutex.
	struct path path = lo->lo_backing_file->f_path;
	path_get(&path);
	mutex_unlock(&loop_control_lock);
	struct kstat stat;
	ret = vfs_getattr(&path, &stat, STATX_INO, AT_STATX_SYNC_AS_STAT);
	if (!ret) {
		info->lo_device = new_encode_dev(stat.dev);
		info->lo_inode = stat.ino;
		info->lo_rdevice = new_encode_dev(stat.rdev);
	}
	path_put(&path);
	return ret;
}

// The old records (the native one and the 32-bit caller's) to and from loop_info64. The
// name field is the cipher's for the crypto-API transfer, else the file's.
template <typename Old> void loop_info64_from_old(const Old &info, struct loop_info64 *info64)
{
	memset(info64, 0, sizeof(*info64));
	info64->lo_number = (u32)info.lo_number;
	info64->lo_device = info.lo_device;
	info64->lo_inode = info.lo_inode;
	info64->lo_rdevice = info.lo_rdevice;
	// Widened with its sign, the same way loop_info64_to_old widens it when it checks that an
	// offset has survived the round trip.
	info64->lo_offset = (u64)(s64)info.lo_offset;
	info64->lo_sizelimit = 0;
	info64->lo_encrypt_type = (u32)info.lo_encrypt_type;
	info64->lo_encrypt_key_size = (u32)info.lo_encrypt_key_size;
	info64->lo_flags = (u32)info.lo_flags;
	info64->lo_init[0] = info.lo_init[0];
	info64->lo_init[1] = info.lo_init[1];
	if (info.lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info64->lo_crypt_name, info.lo_name, LO_NAME_SIZE);
	else
		memcpy(info64->lo_file_name, info.lo_name, LO_NAME_SIZE);
	memcpy(info64->lo_encrypt_key, info.lo_encrypt_key, LO_KEY_SIZE);
}

// -EOVERFLOW when a value does not survive the narrowing (the init values only where they
// are narrower).
template <typename Old> int loop_info64_to_old(const struct loop_info64 *info64, Old *info)
{
	using num = decltype(info->lo_number);
	using ulong_t = decltype(info->lo_inode);
	memset(info, 0, sizeof(*info));
	info->lo_number = (num)info64->lo_number;
	info->lo_device = (u32)info64->lo_device;
	info->lo_inode = (ulong_t)info64->lo_inode;
	info->lo_rdevice = (u32)info64->lo_rdevice;
	info->lo_offset = (num)info64->lo_offset;
	info->lo_encrypt_type = (num)info64->lo_encrypt_type;
	info->lo_encrypt_key_size = (num)info64->lo_encrypt_key_size;
	info->lo_flags = (num)info64->lo_flags;
	info->lo_init[0] = (ulong_t)info64->lo_init[0];
	info->lo_init[1] = (ulong_t)info64->lo_init[1];
	if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
		memcpy(info->lo_name, info64->lo_crypt_name, LO_NAME_SIZE);
	else
		memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);
	memcpy(info->lo_encrypt_key, info64->lo_encrypt_key, LO_KEY_SIZE);
	// An offset of 3221225472 (3 GiB) becomes -1073741824 in a 32-bit int. Widened again with its
	// sign it differs from the original, so the caller gets -EOVERFLOW and not a wrong offset.
	if (info->lo_device != info64->lo_device || info->lo_rdevice != info64->lo_rdevice ||
	    info->lo_inode != info64->lo_inode || (u64)(s64)info->lo_offset != info64->lo_offset)
		return -EOVERFLOW;
	if (sizeof(ulong_t) < sizeof(u64) && (info->lo_init[0] != info64->lo_init[0] || info->lo_init[1] != info64->lo_init[1]))
		return -EOVERFLOW;
	return 0;
}

int loop_set_status_old(struct loop_device *lo, const struct loop_info __user *arg)
{
	struct loop_info info;
	struct loop_info64 info64;
	if (copy_from_user(&info, arg, sizeof(struct loop_info)))
		return -EFAULT;
	loop_info64_from_old(info, &info64);
	return loop_set_status(lo, &info64);
}

int loop_set_status64(struct loop_device *lo, const struct loop_info64 __user *arg)
{
	struct loop_info64 info64;
	if (copy_from_user(&info64, arg, sizeof(struct loop_info64)))
		return -EFAULT;
	return loop_set_status(lo, &info64);
}

int loop_get_status_old(struct loop_device *lo, struct loop_info __user *arg)
{
	struct loop_info info;
	struct loop_info64 info64;
	if (!arg)
		return -EINVAL;
	int err = loop_get_status(lo, &info64);
	if (!err)
		err = loop_info64_to_old(&info64, &info);
	if (!err && copy_to_user(arg, &info, sizeof(info)))
		err = -EFAULT;
	return err;
}

int loop_get_status64(struct loop_device *lo, struct loop_info64 __user *arg)
{
	struct loop_info64 info64;
	if (!arg)
		return -EINVAL;
	int err = loop_get_status(lo, &info64);
	if (!err && copy_to_user(arg, &info64, sizeof(info64)))
		err = -EFAULT;
	return err;
}

// Exchanges the file behind a bound read-only device while it stays in use. Both files must give
// the same number of sectors, so the capacity need not change. The new file's reference passes to
// the device, and the old one's is dropped after the mutex is released.
int loop_change_fd(struct loop_device *lo, struct block_device *bdev, unsigned int arg)
{
	struct file *file = nullptr, *old_file;
	int error;
	bool partscan;
	error = mutex_lock_killable(&loop_control_lock);
	if (error)
		return error;
	error = -ENXIO;
	if (lo->lo_state != LO_STATE_BOUND)
		goto out_err;
	// Only a read-only device may have its file swapped under it.
	error = -EINVAL;
	if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
		goto out_err;
	error = -EBADF;
	file = fget(arg);
	if (!file)
		goto out_err;
	error = loop_validate_file(file, bdev);
	if (error)
		goto out_err;
	old_file = lo->lo_backing_file;
	error = -EINVAL;
	if (get_loop_size(lo, file) != get_loop_size(lo, old_file))
		goto out_err;
	blk_mq_freeze_queue(lo->lo_queue);
	// Each file's own mask moves with it: the old file gets its saved mask back before
	// old_gfp_mask is overwritten with the new file's.
	mapping_set_gfp_mask(old_file->f_mapping, lo->old_gfp_mask);
	spin_lock_irq(&lo->lo_lock);
	lo->lo_backing_file = file;
	spin_unlock_irq(&lo->lo_lock);
	lo->old_gfp_mask = mapping_gfp_mask(file->f_mapping);
	mapping_set_gfp_mask(file->f_mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
	loop_update_dio(lo);
	blk_mq_unfreeze_queue(lo->lo_queue);
	partscan = lo->lo_flags & LO_FLAGS_PARTSCAN;
	mutex_unlock(&loop_control_lock);
	fput(old_file);
	if (partscan)
		loop_reread_partitions(lo, bdev);
	return 0;
out_err:
	mutex_unlock(&loop_control_lock);
	if (file)
		fput(file);
	return error;
}

// Reads the file's size again after the file has grown or shrunk; the offset and limit stay as
// they are. Called with loop_control_lock held.
int loop_set_capacity(struct loop_device *lo)
{
	if (unlikely(lo->lo_state != LO_STATE_BOUND))
		return -ENXIO;
	loop_set_size(lo, get_loop_size(lo, lo->lo_backing_file));
	return 0;
}

// __loop_update_dio declines silently when alignment, the file or a transfer rules direct I/O out.
// Comparing the outcome with the wish turns that into -EINVAL; turning it off is not refused.
int loop_set_dio(struct loop_device *lo, unsigned long arg)
{
	if (lo->lo_state != LO_STATE_BOUND)
		return -ENXIO;
	__loop_update_dio(lo, !!arg);
	if (lo->use_dio == !!arg)
		return 0;
	return -EINVAL;
}

// Accepts powers of two from 512 up to the page size. The device's cached pages were set up for
// the old block size, so they are written and dropped before the queue is frozen, and any that
// came back meanwhile cause -EAGAIN.
int loop_set_block_size(struct loop_device *lo, unsigned long arg)
{
	if (lo->lo_state != LO_STATE_BOUND)
		return -ENXIO;
	if (arg < 512 || arg > PAGE_SIZE || (arg & (arg - 1)))
		return -EINVAL;
	if (lo->lo_queue->limits.logical_block_size == arg)
		return 0;
	sync_blockdev(lo->lo_device);
	invalidate_bdev(lo->lo_device);
	blk_mq_freeze_queue(lo->lo_queue);
	int err = 0;
	if (lo->lo_device->bd_inode->i_mapping->nrpages) {
		err = -EAGAIN;
		pr_warn("%s: loop%d (%s) has still dirty pages (nrpages=%lu)\n", "loop_set_block_size", lo->lo_number,
			lo->lo_file_name, lo->lo_device->bd_inode->i_mapping->nrpages);
		goto out_unfreeze;
	}
	blk_queue_logical_block_size(lo->lo_queue, (unsigned short)arg);
	blk_queue_physical_block_size(lo->lo_queue, (unsigned int)arg);
	blk_queue_io_min(lo->lo_queue, (unsigned int)arg);
	// A larger block may satisfy the backing device's alignment and a smaller one may break it, so
	// direct I/O is judged again with the new size.
	loop_update_dio(lo);
out_unfreeze:
	blk_mq_unfreeze_queue(lo->lo_queue);
	return err;
}

// Holds loop_control_lock around the small changes, whose functions therefore do not take it
// themselves. A command not known here goes to the transfer's own ioctl if it has one.
int lo_simple_ioctl(struct loop_device *lo, unsigned int cmd, unsigned long arg)
{
	int err = mutex_lock_killable(&loop_control_lock);
	if (err)
		return err;
	switch (cmd) {
	case LOOP_SET_CAPACITY:
		err = loop_set_capacity(lo);
		break;
	case LOOP_SET_DIRECT_IO:
		err = loop_set_dio(lo, arg);
		break;
	case LOOP_SET_BLOCK_SIZE:
		err = loop_set_block_size(lo, arg);
		break;
	default:
		err = lo->ioctl ? lo->ioctl(lo, (int)cmd, arg) : -EINVAL;
	}
	mutex_unlock(&loop_control_lock);
	return err;
}

// Passes a caller that has the device open for writing, or one with CAP_SYS_ADMIN.
bool may_change(fmode_t mode) { return (mode & FMODE_WRITE) || capable(CAP_SYS_ADMIN); }

int lo_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case LOOP_SET_FD: {
		// The old call: a file and nothing else.
		struct loop_config config;
		memset(&config, 0, sizeof(config));
		config.fd = (u32)arg;
		return loop_configure(lo, mode, bdev, &config);
	}
	case LOOP_CONFIGURE: {
		struct loop_config config;
		if (copy_from_user(&config, argp, sizeof(config)))
			return -EFAULT;
		return loop_configure(lo, mode, bdev, &config);
	}
	case LOOP_CHANGE_FD:
		return loop_change_fd(lo, bdev, (unsigned int)arg);
	case LOOP_CLR_FD:
		return loop_clr_fd(lo);
	case LOOP_SET_STATUS:
		if (!may_change(mode))
			return -EPERM;
		return loop_set_status_old(lo, (const struct loop_info __user *)argp);
	case LOOP_GET_STATUS:
		return loop_get_status_old(lo, (struct loop_info __user *)argp);
	case LOOP_SET_STATUS64:
		if (!may_change(mode))
			return -EPERM;
		return loop_set_status64(lo, (const struct loop_info64 __user *)argp);
	case LOOP_GET_STATUS64:
		return loop_get_status64(lo, (struct loop_info64 __user *)argp);
	case LOOP_SET_CAPACITY:
	case LOOP_SET_DIRECT_IO:
	case LOOP_SET_BLOCK_SIZE:
		if (!may_change(mode))
			return -EPERM;
		return lo_simple_ioctl(lo, cmd, arg);
	default:
		return lo_simple_ioctl(lo, cmd, arg);
	}
}

// The 32-bit caller's old record: 140 bytes, the inode number and init values in 32 bits.
struct compat_loop_info {
	s32 lo_number;
	u32 lo_device;
	compat_ulong_t lo_inode;
	u32 lo_rdevice;
	s32 lo_offset;
	s32 lo_encrypt_type;
	s32 lo_encrypt_key_size;
	s32 lo_flags;
	char lo_name[LO_NAME_SIZE];
	unsigned char lo_encrypt_key[LO_KEY_SIZE];
	compat_ulong_t lo_init[2];
	char reserved[4];
};
// The eight 32-bit fields take 32 bytes, and name and key take 96 more, which puts lo_init at 128;
// its two 32-bit values end at 136, and the 4 reserved bytes make 140. A change in the layout
// stops the build here.
static_assert(sizeof(struct compat_loop_info) == 140);
static_assert(offsetof(struct compat_loop_info, lo_init) == 128);
static_assert(offsetof(struct compat_loop_info, reserved) == 136);

int loop_info64_from_compat(const struct compat_loop_info __user *arg, struct loop_info64 *info64)
{
	struct compat_loop_info info;
	if (copy_from_user(&info, arg, sizeof(info)))
		return -EFAULT;
	loop_info64_from_old(info, info64);
	return 0;
}

// Converts into a local record first, so that nothing is copied to the caller when a value does
// not fit.
int loop_info64_to_compat(const struct loop_info64 *info64, struct compat_loop_info __user *arg)
{
	struct compat_loop_info info;
	int err = loop_info64_to_old(info64, &info);
	if (err)
		return err;
	if (copy_to_user(arg, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

// The old status record has a 32-bit layout of its own and is converted here; the other commands
// are passed to lo_ioctl with their argument adjusted where it is a pointer.
int lo_compat_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
	switch (cmd) {
	case LOOP_SET_STATUS: {
		if (!may_change(mode))
			return -EPERM;
		struct loop_info64 info64;
		int err = loop_info64_from_compat((const struct compat_loop_info __user *)compat_ptr((compat_uptr_t)arg),
						  &info64);
		return err ? err : loop_set_status(lo, &info64);
	}
	case LOOP_GET_STATUS: {
		if (!arg)
			return -EINVAL;
		struct loop_info64 info64;
		int err = loop_get_status(lo, &info64);
		if (!err)
			err = loop_info64_to_compat(&info64, (struct compat_loop_info __user *)compat_ptr((compat_uptr_t)arg));
		return err;
	}
	case LOOP_SET_CAPACITY:
	case LOOP_CLR_FD:
	case LOOP_GET_STATUS64:
	case LOOP_SET_STATUS64:
	case LOOP_CONFIGURE:
		// Turns the 32-bit user pointer into a native one. The commands below the fallthrough
		// carry a plain number or descriptor and keep arg as it came.
		arg = (unsigned long)compat_ptr((compat_uptr_t)arg);
		[[fallthrough]];
	case LOOP_SET_FD:
	case LOOP_CHANGE_FD:
	case LOOP_SET_BLOCK_SIZE:
	case LOOP_SET_DIRECT_IO:
		return lo_ioctl(bdev, mode, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

// LOOP_CTL_REMOVE clears private_data under the same mutex before it frees the device, so an open
// that comes late finds null and gets -ENXIO instead of a freed record.
int lo_open(struct block_device *bdev, fmode_t)
{
	int err = mutex_lock_killable(&loop_control_lock);
	if (err)
		return err;
	struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
	if (!lo)
		err = -ENXIO;
	else
		atomic_inc(&lo->lo_open_count);
	mutex_unlock(&loop_control_lock);
	return err;
}

// The last close of a device marked for autoclear unbinds it. The mutex is dropped before
// __loop_clr_fd because that takes it again; the rundown state set beforehand keeps the device
// reserved in between.
void lo_release(struct gendisk *disk, fmode_t)
{
	struct loop_device *lo = (struct loop_device *)disk->private_data;
	mutex_lock(&loop_control_lock);
	if (atomic_dec_return(&lo->lo_open_count))
		goto out_unlock;
	if (lo->lo_flags & LO_FLAGS_AUTOCLEAR) {
		if (lo->lo_state != LO_STATE_BOUND)
			goto out_unlock;
		lo->lo_state = LO_STATE_RUNDOWN;
		mutex_unlock(&loop_control_lock);
		__loop_clr_fd(lo, true);
		return;
	} else if (lo->lo_state == LO_STATE_BOUND) {
		// The last opener leaves: what it started finishes first.
		blk_mq_freeze_queue(lo->lo_queue);
		blk_mq_unfreeze_queue(lo->lo_queue);
	}
out_unlock:
	mutex_unlock(&loop_control_lock);
}

const struct block_device_operations lo_fops = {
	.open = lo_open,
	.release = lo_release,
	.owner = THIS_MODULE,
	.ioctl = lo_ioctl,
	.compat_ioctl = lo_compat_ioctl,
};

// The disk goes first, so that no new I/O can start, then the queue, then the tags the queue was
// using. The record is freed last because the tag set is embedded in it. The caller has already
// removed the number from loop_index.
void loop_remove(struct loop_device *lo)
{
	del_gendisk(lo->lo_disk);
	blk_cleanup_queue(lo->lo_queue);
	blk_mq_free_tag_set(&lo->tag_set);
	put_disk(lo->lo_disk);
	kfree(lo);
}

// Returning 1 stops idr_for_each, which passes the value on; loop_lookup can tell by it whether lo
// was set.
int find_free_cb(int, void *ptr, void *data)
{
	struct loop_device *lo = (struct loop_device *)ptr;
	struct loop_device **l = (struct loop_device **)data;
	if (lo->lo_state == LO_STATE_UNBOUND) {
		*l = lo;
		return 1;
	}
	return 0;
}

// Device i, or (i < 0) the first unbound one in number order, in *l: its number, or -ENODEV
// when there is none.
int loop_lookup(struct loop_device **l, int i)
{
	struct loop_device *lo;
	int ret = -ENODEV;
	if (i < 0) {
		int err = idr_for_each(&loop_index, &find_free_cb, &lo);
		if (err == 1) {
			*l = lo;
			ret = lo->lo_number;
		}
		return ret;
	}
	lo = (struct loop_device *)idr_find(&loop_index, (unsigned long)i);
	if (lo) {
		*l = lo;
		ret = lo->lo_number;
	}
	return ret;
}

// Holds loop_control_lock over lookup and change together, so that a device found free or missing
// is still so when it is acted on. A command it does not know gives -ENOSYS.
long loop_control_ioctl(struct file *, unsigned int cmd, unsigned long parm)
{
	struct loop_device *lo;
	int ret = mutex_lock_killable(&loop_control_lock);
	if (unlikely(ret))
		return ret;
	ret = -ENOSYS;
	switch (cmd) {
	case LOOP_CTL_ADD:
		ret = loop_lookup(&lo, (int)parm);
		if (ret >= 0) {
			ret = -EEXIST;
			break;
		}
		ret = loop_add(&lo, (int)parm);
		break;
	case LOOP_CTL_REMOVE:
		ret = loop_lookup(&lo, (int)parm);
		if (ret < 0)
			break;
		if (lo->lo_state != LO_STATE_UNBOUND) {
			ret = -EBUSY;
			break;
		}
		// An unbound device can still be open, and the opener's block device leads to the record
		// that is about to be freed.
		if (atomic_read(&lo->lo_open_count) > 0) {
			ret = -EBUSY;
			break;
		}
		lo->lo_disk->private_data = nullptr;
		idr_remove(&loop_index, (unsigned long)lo->lo_number);
		loop_remove(lo);
		break;
	case LOOP_CTL_GET_FREE:
		ret = loop_lookup(&lo, -1);
		if (ret >= 0)
			break;
		// No device is unbound, so a new one is made with the lowest free number, which is also
		// the result.
		ret = loop_add(&lo, -1);
	}
	mutex_unlock(&loop_control_lock);
	return ret;
}

const struct file_operations loop_ctl_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.unlocked_ioctl = loop_control_ioctl,
	.compat_ioctl = loop_control_ioctl,
	.open = nonseekable_open,
};

struct miscdevice loop_misc = {
	.minor = LOOP_CTRL_MINOR,
	.name = "loop-control",
	.fops = &loop_ctl_fops,
};

} // namespace

// The conversion to unsigned turns a negative number into a very large one, so a single comparison
// covers both ends of the table. The table is stored by pointer and must live until it is
// unregistered.
int loop_register_transfer(struct loop_func_table *funcs)
{
	unsigned int n = (unsigned int)funcs->number;
	if (n >= MAX_LO_CRYPT || xfer_funcs[n])
		return -EINVAL;
	xfer_funcs[n] = funcs;
	return 0;
}

// Takes loop_control_lock for each device in turn, so the caller of loop_unregister_transfer must
// not hold it. Returning 0 keeps idr_for_each going through the remaining devices.
static int unregister_transfer_cb(int, void *ptr, void *data)
{
	struct loop_device *lo = (struct loop_device *)ptr;
	struct loop_func_table *xfer = (struct loop_func_table *)data;
	mutex_lock(&loop_control_lock);
	if (lo->lo_encryption == xfer)
		loop_release_xfer(lo);
	mutex_unlock(&loop_control_lock);
	return 0;
}

int loop_unregister_transfer(int number)
{
	unsigned int n = (unsigned int)number;
	struct loop_func_table *xfer;
	if (n == 0 || n >= MAX_LO_CRYPT || (xfer = xfer_funcs[n]) == nullptr)
		return -EINVAL;
	// The slot is emptied before the devices are walked, so that a device whose transfer has been
	// released cannot pick the same one up again by number.
	xfer_funcs[n] = nullptr;
	idr_for_each(&loop_index, &unregister_transfer_cb, xfer);
	return 0;
}

// Makes an unbound device with number i, or with the lowest free number when i is negative, and
// returns the number or a negative error. The caller holds loop_control_lock. *l is set on
// success, and the labels at the end undo the steps in reverse order.
int loop_add(struct loop_device **l, int i)
{
	struct loop_device *lo = (struct loop_device *)kzalloc(sizeof(*lo), GFP_KERNEL);
	struct gendisk *disk;
	int err = -ENOMEM;
	if (!lo)
		goto out;
	lo->lo_state = LO_STATE_UNBOUND;
	if (i >= 0) {
		// The range i to i + 1 holds just the number i, so -ENOSPC means that this number is taken
		// and is reported as -EEXIST.
		err = idr_alloc(&loop_index, lo, i, i + 1, GFP_KERNEL);
		if (err == -ENOSPC)
			err = -EEXIST;
	} else {
		err = idr_alloc(&loop_index, lo, 0, 0, GFP_KERNEL);
	}
	if (err < 0)
		goto out_free_dev;
	i = err;
	err = -ENOMEM;
	lo->tag_set.ops = &loop_mq_ops;
	lo->tag_set.nr_hw_queues = 1;
	lo->tag_set.queue_depth = 128;
	lo->tag_set.numa_node = NUMA_NO_NODE;
	// Reserves room for a loop_cmd behind each request; blk_mq_rq_to_pdu and blk_mq_rq_from_pdu
	// convert between the two.
	lo->tag_set.cmd_size = sizeof(struct loop_cmd);
	lo->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
	lo->tag_set.driver_data = lo;
	err = blk_mq_alloc_tag_set(&lo->tag_set);
	if (err)
		goto out_free_idr;
	lo->lo_queue = blk_mq_init_queue(&lo->tag_set);
	if (IS_ERR(lo->lo_queue)) {
		err = (int)PTR_ERR(lo->lo_queue);
		goto out_cleanup_tags;
	}
	lo->lo_queue->queuedata = lo;
	blk_queue_max_hw_sectors(lo->lo_queue, BLK_DEF_MAX_SECTORS);
	// Buffered I/O goes to the file page by page: merging helps only once direct I/O is on.
	blk_queue_flag_set(QUEUE_FLAG_NOMERGES, lo->lo_queue);
	err = -ENOMEM;
	disk = lo->lo_disk = alloc_disk(1 << part_shift);
	if (!disk)
		goto out_free_queue;
	// No partitions are looked for until the device is bound with partscan.
	disk->flags |= GENHD_FL_EXT_DEVT;
	if (!part_shift)
		disk->flags |= GENHD_FL_NO_PART_SCAN;
	atomic_set(&lo->lo_open_count, 0);
	lo->lo_number = i;
	spin_lock_init(&lo->lo_lock);
	disk->major = LOOP_MAJOR;
	// With part_shift 4, device 3 begins at minor 48, and its 16 minors are the whole disk and 15
	// partitions.
	disk->first_minor = i << part_shift;
	disk->fops = &lo_fops;
	disk->private_data = lo;
	disk->queue = lo->lo_queue;
	snprintf(disk->disk_name, DISK_NAME_LEN, "loop%d", i);
	// Makes the disk visible, so the record must be complete by now: an open may follow at once
	// and waits just for loop_control_lock.
	add_disk(disk);
	*l = lo;
	return lo->lo_number;

out_free_queue:
	blk_cleanup_queue(lo->lo_queue);
out_cleanup_tags:
	blk_mq_free_tag_set(&lo->tag_set);
out_free_idr:
	idr_remove(&loop_index, (unsigned long)i);
out_free_dev:
	kfree(lo);
out:
	return err;
}

// Called when a minor of major 7 is opened that has no disk yet, and makes the device on the spot.
// Partition minors lead to their disk: with part_shift 4, minor 50 gives 50 >> 4 = device 3.
struct kobject *loop_probe(dev_t dev, int *part, void *)
{
	struct loop_device *lo;
	struct kobject *kobj;
	mutex_lock(&loop_control_lock);
	int err = loop_lookup(&lo, (int)(MINOR(dev) >> part_shift));
	if (err < 0)
		err = loop_add(&lo, (int)(MINOR(dev) >> part_shift));
	if (err < 0)
		kobj = nullptr;
	else
		kobj = get_disk_and_module(lo->lo_disk);
	mutex_unlock(&loop_control_lock);
	*part = 0;
	return kobj;
}

// Checks the parameters before registering anything, so those failures need no undoing. The
// control device, the major and the minor region come first, then the first devices.
int loop_init(void)
{
	int i, nr;
	unsigned long range;
	struct loop_device *lo;
	int err;

	part_shift = 0;
	if (max_part > 0) {
		// fls gives the position of the highest bit set, so max_part 8 gives shift 4 and is
		// rounded up to 15; 15 gives 4 as well and stays 15.
		part_shift = fls(max_part);
		// What the parameter reads back: the partitions the minors leave room for.
		max_part = (1 << part_shift) - 1;
	}
	if ((1UL << part_shift) > DISK_MAX_PARTS)
		return -EINVAL;
	// A negative max_loop becomes a huge unsigned number and is refused by the same comparison.
	// The limit is the number of devices the minors have room for at this shift.
	if ((unsigned long)(long)max_loop > 1UL << (MINORBITS - part_shift))
		return -EINVAL;
	// Devices made now, and the minors later opens may make devices in.
	if (max_loop) {
		nr = max_loop;
		range = (unsigned long)max_loop << part_shift;
	} else {
		nr = 16;
		range = 1UL << MINORBITS;
	}
	err = misc_register(&loop_misc);
	if (err < 0)
		return err;
	if (register_blkdev(LOOP_MAJOR, "loop")) {
		misc_deregister(&loop_misc);
		return -EIO;
	}
	blk_register_region(MKDEV(LOOP_MAJOR, 0), range, THIS_MODULE, loop_probe, nullptr, nullptr);
	// loop_add relies on its caller for the lock; and as the region is registered already, an open
	// may be running loop_probe at the same time.
	mutex_lock(&loop_control_lock);
	for (i = 0; i < nr; i++)
		loop_add(&lo, i);
	mutex_unlock(&loop_control_lock);
	pr_info("module loaded\n");
	return 0;
}
device_initcall(loop_init);
