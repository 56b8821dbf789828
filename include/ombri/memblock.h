/* memblock: the boot-time map of physical memory (what exists, what is reserved) and the
 * allocator that works from it before the page allocator exists. */
#ifndef OMBRI_MEMBLOCK_H
#define OMBRI_MEMBLOCK_H

#include <ombri/nodemask.h>
#include <ombri/types.h>

#define INIT_MEMBLOCK_REGIONS 128
/* 128 + 32 + 1 = 161 entries, so the reserved array starts with 33 more than
   INIT_MEMBLOCK_REGIONS. */
#define INIT_MEMBLOCK_RESERVED_REGIONS (INIT_MEMBLOCK_REGIONS + 32 + 1)
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
/* Zero is a marker passed as an end address, not a real bound: taken literally, a range from 0 to
   0 would be empty. */
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_KASAN 1
#define PHYS_ADDR_MAX (~(phys_addr_t)0)
#define NUMA_NO_NODE (-1)
/* MAX_NUMNODES: one node, as the node masks say. */
#define SMP_CACHE_BYTES 64

/* Each flag is a separate bit, so one region can carry several. MEMBLOCK_NONE is 0 and has to be
   compared for equality, since masking with it always gives 0. */
enum memblock_flags {
	MEMBLOCK_NONE = 0x0,
	MEMBLOCK_HOTPLUG = 0x1,
	MEMBLOCK_MIRROR = 0x2,
	MEMBLOCK_NOMAP = 0x4,
};

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	enum memblock_flags flags;
};
static_assert(sizeof(struct memblock_region) == 24, "arrays grow in 24-byte regions");

/* Only the first cnt of the max slots in regions are in use. The array is reached through a
   pointer, so it can be replaced by a larger one without moving this record. */
struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	phys_addr_t total_size;
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

__BEGIN_DECLS
extern struct memblock memblock;
extern int memblock_debug;
extern bool memblock_resize_allowed;
extern int memblock_memory_array_from_slab;
extern int memblock_reserved_array_from_slab;
extern bool memblock_mirror_present;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
void memblock_allow_resize(void);

phys_addr_t memblock_end_of_DRAM(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_phys_mem_size(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
phys_addr_t memblock_max_addr(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
/* Keeps only memory inside [base, base + size) (no-map regions stay). */
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
/* Keeps the first limit bytes of memory (no-map regions stay). */
void memblock_mem_limit_remove_map(phys_addr_t limit);

/* Takes the range first and the size after it, the reverse of memblock_phys_alloc_range. All four
   arguments are phys_addr_t, so the compiler does not catch a swapped pair. */
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
void __memblock_dump_all(void);
__END_DECLS

static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	/* Starts at 0 and passes the marker as the end, so the caller sets no range of its own. The
	   result is a physical address, not a pointer as from memblock_alloc. */
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

static inline void memblock_dump_all(void)
{
	/* Testing the flag inline spares the call when debugging is off. */
	if (memblock_debug)
		__memblock_dump_all();
}

static inline bool memblock_is_nomap(const struct memblock_region *r) { return r->flags & MEMBLOCK_NOMAP; }

/* type is the bare member name, memory or reserved, not a pointer. The bound is read again on each
   pass but region is not adjusted, so a body that adds or removes regions may skip entries or be
   left pointing into an old array. With cnt 0 the body never runs. */
#define for_each_memblock(type, region) \
	for (region = memblock.type.regions; region < memblock.type.regions + memblock.type.cnt; region++)

#endif
