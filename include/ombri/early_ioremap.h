/* Boot-time mappings of physical memory through fixmap slots, before ioremap and vmalloc. */
#ifndef OMBRI_EARLY_IOREMAP_H
#define OMBRI_EARLY_IOREMAP_H

#include <ombri/types.h>

/* Gives boot code pointers to physical ranges: a map call takes a physical address and a size, and
   an unmap call takes the resulting pointer and a size. */
#define FIX_BTMAPS_SLOTS 7
#define NR_FIX_BTMAPS 64
/* Bytes in 64 pages of 4 KiB: 64 << 12 is 262144, or 256 KiB. */
#define EARLY_MAP_CHUNK (NR_FIX_BTMAPS << 12)

__BEGIN_DECLS
extern bool early_ioremap_debug;
void early_ioremap_setup(void);
void early_ioremap_init(void);
void early_ioremap_reset(void);
void *early_ioremap(phys_addr_t phys, unsigned long size);
void *early_memremap(phys_addr_t phys, unsigned long size);
void *early_memremap_ro(phys_addr_t phys, unsigned long size);
void *early_memremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot);
void early_iounmap(void *addr, unsigned long size);
void early_memunmap(void *addr, unsigned long size);
void copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size);
int early_ioremap_leak_check(void);
__END_DECLS

#endif
