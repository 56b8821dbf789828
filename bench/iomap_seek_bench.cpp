// SEEK_DATA/SEEK_HOLE through iomap. Run: build/host/bench_iomap_seek.
//  - BM_iomap_seek_walk: one walk of a 64 MiB file with 1,000 holes (data then hole in
//    each of the first 1,000 64 KiB periods, data after), data run after data run, over an
//    extent table answered by binary search, as a file system's extent tree would.
//  - BM_host_seek_walk: the same walk with lseek(2) of a sparse file with the same holes in
//    the host's shared-memory file system.
#include "bench_table.h"

#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/fs.h>
#include <ombri/iomap.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>

void host_sparse_create(long size, long period, long data, long holes);
long host_sparse_walk();
void host_sparse_close();

namespace {

constexpr long kSize = 64L << 20;
constexpr long kPeriod = 64L << 10;
constexpr long kData = 32L << 10;
constexpr long kHoles = 1000;

std::once_flag booted;
struct inode inode;

struct bench_extent {
	loff_t offset, length;
};
std::vector<bench_extent> data_extents;

int bench_begin(struct inode *, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	// The last data extent starting at or before pos.
	size_t lo = 0, hi = data_extents.size();
	while (hi - lo > 1) {
		size_t mid = (lo + hi) / 2;
		if (data_extents[mid].offset <= pos)
			lo = mid;
		else
			hi = mid;
	}
	const bench_extent &e = data_extents[lo];
	if (pos < e.offset + e.length) {
		iomap->offset = e.offset;
		iomap->length = (u64)e.length;
		iomap->type = IOMAP_MAPPED;
		iomap->addr = (u64)e.offset;
	} else {
		loff_t next = lo + 1 < data_extents.size() ? data_extents[lo + 1].offset : kSize;
		iomap->offset = e.offset + e.length;
		iomap->length = (u64)(next - iomap->offset);
		iomap->type = IOMAP_HOLE;
		iomap->addr = IOMAP_NULL_ADDR;
	}
	return 0;
}

const struct iomap_ops bench_ops = {.iomap_begin = bench_begin};

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		pagecache_init();
		inode_init_once(&inode);
		inode.i_mode = S_IFREG | 0644;
		inode.i_blkbits = PAGE_SHIFT;
		inode.i_size = kSize;
		inode.i_mapping = &inode.i_data;
		inode.i_data.host = &inode;
		for (long p = 0; p < kHoles; p++)
			data_extents.push_back({p * kPeriod, kData});
		data_extents.push_back({kHoles * kPeriod, kSize - kHoles * kPeriod});
		host_sparse_create(kSize, kPeriod, kData, kHoles);
	});
}

long iomap_walk()
{
	long runs = 0;
	loff_t pos = 0;
	for (;;) {
		loff_t data = iomap_seek_data(&inode, pos, &bench_ops);
		if (data < 0)
			break;
		runs++;
		pos = iomap_seek_hole(&inode, data, &bench_ops);
	}
	return runs;
}

void BM_iomap_seek_walk(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	for (auto _ : state) {
		if (iomap_walk() != kHoles + 1) {
			state.SkipWithError("wrong number of data runs");
			break;
		}
	}
}
BENCHMARK(BM_iomap_seek_walk);

void BM_host_seek_walk(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		if (host_sparse_walk() != kHoles + 1) {
			state.SkipWithError("wrong number of data runs");
			break;
		}
	}
}
BENCHMARK(BM_host_seek_walk);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"SEEK_DATA/HOLE walk, 1000 holes (host lseek)", "BM_iomap_seek_walk", "BM_host_seek_walk"},
};
} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_sparse_close();
	return ret;
}
