// Page faults: walking or building the tables down to the entry and resolving it by its
// state (zero page or new anonymous page, file page through the area's fault operation,
// copy-on-write, write notification of shared pages), normally under mmap_sem and
// speculatively without it, validated by the area's sequence count.
#include <asm/barrier.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/memcontrol.h>
#include <ombri/migrate.h>
#include <ombri/mm.h>
#include <ombri/pagemap.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/vmstat.h>
#include <ombri/writeback.h>

#include "memory_internal.h"

unsigned long fault_around_bytes = 65536;
int sysctl_want_old_faultaround_pte = 1;

// ---- bad entries ----

namespace {

// A burst of reports, then silence until a minute after the first of the burst.
constexpr unsigned long kBadPteBurst = 60;
unsigned long bad_pte_resume, bad_pte_shown, bad_pte_unshown;
DEFINE_SPINLOCK(bad_pte_lock);

u64 pmd_value_of(struct mm_struct *mm, unsigned long addr)
{
	u64 pgd = READ_ONCE(*pgd_offset(mm, addr));
	return pgtable_entry_is_table(pgd) ? READ_ONCE(*pmd_offset(pgd_offset(mm, addr), addr)) : 0;
}

bool bad_pte_may_report()
{
	spin_lock(&bad_pte_lock);
	bool report = true;
	if (bad_pte_shown == kBadPteBurst) {
		if (time_before(jiffies, bad_pte_resume)) {
			bad_pte_unshown++;
			report = false;
		} else {
			if (bad_pte_unshown) {
				pr_alert("BUG: Bad page map: %lu messages suppressed\n", bad_pte_unshown);
				bad_pte_unshown = 0;
			}
			bad_pte_shown = 0;
		}
	}
	if (report && bad_pte_shown++ == 0)
		bad_pte_resume = jiffies + 60 * HZ;
	spin_unlock(&bad_pte_lock);
	return report;
}

} // namespace

void report_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
	if (!bad_pte_may_report())
		return;
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	pgoff_t index = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	pr_alert("BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm, (unsigned long long)pte,
		 (unsigned long long)pmd_value_of(vma->vm_mm, addr));
	if (page)
		dump_page(page, "bad pte");
	pr_alert("addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr, vma->vm_flags,
		 vma->anon_vma, mapping, index);
	pr_alert("file:%s fault:%ps mmap:%ps readpage:%ps\n",
		 vma->vm_file ? (const char *)vma->vm_file->f_path.dentry->d_name.name : "(null)",
		 vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
		 nullptr /* open files have no mmap operation of their own yet */,
		 mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr);
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

