// PLACEHOLDER for population, until the pinning work lands (it deletes this file and
// mm/gup_placeholder.h). The walk over the areas and the access check of pinning stand:
// an area without access rights fails as pinning fails it. Pages are not faulted in ahead;
// the first access faults them as it would in any unpopulated area.
#include <ombri/errno.h>
#include <ombri/sched.h>
#include "gup_placeholder.h"

long vma_populate_range(struct vm_area_struct *vma, unsigned long, unsigned long, int *)
{
	return (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) ? 0 : -EFAULT;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len;
	int ret = 0;
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end; vma = vma->vm_next) {
		if (vma->vm_flags & (VM_IO | VM_PFNMAP))
			continue;
		long err = vma_populate_range(vma, vma->vm_start > start ? vma->vm_start : start,
					      vma->vm_end < end ? vma->vm_end : end, nullptr);
		if (err < 0) {
			ret = (int)err;
			if (!ignore_errors)
				break;
			ret = 0;
		}
	}
	up_read(&mm->mmap_sem);
	return ret;
}
