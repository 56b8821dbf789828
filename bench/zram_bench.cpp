// zram's write path. Run: build/host/bench_zram.
//  - BM_zram_write_lz4 / BM_liblz4_page, BM_zram_write_zstd / BM_libzstd_page: every page of
//    a 256-page corpus (text, runs, repeated words, zeros, random bytes) written in turn to
//    its slot of a zram device, each a bio handed to the make-request function (the
//    same-filled test, this CPU's stream, the pool's allocation, the copy, the slot's old
//    object freed), against the same library's compress call on the same pages directly
//    (liblz4's LZ4_compress_default, libzstd's ZSTD_compressCCtx at level 3). The ratio is
//    the driver's cost on top of the compressor.
#include "bench_table.h"
#include <lz4.h>
#include <mutex>
#include <random>
#include <vector>
#include <zstd.h>

#include "../drivers/block/zram/zram_drv.h"
#include "../crypto/internal.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/vmalloc.h>
#include <ombri/zsmalloc.h>

namespace {

constexpr unsigned kPages = 256;

std::once_flag booted;
std::vector<std::vector<u8>> corpus;
struct page *pages[kPages];
struct zram devs[2];

void make_corpus()
{
	std::mt19937_64 rng(86152);
	static const char *const words[] = {"zram ", "page ", "swap ", "the ", "of ", "compressed ", "memory ", "\n"};
	for (unsigned i = 0; i < kPages; i++) {
		std::vector<u8> p(PAGE_SIZE);
		switch (i % 8) {
		case 0:
			break;
		case 1: {
			u64 w = rng();
			for (unsigned j = 0; j < PAGE_SIZE; j += 8)
				memcpy(&p[j], &w, 8);
			break;
		}
		case 2:
		case 3: {
			size_t n = 0;
			while (n < PAGE_SIZE) {
				const char *w = words[rng() % 8];
				for (; *w && n < PAGE_SIZE; w++)
					p[n++] = (u8)*w;
			}
			break;
		}
		case 4:
			for (auto &b : p)
				b = (u8)rng();
			break;
		case 5:
			for (unsigned j = 0; j < PAGE_SIZE / 2; j++)
				p[j] = (u8)rng();
			break;
		case 6:
			for (auto &b : p)
				b = (u8)(rng() % 4);
			break;
		default:
			for (size_t n = 0; n < PAGE_SIZE;) {
				u8 b = (u8)rng();
				for (unsigned r = 1 + (unsigned)(rng() % 63); r-- && n < PAGE_SIZE;)
					p[n++] = b;
			}
		}
		corpus.push_back(p);
	}
}

// A device as disksize makes it, without the disk registry and sysfs around it: the table,
// the pool and a stream for every CPU.
bool make_device(struct zram *z, const char *alg)
{
	snprintf(z->compressor, sizeof(z->compressor), "%s", alg);
	init_rwsem(&z->init_lock);
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	blk_queue_make_request(q, zram_make_request);
	q->queuedata = z;
	z->disk = alloc_disk(1);
	z->disk->queue = q;
	z->disk->private_data = z;
	snprintf(z->disk->disk_name, DISK_NAME_LEN, "zram%d", (int)(z - devs));
	z->disksize = (u64)kPages * PAGE_SIZE;
	set_capacity(z->disk, z->disksize >> 9);
	z->table = (struct zram_table_entry *)vzalloc(kPages * sizeof(*z->table));
	z->mem_pool = zs_create_pool(z->disk->disk_name);
	z->comp = zcomp_create(z->compressor);
	if (IS_ERR(z->comp) || !z->mem_pool)
		return false;
	// The benchmark's machine has no hotplug walk behind it: the streams the walk would
	// make, made here.
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (!*per_cpu_ptr(z->comp->stream, cpu))
			zcomp_cpu_up_prepare(cpu, &z->comp->node);
	return true;
}

void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		vfs_caches_init();
		timekeeping_init();
		init_bio();
		blk_dev_init();
		// The pool's pages live in a pseudo file system of their own.
		if (zs_init())
			return;
		lz4_mod_init();
		zstd_mod_init();
		cpuhp_setup_state_multi(CPUHP_ZCOMP_PREPARE, "block/zram:prepare", zcomp_cpu_up_prepare, zcomp_cpu_dead);
		make_corpus();
		for (unsigned i = 0; i < kPages; i++) {
			pages[i] = alloc_page(GFP_KERNEL);
			memcpy(page_address(pages[i]), corpus[i].data(), PAGE_SIZE);
		}
		if (!make_device(&devs[0], "lz4") || !make_device(&devs[1], "zstd"))
			devs[0].disk = nullptr;
	});
}

void ended(struct bio *) {}

void zram_write_bench(benchmark::State &state, struct zram *z)
{
	boot_once();
	if (!devs[0].disk) {
		state.SkipWithError("no device");
		return;
	}
	host_play_cpu(0);
	struct bio bio;
	struct bio_vec vec;
	unsigned i = 0;
	for (auto _ : state) {
		bio_init(&bio, &vec, 1);
		bio.bi_disk = z->disk;
		bio.bi_opf = REQ_OP_WRITE;
		bio.bi_iter.bi_sector = (sector_t)i * 8;
		bio.bi_end_io = ended;
		bio_add_page(&bio, pages[i], PAGE_SIZE, 0);
		zram_make_request(z->disk->queue, &bio);
		if (bio.bi_status) {
			state.SkipWithError("write failed");
			break;
		}
		i = (i + 1) % kPages;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
}

void BM_zram_write_lz4(benchmark::State &state) { zram_write_bench(state, &devs[0]); }
BENCHMARK(BM_zram_write_lz4);
void BM_zram_write_zstd(benchmark::State &state) { zram_write_bench(state, &devs[1]); }
BENCHMARK(BM_zram_write_zstd);

// The libraries' own calls, not the kernel's adapters of the same names.
#undef LZ4_compress_default

void BM_liblz4_page(benchmark::State &state)
{
	boot_once();
	std::vector<char> out(2 * PAGE_SIZE);
	unsigned i = 0;
	for (auto _ : state) {
		int n = LZ4_compress_default((const char *)corpus[i].data(), out.data(), PAGE_SIZE, (int)out.size());
		benchmark::DoNotOptimize(n);
		i = (i + 1) % kPages;
	}
	state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
}
BENCHMARK(BM_liblz4_page);

void BM_libzstd_page(benchmark::State &state)
{
	boot_once();
	std::vector<char> out(2 * PAGE_SIZE);
	ZSTD_CCtx *cctx = ZSTD_createCCtx();
	unsigned i = 0;
	for (auto _ : state) {
		size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), corpus[i].data(), PAGE_SIZE, 3);
		benchmark::DoNotOptimize(n);
		i = (i + 1) % kPages;
	}
	ZSTD_freeCCtx(cctx);
	state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
}
BENCHMARK(BM_libzstd_page);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"zram page write, lz4 (liblz4 LZ4_compress_default)", "BM_zram_write_lz4", "BM_liblz4_page"},
				 {"zram page write, zstd (libzstd ZSTD_compressCCtx)", "BM_zram_write_zstd", "BM_libzstd_page"}});
}
