// PLACEHOLDER for vmalloc, until the virtual-memory allocator lands (that work deletes this
// file).
//  - vmalloc itself is served by kmalloc: physically contiguous memory is also virtually
//    contiguous, so the contract holds; only large requests fail sooner than they will with
//    the real thing.
//  - Kernel virtual areas (for ioremap) are a sorted list searched first-fit, with the
//    image's early records in it; unmapping clears the range's entries in the kernel table.
//  - Areas for per-CPU chunks: one group per chunk (the only layout the first chunk has
//    here), pages mapped one by one and remembered in the area, which is how
//    vmalloc_to_page finds them. On the host the area is reserved host address space and
//    a page is mapped there from the RAM window.
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <ombri/kernel.h>
#include <ombri/pgtable.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/vmalloc.h>
#include <ombri/page_alloc.h>
#include <ombri/errno.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

void *vmalloc(unsigned long size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *vzalloc(unsigned long size)
{
	return kzalloc(size, GFP_KERNEL);
}

void vfree(const void *addr)
{
	kfree(addr);
}

// vmalloc's memory is kmalloc's here, so kfree is right for all of it.
bool is_vmalloc_addr(const void *)
{
	return false;
}

namespace {

struct vm_struct *vmlist;
DEFINE_SPINLOCK(vmap_area_lock);

void insert_sorted(struct vm_struct *vm)
{
	struct vm_struct **p = &vmlist;
	while (*p && (unsigned long)(*p)->addr < (unsigned long)vm->addr)
		p = &(*p)->next;
	vm->next = *p;
	*p = vm;
}

// Clears what maps [addr, end) in the kernel table; tables stay for the next user.
void vunmap_range(unsigned long addr, unsigned long end)
{
	unsigned long start = addr;
	do {
		unsigned long next = pgtable_addr_end(addr, end, PGDIR_SIZE);
		u64 *pud = &kernel_pgd[pgd_index(addr)];
		if (!pud_clear_huge(pud) && pgtable_entry_is_table(READ_ONCE(*pud))) {
			u64 *pmds = pgtable_entry_table(*pud);
			for (unsigned long a = addr; a != next;) {
				unsigned long n = pgtable_addr_end(a, next, PMD_SIZE);
				u64 *pmd = &pmds[pmd_index(a)];
				if (!pmd_clear_huge(pmd) && pgtable_entry_is_table(READ_ONCE(*pmd))) {
					u64 *ptes = pgtable_entry_table(*pmd);
					for (unsigned long p = a; p != n; p += PAGE_SIZE)
						WRITE_ONCE(ptes[pte_index(p)], 0);
				}
				a = n;
			}
		}
		addr = next;
	} while (addr != end);
	flush_tlb_kernel_range(start, end);
}

} // namespace

namespace {

void remove_area(struct vm_struct *area)
{
	spin_lock(&vmap_area_lock);
	struct vm_struct **p = &vmlist;
	while (*p && *p != area)
		p = &(*p)->next;
	if (*p)
		*p = area->next;
	spin_unlock(&vmap_area_lock);
}

struct vm_struct *reserve_percpu_area(size_t size, const void *caller)
{
#ifdef OMBRI_HOST
	void *va = host_reserve_va(size);
	if (!va)
		return nullptr;
	struct vm_struct *area = (struct vm_struct *)kzalloc(sizeof(*area), GFP_KERNEL);
	if (!area) {
		host_release_va(va, size);
		return nullptr;
	}
	area->addr = va;
	area->size = size;
	area->flags = VM_ALLOC | VM_NO_GUARD;
	area->caller = caller;
	spin_lock(&vmap_area_lock);
	insert_sorted(area);
	spin_unlock(&vmap_area_lock);
	return area;
#else
	return __get_vm_area_caller(size, VM_ALLOC | VM_NO_GUARD, VMALLOC_START, VMALLOC_END, caller);
#endif
}

void release_percpu_area(struct vm_struct *area)
{
	remove_area(area);
#ifdef OMBRI_HOST
	host_release_va(area->addr, area->size);
#else
	vunmap_range((unsigned long)area->addr, (unsigned long)area->addr + area->size);
#endif
	kfree(area->pages);
	kfree(area);
}

} // namespace

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	if (nr_vms != 1 || align > PAGE_SIZE || !sizes[0] || (sizes[0] & ~PAGE_MASK))
		return nullptr;
	struct vm_struct **vms = (struct vm_struct **)kcalloc(1, sizeof(*vms), GFP_KERNEL);
	if (!vms)
		return nullptr;
	struct page **pages = (struct page **)kcalloc(sizes[0] >> PAGE_SHIFT, sizeof(*pages), GFP_KERNEL);
	struct vm_struct *area = pages ? reserve_percpu_area(sizes[0], __builtin_return_address(0)) : nullptr;
	if (!area) {
		kfree(pages);
		kfree(vms);
		return nullptr;
	}
	area->pages = pages;
	area->nr_pages = (unsigned int)(sizes[0] >> PAGE_SHIFT);
	(void)offsets;
	vms[0] = area;
	return vms;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		release_percpu_area(vms[i]);
	kfree(vms);
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot, struct page **pages)
{
	struct vm_struct *area = find_vm_area((const void *)addr);
	for (unsigned long i = 0; i < size >> PAGE_SHIFT; i++) {
		unsigned long va = addr + (i << PAGE_SHIFT);
		phys_addr_t phys = PFN_PHYS(page_to_pfn(pages[i]));
#ifdef OMBRI_HOST
		(void)prot;
		if (!host_map_ram((void *)va, phys, PAGE_SIZE))
			return -ENOMEM;
#else
		if (ioremap_page_range(va, va + PAGE_SIZE, phys, prot))
			return -ENOMEM;
#endif
		if (area && area->pages)
			area->pages[(va - (unsigned long)area->addr) >> PAGE_SHIFT] = pages[i];
	}
	return 0;
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	if (!size)
		return;
#ifdef OMBRI_HOST
	host_unmap_ram((void *)addr, size);
#else
	vunmap_range(addr, addr + size);
#endif
	struct vm_struct *area = find_vm_area((const void *)addr);
	if (area && area->pages)
		for (unsigned long va = addr; va < addr + size; va += PAGE_SIZE)
			area->pages[(va - (unsigned long)area->addr) >> PAGE_SHIFT] = nullptr;
}

