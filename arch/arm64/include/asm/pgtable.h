/* User page-table entries: the software bits this kernel keeps beside the descriptor's own,
 * the user protections, swap-format entries and the installer that keeps the instruction
 * cache coherent. Self-contained over the descriptor bits, so the host port (which models
 * the same descriptors in its RAM window) includes it as it is. */
#ifndef ASM_ARM64_PGTABLE_H
#define ASM_ARM64_PGTABLE_H

#include "pgtable-prot.h"
#include <ombri/compiler.h>
#include <ombri/types.h>

struct mm_struct;

/* Software bits, in the descriptor's ignored range. */
#define PTE_DIRTY (_UL(1) << 55)
#define PTE_SPECIAL (_UL(1) << 56)
#define PTE_DEVMAP (_UL(1) << 57)
#define PTE_PROT_NONE (_UL(1) << 58)   /* present to us, invalid to the walker */

/* The bits a protection change may replace; the frame, access and dirty state stay. */
#define PTE_PROT_MASK (PTE_USER | PTE_RDONLY | PTE_WRITE | PTE_PXN | PTE_UXN | PTE_PROT_NONE | PTE_VALID | \
		       PTE_ATTRINDX(7) | PTE_SHARED | PTE_NG)

/* Every user entry is non-global (its ASID tags it), inner shareable, normal memory. */
#define PAGE_USER_BASE (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_ATTRINDX(MT_NORMAL) | PTE_NG | PTE_PXN)
#define PAGE_NONE ((PAGE_USER_BASE & ~PTE_VALID) | PTE_PROT_NONE | PTE_RDONLY | PTE_UXN)
#define PAGE_READONLY (PAGE_USER_BASE | PTE_USER | PTE_RDONLY | PTE_UXN)
#define PAGE_READONLY_EXEC (PAGE_USER_BASE | PTE_USER | PTE_RDONLY)
#define PAGE_SHARED (PAGE_USER_BASE | PTE_USER | PTE_WRITE | PTE_UXN)
#define PAGE_SHARED_EXEC (PAGE_USER_BASE | PTE_USER | PTE_WRITE)

typedef u64 pteval_t;

static inline bool pte_none(u64 pte) { return !pte; }
static inline bool pte_valid(u64 pte) { return pte & PTE_VALID; }
static inline bool pte_present(u64 pte) { return pte & (PTE_VALID | PTE_PROT_NONE); }
static inline bool pte_write(u64 pte) { return pte & PTE_WRITE; }
/* Written since it was made clean: by software, or by the hardware's dirty-bit management
 * clearing the read-only bit of a writable entry. */
static inline bool pte_hw_dirty(u64 pte) { return (pte & PTE_WRITE) && !(pte & PTE_RDONLY); }
static inline bool pte_dirty(u64 pte) { return (pte & PTE_DIRTY) || pte_hw_dirty(pte); }
static inline bool pte_young(u64 pte) { return pte & PTE_AF; }
static inline bool pte_special(u64 pte) { return pte & PTE_SPECIAL; }
static inline bool pte_devmap(u64 pte) { return pte & PTE_DEVMAP; }
static inline bool pte_user_exec(u64 pte) { return !(pte & PTE_UXN); }
static inline bool pte_user(u64 pte) { return pte & PTE_USER; }
static inline unsigned long pte_pfn(u64 pte) { return (unsigned long)((pte & PTE_ADDR_MASK) >> 12); }
static inline u64 pfn_pte(unsigned long pfn, u64 prot) { return ((u64)pfn << 12) | prot; }

static inline u64 pte_mkyoung(u64 pte) { return pte | PTE_AF; }
static inline u64 pte_mkold(u64 pte) { return pte & ~PTE_AF; }
static inline u64 pte_mkspecial(u64 pte) { return pte | PTE_SPECIAL; }
static inline u64 pte_mkdevmap(u64 pte) { return pte | PTE_DEVMAP | PTE_SPECIAL; }
static inline u64 pte_mkdirty(u64 pte)
{
	pte |= PTE_DIRTY;
	return (pte & PTE_WRITE) ? pte & ~PTE_RDONLY : pte;
}
static inline u64 pte_mkclean(u64 pte) { return (pte & ~PTE_DIRTY) | PTE_RDONLY; }
/* Writable: a clean entry stays read-only to the walker until its first write marks it. */
static inline u64 pte_mkwrite(u64 pte)
{
	pte |= PTE_WRITE;
	return (pte & PTE_DIRTY) ? pte & ~PTE_RDONLY : pte;
}
/* Read-only, keeping the dirt the hardware recorded in the read-only bit. */
static inline u64 pte_wrprotect(u64 pte)
{
	if (pte_hw_dirty(pte))
		pte |= PTE_DIRTY;
	return (pte & ~PTE_WRITE) | PTE_RDONLY;
}
static inline u64 pte_modify(u64 pte, u64 newprot)
{
	u64 out = (pte & ~PTE_PROT_MASK) | (newprot & PTE_PROT_MASK);
	if (pte_hw_dirty(pte))
		out |= PTE_DIRTY;
	return pte_write(out) && (out & PTE_DIRTY) ? out & ~PTE_RDONLY : out;
}

