// Changing the access rights of mapped memory: mprotect and the area edits under it.
#include <ombri/mm.h>
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/tlb.h>
#include "mmap_internal.h"

// Applies new access rights to a range, walking the areas that cover it in address order with
// mmap_sem held for write. do_mprotect validates the request, works out the flags for one area at
// a time and hands the piece inside the range to mprotect_fixup, which charges, merges or splits,
// and then changes the protection. The two share prev: mprotect_fixup leaves in it the area now
// covering the piece, and the walk goes on from there. A failure midway leaves earlier pieces
// changed.
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	if (newflags & VM_WRITE) {
		// Refused only if the change itself breaks the limit: pages that would not fit under the
		// old flags either may still switch.
		if (!may_expand_vm(mm, newflags, nrpages) && may_expand_vm(mm, oldflags, nrpages))
			return -ENOMEM;
		// Private memory becoming writable is charged now, as a writable mapping would be.
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = nrpages;
			if (security_vm_enough_memory_mm(mm, (long)charged))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	}

	pgoff_t pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	*pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr, nullptr,
			   vma->vm_file ? nullptr : vma->anon_name);
	if (*pprev) {
		vma = *pprev;
	} else {
		*pprev = vma;
		// After both splits vma spans exactly start to end. With an area 0x1000-0x9000 and a
		// change of 0x3000-0x5000, the first leaves vma 0x3000-0x9000, the second 0x3000-0x5000.
		if (start != vma->vm_start) {
			error = split_vma(mm, vma, start, 1);
			if (error)
				goto fail;
		}
		if (end != vma->vm_end) {
			error = split_vma(mm, vma, end, 0);
			if (error)
				goto fail;
		}
	}

	{
		vm_write_begin(vma);
		WRITE_ONCE(vma->vm_flags, newflags);
		bool dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
		vma_set_page_prot(vma);
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
		vm_write_end(vma);
	}
	// Locked private memory turning writable breaks its copy-on-write sharing now rather
	// than at the first write.
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		vma_populate_range(vma, start, end, nullptr);
	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;

fail:
	// A split already made stays; the charge goes back, 0 if none was taken.
	vm_unacct_memory((long)charged);
	return error;
}

int do_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	struct mm_struct *mm = current->mm;
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	start = untagged_addr(start);
	prot &= ~(unsigned long)(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (offset_in_page(start))
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	// Equality matters too: a length near the maximum is rounded up to 0 by PAGE_ALIGN, after the
	// zero-length check has passed.
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(unsigned long)(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;

	unsigned long reqprot = prot;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int error = -ENOMEM;
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (grows & PROT_GROWSDOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		// No area grows up on this machine.
		if (grows & PROT_GROWSUP) {
			error = -EINVAL;
			goto out;
		}
	}
	// The part below start stays in this area, which makes it the predecessor of the piece being
	// changed.
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		// For a program that asked for an executable stack, whatever it may read and may
		// run stays runnable.
		unsigned long vm_prot = prot;
		if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) && (vma->vm_flags & VM_MAYEXEC))
			vm_prot |= PROT_EXEC;
		unsigned long newflags = (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) |
					 (vm_prot & PROT_READ ? VM_READ : 0) | (vm_prot & PROT_WRITE ? VM_WRITE : 0) |
					 (vm_prot & PROT_EXEC ? VM_EXEC : 0);
		// Each granted right needs its may-bit.
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			error = -EACCES;
			goto out;
		}
		error = security_file_mprotect(vma, reqprot, vm_prot);
		if (error)
			goto out;
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		// A merge can reach past tmp into a neighbour that already has these flags, so the walk
		// skips to its end.
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		// The next area must begin exactly where the last piece ended; a hole stops the walk.
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
	return do_mprotect(start, len, prot);
}
