/* Resources: ranges of bus addresses (I/O ports, memory-mapped registers) with their kind. */
#ifndef OMBRI_IOPORT_H
#define OMBRI_IOPORT_H

#include <ombri/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_PREFETCH 0x00002000

static inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }

#endif