struct page *_vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte, unsigned long vma_flags)
{
	unsigned long pfn = pte_pfn(pte);
	if (pte_special(pte)) {
		if (vma->vm_ops && vma->vm_ops->find_special_page)
			return vma->vm_ops->find_special_page(vma, addr);
		if (vma_flags & (VM_PFNMAP | VM_MIXEDMAP))
			return nullptr;
		if (is_zero_pfn(pfn) || pte_devmap(pte))
			return nullptr;
		report_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	if (!pfn_valid(pfn)) {
		if (!(vma_flags & (VM_PFNMAP | VM_MIXEDMAP)))
			report_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

void sync_mm_rss(struct mm_struct *mm)
{
	// Faults update the address space's counters directly: there are no per-task deltas
	// to fold.
}

// ---- locking an entry, speculatively or not ----

namespace {

bool speculative(const struct vm_fault *vmf) { return vmf->flags & FAULT_FLAG_SPECULATIVE; }

bool vma_still_valid(struct vm_fault *vmf)
{
	smp_rmb();
	return !RB_EMPTY_NODE(&vmf->vma->vm_rb) &&
	       !read_seqcount_retry(&vmf->vma->vm_sequence, vmf->sequence);
}

// Takes the entry's table lock. A speculative fault keeps interrupts off from the check to
// the unlock, so the table cannot be freed under it, and only tries the lock.
bool fault_pte_lock(struct vm_fault *vmf)
{
	vmf->ptl = pte_lockptr(vmf->vma->vm_mm, vmf->pmd);
	if (!speculative(vmf)) {
		spin_lock(vmf->ptl);
		return true;
	}
	local_irq_disable();
	if (vma_still_valid(vmf) && spin_trylock(vmf->ptl)) {
		if (vma_still_valid(vmf))
			return true;
		spin_unlock(vmf->ptl);
	}
	local_irq_enable();
	return false;
}

bool fault_pte_map_lock(struct vm_fault *vmf)
{
	if (!fault_pte_lock(vmf))
		return false;
	vmf->pte = pte_offset_map(vmf->pmd, vmf->address);
	return true;
}

void fault_pte_unlock(struct vm_fault *vmf)
{
	spin_unlock(vmf->ptl);
	if (speculative(vmf))
		local_irq_enable();
}

bool mm_unstable(struct mm_struct *mm) { return test_bit(MMF_UNSTABLE, &mm->flags); }

u64 mk_pte(struct page *page, u64 prot) { return pfn_pte(page_to_pfn(page), prot); }

void mark_uptodate(struct page *page)
{
	// The page's contents are visible before anyone can see it up to date.
	smp_wmb();
	set_bit(PG_uptodate, &page->flags);
}

void copy_user_highpage(struct page *to, struct page *from)
{
	memcpy(page_address(to), page_address(from), PAGE_SIZE);
}

// Installs a table below an empty middle entry: the preallocated one if there is one. A
// speculative fault may not change the tables' shape.
vm_fault_t fault_map_pte_table(struct vm_fault *vmf)
{
	struct mm_struct *mm = vmf->vma->vm_mm;
	if (pmd_none(READ_ONCE(*vmf->pmd))) {
		if (speculative(vmf))
			return VM_FAULT_RETRY;
		if (vmf->prealloc_pte) {
			if (pmd_install(mm, vmf->pmd, &vmf->prealloc_pte))
				vmf->prealloc_pte = nullptr;
		} else if (__pte_alloc(mm, vmf->pmd)) {
			return VM_FAULT_OOM;
		}
	}
	if (!fault_pte_map_lock(vmf))
		return VM_FAULT_RETRY;
	return 0;
}

} // namespace

// ---- installing a page ----

vm_fault_t alloc_set_pte(struct vm_fault *vmf, struct mem_cgroup *memcg, struct page *page)
{
	struct vm_area_struct *vma = vmf->vma;
	bool write = vmf->flags & FAULT_FLAG_WRITE;
	if (!vmf->pte) {
		vm_fault_t ret = fault_map_pte_table(vmf);
		if (ret)
			return ret;
	}
	if (!pte_none(READ_ONCE(*vmf->pte)))
		return VM_FAULT_NOPAGE;
	u64 entry = mk_pte(page, vmf->vma_page_prot);
	if (write) {
		entry = pte_mkdirty(entry);
		if (vmf->vma_flags & VM_WRITE)
			entry = pte_mkwrite(entry);
	}
	if (vmf->flags & FAULT_FLAG_PREFAULT_OLD)
		entry = pte_mkold(entry);
	if (write && !(vmf->vma_flags & VM_SHARED)) {
		inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
		page_add_new_anon_rmap(page, vma, vmf->address, false);
		mem_cgroup_commit_charge(page, memcg, false, false);
		__lru_cache_add_active_or_unevictable(page, vmf->vma_flags);
	} else {
		inc_mm_counter(vma->vm_mm, mm_counter_file(page));
		page_add_file_rmap(page, false);
	}
	set_pte_at(vma->vm_mm, vmf->address, vmf->pte, entry);
	return 0;
}

vm_fault_t finish_fault(struct vm_fault *vmf)
{
	bool private_write = (vmf->flags & FAULT_FLAG_WRITE) && !(vmf->vma_flags & VM_SHARED);
	struct page *page = private_write ? vmf->cow_page : vmf->page;
	if (!(vmf->vma_flags & VM_SHARED) && mm_unstable(vmf->vma->vm_mm))
		return VM_FAULT_SIGBUS;
	vm_fault_t ret = alloc_set_pte(vmf, vmf->memcg, page);
	if (vmf->pte)
		fault_pte_unlock(vmf);
	return ret;
}

namespace {

// ---- write faults on present entries ----

// Makes the locked entry young, dirty and (with VM_WRITE) writable in place; unlocks.
void wp_reuse_page(struct vm_fault *vmf)
{
	u64 entry = pte_mkdirty(pte_mkyoung(vmf->orig_pte));
	if (vmf->vma_flags & VM_WRITE)
		entry = pte_mkwrite(entry);
	ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, 1);
	fault_pte_unlock(vmf);
}

// The source of a copy-on-write: the old page, or for a raw frame the user address itself.
// 0 when copied, -EAGAIN when the entry changed under us (the access faults again),
// -EFAULT when the frame could not be read even under the lock.
int copy_cow_source(struct page *dst, struct page *src, struct vm_fault *vmf)
{
	if (src) {
		copy_user_highpage(dst, src);
		return 0;
	}
	void *kaddr = page_address(dst);
	void *uaddr = (void *)vmf->address;
	bool locked = false;
	if (!pte_young(vmf->orig_pte)) {
		// Make it young first, whatever the processor does with the access flag, so the
		// copy below does not fault on it.
		if (!fault_pte_map_lock(vmf))
			return -EAGAIN;
		locked = true;
		if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
			fault_pte_unlock(vmf);
			return -EAGAIN;
		}
		u64 entry = pte_mkyoung(vmf->orig_pte);
		ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, 0);
	}
	if (locked) {
		fault_pte_unlock(vmf);
		locked = false;
	}
	if (!raw_copy_from_user(kaddr, uaddr, PAGE_SIZE))
		return 0;
	if (!fault_pte_map_lock(vmf))
		return -EAGAIN;
	if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
		fault_pte_unlock(vmf);
		return -EAGAIN;
	}
	unsigned long left = raw_copy_from_user(kaddr, uaddr, PAGE_SIZE);
	fault_pte_unlock(vmf);
	if (!left)
		return 0;
	// Zero-filling here would hand the process a page that silently lost its data.
	WARN_ONCE(1, "copy-on-write source at %lx cannot be read\n", vmf->address);
	return -EFAULT;
}

