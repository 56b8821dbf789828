// The multi-queue request path. Run: build/host/bench_blk_mq.
//  - BM_mq_read / BM_host_pread: 4 KiB reads at random sectors of a one-queue memory
//    driver, each bio submitted under a plug with submit_bio_wait, so it takes a tag and
//    a request, waits in the plug, is issued to the driver on the unplug and completes
//    inline; against the host's pread(2) of 4 KiB at random offsets of a file in its
//    shared-memory file system. Both on 1 and 4 threads: the ratio of the per-read times is
//    the figure to read, and the 4-thread row shows what the tags and the one context's
//    dispatch cost when several CPUs share them.
//  - BM_mq_read_deadline / BM_mq_read_kyber / BM_mq_read_bfq: the same reads on 4 threads
//    through one-queue drivers running mq-deadline, kyber and bfq; a read may be issued by
//    another thread's run of the shared context, so each waits for its own completion.
//    Each thread is a process of its own to bfq (its own I/O context and queue).
#include "bench_table.h"
#include "host_file.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/cpumask.h>
#include <ombri/elevator.h>
#include <ombri/genhd.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

#include "../block/blk-mq.h"
#include "../block/bfq-iosched.h"
#include "../kernel/cgroup/cgroup-internal.h"


namespace {

constexpr size_t kDiskSize = 64 << 20;

std::once_flag booted;
struct gendisk *disk;
struct request_queue *queue;
struct blk_mq_tag_set set;
char *store;
// The same driver under each scheduler.
struct sched_disk {
	struct blk_mq_tag_set set;
	struct request_queue *queue;
	struct gendisk *disk;
} deadline_disk, kyber_disk, bfq_disk;

blk_status_t mem_queue_rq(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	blk_mq_start_request(rq);
	u64 pos = blk_rq_pos(rq) << 9;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_segment(bv, bio, iter) {
			memcpy((char *)page_address(bv.bv_page) + bv.bv_offset, store + pos, bv.bv_len);
			pos += bv.bv_len;
		}
	}
	blk_mq_end_request(rq, BLK_STS_OK);
	return BLK_STS_OK;
}

const struct blk_mq_ops mem_ops = {.queue_rq = mem_queue_rq};

void boot_once()
{
	std::call_once(booted, [] {
		// Four CPUs, as the 4-thread runs play them.
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++) {
			cpumask_set_cpu(c, &__cpu_possible_mask);
			cpumask_set_cpu(c, &__cpu_present_mask);
		}
		host_workqueue_early();
		host_mm_init(0x80000000, 512 << 20);
		kmem_cache_init();
		timekeeping_init();
		init_bio();
		blk_dev_init();
		store = (char *)kvmalloc_node(kDiskSize, GFP_KERNEL | __GFP_ZERO, -1);
		queue = blk_mq_init_sq_queue(&set, &mem_ops, 64, BLK_MQ_F_SHOULD_MERGE);
		disk = alloc_disk(1);
		disk->queue = queue;
		snprintf(disk->disk_name, DISK_NAME_LEN, "mqbench");
		set_capacity(disk, kDiskSize >> 9);
		host_file_create(kDiskSize, 128 << 10);

		iocontext_init();
		deadline_init();
		kyber_init();
		// No cgroup core here: the I/O controller counts as disabled (as
		// "cgroup_disable=io" makes it), under the id the file registration sees (none
		// was assigned), so bfq's files are not added; its groups are the root's alone.
		cgroup_disabled_mask |= (u16)(1 << io_cgrp_subsys.id);
		bfq_init();
		for (sched_disk *d : {&deadline_disk, &kyber_disk, &bfq_disk}) {
			d->queue = blk_mq_init_sq_queue(&d->set, &mem_ops, 64, BLK_MQ_F_SHOULD_MERGE);
			d->disk = alloc_disk(1);
			d->disk->queue = d->queue;
			snprintf(d->disk->disk_name, DISK_NAME_LEN, "mqsched%d", (int)(d - &deadline_disk));
			set_capacity(d->disk, kDiskSize >> 9);
		}
		// A one-queue queue gets mq-deadline; kyber registered right after it.
		elevator_init_mq(deadline_disk.queue);
		struct elevator_type *kyber = list_next_entry(deadline_disk.queue->elevator->type, list);
		blk_mq_init_sched(kyber_disk.queue, kyber);
		blk_mq_init_sched(bfq_disk.queue, list_next_entry(kyber, list));
		// No timers run here, so bfq must never idle for a queue: the figure is the cost
		// of its request path, with slice_idle 0.
		((struct bfq_data *)bfq_disk.queue->elevator->elevator_data)->bfq_slice_idle = 0;
	});
}

