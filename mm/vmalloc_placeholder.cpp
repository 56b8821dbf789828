// PLACEHOLDER for vmalloc, until the virtual-memory allocator lands (that work deletes this
// file).
//  - vmalloc itself is served by kmalloc: physically contiguous memory is also virtually
//    contiguous, so the contract holds; only large requests fail sooner than they will with
//    the real thing.
//  - Kernel virtual areas (for ioremap) are a sorted list searched first-fit, with the
//    image's early records in it; unmapping clears the range's entries in the kernel table.
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <ombri/kernel.h>
#include <ombri/pgtable.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/vmalloc.h>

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
