// Block submission's hot path. Run: build/host/bench_bio.
//  - BM_bio_read / BM_host_pread: 4 KiB reads at random sectors, each a bio submitted with
//    submit_bio_wait through a partition of a memory disk (remap, end checks and the disk's
//    accounting on), against the host's pread(2) of 4 KiB at random offsets of a file in its
//    shared-memory file system. Both on 1 and 4 threads; the ratio of the per-read times is
//    the figure to read, and the 4-thread row shows whether submitters on different CPUs
//    contend (they should not: statistics are per CPU and entry takes no lock).
#include "bench_table.h"
#include "host_file.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/cpumask.h>
#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/jiffies.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>


namespace {

constexpr size_t kDiskSize = 64 << 20;
constexpr u64 kPartStart = 2048;
constexpr u64 kPartSectors = (kDiskSize >> 9) - kPartStart;

std::once_flag booted;
struct gendisk *disk;
struct request_queue *queue;
char *store;

blk_qc_t mem_make_request(struct request_queue *q, struct bio *bio)
{
	unsigned long start = jiffies;
	generic_start_io_acct(q, (int)bio_op(bio), bio_sectors(bio), &disk->part0);
	struct bio_vec bv;
	struct bvec_iter iter;
	u64 pos = bio->bi_iter.bi_sector << 9;
	bio_for_each_segment(bv, bio, iter) {
		memcpy((char *)page_address(bv.bv_page) + bv.bv_offset, store + pos, bv.bv_len);
		pos += bv.bv_len;
	}
	generic_end_io_acct(q, (int)bio_op(bio), &disk->part0, start);
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

void boot_once()
{
	std::call_once(booted, [] {
		// Four CPUs, as the 4-thread runs play them.
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 512 << 20);
		kmem_cache_init();
		timekeeping_init();
		init_bio();
		blk_dev_init();
		store = (char *)kvmalloc_node(kDiskSize, GFP_KERNEL | __GFP_ZERO, -1);
		queue = blk_alloc_queue(GFP_KERNEL);
		blk_queue_make_request(queue, mem_make_request);
		disk = alloc_disk(16);
		disk->queue = queue;
		snprintf(disk->disk_name, DISK_NAME_LEN, "bench");
		set_capacity(disk, kDiskSize >> 9);
		// Partition 1, filled in as a partition table would.
		auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
		p->start_sect = kPartStart;
		p->nr_sects = kPartSectors;
		p->partno = 1;
		p->dkstats = (struct disk_stats *)__alloc_percpu(sizeof(struct disk_stats), 8);
		device_initialize(part_to_dev(p));
		part_to_dev(p)->parent = disk_to_dev(disk);
		disk_expand_part_tbl(disk, 1);
		disk->part_tbl->part[1] = p;
		host_file_create(kDiskSize, 128 << 10);
	});
}

u64 next_sector(u64 &state) { return random_sector(state, kPartSectors); }

void BM_bio_read(benchmark::State &state)
{
	boot_once();
	host_play_cpu((unsigned)state.thread_index());
	struct page *page = alloc_page(GFP_KERNEL);
	u64 rnd = 12345 + (u64)state.thread_index();
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = disk;
		bio_associate_blkg(bio);
		bio->bi_partno = 1;
		bio->bi_iter.bi_sector = next_sector(rnd);
		bio->bi_opf = REQ_OP_READ;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		if (submit_bio_wait(bio)) {
			state.SkipWithError("read failed");
			bio_put(bio);
			break;
		}
		bio_put(bio);
	}
	__free_page(page);
}
BENCHMARK(BM_bio_read)->Threads(1)->Threads(4)->UseRealTime();

void BM_host_pread(benchmark::State &state)
{
	boot_once();
	host_pread_random(state, kPartSectors);
}
BENCHMARK(BM_host_pread)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"4 KiB bio read, 1 task (host pread)", "BM_bio_read/real_time/threads:1", "BM_host_pread/real_time/threads:1",
	 bench_table::clock_kind::real},
	{"4 KiB bio read, 4 tasks (host pread)", "BM_bio_read/real_time/threads:4", "BM_host_pread/real_time/threads:4",
	 bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_file_close();
	return ret;
}