vm_fault_t wp_copy_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	struct page *old_page = vmf->page, *new_page;
	struct mem_cgroup *memcg;
	bool copied = false;
	if (anon_vma_prepare(vma))
		goto oom;
	if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
		new_page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO | __GFP_CMA);
		if (!new_page)
			goto oom;
	} else {
		new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!new_page)
			goto oom;
		int err = copy_cow_source(new_page, old_page, vmf);
		if (err) {
			put_page(new_page);
			if (old_page)
				put_page(old_page);
			return err == -EFAULT ? VM_FAULT_SIGBUS : 0;
		}
	}
	if (mem_cgroup_try_charge(new_page, mm, GFP_KERNEL, &memcg, false)) {
		put_page(new_page);
		goto oom;
	}
	mark_uptodate(new_page);
	if (!fault_pte_map_lock(vmf)) {
		mem_cgroup_cancel_charge(new_page, memcg, false);
		put_page(new_page);
		if (old_page)
			put_page(old_page);
		return VM_FAULT_RETRY;
	}
	if (READ_ONCE(*vmf->pte) == vmf->orig_pte) {
		if (old_page && !PageAnon(old_page)) {
			dec_mm_counter(mm, mm_counter_file(old_page));
			inc_mm_counter(mm, MM_ANONPAGES);
		} else if (!old_page) {
			inc_mm_counter(mm, MM_ANONPAGES);
		}
		u64 entry = pte_mkdirty(pte_mkyoung(mk_pte(new_page, vmf->vma_page_prot)));
		if (vmf->vma_flags & VM_WRITE)
			entry = pte_mkwrite(entry);
		ptep_clear_flush(vma, vmf->address, vmf->pte);
		page_add_new_anon_rmap(new_page, vma, vmf->address, false);
		mem_cgroup_commit_charge(new_page, memcg, false, false);
		__lru_cache_add_active_or_unevictable(new_page, vmf->vma_flags);
		set_pte_at(mm, vmf->address, vmf->pte, entry);
		if (old_page)
			page_remove_rmap(old_page, false);
		// What is left to release is the reference the old entry held.
		new_page = old_page;
		copied = true;
	} else {
		mem_cgroup_cancel_charge(new_page, memcg, false);
	}
	if (new_page)
		put_page(new_page);
	fault_pte_unlock(vmf);
	if (old_page) {
		if (copied && (vmf->vma_flags & VM_LOCKED) && PageMlocked(old_page)) {
			lock_page(old_page);
			page_mlock_drop(old_page);
			unlock_page(old_page);
		}
		put_page(old_page);
	}
	return copied ? VM_FAULT_WRITE : 0;

oom:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

vm_fault_t call_page_mkwrite(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	unsigned int old_flags = vmf->flags;
	vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	vm_fault_t ret = vmf->vma->vm_ops->page_mkwrite(vmf);
	vmf->flags = old_flags;
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
		return ret;
	if (!(ret & VM_FAULT_LOCKED)) {
		lock_page(page);
		if (!page->mapping) {
			// Truncated meanwhile: the access faults again and finds out.
			unlock_page(page);
			return 0;
		}
		ret |= VM_FAULT_LOCKED;
	}
	return ret;
}

