/* Kernel virtual mappings: the vmalloc window's ranges (busy and free trees of vmap_area),
 * the areas mapped in them (vm_struct), virtually contiguous allocations and the mapping of
 * caller-supplied pages. */
#ifndef OMBRI_VMALLOC_H
#define OMBRI_VMALLOC_H

#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/llist.h>
#include <ombri/rbtree.h>
#include <ombri/types.h>
#include <asm/memory.h>

#define VM_IOREMAP 0x00000001           /* I/O remapping: aligned by its size */
#define VM_ALLOC 0x00000002             /* pages allocated here */
#define VM_MAP 0x00000004               /* the caller's pages, through vmap */
#define VM_USERMAP 0x00000008           /* may be remapped to user space */
#define VM_DMA_COHERENT 0x00000010
#define VM_UNINITIALIZED 0x00000020     /* still being populated */
#define VM_NO_GUARD 0x00000040          /* no trailing guard page */
#define VM_FLUSH_RESET_PERMS 0x00000100 /* reset the pages' direct-map permissions on free */
#define VM_LOWMEM 0x00000200

/* One reserved range of kernel virtual space; size includes the guard page, if any. */
struct vm_struct {
	struct vm_struct *next;         /* only for areas recorded before vmalloc_init */
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

/* One busy or free range of the address space. */
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;         /* in the busy tree or the free tree */
	struct list_head list;          /* in address order, in the busy or the free list */
	union {
		unsigned long subtree_max_size;  /* free: largest free size in the subtree */
		struct vm_struct *vm;            /* busy: the area, NULL for a vm_map_ram range */
		struct llist_node purge_list;    /* freed lazily: on the purge list */
	};
};

static inline unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VM_NO_GUARD) ? area->size : area->size - (1UL << 12);
}

/* Small vm_map_ram mappings come from per-CPU blocks of this many pages. */
#define VMAP_BBMAP_BITS 1024
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * 4096UL)
#define VMAP_MAX_ALLOC 64

struct page;
struct notifier_block;
struct vm_area_struct;

__BEGIN_DECLS
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot);
void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
			   gfp_t gfp_mask, u64 prot, unsigned long vm_flags, int node, const void *caller);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void vunmap(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot);
int map_vm_area(struct vm_struct *area, u64 prot, struct page **pages);
void *vm_map_ram(struct page **pages, unsigned int count, int node, u64 prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

/* Whether addr lies in the vmalloc window, where vfree and not kfree releases memory. */
bool is_vmalloc_addr(const void *addr);
int is_vmalloc_or_module_addr(const void *addr);

/* Start-up: the trees, with the ranges recorded before it (the kernel image) busy. */
void vmalloc_init(void);
/* Records a range mapped before the allocator runs, so it is never handed out. */
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
int vm_area_check_early(struct vm_struct *vm);

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
/* Unmaps the area holding addr and gives its range back (lazily); the caller frees it. */
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);

/* Areas for the per-CPU chunks, at the given offsets from one base, and their release. */
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
/* Maps size >> 12 pages at addr: the number mapped, or -ENOMEM; the caller flushes. */
int __must_check map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
/* Clears the kernel mappings of [addr, addr + size) and flushes; the area stays. */
void unmap_kernel_range(unsigned long addr, unsigned long size);
/* The page mapped at a kernel virtual address, or NULL. */
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
/* Pages the vmalloc family holds. */
unsigned long vmalloc_nr_pages(void);

int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);

/* The /proc/vmallocinfo text, written into buf (at most size bytes, ending in a NUL):
 * the length it needed. */
size_t vmallocinfo_print(char *buf, size_t size);

/* Host port: forget every range, with the RAM window their records lived in. */
void vmalloc_host_reset(void);
/* Host port: bring the window up (the slab allocator's start calls it). */
void vmalloc_host_init(void);
__END_DECLS

/* The kernel's page tables are shared by every address space here, so a new vmalloc
 * mapping is visible everywhere at once: nothing to propagate. */
static inline void vmalloc_sync_mappings(void) {}
static inline void vmalloc_sync_unmappings(void) {}

#endif
