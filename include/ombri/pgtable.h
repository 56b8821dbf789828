/* The kernel's translation tables as generic mapping code walks them: raw 64-bit entries
 * in three levels (1 GiB, 2 MiB and 4 KiB per entry), table pages reached through the
 * linear map. */
#ifndef OMBRI_PGTABLE_H
#define OMBRI_PGTABLE_H

#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/compiler.h>
#include <ombri/mm_struct.h>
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
int __must_check ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot);
__END_DECLS

#endif
