/* Mapping device memory on the host port: the host has no device registers, so every
 * request is refused; register models are handed to drivers directly by their tests. */
#ifndef ASM_HOST_IOREMAP_H
#define ASM_HOST_IOREMAP_H

#include <ombri/types.h>

__BEGIN_DECLS
void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot);
void *ioremap_cache(phys_addr_t phys_addr, size_t size);
void iounmap(volatile void *addr);
__END_DECLS

#define ioremap(addr, size) __ioremap((addr), (size), 0)
#define ioremap_np(addr, size) __ioremap((addr), (size), 0)
#define ioremap_wt(addr, size) __ioremap((addr), (size), 0)
#define ioremap_wc(addr, size) __ioremap((addr), (size), 0)

#endif
