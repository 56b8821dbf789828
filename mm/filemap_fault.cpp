// The page cache under a mapping: the fault operation that finds or reads the page at a
// faulting offset, fault-around over the pages already cached near it, the first write to
// a shared page, and the mmap operations that install them.
//
// A fault may give up the mmap_sem while it waits for I/O, at most once, and only when its
// caller can redo the fault (FAULT_FLAG_ALLOW_RETRY without RETRY_NOWAIT). The file is then
// pinned until the fault returns, since the area naming it may go while the lock is out.
#include <ombri/memcontrol.h>
#include <ombri/mm.h>
#include <ombri/bug.h>
#include <ombri/fs.h>
#include <ombri/file.h>
#include <ombri/pagemap.h>
#include <ombri/page-flags.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>
#include <ombri/xarray.h>
#include <uapi/ombri/fcntl.h>
#include "internal.h"

namespace {

constexpr unsigned int kMmapLotsamiss = 100;
constexpr unsigned int kMmapMissCap = 1000;

pgoff_t size_in_pages(const struct inode *inode)
{
	return (pgoff_t)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Gives up the mmap_sem for I/O when the caller allows it and it is still held; returns
// the pinned file (or the one pinned before), NULL while the lock stays held.
struct file *unlock_mmap_for_io(struct vm_fault *vmf, struct file *fpin)
{
	unsigned int flags = vmf->flags;
	if (fpin)
		return fpin;
	if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY) {
		fpin = vmf->vma->vm_file;
		atomic_long_inc(&fpin->f_count);
		up_read(&vmf->vma->vm_mm->mmap_sem);
	}
	return fpin;
}

// Locks the page for the fault; false when the fault must give up (the mmap_sem is then
// either dropped through *fpin or still held under RETRY_NOWAIT).
bool lock_page_for_fault(struct page *page, struct vm_fault *vmf, struct file **fpin)
{
	if (trylock_page(page))
		return true;
	if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
		return false;
	*fpin = unlock_mmap_for_io(vmf, *fpin);
	if (vmf->flags & FAULT_FLAG_KILLABLE) {
		if (__lock_page_killable(page)) {
			// Interrupted: a lock still held is released here, the caller redoes nothing.
			if (!*fpin)
				up_read(&vmf->vma->vm_mm->mmap_sem);
			return false;
		}
	} else {
		__lock_page(page);
	}
	return true;
}

struct file *sync_mmap_readahead(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	struct address_space *mapping = file->f_mapping;
	struct file *fpin = nullptr;
	if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return nullptr;
	if (vmf->vma->vm_flags & VM_SEQ_READ) {
		fpin = unlock_mmap_for_io(vmf, fpin);
		page_cache_sync_readahead(mapping, ra, file, vmf->pgoff, ra->ra_pages);
		return fpin;
	}
	unsigned int miss = READ_ONCE(ra->mmap_miss);
	if (miss < kMmapMissCap)
		WRITE_ONCE(ra->mmap_miss, ++miss);
	// A file that misses much more than it hits gains nothing from reading around.
	if (miss > kMmapLotsamiss)
		return nullptr;
	fpin = unlock_mmap_for_io(vmf, fpin);
	ra->start = vmf->pgoff > ra->ra_pages / 2 ? vmf->pgoff - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	ra_submit(ra, mapping, file);
	return fpin;
}

struct file *async_mmap_readahead(struct vm_fault *vmf, struct page *page)
{
	struct file *file = vmf->vma->vm_file;
	struct file_ra_state *ra = &file->f_ra;
	struct file *fpin = nullptr;
	if ((vmf->vma->vm_flags & VM_RAND_READ) || !ra->ra_pages)
		return nullptr;
	unsigned int miss = READ_ONCE(ra->mmap_miss);
	if (miss)
		WRITE_ONCE(ra->mmap_miss, miss - 1);
	if (PageReadahead(page)) {
		fpin = unlock_mmap_for_io(vmf, fpin);
		page_cache_async_readahead(file->f_mapping, ra, file, page, vmf->pgoff, ra->ra_pages);
	}
	return fpin;
}

} // namespace

