/* Fixed virtual addresses: one page each, for mappings needed before or beside the
 * allocators (the device tree, the early console, boot-time ioremap, table windows). */
#ifndef ASM_ARM64_FIXMAP_H
#define ASM_ARM64_FIXMAP_H

#include <asm/memory.h>
#include <asm/page.h>

enum fixed_addresses {
	FIX_HOLE = 0,
	FIX_FDT_END = 1,
	FIX_FDT = 1024,
	FIX_EARLYCON_MEM_BASE = 1025,
	FIX_TEXT_POKE0 = 1026,
	FIX_ENTRY_TRAMP_TEXT3 = 1027,
	FIX_ENTRY_TRAMP_TEXT2 = 1028,
	FIX_ENTRY_TRAMP_TEXT1 = 1029,
	FIX_ENTRY_TRAMP_DATA = 1030,
	FIX_BTMAP_END = 1031,
	FIX_BTMAP_BEGIN = 1478,
	FIX_PTE = 1479,
	FIX_PMD = 1480,
	FIX_PUD = 1481,
	FIX_PGD = 1482,
	__end_of_fixed_addresses = 1483,
};

#define FIXADDR_SIZE ((unsigned long)__end_of_fixed_addresses << PAGE_SHIFT)
#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define MAX_FDT_SIZE (2UL << 20)

__BEGIN_DECLS
void early_fixmap_init(void);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot);
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot);
/* The kernel's top-level table now in use: the early one until paging_init switches. */
extern u64 *kernel_pgd;
__END_DECLS

static inline unsigned long fix_to_virt(enum fixed_addresses idx) { return __fix_to_virt(idx); }
static_assert(__fix_to_virt(FIX_ENTRY_TRAMP_TEXT1) == TRAMP_VALIAS &&
		      __fix_to_virt(FIX_ENTRY_TRAMP_DATA) == TRAMP_DATA_VALIAS,
	      "the trampoline's fixed addresses");
static inline void *set_fixmap_offset(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
	__set_fixmap(idx, phys & ~(PAGE_SIZE - 1), prot);
	return (void *)(fix_to_virt(idx) + (phys & (PAGE_SIZE - 1)));
}

#endif

#ifndef ASM_ARM64_FIXMAP_PROT
#define ASM_ARM64_FIXMAP_PROT
#include <asm/pgtable-prot.h>
/* What boot-time ioremap maps with. */
#define FIXMAP_PAGE_NORMAL PAGE_KERNEL
#define FIXMAP_PAGE_RO PAGE_KERNEL_RO
#define FIXMAP_PAGE_IO PROT_DEVICE_nGnRE
#define FIXMAP_PAGE_CLEAR 0
#endif
