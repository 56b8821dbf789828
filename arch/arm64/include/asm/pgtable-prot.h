/* Translation-table descriptor bits and the kernel's protections. Self-contained: the host
 * build's tests of the table builder include it directly. */
#ifndef ASM_ARM64_PGTABLE_PROT_H
#define ASM_ARM64_PGTABLE_PROT_H

#include "const.h"

#define PTRS_PER_TABLE 512
#define PGDIR_SHIFT 30
#define PMD_SHIFT 21
#define PGDIR_SIZE (_UL(1) << PGDIR_SHIFT)
#define PMD_SIZE (_UL(1) << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PGDIR_MASK (~(PGDIR_SIZE - 1))
#define CONT_PTES 16
#define CONT_PTE_SIZE (CONT_PTES * (_UL(1) << 12))
#define CONT_PTE_MASK (~(CONT_PTE_SIZE - 1))
#define CONT_PMDS 16
#define CONT_PMD_SIZE (CONT_PMDS * PMD_SIZE)
#define CONT_PMD_MASK (~(CONT_PMD_SIZE - 1))

#define PTE_VALID (_UL(1) << 0)
#define PTE_TYPE_PAGE (_UL(3) << 0)
#define PMD_TYPE_TABLE (_UL(3) << 0)
#define PMD_TYPE_SECT (_UL(1) << 0)
#define PTE_TABLE_BIT (_UL(1) << 1)
#define PTE_ATTRINDX(t) ((_UL(t)) << 2)
#define PTE_USER (_UL(1) << 6)
#define PTE_RDONLY (_UL(1) << 7)
#define PTE_SHARED (_UL(3) << 8)
#define PTE_AF (_UL(1) << 10)
#define PTE_NG (_UL(1) << 11)
#define PTE_WRITE (_UL(1) << 51)
#define PTE_CONT (_UL(1) << 52)
#define PTE_PXN (_UL(1) << 53)
#define PTE_UXN (_UL(1) << 54)
#define PTE_ADDR_MASK (((_UL(1) << 48) - 1) & ~((_UL(1) << 12) - 1))

#define MT_DEVICE_nGnRnE 0
#define MT_DEVICE_nGnRE 1
#define MT_DEVICE_GRE 2
#define MT_NORMAL_NC 3
#define MT_NORMAL 4
#define MT_NORMAL_WT 5

/* The kernel's protections as a global mapping holds them. Every kernel mapping is made
 * through the forms below, which add the non-global bit while the kernel is unmapped at EL0
 * (or will be: a randomised base), so that no entry of the kernel's outlives a switch to user
 * space in the TLB. The isolation trampoline alone stays global, on purpose. */
#define PAGE_KERNEL_GLOBAL _UL(0x68000000000713)
#define PAGE_KERNEL_RO_GLOBAL _UL(0x60000000000793)
#define PAGE_KERNEL_ROX_GLOBAL _UL(0x40000000000793)
#define PAGE_KERNEL_EXEC_GLOBAL _UL(0x48000000000713)
#define PROT_SECT_NORMAL_GLOBAL _UL(0x60000000000711)
#define PROT_DEVICE_nGnRE_GLOBAL (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_WRITE | PTE_PXN | PTE_UXN | PTE_ATTRINDX(MT_DEVICE_nGnRE))
#define PROT_DEVICE_nGnRnE_GLOBAL (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_WRITE | PTE_PXN | PTE_UXN | PTE_ATTRINDX(MT_DEVICE_nGnRnE))

#ifdef __cplusplus
extern "C" {
#endif
/* Whether kernel mappings are made non-global now (arch/arm64/kernel/cpufeature.cpp). */
bool arm64_kernel_use_ng_mappings(void);
#ifdef __cplusplus
}
#endif
#define PTE_MAYBE_NG (arm64_kernel_use_ng_mappings() ? PTE_NG : _UL(0))
/* Block entries keep the bit where page entries do. */
#define PMD_MAYBE_NG PTE_MAYBE_NG

#define PAGE_KERNEL (PAGE_KERNEL_GLOBAL | PTE_MAYBE_NG)
#define PAGE_KERNEL_RO (PAGE_KERNEL_RO_GLOBAL | PTE_MAYBE_NG)
#define PAGE_KERNEL_ROX (PAGE_KERNEL_ROX_GLOBAL | PTE_MAYBE_NG)
#define PAGE_KERNEL_EXEC (PAGE_KERNEL_EXEC_GLOBAL | PTE_MAYBE_NG)
#define PROT_SECT_NORMAL (PROT_SECT_NORMAL_GLOBAL | PMD_MAYBE_NG)
#define PROT_DEVICE_nGnRE (PROT_DEVICE_nGnRE_GLOBAL | PTE_MAYBE_NG)
#define PROT_DEVICE_nGnRnE (PROT_DEVICE_nGnRnE_GLOBAL | PTE_MAYBE_NG)

#endif
