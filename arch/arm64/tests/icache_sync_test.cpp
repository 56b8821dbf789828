// Instruction-cache coherence of user-executable pages: a page's mark says its maintenance is
// done, so a CPU that finds it set may run the code at once. The maintenance routine (the
// host's counts each call) lets the test play a second CPU that maps the same page while the
// first one is in the middle of its maintenance.
#include <gtest/gtest.h>

#include <thread>

#include "../../../mm/tests/page_alloc_fixture.h"

#include <asm/cacheflush.h>
#include <asm/pgtable-prot.h>
#include <ombri/bitops.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>

extern "C" void __sync_icache_dcache(u64 pte);

namespace {

using page_alloc_test::slab_boot;

struct page *watched_page;
int maintenance_depth;
// What the mapper in the middle of the maintenance saw, and whether the mark was already on
// while the maintenance ran.
unsigned long racer_flushes;
bool mark_set_during_maintenance;
unsigned long last_len;

void watch(unsigned long start, unsigned long end)
{
	last_len = end - start;
	if (test_bit(PG_arch_1, &watched_page->flags))
		mark_set_during_maintenance = true;
	if (maintenance_depth++)
		return;
	// A second CPU maps the page executable now, while this CPU's maintenance runs. It has
	// to make the page coherent itself (or wait): skipping it would run stale instructions.
	unsigned long before = __atomic_load_n(&host_icache_flushes, __ATOMIC_RELAXED);
	std::thread racer([&] {
		host_play_cpu(1);
		__sync_icache_dcache(((u64)page_to_pfn(watched_page) << PAGE_SHIFT) | PTE_VALID);
	});
	racer.join();
	racer_flushes = __atomic_load_n(&host_icache_flushes, __ATOMIC_RELAXED) - before;
}

class IcacheSync : public slab_boot {
protected:
	void SetUp() override
	{
		slab_boot::SetUp();
		maintenance_depth = 0;
		racer_flushes = 0;
		mark_set_during_maintenance = false;
		last_len = 0;
	}
	void TearDown() override
	{
		host_icache_flush_watch = nullptr;
		slab_boot::TearDown();
	}
	unsigned long flushes() { return __atomic_load_n(&host_icache_flushes, __ATOMIC_RELAXED); }
};

// The first executable mapping makes the page coherent and marks it; later ones do nothing
// until a write clears the mark. A compound head makes the whole compound page coherent.
TEST_F(IcacheSync, FirstMappingCleansOnceAndMarksAfterwards)
{
	struct {
		unsigned int order;
		unsigned long len;
	} rows[] = {{0, 4096}, {2, 16384}};
	for (auto r : rows) {
		struct page *page = alloc_pages(GFP_KERNEL | (r.order ? __GFP_COMP : 0), r.order);
		ASSERT_NE(page, nullptr);
		watched_page = page;
		maintenance_depth = 1; // no racer in this case
		host_icache_flush_watch = watch;
		u64 pte = ((u64)page_to_pfn(page) << PAGE_SHIFT) | PTE_VALID;
		unsigned long before = flushes();
		__sync_icache_dcache(pte);
		EXPECT_EQ(flushes() - before, 1u) << "order " << r.order;
		EXPECT_EQ(last_len, r.len) << "order " << r.order;
		EXPECT_FALSE(mark_set_during_maintenance) << "order " << r.order;
		EXPECT_TRUE(test_bit(PG_arch_1, &page->flags));
		__sync_icache_dcache(pte);
		EXPECT_EQ(flushes() - before, 1u) << "a marked page is cleaned again";
		// A write through the kernel's mapping clears the mark: the next mapping cleans.
		clear_bit(PG_arch_1, &page->flags);
		__sync_icache_dcache(pte);
		EXPECT_EQ(flushes() - before, 2u) << "order " << r.order;
		host_icache_flush_watch = nullptr;
		__free_pages(page, r.order);
	}
}

// Two CPUs map the same fresh page at once: the one that comes while the other's maintenance
// is under way does not find the mark on, and makes the page coherent itself.
TEST_F(IcacheSync, SecondMapperDuringMaintenanceDoesNotSkipIt)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	watched_page = page;
	host_icache_flush_watch = watch;
	unsigned long before = flushes();
	__sync_icache_dcache(((u64)page_to_pfn(page) << PAGE_SHIFT) | PTE_VALID);
	EXPECT_FALSE(mark_set_during_maintenance);
	EXPECT_EQ(racer_flushes, 1u) << "the second mapper skipped the maintenance";
	EXPECT_EQ(flushes() - before, 2u);
	EXPECT_TRUE(test_bit(PG_arch_1, &page->flags));
	host_icache_flush_watch = nullptr;
	__free_page(page);
}

} // namespace
