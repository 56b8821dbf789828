// The RAM disk's read path. Run: build/host/bench_brd.
//  - BM_brd_read / BM_host_pread: 4 KiB reads at random sectors of a 64 MiB RAM disk whose
//    every page was written first, each a bio submitted with submit_bio_wait (end checks,
//    the store's page look-up under RCU and the copy), against the host's pread(2) of 4 KiB
//    at random offsets of a file in its shared-memory file system. Both on 1 and 4 threads;
//    the ratio of the per-read times is the figure to read, and the 4-thread row shows
//    whether readers contend (they should not: look-ups take no lock).
#include "bench_table.h"
#include "host_file.h"
#include <mutex>

#include "../drivers/block/brd_internal.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/cpumask.h>
#include <ombri/genhd.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>


namespace {

constexpr size_t kDiskSize = 64 << 20;
constexpr u64 kSectors = kDiskSize >> 9;

std::once_flag booted;
struct brd_device *brd;

int one_bio(unsigned op, u64 sector, struct page *page)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_disk = brd->brd_disk;
	bio_associate_blkg(bio);
	bio->bi_iter.bi_sector = sector;
	bio->bi_opf = op;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	int ret = submit_bio_wait(bio);
	bio_put(bio);
	return ret;
}

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 512 << 20);
		kmem_cache_init();
		timekeeping_init();
		init_bio();
		blk_dev_init();
		rd_size = kDiskSize >> 10;
		// The device as start-up makes it, without the disk registry around it.
		brd = brd_alloc(0);
		brd->brd_disk->queue = brd->brd_queue;
		struct page *page = alloc_page(GFP_KERNEL);
		for (u64 s = 0; s < kSectors; s += 8) {
			memset(page_address(page), (int)(s >> 3), PAGE_SIZE);
			one_bio(REQ_OP_WRITE, s, page);
		}
		__free_page(page);
		host_file_create(kDiskSize, 128 << 10);
	});
}

u64 next_sector(u64 &state) { return random_sector(state, kSectors); }

void BM_brd_read(benchmark::State &state)
{
	boot_once();
	host_play_cpu((unsigned)state.thread_index());
	struct page *page = alloc_page(GFP_KERNEL);
	u64 rnd = 12345 + (u64)state.thread_index();
	for (auto _ : state) {
		if (one_bio(REQ_OP_READ, next_sector(rnd), page)) {
			state.SkipWithError("read failed");
			break;
		}
	}
	__free_page(page);
}
BENCHMARK(BM_brd_read)->Threads(1)->Threads(4)->UseRealTime();

void BM_host_pread(benchmark::State &state)
{
	boot_once();
	host_pread_random(state, kSectors);
}
BENCHMARK(BM_host_pread)->Threads(1)->Threads(4)->UseRealTime();

const std::vector<bench_table::row> rows = {
	{"4 KiB RAM-disk read, 1 task (host pread)", "BM_brd_read/real_time/threads:1",
	 "BM_host_pread/real_time/threads:1", bench_table::clock_kind::real},
	{"4 KiB RAM-disk read, 4 tasks (host pread)", "BM_brd_read/real_time/threads:4",
	 "BM_host_pread/real_time/threads:4", bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_file_close();
	return ret;
}