// Called with the page locked, after a write made it dirty through a shared entry.
vm_fault_t dirty_shared_page_after_fault(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct vm_area_struct *vma = vmf->vma;
	bool has_mkwrite = vma->vm_ops->page_mkwrite;
	bool dirtied = set_page_dirty(page);
	// Read before the unlock: a truncation may clear it as soon as the page is free.
	struct address_space *mapping = page->mapping;
	unlock_page(page);
	if (!has_mkwrite && vma->vm_file)
		file_update_time(vma->vm_file);
	if (!mapping || (!dirtied && !has_mkwrite))
		return 0;
	// The throttle may sleep for long: a caller that can redo the fault gets its mmap_sem
	// back for that time, and the file stays pinned while the area may go.
	if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT)) == FAULT_FLAG_ALLOW_RETRY &&
	    vma->vm_file) {
		struct file *fpin = vma->vm_file;
		atomic_long_inc(&fpin->f_count);
		up_read(&vma->vm_mm->mmap_sem);
		balance_dirty_pages_ratelimited(mapping);
		fput(fpin);
		return VM_FAULT_RETRY;
	}
	balance_dirty_pages_ratelimited(mapping);
	return 0;
}

// Re-locks after a write notification; the entry is reused if it did not change.
vm_fault_t finish_mkwrite_fault(struct vm_fault *vmf)
{
	if (!fault_pte_map_lock(vmf))
		return 0;
	if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
		fault_pte_unlock(vmf);
		return VM_FAULT_NOPAGE;
	}
	wp_reuse_page(vmf);
	return 0;
}

vm_fault_t wp_shared_pfn(struct vm_fault *vmf)
{
	if (!vmf->vma->vm_ops || !vmf->vma->vm_ops->pfn_mkwrite) {
		wp_reuse_page(vmf);
		return VM_FAULT_WRITE;
	}
	fault_pte_unlock(vmf);
	vmf->flags |= FAULT_FLAG_MKWRITE;
	vm_fault_t ret = vmf->vma->vm_ops->pfn_mkwrite(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
		return ret;
	return finish_mkwrite_fault(vmf);
}

vm_fault_t wp_shared_page(struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	get_page(page);
	if (!vmf->vma->vm_ops->page_mkwrite) {
		wp_reuse_page(vmf);
		lock_page(page);
	} else {
		fault_pte_unlock(vmf);
		vm_fault_t tmp = call_page_mkwrite(vmf);
		if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
			put_page(page);
			return tmp;
		}
		tmp = finish_mkwrite_fault(vmf);
		if (tmp & VM_FAULT_NOPAGE) {
			unlock_page(page);
			put_page(page);
			return tmp;
		}
	}
	vm_fault_t ret = VM_FAULT_WRITE | dirty_shared_page_after_fault(vmf);
	put_page(page);
	return ret;
}

// Entered with the entry locked.
vm_fault_t write_protect_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	bool shared_writable = (vmf->vma_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
	struct page *page = _vm_normal_page(vma, vmf->address, vmf->orig_pte, vmf->vma_flags);
	vmf->page = page;
	if (!page) {
		if (shared_writable)
			return wp_shared_pfn(vmf);
		fault_pte_unlock(vmf);
		return wp_copy_page(vmf);
	}
	if (PageAnon(page)) {
		// Reused in place only when nobody else can see it: one reference, one mapping,
		// and a page lock had without waiting.
		if (page_ref_count(page) == 1 && !test_and_set_bit(PG_locked, &page->flags)) {
			bool alone = page_mapcount(page) == 1 && page_ref_count(page) == 1;
			unlock_page(page);
			if (alone) {
				wp_reuse_page(vmf);
				return VM_FAULT_WRITE;
			}
		}
	} else if (shared_writable) {
		return wp_shared_page(vmf);
	}
	get_page(page);
	fault_pte_unlock(vmf);
	return wp_copy_page(vmf);
}

// ---- faults on empty entries ----

