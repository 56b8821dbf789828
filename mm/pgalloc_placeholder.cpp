// PLACEHOLDER for the kernel page-table allocation of the virtual-memory core, until it
// lands on the page allocator (that work deletes this file). Until then every kernel
// mapping is made at boot, so table pages come zeroed from memblock and go back to it.
#include <asm/barrier.h>
#include <asm/page.h>
#include <ombri/memblock.h>
#include <ombri/pgtable.h>
#include <ombri/string.h>

namespace {

u64 *table_page()
{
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

void pmd_free(struct mm_struct *mm, u64 *pmd_table)
{
	memblock_free(__pa(pmd_table), PAGE_SIZE);
}

void pte_free_kernel(struct mm_struct *mm, u64 *pte_table)
{
	memblock_free(__pa(pte_table), PAGE_SIZE);
}
