// Drivers putting memory into user areas: kernel pages one by one or as an array, raw
// frames at fault time, whole physical ranges, the lookups of single entries, and the
// name of the file area an address lies in, for fault reports. Kernel
// pages are counted and reverse-mapped as file pages, so that zap gives them back like any
// other; raw frames get special entries, which nothing treats as a page.
#include <asm/cacheflush.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "memory_internal.h"

namespace {

// Page types share the map count's word: values far below -1 mark a typed page (buddy,
// table), which must never be mapped.
bool page_has_type(const struct page *page) { return (int)page->page_type < -128; }

bool in_vma(const struct vm_area_struct *vma, unsigned long addr)
{
	return addr >= vma->vm_start && addr < vma->vm_end;
}

u64 *locked_pte_of(u64 *pmd, struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	if (!pmd || pte_alloc(mm, pmd))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

u64 maybe_mkwrite(u64 entry, const struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(entry) : entry;
}

int insert_kernel_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
{
	// Anonymous pages belong to a lineage and slab or typed pages to their allocator: a
	// user mapping of them would be freed by the wrong owner.
	if (PageAnon(page) || PageSlab(page) || page_has_type(page))
		return -EINVAL;
	// The user may read the page through another colour of the cache.
	flush_dcache_page(page);
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	u64 *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(READ_ONCE(*pte))) {
		get_page(page);
		inc_mm_counter(mm, mm_counter_file(page));
		page_add_file_rmap(page, false);
		set_pte_at(mm, addr, pte, pfn_pte(page_to_pfn(page), prot));
		ret = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, pgprot_t prot, bool mkwrite)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	u64 *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return VM_FAULT_OOM;
	u64 old = READ_ONCE(*pte);
	unsigned long frame = pfn_t_to_pfn(pfn);
	if (!pte_none(old)) {
		if (mkwrite) {
			// Another frame here means two faults disagreed about the page; the zero page
			// is the one a read fault may have put first.
			if (pte_pfn(old) != frame) {
				WARN_ON_ONCE(!is_zero_pfn(pte_pfn(old)));
			} else {
				u64 entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(old)), vma);
				ptep_set_access_flags(vma, addr, pte, entry, 1);
			}
		}
	} else {
		u64 entry = pfn_pte(frame, prot);
		entry = pfn_t_devmap(pfn) ? pte_mkdevmap(entry) : pte_mkspecial(entry);
		if (mkwrite)
			entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(entry)), vma);
		set_pte_at(mm, addr, pte, entry);
	}
	pte_unmap_unlock(pte, ptl);
	return VM_FAULT_NOPAGE;
}

vm_fault_t insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, bool mkwrite)
{
	BUG_ON(!(vma->vm_flags & VM_MIXEDMAP) && !pfn_t_devmap(pfn) && !pfn_t_special(pfn) &&
	       !is_zero_pfn(pfn_t_to_pfn(pfn)));
	if (!in_vma(vma, addr))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot, mkwrite);
}

int vm_map_pages_at(struct vm_area_struct *vma, struct page **pages, unsigned long num, unsigned long offset)
{
	unsigned long count = vma_pages(vma);
	if (offset >= num || count > num - offset)
		return -ENXIO;
	unsigned long uaddr = vma->vm_start;
	for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE)
		if (int ret = vm_insert_page(vma, uaddr, pages[offset + i]))
			return ret;
	return 0;
}

} // namespace

u64 *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	u64 *pmd = pmd_alloc(mm, pud_offset(pgd_offset(mm, addr), addr), addr);
	return locked_pte_of(pmd, mm, addr, ptl);
}

u64 *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	return __get_locked_pte(mm, addr, ptl);
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (!in_vma(vma, addr))
		return -EFAULT;
	if (!page_count(page))
		return -EINVAL;
	if (!(vma->vm_flags & VM_MIXEDMAP)) {
		// The flag changes under the writer's lock, and a raw-frame area has no pages to
		// count.
		BUG_ON(!rwsem_is_locked(&vma->vm_mm->mmap_sem));
		BUG_ON(vma->vm_flags & VM_PFNMAP);
		vma->vm_flags |= VM_MIXEDMAP;
	}
	return insert_kernel_page(vma, addr, page, vma->vm_page_prot);
}