vm_fault_t anon_page_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	if (vmf->vma_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (pte_alloc(mm, vmf->pmd))
		return VM_FAULT_OOM;
	if (!(vmf->flags & FAULT_FLAG_WRITE)) {
		u64 entry = pte_mkspecial(pfn_pte(my_zero_pfn(), vmf->vma_page_prot));
		if (!fault_pte_map_lock(vmf))
			return VM_FAULT_RETRY;
		vm_fault_t ret = 0;
		if (!pte_none(READ_ONCE(*vmf->pte)))
			ret = 0;
		else if (mm_unstable(mm))
			ret = VM_FAULT_SIGBUS;
		else
			set_pte_at(mm, vmf->address, vmf->pte, entry);
		fault_pte_unlock(vmf);
		return ret;
	}
	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_ZERO | __GFP_CMA);
	if (!page)
		return VM_FAULT_OOM;
	struct mem_cgroup *memcg;
	if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false)) {
		put_page(page);
		return VM_FAULT_OOM;
	}
	mark_uptodate(page);
	u64 entry = mk_pte(page, vmf->vma_page_prot);
	if (vmf->vma_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));
	if (!fault_pte_map_lock(vmf)) {
		mem_cgroup_cancel_charge(page, memcg, false);
		put_page(page);
		return VM_FAULT_RETRY;
	}
	vm_fault_t ret = 0;
	if (!pte_none(READ_ONCE(*vmf->pte)) || mm_unstable(mm)) {
		ret = pte_none(READ_ONCE(*vmf->pte)) ? VM_FAULT_SIGBUS : 0;
		fault_pte_unlock(vmf);
		mem_cgroup_cancel_charge(page, memcg, false);
		put_page(page);
		return ret;
	}
	inc_mm_counter(mm, MM_ANONPAGES);
	page_add_new_anon_rmap(page, vma, vmf->address, false);
	mem_cgroup_commit_charge(page, memcg, false, false);
	__lru_cache_add_active_or_unevictable(page, vmf->vma_flags);
	set_pte_at(mm, vmf->address, vmf->pte, entry);
	fault_pte_unlock(vmf);
	return 0;
}

// The fault operation, with a table allocated first: page locks are never taken while
// a table allocation could wait.
vm_fault_t call_fault_op(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	if (pmd_none(READ_ONCE(*vmf->pmd)) && !vmf->prealloc_pte) {
		vmf->prealloc_pte = pte_alloc_one(vma->vm_mm);
		if (!vmf->prealloc_pte)
			return VM_FAULT_OOM;
	}
	vm_fault_t ret = vma->vm_ops->fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY | VM_FAULT_DONE_COW))
		return ret;
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(vmf->page);
	return ret;
}

vm_fault_t fault_around(struct vm_fault *vmf)
{
	unsigned long address = vmf->address;
	pgoff_t start_pgoff = vmf->pgoff;
	unsigned long nr_pages = READ_ONCE(fault_around_bytes) >> PAGE_SHIFT;
	unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
	vmf->address = max(address & mask, vmf->vma->vm_start);
	unsigned long off = ((address - vmf->address) >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1);
	start_pgoff -= off;
	pgoff_t end_pgoff = start_pgoff - ((vmf->address >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1)) + PTRS_PER_TABLE - 1;
	pgoff_t vma_last = ((vmf->vma->vm_end - vmf->vma->vm_start) >> PAGE_SHIFT) + vmf->vma->vm_pgoff - 1;
	end_pgoff = min(min(end_pgoff, vma_last), (pgoff_t)(start_pgoff + nr_pages - 1));
	vm_fault_t ret = 0;
	if (pmd_none(READ_ONCE(*vmf->pmd))) {
		vmf->prealloc_pte = pte_alloc_one(vmf->vma->vm_mm);
		if (!vmf->prealloc_pte)
			goto out;
	}
	vmf->vma->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);
	if (vmf->pte) {
		// The walk may have stopped before the faulting page as well as after it.
		vmf->pte -= (long)((vmf->address >> PAGE_SHIFT) - (address >> PAGE_SHIFT));
		if (!pte_none(READ_ONCE(*vmf->pte)))
			ret = VM_FAULT_NOPAGE;
		fault_pte_unlock(vmf);
	}
out:
	vmf->address = address;
	vmf->pte = nullptr;
	return ret;
}