u64 next_sector(u64 &state) { return random_sector(state, kDiskSize >> 9); }

void read_done(struct bio *bio) { *(int *)bio->bi_private = bio->bi_status == BLK_STS_OK ? 1 : -1; }

void BM_mq_read(benchmark::State &state)
{
	boot_once();
	host_play_cpu((unsigned)state.thread_index());
	struct page *page = alloc_page(GFP_KERNEL);
	u64 rnd = 12345 + (u64)state.thread_index();
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = disk;
		bio_associate_blkg(bio);
		bio->bi_iter.bi_sector = next_sector(rnd);
		bio->bi_opf = REQ_OP_READ;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		int done = 0;
		bio->bi_private = &done;
		bio->bi_end_io = read_done;
		struct blk_plug plug;
		blk_start_plug(&plug);
		submit_bio(bio);
		blk_finish_plug(&plug);
		// The driver completes inline: the read is over once the plug is.
		if (done != 1) {
			state.SkipWithError("read not completed at the unplug");
			break;
		}
		bio_put(bio);
	}
	__free_page(page);
}
BENCHMARK(BM_mq_read)->Threads(1)->Threads(4)->UseRealTime();

void sched_read(benchmark::State &state, struct gendisk *d, const char *name)
{
	host_play_cpu((unsigned)state.thread_index());
	if (!d->queue->elevator || strcmp(d->queue->elevator->type->elevator_name, name)) {
		state.SkipWithError("scheduler not attached");
		return;
	}
	struct page *page = alloc_page(GFP_KERNEL);
	u64 rnd = 12345 + (u64)state.thread_index();
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = d;
		bio_associate_blkg(bio);
		bio->bi_iter.bi_sector = next_sector(rnd);
		bio->bi_opf = REQ_OP_READ;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		int done = 0;
		bio->bi_private = &done;
		bio->bi_end_io = read_done;
		struct blk_plug plug;
		blk_start_plug(&plug);
		submit_bio(bio);
		blk_finish_plug(&plug);
		while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE))
			host_yield();
		if (done != 1) {
			state.SkipWithError("read failed");
			break;
		}
		bio_put(bio);
	}
	__free_page(page);
}

void BM_mq_read_deadline(benchmark::State &state)
{
	boot_once();
	sched_read(state, deadline_disk.disk, "mq-deadline");
}
BENCHMARK(BM_mq_read_deadline)->Threads(4)->UseRealTime();

void BM_mq_read_kyber(benchmark::State &state)
{
	boot_once();
	sched_read(state, kyber_disk.disk, "kyber");
}
BENCHMARK(BM_mq_read_kyber)->Threads(4)->UseRealTime();

void BM_mq_read_bfq(benchmark::State &state)
{
	boot_once();
	sched_read(state, bfq_disk.disk, "bfq");
}
BENCHMARK(BM_mq_read_bfq)->Threads(4)->UseRealTime();

void BM_host_pread(benchmark::State &state)
{
	boot_once();
	host_pread_random(state, kDiskSize >> 9);
}
BENCHMARK(BM_host_pread)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"4 KiB multi-queue read, 1 task (host pread)", "BM_mq_read/real_time/threads:1",
	 "BM_host_pread/real_time/threads:1", bench_table::clock_kind::real},
	{"4 KiB multi-queue read, 4 tasks (host pread)", "BM_mq_read/real_time/threads:4",
	 "BM_host_pread/real_time/threads:4", bench_table::clock_kind::real},
	{"4 KiB read through mq-deadline, 4 tasks (host pread)", "BM_mq_read_deadline/real_time/threads:4",
	 "BM_host_pread/real_time/threads:4", bench_table::clock_kind::real},
	{"4 KiB read through kyber, 4 tasks (host pread)", "BM_mq_read_kyber/real_time/threads:4",
	 "BM_host_pread/real_time/threads:4", bench_table::clock_kind::real},
	{"4 KiB read through bfq, 4 tasks (host pread)", "BM_mq_read_bfq/real_time/threads:4",
	 "BM_host_pread/real_time/threads:4", bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_file_close();
	return ret;
}
