// Reclaim's speed at what it does most: clean file pages given back by a kswapd balancing
// pass. Run: build/host/bench_vmscan.
//  - BM_kswapd_clean_pages: a pass from a thread playing kswapd over a node whose watermarks
//    no reclaim can meet, with 8192 clean, unmapped cached pages of one file on its lists
//    (refilled, untimed, before each pass); items are the pages reclaimed.
//  - BM_free_pages: the page allocator freeing as many order-0 pages as a pass reclaimed on
//    average (allocated untimed; it runs after the pass, which measures that number).
//  The ratio is the figure to read: what finding, unhooking and freeing a cached page costs
//  over freeing a page.
#include "bench_table.h"
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/backing-dev.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/swap.h>

#include "../mm/vmscan_internal.h"

namespace {

constexpr pgoff_t kPages = 8192;
// What a pass reclaimed on average, for the peer to free as many.
size_t pages_per_pass = kPages;

std::once_flag booted;
struct super_block sb;
struct backing_dev_info bdi;
struct inode inode;

const struct address_space_operations bench_aops = {
	.readpage = simple_readpage,
};

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		pagecache_init();
		sb.s_bdi = &bdi;
		sb.s_maxbytes = LLONG_MAX;
		sb.s_blocksize_bits = PAGE_SHIFT;
		inode_init_once(&inode);
		inode.i_sb = &sb;
		inode.i_mode = S_IFREG | 0644;
		inode.i_blkbits = PAGE_SHIFT;
		inode.i_size = (loff_t)(kPages * PAGE_SIZE);
		inode.i_mapping = &inode.i_data;
		inode.i_data.host = &inode;
		inode.i_data.a_ops = &bench_aops;
		inode.i_data.gfp_mask = GFP_KERNEL;
	});
}

// Every page of the file cached again, read once, on the inactive list.
void refill()
{
	for (pgoff_t i = 0; i < kPages; i++) {
		struct page *page = read_mapping_page(&inode.i_data, i, NULL);
		put_page(page);
	}
	lru_add_drain();
}

void BM_kswapd_clean_pages(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long saved[NR_WMARK];
	memcpy(saved, zone->_watermark, sizeof(saved));
	int64_t reclaimed = 0;
	current->flags |= PF_KSWAPD | PF_MEMALLOC | PF_SWAPWRITE;
	for (auto _ : state) {
		state.PauseTiming();
		memcpy(zone->_watermark, saved, sizeof(saved));
		refill();
		unsigned long before = node_page_state(&contig_page_data, NR_FILE_PAGES);
		// No amount of reclaim balances the node: the pass runs all its priorities.
		for (int w = 0; w < NR_WMARK; w++)
			zone->_watermark[w] = 1UL << 30;
		contig_page_data.kswapd_failures = 0;
		state.ResumeTiming();
		kswapd_balance_node(&contig_page_data, 0, ZONE_NORMAL);
		state.PauseTiming();
		reclaimed += (int64_t)(before - node_page_state(&contig_page_data, NR_FILE_PAGES));
		state.ResumeTiming();
	}
	current->flags &= ~(PF_KSWAPD | PF_MEMALLOC | PF_SWAPWRITE);
	memcpy(zone->_watermark, saved, sizeof(saved));
	state.SetItemsProcessed(reclaimed);
	if (state.iterations())
		pages_per_pass = (size_t)(reclaimed / (int64_t)state.iterations());
	state.counters["pages_per_pass"] = benchmark::Counter((double)reclaimed / (double)state.iterations());
}
BENCHMARK(BM_kswapd_clean_pages)->Unit(benchmark::kMicrosecond);

void BM_free_pages(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	std::vector<struct page *> pages(pages_per_pass);
	for (auto _ : state) {
		state.PauseTiming();
		for (auto &p : pages)
			p = alloc_page(GFP_KERNEL);
		state.ResumeTiming();
		for (auto p : pages)
			__free_pages(p, 0);
	}
	state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)pages.size());
}
BENCHMARK(BM_free_pages)->Unit(benchmark::kMicrosecond);

// A pass and the peer handle the same number of pages, so the ratio of the two times is the
// cost of reclaiming a page over freeing one.
const std::vector<bench_table::row> rows = {
	{"vmscan: clean pages by a kswapd pass vs freeing as many", "BM_kswapd_clean_pages", "BM_free_pages"},
};

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
