/* The kernel's translation tables as generic mapping code walks them: raw 64-bit entries
 * in three levels (1 GiB, 2 MiB and 4 KiB per entry), table pages reached through the
 * linear map. */
#ifndef OMBRI_PGTABLE_H
#define OMBRI_PGTABLE_H

#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/pgtable-prot.h>
#include <ombri/compiler.h>
#include <ombri/mm_struct.h>
#include <ombri/mm_types.h>
#include <ombri/page_alloc.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

static inline unsigned pgd_index(unsigned long va) { return (va >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1); }
static inline unsigned pmd_index(unsigned long va) { return (va >> PMD_SHIFT) & (PTRS_PER_TABLE - 1); }
static inline unsigned pte_index(unsigned long va) { return (va >> 12) & (PTRS_PER_TABLE - 1); }
static inline bool pgtable_entry_is_table(u64 e) { return (e & 3) == PMD_TYPE_TABLE; }
static inline bool pgtable_entry_is_block(u64 e) { return (e & 3) == PMD_TYPE_SECT; }
static inline u64 *pgtable_entry_table(u64 e) { return (u64 *)__va(e & PTE_ADDR_MASK); }
/* The end of the step from addr within [addr, end) that stays inside one size-aligned unit. */
static inline unsigned long pgtable_addr_end(unsigned long addr, unsigned long end, u64 size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

__BEGIN_DECLS
/* The kernel's top-level table now in use. */
extern u64 *kernel_pgd;

/* Writes a top-level entry; the live kernel table needs a detour. */
void set_pud(u64 *pudp, u64 value);

int pud_set_huge(u64 *pudp, phys_addr_t phys, u64 prot);
int pmd_set_huge(u64 *pmdp, phys_addr_t phys, u64 prot);
int pud_clear_huge(u64 *pudp);
int pmd_clear_huge(u64 *pmdp);
int pud_free_pmd_page(u64 *pudp, unsigned long addr);
int pmd_free_pte_page(u64 *pmdp, unsigned long addr);
int p4d_free_pud_page(u64 *p4dp, unsigned long addr);
int arch_ioremap_p4d_supported(void);
int arch_ioremap_pud_supported(void);
int arch_ioremap_pmd_supported(void);

/* Tables for kernel addresses: the entry for addr in the table below *pud / *pmd, made
 * when missing; NULL when no table page can be had. */
u64 *pmd_alloc(struct mm_struct *mm, u64 *pud, unsigned long addr);
u64 *pte_alloc_kernel(u64 *pmd, unsigned long addr);
void pmd_free(struct mm_struct *mm, u64 *pmd_table);
void pte_free_kernel(struct mm_struct *mm, u64 *pte_table);

extern int huge_iomap_pud_ok, huge_iomap_pmd_ok;

/* Tables of user space are freed from the first user address up to the top. */
#define FIRST_USER_ADDRESS 0UL
#define USER_PGTABLES_CEILING 0UL

/* ---- user page tables: three levels, the upper (pud) level folded into the top ---- */

/* The zero page that read faults of anonymous memory map, and the highest frame with a
 * page descriptor. */
extern unsigned long zero_pfn;
int mm_zero_page_init(void);


/* Install a table below an empty entry: 0, or -ENOMEM. */
int __pte_alloc(struct mm_struct *mm, u64 *pmd);
int __pmd_alloc(struct mm_struct *mm, u64 *pud, unsigned long address);
int __pte_alloc_kernel(u64 *pmd);
/* A table page for the fault path to install later (prealloc_pte); its release. */
struct page *pte_alloc_one(struct mm_struct *mm);
void pte_free(struct mm_struct *mm, struct page *table);
/* Installs a preallocated table under the lock; false when one was there already. */
bool pmd_install(struct mm_struct *mm, u64 *pmd, struct page **table);

void pgd_clear_bad(u64 *pgd);
void pud_clear_bad(u64 *pud);
void pmd_clear_bad(u64 *pmd);
struct vm_area_struct;
u64 ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, u64 *ptep);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep, u64 entry, int dirty);
int __must_check ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
__END_DECLS

static inline u64 *pgd_offset(struct mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }
/* The folded level: the top-level entry is the pud. */
static inline u64 *pud_offset(u64 *pgd, unsigned long addr) { return pgd; }
static inline bool pmd_none(u64 pmd) { return !pmd; }
static inline bool pud_none(u64 pud) { return !pud; }
/* A corrupt upper entry: anything but a table (user tables hold no blocks). */
static inline bool pmd_bad(u64 pmd) { return !pgtable_entry_is_table(pmd); }
static inline bool pud_bad(u64 pud) { return !pgtable_entry_is_table(pud); }
static inline u64 *pmd_offset(u64 *pud, unsigned long addr)
{
	return pgtable_entry_table(READ_ONCE(*pud)) + pmd_index(addr);
}
static inline u64 *pte_offset_map(u64 *pmd, unsigned long addr)
{
	return pgtable_entry_table(READ_ONCE(*pmd)) + pte_index(addr);
}
static inline struct page *pmd_table_page(u64 pmd) { return virt_to_page(pgtable_entry_table(pmd)); }
/* Each PTE table has a lock of its own, in its page descriptor. */
static inline spinlock_t *pte_lockptr(struct mm_struct *mm, u64 *pmd) { return &pmd_table_page(READ_ONCE(*pmd))->ptl; }
static inline u64 *pte_offset_map_lock(struct mm_struct *mm, u64 *pmd, unsigned long addr, spinlock_t **ptlp)
{
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	*ptlp = ptl;
	spin_lock(ptl);
	return pte_offset_map(pmd, addr);
}
static inline void pte_unmap_unlock(u64 *pte, spinlock_t *ptl) { spin_unlock(ptl); }
static inline bool pte_alloc(struct mm_struct *mm, u64 *pmd) { return pmd_none(READ_ONCE(*pmd)) && __pte_alloc(mm, pmd); }
static inline unsigned long my_zero_pfn(void) { return zero_pfn; }
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }

#endif
