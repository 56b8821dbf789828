// Page tables: making and freeing tables of user and kernel address spaces, the user
// protections, corrupt-entry clearing and the entry updates that race the hardware walker.
#include <asm/barrier.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/memblock.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmstat.h>

unsigned long zero_pfn;

// Private writable combinations are read-only, so the first write faults and copies.
// Execute-only areas are readable as well: an entry the user cannot read would fault on
// every read that the area's permission check lets through, for ever.
const u64 protection_map[16] = {
	PAGE_NONE, PAGE_READONLY, PAGE_READONLY, PAGE_READONLY,
	PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_READONLY_EXEC,
	PAGE_NONE, PAGE_READONLY, PAGE_SHARED, PAGE_SHARED,
	PAGE_READONLY_EXEC, PAGE_READONLY_EXEC, PAGE_SHARED_EXEC, PAGE_SHARED_EXEC,
};

int mm_zero_page_init(void)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!page)
		return -ENOMEM;
	__SetPageReserved(page);
	zero_pfn = page_to_pfn(page);
	return 0;
}
core_initcall(mm_zero_page_init);

namespace {

bool is_kernel_mm(struct mm_struct *mm) { return !mm || mm == &init_mm; }

// A table page of the kernel's own tables: from memblock while the page allocator is not
// up (boot mappings), from the page allocator afterwards.
u64 *kernel_table_page()
{
	if (!slab_is_available()) {
		phys_addr_t phys = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
		if (!phys)
			return nullptr;
		u64 *table = (u64 *)__va(phys);
		memset(table, 0, PAGE_SIZE);
		return table;
	}
	return (u64 *)get_zeroed_page(GFP_KERNEL);
}

void kernel_table_free(u64 *table)
{
	// Before the page allocator runs there are no page descriptors to look at.
	if (!slab_is_available())
		memblock_free(__pa(table), PAGE_SIZE);
	else if (!PageReserved(virt_to_page(table)))
		free_page((unsigned long)table);
	else
		free_reserved_area(table, (char *)table + PAGE_SIZE, 0, nullptr);
}

// A user table page: zeroed, typed and counted, with its entries' lock ready. The zeroes
// are visible before any walker can reach the table.
struct page *user_table_page(struct mm_struct *mm)
{
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO | (is_kernel_mm(mm) ? 0 : __GFP_ACCOUNT);
	struct page *page = alloc_page(gfp);
	if (!page)
		return nullptr;
	spin_lock_init(&page->ptl);
	__SetPageTable(page);
	mod_zone_page_state(page_zone(page), NR_PAGETABLE, 1);
	smp_wmb();
	return page;
}

void user_table_free(struct page *page)
{
	mod_zone_page_state(page_zone(page), NR_PAGETABLE, -1);
	__ClearPageTable(page);
	__free_pages(page, 0);
}

} // namespace

struct page *pte_alloc_one(struct mm_struct *mm) { return user_table_page(mm); }
void pte_free(struct mm_struct *mm, struct page *table) { user_table_free(table); }

