// PLACEHOLDER for the kernel page-table allocation of the virtual-memory core, until it
// lands (that work deletes this file). Table pages come zeroed from memblock while the boot
// maps the kernel, and from the page allocator once it runs (vmalloc maps at any time);
// a boot table is never freed, which costs a page at most.
#include <asm/barrier.h>
#include <asm/page.h>
#include <ombri/memblock.h>
#include <ombri/pgtable.h>
#include <ombri/string.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/slab.h>

namespace {

u64 *table_page()
{
	if (slab_is_available()) {
		u64 *table = (u64 *)get_zeroed_page(GFP_KERNEL);
		if (table)
			dsb(ishst);
		return table;
	}
	phys_addr_t phys = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!phys)
		return nullptr;
	u64 *table = (u64 *)__va(phys);
	memset(table, 0, PAGE_SIZE);
	// The zeroes must be visible before the walker can reach the table.
	dsb(ishst);
	return table;
}

} // namespace

u64 *pmd_alloc(struct mm_struct *mm, u64 *pud, unsigned long addr)
{
	u64 e = READ_ONCE(*pud);
	if (!e) {
		u64 *table = table_page();
		if (!table)
			return nullptr;
		set_pud(pud, __pa(table) | PMD_TYPE_TABLE);
		e = READ_ONCE(*pud);
	}
	if (!pgtable_entry_is_table(e))
		return nullptr;
	return &pgtable_entry_table(e)[pmd_index(addr)];
}

u64 *pte_alloc_kernel(u64 *pmd, unsigned long addr)
{
	u64 e = READ_ONCE(*pmd);
	if (!e) {
		u64 *table = table_page();
		if (!table)
			return nullptr;
		WRITE_ONCE(*pmd, __pa(table) | PMD_TYPE_TABLE);
		dsb(ishst);
		e = READ_ONCE(*pmd);
	}
	if (!pgtable_entry_is_table(e))
		return nullptr;
	return &pgtable_entry_table(e)[pte_index(addr)];
}

static void free_table(u64 *table)
{
	if (!slab_is_available())
		memblock_free(__pa(table), PAGE_SIZE);
	else if (!PageReserved(virt_to_page(table)))
		free_page((unsigned long)table);
}

void pmd_free(struct mm_struct *mm, u64 *pmd_table)
{
	free_table(pmd_table);
}

void pte_free_kernel(struct mm_struct *mm, u64 *pte_table)
{
	free_table(pte_table);
}
