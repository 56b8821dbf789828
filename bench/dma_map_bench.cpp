// A 4 KiB streaming map and unmap through the direct mapping: a device that reaches the
// page (an address translation and a mask test) against a 32-bit device and a page above
// 4 GiB (a slot search, a copy in at map and a copy back at unmap for DMA_BIDIRECTIONAL,
// the release). Run: build/host/bench_dma_map; the ratio of the two is what counts.
#include "bench_table.h"

#include <asm/host_mm.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/swiotlb.h>

namespace {

struct page *high_page;

// RAM from 3.75 GiB to 4.25 GiB, the bounce pool below 4 GiB as boot places it.
void boot_once()
{
	static bool done;
	if (done)
		return;
	done = true;
	host_mm_setup(0xF0000000, 512 << 20);
	swiotlb_init(0);
	host_mm_handover();
	kmem_cache_init();
	struct page *kept[256];
	int n = 0;
	while (!high_page && n < 256) {
		struct page *p = alloc_pages(GFP_KERNEL, 0);
		if (PFN_PHYS(page_to_pfn(p)) >= (1ULL << 32))
			high_page = p;
		else
			kept[n++] = p;
	}
	while (n)
		__free_pages(kept[--n], 0);
}

struct bench_dev {
	struct device dev = {};
	u64 mask;
	explicit bench_dev(u64 m) : mask(m)
	{
		dev.init_name = "bench";
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = m;
		dev.dma_coherent = true;
	}
};

void map_unmap(benchmark::State &state, u64 mask)
{
	boot_once();
	if (!high_page) {
		state.SkipWithError("no page above 4 GiB");
		return;
	}
	bench_dev d(mask);
	for (auto _ : state) {
		dma_addr_t bus = dma_map_page(&d.dev, high_page, 0, 4096, DMA_BIDIRECTIONAL);
		benchmark::DoNotOptimize(bus);
		dma_unmap_page(&d.dev, bus, 4096, DMA_BIDIRECTIONAL);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_dma_map_page_direct(benchmark::State &state) { map_unmap(state, ~0ULL); }
BENCHMARK(BM_dma_map_page_direct);

void BM_dma_map_page_bounced(benchmark::State &state) { map_unmap(state, 0xffffffffULL); }
BENCHMARK(BM_dma_map_page_bounced);

} // namespace

namespace {
// The bounce pool's cost: the direct mapping is the peer here, so the ratio is the share of
// a bounced map's time that the direct one takes.
const std::vector<bench_table::row> rows = {
	{"dma_map_page+unmap 4 KiB bounced (direct)", "BM_dma_map_page_bounced", "BM_dma_map_page_direct", bench_table::clock_kind::cpu},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