/* A non-present, non-empty entry: a swap-format entry with its type in bits 2 to 7 and its
 * offset from bit 8. Types 30 and 31 are read and write migration entries. */
#define SWP_TYPE_SHIFT 2
#define SWP_TYPE_BITS 6
#define SWP_OFFSET_SHIFT 8
#define SWP_OFFSET_BITS 50
#define SWP_MIGRATION_READ 30
#define SWP_MIGRATION_WRITE 31
static inline unsigned int pte_swp_type(u64 pte) { return (unsigned int)((pte >> SWP_TYPE_SHIFT) & 0x3f); }
static inline unsigned long pte_swp_offset(u64 pte)
{
	return (unsigned long)((pte >> SWP_OFFSET_SHIFT) & ((_UL(1) << SWP_OFFSET_BITS) - 1));
}
static inline u64 swp_entry_pte(unsigned int type, unsigned long offset)
{
	return ((u64)(type & 0x3f) << SWP_TYPE_SHIFT) | ((u64)offset << SWP_OFFSET_SHIFT);
}
static inline bool pte_is_migration(u64 pte)
{
	return !pte_none(pte) && !pte_present(pte) && pte_swp_type(pte) >= SWP_MIGRATION_READ;
}
/* A migration entry also keeps the dirty state of the entry it replaced, in a bit above the
 * offset, so a written page comes back as written as it went. */
#define SWP_MIGRATION_DIRTY (_UL(1) << 60)
static inline u64 make_migration_pte(unsigned long pfn, bool write, bool dirty)
{
	return swp_entry_pte(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, pfn) | (dirty ? SWP_MIGRATION_DIRTY : 0);
}
static inline bool is_write_migration_pte(u64 pte) { return pte_swp_type(pte) == SWP_MIGRATION_WRITE; }
static inline bool migration_pte_dirty(u64 pte) { return pte & SWP_MIGRATION_DIRTY; }
/* The read form of a migration entry, its dirty state kept. */
static inline u64 migration_pte_mkread(u64 pte)
{
	return (pte & ~((u64)0x3f << SWP_TYPE_SHIFT)) | ((u64)SWP_MIGRATION_READ << SWP_TYPE_SHIFT);
}

__BEGIN_DECLS
/* Makes the page behind a user-executable entry coherent for instruction fetch, once per
 * page until someone writes it again. */
void __sync_icache_dcache(u64 pte);
__END_DECLS

/* Installs a user entry. The instruction cache is made coherent before an executable page
 * can be fetched; special and device entries name no page that could need it. */
static inline void set_pte_at(struct mm_struct *mm, unsigned long addr, u64 *ptep, u64 pte)
{
	if (pte_valid(pte) && pte_user_exec(pte) && pte_user(pte) && !pte_special(pte))
		__sync_icache_dcache(pte);
	__atomic_store_n(ptep, pte, __ATOMIC_RELEASE);
}

static inline u64 ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, u64 *ptep)
{
	return __atomic_exchange_n(ptep, 0, __ATOMIC_RELAXED);
}

/* Write-protects an entry without losing a dirty bit the hardware sets meanwhile. */
static inline void ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, u64 *ptep)
{
	u64 old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(ptep, &old, pte_wrprotect(old), true, __ATOMIC_RELAXED,
					    __ATOMIC_RELAXED))
		;
}

static inline bool ptep_test_and_clear_young(u64 *ptep)
{
	u64 old = __atomic_load_n(ptep, __ATOMIC_RELAXED);
	while (!__atomic_compare_exchange_n(ptep, &old, pte_mkold(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
	return pte_young(old);
}

#endif
