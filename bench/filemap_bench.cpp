// The page cache's hot paths. Run: build/host/bench_filemap.
//  - BM_cached_read / BM_host_read: a sequential read of a cached 64 MiB file in 128 KiB
//    calls, through generic_file_read_iter, against the host's read(2) of an equal file in its
//    shared-memory file system (also cached). The ratio of the two per-call times is the
//    figure to read.
//  - BM_find_get_page on 1 and 4 threads: look-ups of one hot file's pages; the ratio of the
//    4-thread to the 1-thread time per look-up shows whether readers contend (they should
//    not: look-ups take no lock).
#include "bench_table.h"
#include "host_file.h"
#include <mutex>
#include <string>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/backing-dev.h>
#include <ombri/fs.h>
#include <ombri/pagemap.h>
#include <ombri/slab.h>
#include <ombri/uio.h>
#include <uapi/ombri/fcntl.h>

// The host's side, in filemap_bench_host.cpp: the host's file headers and ours do not mix.

namespace {

constexpr size_t kFileSize = 64 << 20;
constexpr size_t kChunk = 128 << 10;

std::once_flag booted;
struct super_block sb;
struct backing_dev_info bdi;
struct inode inode;
struct file file;

const struct address_space_operations bench_aops = {
	.readpage = simple_readpage,
};
const struct file_operations bench_fops = {
	.read_iter = generic_file_read_iter,
};

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		pagecache_init();
		// A file of 64 MiB on a device with the usual window, every page cached.
		bdi.ra_pages = VM_READAHEAD_PAGES;
		sb.s_bdi = &bdi;
		sb.s_maxbytes = LLONG_MAX;
		sb.s_blocksize_bits = PAGE_SHIFT;
		inode_init_once(&inode);
		inode.i_sb = &sb;
		inode.i_mode = S_IFREG | 0644;
		inode.i_blkbits = PAGE_SHIFT;
		inode.i_size = kFileSize;
		inode.i_mapping = &inode.i_data;
		inode.i_data.host = &inode;
		inode.i_data.a_ops = &bench_aops;
		inode.i_data.gfp_mask = GFP_KERNEL;
		file.f_inode = &inode;
		file.f_mapping = &inode.i_data;
		file.f_op = &bench_fops;
		file.f_flags = O_LARGEFILE | O_NOATIME;
		spin_lock_init(&file.f_lock);
		file_ra_state_init(&file.f_ra, &inode.i_data);
		for (pgoff_t i = 0; i < kFileSize / PAGE_SIZE; i++) {
			struct page *page = read_mapping_page(&inode.i_data, i, NULL);
			put_page(page);
		}
		host_file_create(kFileSize, kChunk);
	});
}

void BM_cached_read(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	static char buf[kChunk];
	loff_t pos = 0;
	for (auto _ : state) {
		struct kvec v = {buf, kChunk};
		struct iov_iter it;
		iov_iter_kvec(&it, READ, &v, 1, kChunk);
		struct kiocb kiocb = {};
		kiocb.ki_filp = &file;
		kiocb.ki_pos = pos;
		if (generic_file_read_iter(&kiocb, &it) != (ssize_t)kChunk) {
			state.SkipWithError("short read");
			break;
		}
		pos = kiocb.ki_pos == (loff_t)kFileSize ? 0 : kiocb.ki_pos;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_cached_read)->UseRealTime();

void BM_host_read(benchmark::State &state)
{
	boot_once();
	static char buf[kChunk];
	long pos = 0;
	for (auto _ : state) {
		if (!host_file_pread(buf, kChunk, pos)) {
			state.SkipWithError("short read");
			break;
		}
		pos = pos + (long)kChunk == (long)kFileSize ? 0 : pos + (long)kChunk;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_host_read)->UseRealTime();

void BM_find_get_page(benchmark::State &state)
{
	boot_once();
	host_play_cpu((unsigned)state.thread_index());
	// Each thread walks the same hot 1 MiB of the file.
	pgoff_t index = (pgoff_t)state.thread_index() * 37;
	for (auto _ : state) {
		struct page *page = find_get_page(&inode.i_data, index % 256);
		benchmark::DoNotOptimize(page);
		put_page(page);
		index++;
	}
}
BENCHMARK(BM_find_get_page)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"cached 4 KiB read (host pread)", "BM_cached_read/real_time", "BM_host_read/real_time", bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	int ret = bench_table::run(argc, argv, rows);
	host_file_close();
	return ret;
}
