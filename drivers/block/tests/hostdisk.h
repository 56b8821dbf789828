/* For the test image: the host-file disk. A multi-queue block device whose sectors live in
 * a file of the machine's host, named by the runner and reached through host calls, so that
 * file systems run the request path of the phone's storage under QEMU and the host checks
 * afterwards what reached the file. "hostdisk0", "hostdisk1"... on one dynamic major, 16
 * minors each plus extended numbers; the capacity is the file's length in whole sectors (a
 * shorter tail is never touched). Every completed write is already in the host's file, so
 * the disk has no write cache. A discard writes zeros over its range (the host calls have
 * no way to punch a hole), so the host sees what was given back as zeros; the disk counts
 * the bytes it was asked to discard. Host tests run the same driver over host files. */
#pragma once

#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/err.h>
#include <ombri/genhd.h>
#include <ombri/memblock.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rcupdate_wait.h>
#include <ombri/semihost.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <uapi/ombri/hdreg.h>

namespace hostdisk {

constexpr int kMinors = 16;
constexpr unsigned kDepth = 16;
constexpr int kMaxDisks = 8;
// The largest discard the queue hands the driver at once, in sectors (4 MiB).
constexpr unsigned kMaxDiscardSectors = 8192;

struct hostdisk {
	int index;
	long handle;
	bool read_only;
	u64 sectors;
	struct blk_mq_tag_set tag_set;
	struct request_queue *queue;
	struct gendisk *disk;
	// Bytes of the discards completed, for the tests that hold a file system's count to it.
	u64 discarded;
};

inline int major_number;
inline struct hostdisk *disks[kMaxDisks];
/* One lock for every host-file disk: a host file's position is shared by all CPUs, and the
 * emulator keeps one host-call state for the whole machine, so a seek and the transfer it
 * positions must not be split by another CPU's. */
inline DEFINE_SPINLOCK(lock);

/* Moves one segment at byte pos of the file; false when the host moved less. */
inline bool transfer(struct hostdisk *hd, u64 pos, void *buf, unsigned len, bool write)
{
	unsigned long seek[2] = {(unsigned long)hd->handle, (unsigned long)pos};
	unsigned long rw[3] = {(unsigned long)hd->handle, (unsigned long)buf, len};
	spin_lock(&lock);
	bool ok = semihost_call(SEMIHOST_SYS_SEEK, seek) == 0 &&
		  semihost_call(write ? SEMIHOST_SYS_WRITE : SEMIHOST_SYS_READ, rw) == 0;
	spin_unlock(&lock);
	return ok;
}

inline void add_discarded(struct hostdisk *hd, u64 bytes)
{
	spin_lock(&lock);
	hd->discarded += bytes;
	spin_unlock(&lock);
}

inline u64 discarded(struct hostdisk *hd)
{
	spin_lock(&lock);
	u64 n = hd->discarded;
	spin_unlock(&lock);
	return n;
}

/* What a discard leaves: zeros from len bytes at pos, written a buffer at a time. */
inline char zeros[16384];
inline bool zero_range(struct hostdisk *hd, u64 pos, u64 len)
{
	while (len) {
		unsigned n = len < sizeof(zeros) ? (unsigned)len : (unsigned)sizeof(zeros);
		if (!transfer(hd, pos, zeros, n, true))
			return false;
		pos += n;
		len -= n;
	}
	return true;
}

inline blk_status_t queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct hostdisk *hd = (struct hostdisk *)hctx->queue->queuedata;
	struct request *rq = bd->rq;
	blk_mq_start_request(rq);
	blk_status_t status = BLK_STS_OK;
	unsigned op = req_op(rq);
	if (op == REQ_OP_READ || op == REQ_OP_WRITE) {
		bool write = op == REQ_OP_WRITE;
		u64 pos = blk_rq_pos(rq) << 9;
		// The submission path only warns about a write to a read-only disk; the host's
		// file must not change all the same.
		if (write && hd->read_only)
			status = BLK_STS_IOERR;
		for (struct bio *bio = rq->bio; bio && status == BLK_STS_OK; bio = bio->bi_next) {
			struct bio_vec bv;
			struct bvec_iter iter;
			bio_for_each_segment(bv, bio, iter) {
				if (!transfer(hd, pos, (char *)page_address(bv.bv_page) + bv.bv_offset, bv.bv_len, write)) {
					status = BLK_STS_IOERR;
					break;
				}
				pos += bv.bv_len;
			}
		}
	} else if (op == REQ_OP_DISCARD) {
		if (hd->read_only || !zero_range(hd, blk_rq_pos(rq) << 9, blk_rq_bytes(rq)))
			status = BLK_STS_IOERR;
		else
			add_discarded(hd, blk_rq_bytes(rq));
	} else if (op != REQ_OP_FLUSH) {
		status = BLK_STS_NOTSUPP;
	}
	blk_mq_end_request(rq, status);
	return BLK_STS_OK;
}

