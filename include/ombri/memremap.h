/* Physical ranges used as memory rather than as registers: the linear map's address for
 * RAM, a new mapping with the asked-for caching otherwise. */
#ifndef OMBRI_MEMREMAP_H
#define OMBRI_MEMREMAP_H

#include <ombri/types.h>

enum {
	MEMREMAP_WB = 1 << 0,
	MEMREMAP_WT = 1 << 1,
	MEMREMAP_WC = 1 << 2,
	MEMREMAP_ENC = 1 << 3,
	MEMREMAP_DEC = 1 << 4,
};

__BEGIN_DECLS
/* The kernel address of [offset, offset + size) mapped as flags ask (tried WB, WT, WC), or NULL */
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
struct device;
/* memremap whose mapping is undone with the device's other managed resources: error
 * pointers -ENOMEM (no record) or -ENXIO (no mapping). */
void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags);
/* Undoes one of the device's managed mappings now; a warning when addr is none of them. */
void devm_memunmap(struct device *dev, void *addr);
__END_DECLS

#endif