vm_fault_t read_fault(struct vm_fault *vmf)
{
	const struct vm_operations_struct *ops = vmf->vma->vm_ops;
	if (ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
		vm_fault_t ret = fault_around(vmf);
		if (ret)
			return ret;
	}
	vm_fault_t ret = call_fault_op(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;
	ret |= finish_fault(vmf);
	unlock_page(vmf->page);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		put_page(vmf->page);
	return ret;
}

vm_fault_t cow_fault(struct vm_fault *vmf)
{
	if (anon_vma_prepare(vmf->vma))
		return VM_FAULT_OOM;
	vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!vmf->cow_page)
		return VM_FAULT_OOM;
	if (mem_cgroup_try_charge(vmf->cow_page, vmf->vma->vm_mm, GFP_KERNEL, &vmf->memcg, false)) {
		put_page(vmf->cow_page);
		return VM_FAULT_OOM;
	}
	vm_fault_t ret = call_fault_op(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		goto uncharge_out;
	if (ret & VM_FAULT_DONE_COW)
		return ret;
	copy_user_highpage(vmf->cow_page, vmf->page);
	mark_uptodate(vmf->cow_page);
	ret |= finish_fault(vmf);
	unlock_page(vmf->page);
	put_page(vmf->page);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		goto uncharge_out;
	return ret;
uncharge_out:
	mem_cgroup_cancel_charge(vmf->cow_page, vmf->memcg, false);
	put_page(vmf->cow_page);
	return ret;
}

vm_fault_t shared_fault(struct vm_fault *vmf)
{
	vm_fault_t ret = call_fault_op(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;
	if (vmf->vma->vm_ops->page_mkwrite) {
		unlock_page(vmf->page);
		vm_fault_t tmp = call_page_mkwrite(vmf);
		if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
			put_page(vmf->page);
			return tmp;
		}
	}
	ret |= finish_fault(vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
		unlock_page(vmf->page);
		put_page(vmf->page);
		return ret;
	}
	return ret | dirty_shared_page_after_fault(vmf);
}

vm_fault_t file_page_fault(struct vm_fault *vmf)
{
	vm_fault_t ret;
	if (!vmf->vma->vm_ops->fault) {
		// Only pages inserted ahead of time: an empty entry cannot be filled.
		if (pmd_none(READ_ONCE(*vmf->pmd)))
			return VM_FAULT_SIGBUS;
		if (!fault_pte_map_lock(vmf))
			return VM_FAULT_RETRY;
		ret = pte_none(READ_ONCE(*vmf->pte)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
		fault_pte_unlock(vmf);
		return ret;
	}
	if (!(vmf->flags & FAULT_FLAG_WRITE))
		ret = read_fault(vmf);
	else if (!(vmf->vma_flags & VM_SHARED))
		ret = cow_fault(vmf);
	else
		ret = shared_fault(vmf);
	if (vmf->prealloc_pte) {
		pte_free(vmf->vma->vm_mm, vmf->prealloc_pte);
		vmf->prealloc_pte = nullptr;
	}
	return ret;
}

namespace {

// A page that went to swap comes back through the swap cache: found there, or read with
// read-ahead around it. The table's reference on the slot goes once the page is mapped.
vm_fault_t do_swap_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	swp_entry_t entry = pte_to_swp_entry(vmf->orig_pte);
	struct swap_info_struct *si = swp_swap_info(entry);
	vm_fault_t ret = 0;
	if (!si) {
		report_bad_pte(vma, vmf->address, vmf->orig_pte, nullptr);
		return VM_FAULT_SIGBUS;
	}
	struct page *page = lookup_swap_cache(entry, vma, vmf->address);
	if (!page) {
		vmf->pte = pte_offset_map(vmf->pmd, vmf->address);
		page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf);
		if (!page) {
			// Gone meanwhile (another thread brought it back), or no memory.
			if (!fault_pte_map_lock(vmf))
				return VM_FAULT_RETRY;
			ret = READ_ONCE(*vmf->pte) == vmf->orig_pte ? VM_FAULT_OOM : 0;
			fault_pte_unlock(vmf);
			return ret;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	lock_page(page);
	// Freed from the cache and reused while we slept: the fault is tried again.
	if (!PageSwapCache(page) || page_private(page) != entry.val)
		goto out_page;
	if (unlikely(!PageUptodate(page))) {
		ret = VM_FAULT_SIGBUS;
		goto out_page;
	}
	{
		struct mem_cgroup *memcg;
		if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false)) {
			ret = VM_FAULT_OOM;
			goto out_page;
		}
		if (!fault_pte_map_lock(vmf)) {
			mem_cgroup_cancel_charge(page, memcg, false);
			ret = VM_FAULT_RETRY;
			goto out_page;
		}
		if (READ_ONCE(*vmf->pte) != vmf->orig_pte) {
			fault_pte_unlock(vmf);
			mem_cgroup_cancel_charge(page, memcg, false);
			goto out_page;
		}
		inc_mm_counter(mm, MM_ANONPAGES);
		dec_mm_counter(mm, MM_SWAPENTS);
		u64 pte = mk_pte(page, vmf->vma_page_prot);
		// The only user of the page and its slot: it may be written in place.
		if ((vmf->flags & FAULT_FLAG_WRITE) && reuse_swap_page(page, nullptr)) {
			pte = pte_mkdirty(pte);
			if (vmf->vma_flags & VM_WRITE)
				pte = pte_mkwrite(pte);
			vmf->flags &= ~FAULT_FLAG_WRITE;
			ret |= VM_FAULT_WRITE;
		}
		set_pte_at(mm, vmf->address, vmf->pte, pte);
		vmf->orig_pte = pte;
		page_add_anon_rmap(page, vma, vmf->address, false);
		mem_cgroup_commit_charge(page, memcg, true, false);
		activate_page(page);
		swap_free(entry);
		// A compressed-RAM slot costs memory while it stays: it goes at once, as do the
		// slots of a nearly full swap and of locked pages.
		if ((si->flags & SWP_SYNCHRONOUS_IO) || mem_cgroup_swap_full(page) || (vmf->vma_flags & VM_LOCKED) ||
		    PageMlocked(page) || vm_swap_full())
			try_to_free_swap(page);
		unlock_page(page);
		// The reference the look-up took is the mapping's now.
		if (vmf->flags & FAULT_FLAG_WRITE) {
			// Shared with a slot or another mapping: copied on write.
			return ret | write_protect_fault(vmf);
		}
		fault_pte_unlock(vmf);
		return ret;
	}
out_page:
	unlock_page(page);
	put_page(page);
	return ret;
}

} // namespace

