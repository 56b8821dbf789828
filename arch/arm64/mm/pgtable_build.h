/* Filling the kernel's translation tables for a range with the largest safe block size.
 * Portable: it reaches table pages only through the ops, so the host build tests it on
 * tables in ordinary memory. */
#ifndef ARM64_MM_PGTABLE_BUILD_H
#define ARM64_MM_PGTABLE_BUILD_H

#include <ombri/types.h>

#define MMU_NO_BLOCKS (1 << 0)
#define MMU_NO_CONT (1 << 1)

enum mmu_table_level { MMU_TABLE_PMD, MMU_TABLE_PTE };

struct mmu_table_ops {
	/* A zeroed table page for the level below shift (21: a middle-level table, 12: a
	 * last-level table); NULL when there is no allocator. */
	phys_addr_t (*alloc)(int shift);
	/* Makes the table page at phys addressable while it is filled. */
	u64 *(*map)(enum mmu_table_level level, phys_addr_t phys);
	void (*unmap)(enum mmu_table_level level);
	/* Writes a top-level entry (the live kernel table needs a detour). */
	void (*set_top)(u64 *entry, u64 value);
};

__BEGIN_DECLS
bool mmu_attr_change_safe(u64 old, u64 new_);
void mmu_create_mapping(const struct mmu_table_ops *ops, u64 *pgd, phys_addr_t phys, unsigned long virt,
			phys_addr_t size, u64 prot, int flags);
__END_DECLS

#endif
