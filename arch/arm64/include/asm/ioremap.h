/* Mapping device memory (and, cached, memory outside the kernel's RAM) into vmalloc space. */
#ifndef ASM_ARM64_IOREMAP_H
#define ASM_ARM64_IOREMAP_H

#include <asm/pgtable-prot.h>
#include <ombri/types.h>

__BEGIN_DECLS
void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot);
void *ioremap_cache(phys_addr_t phys_addr, size_t size);
void iounmap(volatile void *addr);
__END_DECLS

#define ioremap(addr, size) __ioremap((addr), (size), PROT_DEVICE_nGnRE)
#define ioremap_np(addr, size) __ioremap((addr), (size), PROT_DEVICE_nGnRnE)
/* Write-through has no memory type of its own here: device attributes, which never cache. */
#define ioremap_wt(addr, size) __ioremap((addr), (size), PROT_DEVICE_nGnRE)
/* Write-combining is normal memory that is not cached. */
#define PROT_NORMAL_NC (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED | PTE_WRITE | PTE_PXN | PTE_UXN | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_MAYBE_NG)
#define ioremap_wc(addr, size) __ioremap((addr), (size), PROT_NORMAL_NC)

#endif