vm_fault_t swap_page_fault(struct vm_fault *vmf)
{
	// A page on the move: wait for it to land, then the access is tried again.
	if (pte_is_migration(vmf->orig_pte)) {
		if (speculative(vmf))
			return VM_FAULT_RETRY;
		migration_entry_wait(vmf->vma->vm_mm, vmf->pmd, vmf->address);
		return 0;
	}
	// Reading a page back sleeps: not on the speculative path.
	if (speculative(vmf))
		return VM_FAULT_RETRY;
	return do_swap_page(vmf);
}

vm_fault_t pte_fault_dispatch(struct vm_fault *vmf)
{
	if (pmd_none(READ_ONCE(*vmf->pmd))) {
		if (speculative(vmf))
			return VM_FAULT_RETRY;
		vmf->pte = nullptr;
	} else if (!speculative(vmf)) {
		if (pmd_bad(READ_ONCE(*vmf->pmd)))
			return VM_FAULT_SIGBUS;
		vmf->pte = pte_offset_map(vmf->pmd, vmf->address);
		vmf->orig_pte = READ_ONCE(*vmf->pte);
		if (pte_none(vmf->orig_pte))
			vmf->pte = nullptr;
	}
	if (!vmf->pte)
		return vmf->vma->vm_ops ? file_page_fault(vmf) : anon_page_fault(vmf);
	if (!pte_present(vmf->orig_pte))
		return swap_page_fault(vmf);
	if (!fault_pte_lock(vmf))
		return VM_FAULT_RETRY;
	u64 entry = vmf->orig_pte;
	if (READ_ONCE(*vmf->pte) != entry) {
		fault_pte_unlock(vmf);
		return 0;
	}
	bool write = vmf->flags & FAULT_FLAG_WRITE;
	if (write) {
		if (!pte_write(entry))
			return write_protect_fault(vmf);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	vm_fault_t ret = 0;
	if (!ptep_set_access_flags(vmf->vma, vmf->address, vmf->pte, entry, write)) {
		// Spurious: another CPU's stale translation, or an update that already happened.
		if (write)
			flush_tlb_page(vmf->vma, vmf->address);
		if (speculative(vmf))
			ret = VM_FAULT_RETRY;
	}
	fault_pte_unlock(vmf);
	return ret;
}

gfp_t fault_gfp_mask(struct vm_area_struct *vma)
{
	if (vma->vm_file && vma->vm_file->f_mapping)
		return vma->vm_file->f_mapping->gfp_mask | __GFP_FS | __GFP_IO;
	return GFP_KERNEL;
}

void fill_fault(struct vm_fault *vmf, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	memset(vmf, 0, sizeof(*vmf));
	vmf->vma = vma;
	vmf->address = address & PAGE_MASK;
	vmf->flags = flags;
	vmf->pgoff = vma->vm_pgoff + ((vmf->address - vma->vm_start) >> PAGE_SHIFT);
	vmf->gfp_mask = fault_gfp_mask(vma);
	vmf->vma_flags = READ_ONCE(vma->vm_flags);
	vmf->vma_page_prot = READ_ONCE(vma->vm_page_prot);
}

// A group out of memory with its killer disabled can only wait for room in a user fault,
// once the failed charge has been unwound: the mark tells the charge it may ask for that.
void mem_cgroup_enter_user_fault(unsigned int flags)
{
	if (flags & FAULT_FLAG_USER) {
		WARN_ON(current->in_user_fault);
		current->in_user_fault = 1;
	}
}

// A fault that ended without running out of memory leaves a recorded group OOM behind.
vm_fault_t mem_cgroup_exit_user_fault(unsigned int flags, vm_fault_t ret)
{
	if (flags & FAULT_FLAG_USER) {
		current->in_user_fault = 0;
		if (task_in_memcg_oom(current) && !(ret & VM_FAULT_OOM))
			mem_cgroup_oom_synchronize(false);
	}
	return ret;
}

} // namespace

vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	count_memcg_event_mm(vma->vm_mm, PGFAULT);
	struct vm_fault vmf;
	fill_fault(&vmf, vma, address, flags);
	struct mm_struct *mm = vma->vm_mm;
	mem_cgroup_enter_user_fault(flags);
	u64 *pud = pud_offset(pgd_offset(mm, address), address);
	if (pud_none(READ_ONCE(*pud)) && __pmd_alloc(mm, pud, address))
		return mem_cgroup_exit_user_fault(flags, VM_FAULT_OOM);
	if (pud_bad(READ_ONCE(*pud)))
		return mem_cgroup_exit_user_fault(flags, VM_FAULT_SIGBUS);
	vmf.pud = pud;
	vmf.pmd = pmd_offset(pud, address);
	vmf.sequence = raw_read_seqcount(&vma->vm_sequence);
	smp_rmb();
	return mem_cgroup_exit_user_fault(flags, pte_fault_dispatch(&vmf));
}

vm_fault_t __handle_speculative_fault(struct mm_struct *mm, unsigned long address, unsigned int flags,
				      struct vm_area_struct **vma)
{
	*vma = spf_get_vma(mm, address);
	if (!*vma)
		return VM_FAULT_RETRY;
	struct vm_area_struct *v = *vma;
	struct vm_fault vmf;
	unsigned int seq = raw_read_seqcount(&v->vm_sequence);
	smp_rmb();
	if (seq & 1)
		return VM_FAULT_RETRY;
	// Preparing an anon_vma needs mmap_sem.
	if ((!v->vm_ops || ((flags & FAULT_FLAG_WRITE) && !(v->vm_flags & VM_SHARED))) && !READ_ONCE(v->anon_vma))
		return VM_FAULT_RETRY;
	fill_fault(&vmf, v, address, flags);
	if (vmf.vma_flags & VM_GROWSDOWN)
		return VM_FAULT_RETRY;
	if (address < v->vm_start || address >= v->vm_end)
		return VM_FAULT_RETRY;
	bool allowed = (flags & FAULT_FLAG_WRITE) ? (vmf.vma_flags & VM_WRITE)
						  : (vmf.vma_flags & (VM_READ | VM_WRITE | VM_EXEC));
	if (!allowed) {
		spf_put_vma(v);
		*vma = nullptr;
		return VM_FAULT_SIGSEGV;
	}
	// Tables are freed only after every CPU was seen with interrupts on: with them off
	// the walk cannot lose its tables.
	local_irq_disable();
	u64 *pgd = pgd_offset(mm, address);
	u64 pgdval = READ_ONCE(*pgd);
	if (!pgtable_entry_is_table(pgdval)) {
		local_irq_enable();
		return VM_FAULT_RETRY;
	}
	vmf.pud = pud_offset(pgd, address);
	vmf.pmd = pmd_offset(vmf.pud, address);
	vmf.orig_pmd = READ_ONCE(*vmf.pmd);
	if (!pgtable_entry_is_table(vmf.orig_pmd)) {
		local_irq_enable();
		return VM_FAULT_RETRY;
	}
	vmf.pte = pte_offset_map(vmf.pmd, address);
	vmf.orig_pte = READ_ONCE(*vmf.pte);
	barrier();
	if (READ_ONCE(*vmf.pmd) != vmf.orig_pmd) {
		local_irq_enable();
		return VM_FAULT_RETRY;
	}
	if (pte_none(vmf.orig_pte))
		vmf.pte = nullptr;
	vmf.sequence = seq;
	vmf.flags = (flags & ~(FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE)) | FAULT_FLAG_SPECULATIVE;
	local_irq_enable();
	smp_rmb();
	if (read_seqcount_retry(&v->vm_sequence, seq))
		return VM_FAULT_RETRY;
	mem_cgroup_enter_user_fault(flags);
	vm_fault_t ret = mem_cgroup_exit_user_fault(flags, pte_fault_dispatch(&vmf));
	if (ret != VM_FAULT_RETRY) {
		// A fault resolved here is a fault all the same: the task's group and the
		// system count it as the locked path would have.
		count_vm_event(PGFAULT);
		count_memcg_event_mm(mm, PGFAULT);
		count_vm_event(v->vm_ops ? SPECULATIVE_PGFAULT_FILE : SPECULATIVE_PGFAULT_ANON);
		spf_put_vma(v);
		*vma = nullptr;
	}
	return ret;
}

bool can_reuse_spf_vma(struct vm_area_struct *vma, unsigned long address)
{
	bool ret = !RB_EMPTY_NODE(&vma->vm_rb) && vma->vm_start <= address && address < vma->vm_end;
	spf_put_vma(vma);
	return ret;
}
