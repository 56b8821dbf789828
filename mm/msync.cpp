// msync: the checks of a write-back request over mapped memory, and the write-back of the
// file ranges that shared file areas map.
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mm.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/sched.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

int do_msync(unsigned long start, size_t len, int flags)
{
	struct mm_struct *mm = current->mm;
	start = untagged_addr(start);
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (offset_in_page(start))
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	int error = -ENOMEM, unmapped_error = 0;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		if (!vma)
			goto out;
		// A hole is reported at the end unless something else fails.
		if (start < vma->vm_start) {
			if (end <= vma->vm_start)
				goto out;
			start = vma->vm_start;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			goto out;
		}
		struct file *file = vma->vm_file;
		loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
		loff_t fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			// The write-back may sleep long and fault: not under the map's lock.
			get_file(file);
			up_read(&mm->mmap_sem);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				return error ? error : unmapped_error;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
			continue;
		}
		if (start >= end) {
			error = 0;
			goto out;
		}
		vma = vma->vm_next;
	}
out:
	up_read(&mm->mmap_sem);
	return unmapped_error ? unmapped_error : error;
}

SYSCALL_DEFINE3(msync, unsigned long, start, size_t, len, int, flags)
{
	return do_msync(start, len, flags);
}