#ifdef OMBRI_HOST
// The records lived in the RAM window being reset; the host address space they named is
// left reserved.
void vmalloc_host_reset(void)
{
	vmlist = nullptr;
}
#endif

struct page *vmalloc_to_page(const void *addr)
{
	struct vm_struct *area = find_vm_area(addr);
	if (!area || !area->pages)
		return nullptr;
	return area->pages[((unsigned long)addr - (unsigned long)area->addr) >> PAGE_SHIFT];
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	if (size)
		vunmap_range(addr, addr + size);
}

void vm_area_add_early(struct vm_struct *vm)
{
	spin_lock(&vmap_area_lock);
	insert_sorted(vm);
	spin_unlock(&vmap_area_lock);
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	size = PAGE_ALIGN(size);
	if (!size)
		return nullptr;
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	struct vm_struct *area = (struct vm_struct *)kzalloc(sizeof(*area), GFP_KERNEL);
	if (!area)
		return nullptr;

	spin_lock(&vmap_area_lock);
	unsigned long addr = PAGE_ALIGN(start);
	for (struct vm_struct *v = vmlist; v; v = v->next) {
		unsigned long vstart = (unsigned long)v->addr, vend = vstart + v->size;
		if (vend <= addr)
			continue;
		if (vstart >= addr && vstart - addr >= size)
			break;
		addr = vend;
	}
	if (addr < start || addr > end || end - addr < size) {
		spin_unlock(&vmap_area_lock);
		kfree(area);
		return nullptr;
	}
	area->addr = (void *)addr;
	area->size = size;
	area->flags = flags;
	area->caller = caller;
	insert_sorted(area);
	spin_unlock(&vmap_area_lock);
	return area;
}

struct vm_struct *find_vm_area(const void *addr)
{
	spin_lock(&vmap_area_lock);
	struct vm_struct *v = vmlist;
	while (v && !((unsigned long)addr >= (unsigned long)v->addr &&
		      (unsigned long)addr - (unsigned long)v->addr < v->size))
		v = v->next;
	spin_unlock(&vmap_area_lock);
	return v;
}

void vunmap(const void *addr)
{
	spin_lock(&vmap_area_lock);
	struct vm_struct **p = &vmlist;
	while (*p && (*p)->addr != addr)
		p = &(*p)->next;
	struct vm_struct *area = *p;
	// Only areas handed out here are released: the image's records are static.
	if (area && !WARN_ON(!area->caller))
		*p = area->next;
	else
		area = nullptr;
	spin_unlock(&vmap_area_lock);
	if (!area)
		return;
	vunmap_range((unsigned long)area->addr, (unsigned long)area->addr + get_vm_area_size(area));
	kfree(area);
}
