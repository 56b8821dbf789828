/* Mapping device memory on the host port: the host has no device registers. A window inside
 * the RAM window is that host memory; a test's register model placed at a physical window
 * with host_ioremap_model is what a mapping of that window reaches; anything else is
 * refused. */
#ifndef ASM_HOST_IOREMAP_H
#define ASM_HOST_IOREMAP_H

#include <ombri/types.h>

__BEGIN_DECLS
void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot);
void *ioremap_cache(phys_addr_t phys_addr, size_t size);
void iounmap(volatile void *addr);
/* The model answers mappings inside [phys, phys + size); a NULL model takes it away. */
void host_ioremap_model(phys_addr_t phys, size_t size, void *model);
__END_DECLS

#define ioremap(addr, size) __ioremap((addr), (size), 0)
#define ioremap_np(addr, size) __ioremap((addr), (size), 0)
#define ioremap_wt(addr, size) __ioremap((addr), (size), 0)
#define ioremap_wc(addr, size) __ioremap((addr), (size), 0)

#endif
