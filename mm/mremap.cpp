// Resizing and moving mappings: mremap, growing in place where the next area allows and
// moving the page tables to a new place otherwise.
#include <ombri/mm.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal_struct.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/resource.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/tlb.h>
#include "mmap_internal.h"

namespace {

// Resizes or moves a mapping with mmap_sem held for write. do_mremap picks the path: a fixed
// target goes to mremap_to, a shrink unmaps the tail, and a growth extends the area in place or
// else moves it with mremap_relocate. Growth and fixed moves first pass mremap_check_vma, which
// may take a memory charge. That charge and the locked flag travel back through pointers to the
// common exit, which undoes the charge on failure and populates locked growth on success.
// Addresses and negative errors share one return value, told apart by page alignment.
bool duplicate_warned;

struct vm_area_struct *mremap_check_vma(unsigned long addr, unsigned long old_len, unsigned long new_len,
					unsigned long *charged)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	// A zero old length duplicates a shared mapping; a private one cannot be duplicated.
	if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		// The exchange lets just the first caller print, even when several race here.
		if (!__atomic_exchange_n(&duplicate_warned, true, __ATOMIC_RELAXED))
			pr_warn("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
				current->comm, current->pid);
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	}
	// The range must lie in one area. Subtracting cannot wrap, since find_vma returned an area
	// ending above addr, whereas addr + old_len could.
	if (old_len > vma->vm_end - addr)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (new_len == old_len)
		return vma;
	pgoff_t pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EINVAL));
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-EFAULT));
	if (vma->vm_flags & VM_LOCKED) {
		// Both callers pass old_len no larger than new_len, so the unsigned differences from here
		// on are the growth. Four locked pages growing by two are tested as six pages, in bytes.
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		if (locked > rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return static_cast<struct vm_area_struct *>(ERR_PTR(-EAGAIN));
	}
	if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));
	if (vma->vm_flags & VM_ACCOUNT) {
		unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)pages))
			return static_cast<struct vm_area_struct *>(ERR_PTR(-ENOMEM));
		*charged = pages;
	}
	return vma;
}

unsigned long mremap_relocate(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
			      unsigned long new_len, unsigned long new_addr, bool *locked)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	bool split = false, need_rmap_locks;
	int err = 0;

	// The unmaps below may split twice.
	if (mm->map_count >= sysctl_max_map_count - 3)
		return -ENOMEM;
	pgoff_t new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	// The copy may be merged into the old area, making new_vma equal vma; the comparisons below
	// keep one area from entering and leaving its write section twice. The section of new_vma is
	// already open on return.
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return -ENOMEM;
	if (vma != new_vma)
		vm_write_begin(vma);
	unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->vm_ops && vma->vm_ops->mremap)
		err = vma->vm_ops->mremap(new_vma);
	if (err) {
		// Back where they were; the new area is the one that goes.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		if (vma != new_vma)
			vm_write_end(vma);
		// Swapping the roles lets the shared code below unmap the new range instead of the old,
		// and makes the error the return value.
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)err;
	} else if (vma != new_vma) {
		vm_write_end(vma);
	}
	vm_write_end(new_vma);

	// The charge moved with the pages: hide it while the old range goes, and keep it on
	// what remains of the old area.
	if (vm_flags & VM_ACCOUNT) {
		vma->vm_flags &= ~VM_ACCOUNT;
		// Bytes of the area outside the range being removed. Moving 4 pages out of the middle of
		// 10 leaves 6 and sets split, because the unmap then leaves two pieces that both need the
		// flag back.
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = true;
	}
	// Old and new ranges are briefly counted together; restoring the saved peak keeps that double
	// count out of it.
	unsigned long hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));
	if (do_munmap(mm, old_addr, old_len, nullptr) < 0) {
		// The flag stays off the old area, so a later unmap would not return this charge; it is
		// returned here.
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;
	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	return new_addr;
}

bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	// An error is never page-aligned: -12 has offset 4084 in a 4096-byte page. An aligned result
	// means the longer range is allowed.
	if (offset_in_page(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED)))
		return false;
	return true;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
			bool *locked, unsigned long *charged)
{
	struct mm_struct *mm = current->mm;
	unsigned long task_size = mm_task_size(mm);
	if (offset_in_page(new_addr))
		return -EINVAL;
	// Testing new_len first keeps the subtraction from wrapping.
	if (new_len > task_size || new_addr > task_size - new_len)
		return -EINVAL;
	// True when the ranges intersect: 0x1000-0x4000 moved to 0x3000-0x5000 is refused.
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return -EINVAL;
	// Refused before anything is unmapped, so the call cannot stop half done.
	if (mm->map_count + 2 >= sysctl_max_map_count - 3)
		return -ENOMEM;
	// Whatever was mapped at the target is gone from here on, even if a later step fails.
	long ret = do_munmap(mm, new_addr, new_len, nullptr);
	if (ret)
		return (unsigned long)ret;
	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
		// With equal lengths there is no tail, and the error for an empty unmap is ignored.
		if (ret && old_len != new_len)
			return (unsigned long)ret;
		old_len = new_len;
	}
	struct vm_area_struct *vma = mremap_check_vma(addr, old_len, new_len, charged);
	if (IS_ERR(vma))
		return (unsigned long)PTR_ERR(vma);
	unsigned long map_flags = MAP_FIXED | ((vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
	unsigned long got = get_unmapped_area(vma->vm_file, new_addr, new_len,
					      vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (offset_in_page(got))
		return got;
	return mremap_relocate(vma, addr, old_len, new_len, new_addr, locked);
}

} // namespace

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long charged = 0;
	bool locked = false, downgraded = false;
	unsigned long ret = -EINVAL;

	addr = untagged_addr(addr);
	if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE))
		return ret;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return ret;
	if (offset_in_page(addr))
		return ret;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return ret;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	if (flags & MREMAP_FIXED) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked, &charged);
		goto out;
	}
	if (old_len >= new_len) {
		int retval = __do_munmap(mm, addr + new_len, old_len - new_len, nullptr, true);
		if (retval < 0 && old_len != new_len) {
			ret = (unsigned long)retval;
			goto out;
		}
		// A result of 1 means the unmap left mmap_sem held for read, so the exit must release it
		// that way.
		downgraded = retval == 1;
		ret = addr;
		goto out;
	}
	{
		struct vm_area_struct *vma = mremap_check_vma(addr, old_len, new_len, &charged);
		if (IS_ERR(vma)) {
			ret = (unsigned long)PTR_ERR(vma);
			goto out;
		}
		// Growing in place needs the range to reach the area's end. For an area 0x10000-0x14000
		// with addr 0x12000, old_len 0x2000 and new_len 0x5000, the end moves by 0x3000 to
		// 0x17000.
		if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
			unsigned long delta = new_len - old_len;
			if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
				ret = -ENOMEM;
				goto out;
			}
			vm_stat_account(mm, vma->vm_flags, (long)(delta >> PAGE_SHIFT));
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += delta >> PAGE_SHIFT;
				locked = true;
				// The populate step at the exit counts from new_addr, which this path has not set
				// otherwise.
				new_addr = addr;
			}
			ret = addr;
			goto out;
		}
		ret = -ENOMEM;
		if (flags & MREMAP_MAYMOVE) {
			unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
			new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
						     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
			if (IS_ERR_VALUE(new_addr)) {
				ret = new_addr;
				goto out;
			}
			ret = mremap_relocate(vma, addr, old_len, new_len, new_addr, &locked);
		}
	}
out:
	// A successful result is a page-aligned address, so an offset marks failure.
	if (offset_in_page(ret)) {
		vm_unacct_memory((long)charged);
		locked = false;
	}
	if (downgraded)
		up_read(&mm->mmap_sem);
	else
		up_write(&mm->mmap_sem);
	// Just the grown tail is populated, after mmap_sem is released; the first old_len bytes were
	// there before.
	if (locked && new_len > old_len)
		mm_populate(new_addr + old_len, new_len - old_len);
	return ret;
}

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len, unsigned long, flags,
		unsigned long, new_addr)
{
	return (long)do_mremap(addr, old_len, new_len, flags, new_addr);
}