/* A made-up geometry of 64 heads and 32 sectors a track, for the tools that still ask. */
inline int getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	u64 sectors = get_capacity(bdev->bd_disk);
	geo->heads = 64;
	geo->sectors = 32;
	geo->cylinders = (unsigned short)(sectors / (64 * 32));
	return 0;
}

inline const struct blk_mq_ops mq_ops = {.queue_rq = queue_rq};
inline const struct block_device_operations fops = {.getgeo = getgeo};

inline void close_handle(long handle)
{
	unsigned long b[1] = {(unsigned long)handle};
	semihost_call(SEMIHOST_SYS_CLOSE, b);
}

/* Opens path ("r+b", or "rb" when read-only) and adds disk "hostdisk<index>" over it. */
inline int add(int index, const char *path, bool read_only)
{
	if (index < 0 || index >= kMaxDisks || disks[index])
		return -EINVAL;
	unsigned long open_block[3] = {(unsigned long)path,
				       (unsigned long)(read_only ? SEMIHOST_OPEN_RB : SEMIHOST_OPEN_RPLUSB), strlen(path)};
	long handle = semihost_call(SEMIHOST_SYS_OPEN, open_block);
	if (handle < 0) {
		pr_err("hostdisk: cannot open %s\n", path);
		return -ENOENT;
	}
	unsigned long flen_block[1] = {(unsigned long)handle};
	long length = semihost_call(SEMIHOST_SYS_FLEN, flen_block);
	if (length < 0) {
		pr_err("hostdisk: cannot open %s\n", path);
		close_handle(handle);
		return -EIO;
	}
	if (!major_number) {
		int major = register_blkdev(0, "hostdisk");
		if (major < 0) {
			close_handle(handle);
			return major;
		}
		major_number = major;
	}
	struct hostdisk *hd = (struct hostdisk *)kzalloc(sizeof(*hd), GFP_KERNEL);
	int err = -ENOMEM;
	if (!hd)
		goto out_close;
	hd->index = index;
	hd->handle = handle;
	hd->read_only = read_only;
	hd->sectors = (u64)length >> 9;
	hd->tag_set.ops = &mq_ops;
	hd->tag_set.nr_hw_queues = 1;
	hd->tag_set.queue_depth = kDepth;
	hd->tag_set.numa_node = NUMA_NO_NODE;
	hd->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
	err = blk_mq_alloc_tag_set(&hd->tag_set);
	if (err)
		goto out_free;
	hd->queue = blk_mq_init_queue(&hd->tag_set);
	if (IS_ERR(hd->queue)) {
		err = (int)PTR_ERR(hd->queue);
		goto out_tags;
	}
	hd->queue->queuedata = hd;
	blk_queue_logical_block_size(hd->queue, 512);
	blk_queue_physical_block_size(hd->queue, 512);
	blk_queue_flag_clear(QUEUE_FLAG_NONROT, hd->queue);
	blk_queue_write_cache(hd->queue, false, false);
	if (!read_only) {
		hd->queue->limits.discard_granularity = 512;
		blk_queue_max_discard_sectors(hd->queue, kMaxDiscardSectors);
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, hd->queue);
	}
	err = -ENOMEM;
	hd->disk = alloc_disk(kMinors);
	if (!hd->disk)
		goto out_queue;
	hd->disk->major = major_number;
	hd->disk->first_minor = index * kMinors;
	hd->disk->flags = GENHD_FL_EXT_DEVT;
	hd->disk->fops = &fops;
	hd->disk->private_data = hd;
	hd->disk->queue = hd->queue;
	snprintf(hd->disk->disk_name, DISK_NAME_LEN, "hostdisk%d", index);
	set_capacity(hd->disk, hd->sectors);
	add_disk(hd->disk);
	if (read_only)
		set_disk_ro(hd->disk, 1);
	disks[index] = hd;
	return 0;

out_queue:
	blk_cleanup_queue(hd->queue);
out_tags:
	blk_mq_free_tag_set(&hd->tag_set);
out_free:
	kfree(hd);
out_close:
	close_handle(handle);
	return err;
}

/* Takes disk index away and closes its file (host tests; the test image keeps its disks). */
inline void remove(int index)
{
	struct hostdisk *hd = disks[index];
	if (!hd)
		return;
	disks[index] = nullptr;
	del_gendisk(hd->disk);
	// The queue's usage counter leaves per-CPU mode only after a grace period: marked dying
	// first, the clean-up's freeze need not wait for one.
	blk_set_queue_dying(hd->queue);
	rcu_barrier();
	blk_cleanup_queue(hd->queue);
	blk_mq_free_tag_set(&hd->tag_set);
	put_disk(hd->disk);
	close_handle(hd->handle);
	kfree(hd);
}

} // namespace hostdisk
