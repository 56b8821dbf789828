// Copying between the caller's memory and another process's without a pipe or a debugger
// in between: the remote pages are pinned a batch at a time and copied through the kernel,
// the remote address space held by reference only, its lock only while pinning. The caller
// must be allowed to trace the target.
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/pagemap.h>
#include <ombri/page-flags.h>
#include <ombri/pid.h>
#include <ombri/ptrace.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/task.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <ombri/writeback.h>

namespace {

// Pages pinned at once: the stack's array, or at most 8 KiB of pointers.
constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = PAGE_SIZE * 2;
// The remote addresses are the other process's: their lengths are checked, not their range.
constexpr int CHECK_IOVEC_ONLY = -1;

int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter, int vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		size_t copy = PAGE_SIZE - offset;
		if (copy > len)
			copy = len;
		size_t copied;
		if (vm_write) {
			copied = copy_page_from_iter(page, offset, copy, iter);
			set_page_dirty_lock(page);
		} else {
			copied = copy_page_to_iter(page, offset, copy, iter);
		}
		len -= copied;
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter, struct page **process_pages,
			     struct mm_struct *mm, struct task_struct *task, int vm_write)
{
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(struct page *);
	unsigned int flags = vm_write ? FOLL_WRITE : 0;
	int rc = 0;
	if (len == 0)
		return 0;
	unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
	while (!rc && nr_pages && iov_iter_count(iter)) {
		int pages = (int)min(nr_pages, max_pages_per_loop);
		int locked = 1;
		down_read(&mm->mmap_sem);
		long pinned = get_user_pages_remote(task, mm, pa, (unsigned long)pages, flags, process_pages, nullptr,
						    &locked);
		if (locked)
			up_read(&mm->mmap_sem);
		if (pinned <= 0)
			return -EFAULT;
		size_t bytes = (size_t)pinned * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
		len -= bytes;
		start_offset = 0;
		nr_pages -= (unsigned long)pinned;
		pa += (unsigned long)pinned * PAGE_SIZE;
		while (pinned)
			put_page(process_pages[--pinned]);
	}
	return rc;
}

ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec, unsigned long riovcnt,
			   unsigned long flags, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	size_t total_len = iov_iter_count(iter);
	unsigned long nr_pages = 0;
	ssize_t rc = 0;

	// The largest number of pages one remote segment spans.
	for (unsigned long i = 0; i < riovcnt; i++) {
		if (rvec[i].iov_len > 0) {
			unsigned long base = (unsigned long)rvec[i].iov_base;
			unsigned long nr = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
			nr_pages = max(nr_pages, nr);
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		size_t bytes = min(sizeof(struct page *) * nr_pages, (size_t)PVM_MAX_KMALLOC_PAGES);
		process_pages = (struct page **)kmalloc(bytes, GFP_KERNEL);
		if (!process_pages)
			return -ENOMEM;
	}

	struct task_struct *task = nullptr;
	struct mm_struct *mm;
	rcu_read_lock();
	struct pid *p = find_vpid(pid);
	if (p)
		task = get_pid_task(p, PIDTYPE_PID);
	rcu_read_unlock();
	if (!task) {
		rc = -ESRCH;
		goto free_proc_pages;
	}
	mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	if (!mm || IS_ERR(mm)) {
		rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
		// Not being allowed to trace the target is a permission error here.
		if (rc == -EACCES)
			rc = -EPERM;
		goto put_task;
	}
	for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
		rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter, process_pages, mm,
					      task, vm_write);
	// A partial transfer reports its bytes, not the error that ended it.
	total_len -= iov_iter_count(iter);
	if (total_len)
		rc = (ssize_t)total_len;
	mmput(mm);
put_task:
	put_task_struct(task);
free_proc_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

ssize_t process_vm_rw(pid_t pid, const void __user *lvec, unsigned long liovcnt, const void __user *rvec,
		      unsigned long riovcnt, unsigned long flags, int vm_write, bool compat)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	struct iov_iter iter;
	ssize_t rc;
	int dir = vm_write ? WRITE : READ;

	if (flags != 0)
		return -EINVAL;
	if (compat)
		rc = compat_import_iovec(dir, (const struct compat_iovec __user *)lvec, (unsigned)liovcnt, UIO_FASTIOV,
					 &iov_l, &iter);
	else
		rc = import_iovec(dir, (const struct iovec __user *)lvec, (unsigned)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iovecs;
	if (compat)
		rc = compat_rw_copy_check_uvector(CHECK_IOVEC_ONLY, (const struct compat_iovec __user *)rvec, riovcnt,
						  UIO_FASTIOV, iovstack_r, &iov_r);
	else
		rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, (const struct iovec __user *)rvec, riovcnt, UIO_FASTIOV,
					   iovstack_r, &iov_r);
	if (rc <= 0)
		goto free_iovecs;
	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);
free_iovecs:
	if (iov_r != iovstack_r)
		kfree(iov_r);
	kfree(iov_l);
	return rc;
}

} // namespace

SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const struct iovec __user *, lvec, unsigned long, liovcnt,
		const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0, false);
}

SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const struct iovec __user *, lvec, unsigned long, liovcnt,
		const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1, false);
}

COMPAT_SYSCALL_DEFINE6(process_vm_readv, int, pid, const struct compat_iovec __user *, lvec,
		       compat_ulong_t, liovcnt, const struct compat_iovec __user *, rvec, compat_ulong_t, riovcnt,
		       compat_ulong_t, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0, true);
}

COMPAT_SYSCALL_DEFINE6(process_vm_writev, int, pid, const struct compat_iovec __user *, lvec,
		       compat_ulong_t, liovcnt, const struct compat_iovec __user *, rvec, compat_ulong_t, riovcnt,
		       compat_ulong_t, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1, true);
}
