// The memory disk of the multi-queue suites in the test image: a zeroed store, a tag set of
// the suite's operations, its queue and a disk "<name>0" over the store, made on first use.
// M is the suite's own record with at least store, set, queue and disk.
#pragma once

#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>
#include <ombri/genhd.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/sprintf.h>
#include <ombri/vmalloc.h>

// Moves a started request's data between its bios and the store.
inline void mq_memdisk_copy(char *store, struct request *rq)
{
	u64 pos = blk_rq_pos(rq) << 9;
	bool write = op_is_write(req_op(rq));
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;
			if (write)
				memcpy(store + pos, buf, bv.bv_len);
			else
				memcpy(buf, store + pos, bv.bv_len);
			pos += bv.bv_len;
		}
	}
}

template <typename M>
bool mq_memdisk_up(struct ktest *t, M &mem, const struct blk_mq_ops *ops, const struct block_device_operations *fops,
		   const char *name, unsigned int hw_queues, unsigned int depth, u64 bytes)
{
	if (mem.queue)
		return true;
	mem.store = (char *)vzalloc(bytes);
	KTEST_EXPECT(t, mem.store != nullptr);
	if (!mem.store)
		return false;
	mem.set.ops = ops;
	mem.set.nr_hw_queues = hw_queues;
	mem.set.queue_depth = depth;
	mem.set.numa_node = NUMA_NO_NODE;
	mem.set.flags = BLK_MQ_F_SHOULD_MERGE;
	KTEST_EXPECT_EQ(t, blk_mq_alloc_tag_set(&mem.set), 0);
	mem.queue = blk_mq_init_queue(&mem.set);
	KTEST_EXPECT(t, !IS_ERR(mem.queue));
	if (IS_ERR(mem.queue)) {
		mem.queue = nullptr;
		return false;
	}
	blk_queue_flag_set(QUEUE_FLAG_NONROT, mem.queue);
	int major = register_blkdev(0, name);
	mem.disk = alloc_disk(1);
	mem.disk->major = major;
	mem.disk->first_minor = 0;
	mem.disk->fops = fops;
	mem.disk->queue = mem.queue;
	snprintf(mem.disk->disk_name, DISK_NAME_LEN, "%s0", name);
	set_capacity(mem.disk, bytes >> 9);
	add_disk(mem.disk);
	return true;
}
