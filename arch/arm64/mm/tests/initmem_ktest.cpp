// Boot memory going to the page allocator: all that memblock holds free, a RAM disk's
// pages, then the init sections (the last thing this suite does: no init code may run
// after it). The boot does not hand memory over yet, so the suite does it as start_kernel
// will.
#include <asm/memory.h>
#include <asm/page.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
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

char *disk;

void free_memory_handed_over(struct ktest *t)
{
	disk = (char *)memblock_alloc(4 * PAGE_SIZE, PAGE_SIZE);
	build_all_zonelists(nullptr);
	page_alloc_init();
	mem_init();
	setup_per_cpu_pageset();
	init_per_zone_wmark_min();
	// What memblock held free now belongs to the page allocator: most of memory.
	unsigned long ram = (unsigned long)(memblock_phys_mem_size() >> PAGE_SHIFT);
	KTEST_EXPECT(t, totalram_pages() > ram / 2);
	KTEST_EXPECT(t, totalram_pages() <= ram);
}

void initrd_pages_go_back(struct ktest *t)
{
	// A RAM disk of two pages and a bit: its pages are freed whole, rounded outward.
	KTEST_EXPECT(t, disk != nullptr);
	if (!disk)
		return;
	unsigned long before = totalram_pages();
	free_initrd_mem((unsigned long)disk + 0x10, (unsigned long)disk + 2 * PAGE_SIZE + 0x20);
	KTEST_EXPECT_EQ(t, totalram_pages() - before, 3);
	KTEST_EXPECT(t, !memblock_is_region_reserved(__pa(disk), 3 * PAGE_SIZE));
	KTEST_EXPECT(t, memblock_is_reserved(__pa(disk + 3 * PAGE_SIZE)));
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
