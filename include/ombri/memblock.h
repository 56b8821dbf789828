/* The boot-time memory map: RAM ranges and reserved ranges, before the page allocator.
 *
 * PLACEHOLDER until the boot memory allocator lands (that work replaces this header and
 * mm/memblock_placeholder.cpp). The smallest correct form under the final names: two
 * sorted tables of disjoint ranges of fixed capacity (an addition that does not fit fails
 * with -ENOMEM), a top-down search for free space, and allocation from a boot arena in
 * the image or from the host heap in the host build, since nothing maps physical memory
 * yet. The tables are readable so that tests can check what the boot code registered. */
#ifndef OMBRI_MEMBLOCK_H
#define OMBRI_MEMBLOCK_H

#include <ombri/types.h>

#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define INIT_MEMBLOCK_REGIONS 128

/* Region flags. */
#define MEMBLOCK_NONE 0x0
#define MEMBLOCK_HOTPLUG 0x1

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
};

struct memblock_type {
	unsigned long cnt;
	struct memblock_region regions[INIT_MEMBLOCK_REGIONS];
};

struct memblock {
	struct memblock_type memory;
	struct memblock_type reserved;
};

__BEGIN_DECLS
extern struct memblock memblock;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
void *memblock_alloc(phys_addr_t size, phys_addr_t align);

/* Forgets every range: for tests that boot the scan more than once. */
void memblock_placeholder_reset(void);
__END_DECLS

#endif