vm_fault_t filemap_fault(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct file *fpin = nullptr;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t offset = vmf->pgoff;
	vm_fault_t ret = 0;
	int error;

	if (offset >= size_in_pages(inode))
		return VM_FAULT_SIGBUS;

	struct page *page = find_get_page(mapping, offset);
	if (page) {
		if (!(vmf->flags & FAULT_FLAG_TRIED))
			fpin = async_mmap_readahead(vmf, page);
	} else {
		count_vm_event(PGMAJFAULT);
		count_memcg_event_mm(vmf->vma->vm_mm, PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
		fpin = sync_mmap_readahead(vmf);
	retry_find:
		page = pagecache_get_page(mapping, offset, FGP_CREAT | FGP_FOR_MMAP, vmf->gfp_mask);
		if (!page) {
			if (fpin)
				goto out_retry;
			return VM_FAULT_OOM;
		}
	}

	if (!lock_page_for_fault(page, vmf, &fpin))
		goto out_retry;
	if (page->mapping != mapping) {
		// Truncated or reclaimed while we waited for it.
		unlock_page(page);
		put_page(page);
		goto retry_find;
	}
	if (!PageUptodate(page))
		goto page_not_uptodate;
	if (fpin) {
		unlock_page(page);
		goto out_retry;
	}
	// The size may have shrunk while the page was unlocked.
	if (offset >= size_in_pages(inode)) {
		unlock_page(page);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}
	vmf->page = page;
	return ret | VM_FAULT_LOCKED;

page_not_uptodate:
	ClearPageError(page);
	fpin = unlock_mmap_for_io(vmf, fpin);
	error = mapping->a_ops->readpage(file, page);
	if (!error) {
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	if (fpin)
		goto out_retry;
	put_page(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	// A failed read shrinks the window: the next faults ask for less.
	file->f_ra.ra_pages /= 4;
	return VM_FAULT_SIGBUS;

out_retry:
	if (page)
		put_page(page);
	if (fpin)
		fput(fpin);
	return ret | VM_FAULT_RETRY;
}

void filemap_map_pages(struct vm_fault *vmf, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
	struct file *file = vmf->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	pgoff_t last_pgoff = start_pgoff;
	pgoff_t own = vmf->pgoff;
	XA_STATE(xas, &mapping->i_pages, start_pgoff);

	rcu_read_lock();
	for (void *entry = xas_find(&xas, end_pgoff); entry; entry = xas_find(&xas, end_pgoff)) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		struct page *page = static_cast<struct page *>(entry);
		pgoff_t index = xas.xa_index;
		// A speculative reference on a locked page could disturb its migration.
		if (PageLocked(page))
			continue;
		if (!page_cache_get_speculative(page))
			continue;
		if (xa_load(&mapping->i_pages, index) != entry)
			goto skip;
		// The readahead marker must be met by a real fault, which starts the next batch.
		if (!PageUptodate(page) || PageReadahead(page))
			goto skip;
		if (!trylock_page(page))
			goto skip;
		if (page->mapping != mapping || !PageUptodate(page) || index >= size_in_pages(mapping->host))
			goto unlock;
		{
			unsigned int miss = READ_ONCE(file->f_ra.mmap_miss);
			if (miss)
				WRITE_ONCE(file->f_ra.mmap_miss, miss - 1);
		}
		vmf->address += (index - last_pgoff) << PAGE_SHIFT;
		if (vmf->pte)
			vmf->pte += index - last_pgoff;
		last_pgoff = index;
		if (READ_ONCE(sysctl_want_old_faultaround_pte)) {
			if (index == own)
				vmf->flags &= ~FAULT_FLAG_PREFAULT_OLD;
			else
				vmf->flags |= FAULT_FLAG_PREFAULT_OLD;
		}
		if (alloc_set_pte(vmf, nullptr, page))
			goto unlock;
		// The entry holds the reference now.
		unlock_page(page);
		continue;
	unlock:
		unlock_page(page);
	skip:
		put_page(page);
	}
	rcu_read_unlock();
	vmf->flags &= ~FAULT_FLAG_PREFAULT_OLD;
}

vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vmf->vma->vm_file);
	vm_fault_t ret = VM_FAULT_LOCKED;

	sb_start_pagefault(inode->i_sb);
	file_update_time(vmf->vma->vm_file);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		ret = VM_FAULT_NOPAGE;
		goto out;
	}
	// Dirty before the entry turns writable, so that a freeze in progress sees the page
	// and write-protects it again.
	set_page_dirty(page);
	wait_for_stable_page(page);
out:
	sb_end_pagefault(inode->i_sb);
	return ret;
}

const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!file->f_mapping->a_ops->readpage)
		return -ENOEXEC;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
