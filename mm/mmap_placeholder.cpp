// PLACEHOLDER for mapping memory and the areas of an address space, until the virtual-memory
// manager lands (that work deletes this file). No address space has an area yet, so there
// is nothing to map into, to copy at fork or to unmap at teardown.
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>

long ksys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return -ENOSYS;
}

int fork_dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	// The counters of the areas, which come with the areas.
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	mm->mmap = nullptr;
	mm->map_count = 0;
	return 0;
}

void exit_mmap(struct mm_struct *mm)
{
	mm->mmap = nullptr;
	mm->map_count = 0;
}

// No area maps a file yet: there is no tree of mappings to leave.
void unlink_file_vma(struct vm_area_struct *vma) {}

// Without the area tree's neighbours there is no anon_vma to share: each area gets its own.
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma) { return nullptr; }

// Without a tree that readers can search without mmap_sem, no area is found speculatively:
// every fault takes the locked path.
struct vm_area_struct *spf_get_vma(struct mm_struct *mm, unsigned long address) { return nullptr; }
void spf_put_vma(struct vm_area_struct *vma) {}

// The area list is address-ordered: the first area ending above addr.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma->vm_end > addr)
			return vma;
	return nullptr;
}

// Stacks do not grow until the area code can move an area's start.
int expand_stack(struct vm_area_struct *vma, unsigned long address) { return -ENOMEM; }