int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return vm_map_pages_at(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return vm_map_pages_at(vma, pages, num, 0);
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot)
{
	// Exactly one of the two raw kinds; a private raw area could never break its COW, and a
	// mixed area's frames with descriptors go in as pages.
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
	if (!in_vma(vma, addr))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, __pfn_to_pfn_t(pfn, PFN_DEV), pgprot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return insert_mixed(vma, addr, pfn, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return insert_mixed(vma, addr, pfn, true);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	unsigned long end = addr + PAGE_ALIGN(size);
	// A private area keeps the frame of its start in vm_pgoff, which only describes the
	// whole area: COW faults find the original frames through it.
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	BUG_ON(addr >= end);
	struct mm_struct *mm = vma->vm_mm;
	for (; addr != end; addr += PAGE_SIZE, pfn++) {
		spinlock_t *ptl;
		u64 *pte = get_locked_pte(mm, addr, &ptl);
		if (!pte)
			return -ENOMEM;
		// A range is remapped once: overwriting an entry would leak what it held.
		BUG_ON(!pte_none(READ_ONCE(*pte)));
		set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
		pte_unmap_unlock(pte, ptl);
	}
	return 0;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	unsigned long pfn = (unsigned long)(start >> PAGE_SHIFT);
	len += (unsigned long)(start & (PAGE_SIZE - 1));
	unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if ((vm_len >> PAGE_SHIFT) > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	BUG_ON(addr >= end);
	bool kernel = mm == &init_mm;
	for (; addr != end; addr += PAGE_SIZE) {
		int err;
		if (kernel) {
			// The kernel's tables are shared by every CPU and change only by adding.
			u64 *pmd = pmd_alloc(&init_mm, &kernel_pgd[pgd_index(addr)], addr);
			u64 *pte = pmd ? pte_alloc_kernel(pmd, addr) : nullptr;
			if (!pte)
				return -ENOMEM;
			err = fn(pte, addr, data);
		} else {
			spinlock_t *ptl;
			u64 *pte = get_locked_pte(mm, addr, &ptl);
			if (!pte)
				return -ENOMEM;
			err = fn(pte, addr, data);
			pte_unmap_unlock(pte, ptl);
		}
		if (err)
			return err;
	}
	return 0;
}

int follow_pte(struct mm_struct *mm, unsigned long address, u64 **ptepp, spinlock_t **ptlp)
{
	u64 *pgd = pgd_offset(mm, address);
	u64 top = READ_ONCE(*pgd);
	if (pud_none(top) || pud_bad(top))
		return -EINVAL;
	u64 *pmd = pmd_offset(pgd, address);
	u64 mid = READ_ONCE(*pmd);
	if (pmd_none(mid) || pmd_bad(mid))
		return -EINVAL;
	u64 *pte = pte_offset_map_lock(mm, pmd, address, ptlp);
	if (!pte_present(READ_ONCE(*pte))) {
		pte_unmap_unlock(pte, *ptlp);
		return -EINVAL;
	}
	*ptepp = pte;
	return 0;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	u64 *pte;
	spinlock_t *ptl;
	if (int ret = follow_pte(vma->vm_mm, address, &pte, &ptl))
		return ret;
	*pfn = pte_pfn(READ_ONCE(*pte));
	pte_unmap_unlock(pte, ptl);
	return 0;
}

void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	// Called from fault reports, perhaps with mmap_sem held already: never wait for it.
	if (!mm || !down_read_trylock(&mm->mmap_sem))
		return;
	struct vm_area_struct *vma = find_vma(mm, ip);
	if (vma && vma->vm_file && vma->vm_start <= ip) {
		char *buf = (char *)__get_free_page(GFP_NOWAIT);
		if (buf) {
			const char *p = file_path(vma->vm_file, buf, PAGE_SIZE);
			if (IS_ERR(p))
				p = "?";
			const char *slash = strrchr(p, '/');
			printk("%s%s[%lx+%lx]", prefix, slash ? slash + 1 : p, vma->vm_start, vma->vm_end - vma->vm_start);
			free_page((unsigned long)buf);
		}
	}
	up_read(&mm->mmap_sem);
}
