// Boot memory in the page allocator: what memblock held free (handed over by start_kernel),
// the RAM disk's pages (the runner passes one; ktest.initrd_kept=1 when "retain_initrd" is
// on the command line), then the init sections (the last thing this
// suite does: no init code may run after it).
#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/of_fdt.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
extern char __init_begin[], __init_end[];
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void mem_init(void);
__END_DECLS

namespace {

void free_memory_handed_over(struct ktest *t)
{
	// What memblock held free now belongs to the page allocator: most of memory.
	unsigned long ram = (unsigned long)(memblock_phys_mem_size() >> PAGE_SHIFT);
	KTEST_EXPECT(t, totalram_pages() > ram / 2);
	KTEST_EXPECT(t, totalram_pages() <= ram);
	// Every order can be had, and each block is backed by the memory it claims.
	for (unsigned order = 0; order <= 10; order++) {
		struct page *p = alloc_pages(GFP_KERNEL, order);
		KTEST_EXPECT(t, p != nullptr);
		if (!p)
			continue;
		char *va = (char *)page_address(p);
		KTEST_EXPECT(t, memblock_is_memory(__pa(va)) && memblock_is_memory(__pa(va) + (PAGE_SIZE << order) - 1));
		va[0] = 1;
		va[(PAGE_SIZE << order) - 1] = 2;
		__free_pages(p, order);
	}
}

void initrd_pages_go_back(struct ktest *t)
{
	// The runner's RAM disk: its pages are freed whole, rounded outward. The rootfs step
	// has run by now: it hands them back itself unless "retain_initrd" kept them, and in
	// both cases forgets the region.
	KTEST_EXPECT_EQ(t, initrd_start, 0ul);
	KTEST_EXPECT(t, phys_initrd_size != 0);
	if (!phys_initrd_size)
		return;
	unsigned long start = (unsigned long)__va(phys_initrd_start), end = start + phys_initrd_size;
	unsigned long pages = (PAGE_ALIGN(end) - (start & PAGE_MASK)) >> PAGE_SHIFT;
	phys_addr_t base = __pa(start & PAGE_MASK);
	if (!ktest_param_ull("ktest.initrd_kept", 0)) {
		KTEST_EXPECT(t, !memblock_is_region_reserved(base, pages * PAGE_SIZE));
		return;
	}
	KTEST_EXPECT(t, memblock_is_region_reserved(base, pages * PAGE_SIZE));
	unsigned long before = totalram_pages();
	free_initrd_mem(start, end);
	KTEST_EXPECT_EQ(t, totalram_pages() - before, pages);
	KTEST_EXPECT(t, !memblock_is_region_reserved(base, pages * PAGE_SIZE));
}

void init_sections_go_back(struct ktest *t)
{
	unsigned long before = totalram_pages();
	unsigned long pages = (unsigned long)(__init_end - __init_begin) >> PAGE_SHIFT;
	free_initmem();
	KTEST_EXPECT_EQ(t, totalram_pages() - before, pages);
	// Unmapped at the image address, the range still reserved against reuse.
	u64 top = kernel_pgd[pgd_index((unsigned long)__init_begin)];
	u64 pmd = pgtable_entry_table(top)[pmd_index((unsigned long)__init_begin)];
	KTEST_EXPECT(t, !pgtable_entry_is_table(pmd) ||
			       !pgtable_entry_table(pmd)[pte_index((unsigned long)__init_begin)]);
	KTEST_EXPECT(t, find_vm_area(__init_begin) != nullptr);
}

const struct ktest_case initmem_cases[] = {
	KTEST_CASE(free_memory_handed_over),
	KTEST_CASE(initrd_pages_go_back),
	KTEST_CASE(init_sections_go_back),
	{},
};

} // namespace

KTEST_SUITE(initmem, initmem_cases);