bool pmd_install(struct mm_struct *mm, u64 *pmd, struct page **table)
{
	spin_lock(&mm->page_table_lock);
	bool installed = pmd_none(READ_ONCE(*pmd));
	if (installed) {
		atomic_long_add(PAGE_SIZE, &mm->pgtables_bytes);
		__atomic_store_n(pmd, (u64)PFN_PHYS(page_to_pfn(*table)) | PMD_TYPE_TABLE, __ATOMIC_RELEASE);
		*table = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	return installed;
}

int __pte_alloc(struct mm_struct *mm, u64 *pmd)
{
	struct page *table = user_table_page(mm);
	if (!table)
		return -ENOMEM;
	if (!pmd_install(mm, pmd, &table))
		user_table_free(table);
	return 0;
}

int __pmd_alloc(struct mm_struct *mm, u64 *pud, unsigned long address)
{
	if (is_kernel_mm(mm)) {
		u64 *table = kernel_table_page();
		if (!table)
			return -ENOMEM;
		spin_lock(&init_mm.page_table_lock);
		bool installed = pud_none(READ_ONCE(*pud));
		if (installed)
			set_pud(pud, __pa(table) | PMD_TYPE_TABLE);
		spin_unlock(&init_mm.page_table_lock);
		if (!installed)
			kernel_table_free(table);
		return 0;
	}
	struct page *table = user_table_page(mm);
	if (!table)
		return -ENOMEM;
	if (!pmd_install(mm, pud, &table))
		user_table_free(table);
	return 0;
}

int __pte_alloc_kernel(u64 *pmd)
{
	u64 *table = kernel_table_page();
	if (!table)
		return -ENOMEM;
	spin_lock(&init_mm.page_table_lock);
	bool installed = pmd_none(READ_ONCE(*pmd));
	if (installed) {
		dsb(ishst);
		__atomic_store_n(pmd, __pa(table) | PMD_TYPE_TABLE, __ATOMIC_RELEASE);
	}
	spin_unlock(&init_mm.page_table_lock);
	if (!installed)
		kernel_table_free(table);
	return 0;
}

u64 *pmd_alloc(struct mm_struct *mm, u64 *pud, unsigned long addr)
{
	if (pud_none(READ_ONCE(*pud)) && __pmd_alloc(mm, pud, addr))
		return nullptr;
	if (pud_bad(READ_ONCE(*pud)))
		return nullptr;
	return pmd_offset(pud, addr);
}

u64 *pte_alloc_kernel(u64 *pmd, unsigned long addr)
{
	if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc_kernel(pmd))
		return nullptr;
	if (pmd_bad(READ_ONCE(*pmd)))
		return nullptr;
	return pte_offset_map(pmd, addr);
}

void pmd_free(struct mm_struct *mm, u64 *pmd_table) { kernel_table_free(pmd_table); }
void pte_free_kernel(struct mm_struct *mm, u64 *pte_table) { kernel_table_free(pte_table); }

// Corrupt upper entries are reported with the place of the check and cleared, never
// followed. The top level doubles as the folded pud level, so both print as pgd.
void pgd_clear_bad(u64 *pgd)
{
	pr_err("%s:%d: bad pgd %016lx.\n", "mm/pgtable-generic.cpp", 23, (unsigned long)READ_ONCE(*pgd));
	WRITE_ONCE(*pgd, 0);
}

void pud_clear_bad(u64 *pud)
{
	pr_err("%s:%d: bad pgd %016lx.\n", "mm/pgtable-generic.cpp", 35, (unsigned long)READ_ONCE(*pud));
	set_pud(pud, 0);
}

void pmd_clear_bad(u64 *pmd)
{
	pr_err("%s:%d: bad pmd %016lx.\n", "mm/pgtable-generic.cpp", 41, (unsigned long)READ_ONCE(*pmd));
	WRITE_ONCE(*pmd, 0);
}

u64 ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, u64 *ptep)
{
	struct mm_struct *mm = vma->vm_mm;
	u64 pte = ptep_get_and_clear(mm, address, ptep);
	// A no-access entry may still be cached from before it lost its access while a flush
	// is pending on the address space.
	if (pte_valid(pte) || (pte_present(pte) && atomic_read(&mm->tlb_flush_pending)))
		flush_tlb_page(vma, address);
	return pte;
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry, int dirty)
{
	u64 old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
	if (old == entry)
		return 0;
	// Only permissions are added: the more permissive read-only bit wins, and an access or
	// dirty bit the hardware sets meanwhile is kept by the exchange loop.
	const u64 merge = PTE_RDONLY | PTE_AF | PTE_WRITE | PTE_DIRTY;
	entry &= merge;
	u64 next;
	do {
		next = (old | entry) & ~PTE_RDONLY;
		next |= old & entry & PTE_RDONLY;
	} while (!__atomic_compare_exchange_n(ptep, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	flush_tlb_page(vma, address);
	return 1;
}
