/* Virtually contiguous allocations and the kernel virtual areas behind them. */
#ifndef OMBRI_VMALLOC_H
#define OMBRI_VMALLOC_H

#include <ombri/types.h>

#define VM_IOREMAP 0x00000001
#define VM_ALLOC 0x00000002
#define VM_MAP 0x00000004
#define VM_NO_GUARD 0x00000040

/* One reserved range of kernel virtual space; size includes the guard page, if any. */
struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

static inline unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VM_NO_GUARD) ? area->size : area->size - (1UL << 12);
}

__BEGIN_DECLS
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
/* Whether addr lies in memory vmalloc handed out, which vfree and not kfree releases. */
bool is_vmalloc_addr(const void *addr);

/* Records a range mapped before the allocator runs (the kernel image), so it is never
 * handed out. */
void vm_area_add_early(struct vm_struct *vm);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
/* Clears the kernel mappings of [addr, addr + size); the area, if any, stays reserved. */
void unmap_kernel_range(unsigned long addr, unsigned long size);
/* Unmaps the area starting at addr and releases it. */
void vunmap(const void *addr);

struct page;
/* Areas for the per-CPU chunks, at the given offsets from one base, and their release. */
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
/* Maps size >> 12 pages at addr (inside a reserved area); the caller flushes. */
int __must_check map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
/* The page mapped at a kernel virtual address of an area, or NULL. */
struct page *vmalloc_to_page(const void *addr);
/* Host port: forget every area, with the RAM window their records lived in. */
void vmalloc_host_reset(void);
__END_DECLS

/* The kernel's page tables are shared by every address space here, so a new vmalloc
 * mapping is visible everywhere at once: nothing to propagate. */
static inline void vmalloc_sync_mappings(void) {}

#endif
