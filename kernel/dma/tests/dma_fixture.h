// Host tests of DMA mapping: memory booted per test over a window of the test's choosing
// (so RAM can reach past 4 GiB), with the bounce pool and contiguous areas set up from
// memblock before the hand-over as the boot does, and devices with masks of their own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <asm/host.h>
#include <asm/host_dma.h>
#include <asm/host_mm.h>
#include <asm/memory.h>
#include <ombri/cma.h>
#include <ombri/device.h>
#include <ombri/dma-direct.h>
#include <ombri/genalloc.h>
#include <ombri/mmzone.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/swiotlb.h>
#include <ombri/workqueue.h>

extern "C" {
extern struct gen_pool *atomic_pool;
extern bool io_tlb_unavailable;
extern unsigned long io_tlb_slot_count, io_tlb_used_slots;
extern unsigned int *io_tlb_free_run;
extern unsigned int io_tlb_next_index;
extern phys_addr_t dma_cma_size_cmdline, dma_cma_base_cmdline, dma_cma_limit_cmdline;
extern bool dma_cma_cmdline_given;
}

namespace dma_test {

constexpr phys_addr_t kMiB = 1ULL << 20;
constexpr phys_addr_t k4GiB = 1ULL << 32;

// Every DMA setting back to what a fresh boot has, then memory over [base, base + size):
// early runs between the memblock set-up and the hand-over (where the boot reserves the
// bounce pool and the contiguous areas), late after the slab allocator is up.
inline void boot(phys_addr_t base, size_t size, const std::function<void()> &early = {})
{
	swiotlb_force = SWIOTLB_NORMAL;
	io_tlb_slot_count = 0;
	io_tlb_start = io_tlb_end = 0;
	io_tlb_unavailable = false;
	atomic_pool = nullptr;
	atomic_pool_size = 256 * 1024;
	dma_contiguous_default_area = nullptr;
	dma_cma_cmdline_given = false;
	dma_cma_size_cmdline = dma_cma_base_cmdline = dma_cma_limit_cmdline = 0;
	cma_area_count = 0;
	memset(cma_areas, 0, sizeof(cma_areas));
	host_workqueue_early();
	host_mm_setup(base, size);
	if (early)
		early();
	host_mm_handover();
	kmem_cache_init();
	host_dma_sync_count = 0;
}

inline std::string captured(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

inline size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

// A device as a bus driver would leave it: a name, masks, coherence.
struct test_dev {
	struct device dev = {};
	u64 mask;
	struct device_dma_parameters parms = {};
	explicit test_dev(u64 m, bool coherent = true, const char *name = "dma-test") : mask(m)
	{
		dev.init_name = name;
		INIT_LIST_HEAD(&dev.dma_pools);
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = m;
		dev.dma_coherent = coherent;
		dev.dma_parms = &parms;
	}
};

inline phys_addr_t page_phys(struct page *page) { return PFN_PHYS(page_to_pfn(page)); }

// A 4 MiB block of the window at or above 4 GiB (the window must reach there): taken
// from the allocator until one lands high enough, the others given back.
constexpr unsigned int kHighOrder = 10;
inline struct page *page_above_4g(unsigned int order = kHighOrder)
{
	struct page *kept[256];
	int n = 0;
	struct page *found = nullptr;
	while (!found && n < 256) {
		struct page *p = alloc_pages(GFP_KERNEL, order);
		if (!p)
			break;
		if (page_phys(p) >= k4GiB)
			found = p;
		else
			kept[n++] = p;
	}
	while (n)
		__free_pages(kept[--n], order);
	return found;
}

} // namespace dma_test
