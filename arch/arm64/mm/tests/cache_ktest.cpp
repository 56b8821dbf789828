// Cache maintenance on the real processor. QEMU keeps no caches, so these check that each
// routine walks its range without faulting and without disturbing the data, and that the
// suspend context round-trips through resume; which operation reaches which line is
// checked on the host (cache_range_test.cpp).
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include <ombri/dma-direction.h>
#include <asm/pgtable-prot.h>
#include <ombri/ktest.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/string.h>

struct device;
__BEGIN_DECLS
void arch_sync_dma_for_device(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_sync_dma_for_cpu(struct device *dev, phys_addr_t paddr, size_t size, enum dma_data_direction dir);
void arch_dma_prep_coherent(struct page *page, size_t size);
void flush_dcache_page(struct page *page);
void __sync_icache_dcache(u64 pte);
void __cpu_copy_user_page(void *kto, const void *kfrom, unsigned long vaddr);
void __cpu_clear_user_page(void *kaddr, unsigned long vaddr);
__END_DECLS

namespace {

alignas(256) u8 buf[1024];

void fill() {
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (u8)(i * 13 + 1);
}
bool intact() {
	for (unsigned i = 0; i < sizeof(buf); i++)
		if (buf[i] != (u8)(i * 13 + 1))
			return false;
	return true;
}

void range_routines_keep_data(struct ktest *t)
{
	fill();
	// Unaligned ranges: partial lines at both ends.
	__flush_dcache_area(buf + 3, 500);
	__clean_dcache_area_pou(buf + 1, 77);
	__clean_dcache_area_poc(buf + 65, 129);
	__clean_dcache_area_pop(buf + 7, 300);
	__inval_dcache_area(buf + 5, 250);
	__dma_map_area(buf + 9, 100, 1);
	__dma_map_area(buf + 9, 100, 2);
	__dma_unmap_area(buf + 9, 100, 2);
	__dma_unmap_area(buf + 9, 100, 1);
	// The DMA hooks work on physical addresses, through the linear map.
	const enum dma_data_direction dirs[] = {DMA_BIDIRECTIONAL, DMA_TO_DEVICE, DMA_FROM_DEVICE};
	for (enum dma_data_direction dir : dirs) {
		arch_sync_dma_for_device(nullptr, __pa_symbol(buf) + 3, 200, dir);
		arch_sync_dma_for_cpu(nullptr, __pa_symbol(buf) + 3, 200, dir);
	}
	KTEST_EXPECT(t, intact());
	KTEST_EXPECT_EQ(t, __flush_icache_range((unsigned long)buf, (unsigned long)buf + 300), 0);
	flush_cache_all();
	KTEST_EXPECT(t, intact());
}

void suspend_context_round_trips(struct ktest *t)
{
	u64 ctx[13] = {};
	u64 daif = read_sysreg(daif);
	cpu_do_suspend(ctx);
	KTEST_EXPECT_EQ(t, ctx[0], read_sysreg(tpidr_el0));
	KTEST_EXPECT_EQ(t, ctx[5], read_sysreg(tcr_el1));
	KTEST_EXPECT_EQ(t, ctx[6], read_sysreg(vbar_el1));
	KTEST_EXPECT_EQ(t, ctx[9], read_sysreg(sctlr_el1));
	KTEST_EXPECT_EQ(t, ctx[11], read_sysreg(sp_el0));
	u64 x18;
	__asm__ __volatile__("mov %0, x18" : "=r"(x18));
	KTEST_EXPECT_EQ(t, ctx[12], x18);
	cpu_do_resume(ctx);
	write_sysreg(daif, daif);
	KTEST_EXPECT_EQ(t, read_sysreg(tcr_el1), ctx[5]);
}

// A user page is cleaned for instruction fetch once when mapped executable, and again
// only after a write through the kernel marks it dirty.
void executable_pages_cleaned_once(struct ktest *t)
{
	u8 *p = (u8 *)__get_free_pages(GFP_KERNEL, 1);
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	struct page *pg = virt_to_page(p);
	const unsigned long clean = 1UL << 11;
	flush_dcache_page(pg);
	KTEST_EXPECT_EQ(t, pg->flags & clean, 0);
	u64 pte = __pa(p) | PAGE_KERNEL_ROX;
	__sync_icache_dcache(pte);
	KTEST_EXPECT_EQ(t, pg->flags & clean, clean);
	__sync_icache_dcache(pte);
	KTEST_EXPECT_EQ(t, pg->flags & clean, clean);

	for (unsigned i = 0; i < PAGE_SIZE; i++)
		p[PAGE_SIZE + i] = (u8)(i * 7);
	__cpu_copy_user_page(p, p + PAGE_SIZE, 0x400000);
	KTEST_EXPECT_EQ(t, memcmp(p, p + PAGE_SIZE, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, pg->flags & clean, 0);
	__cpu_clear_user_page(p + PAGE_SIZE, 0x400000);
	KTEST_EXPECT_EQ(t, p[PAGE_SIZE + 1] | p[2 * PAGE_SIZE - 1], 0);
	arch_dma_prep_coherent(pg, 2 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, p[1], 7);
	free_pages((unsigned long)p, 1);
}

const struct ktest_case cache_cases[] = {
	KTEST_CASE(range_routines_keep_data),
	KTEST_CASE(executable_pages_cleaned_once),
	KTEST_CASE(suspend_context_round_trips),
	{},
};

} // namespace

KTEST_SUITE(cache, cache_cases);
