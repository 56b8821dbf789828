// Permission changes on live kernel mappings: the image's read-only data and the linear
// alias of its text once boot stops writing them, vmalloc areas page by page, and the
// walk that tells whether a kernel address is backed by memory.
#include "pgtable_build.h"

#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/mmzone.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
extern char _text[], __start_rodata[], __init_begin[];
void mark_rodata_ro(void);
void mark_linear_text_alias_ro(void);
bool kern_addr_valid(unsigned long addr);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_valid(unsigned long addr, int numpages, int enable);
__END_DECLS

namespace {

u64 *map_table(enum mmu_table_level, phys_addr_t phys) { return (u64 *)__va(phys); }
void unmap_table(enum mmu_table_level) {}
// Changing permissions never needs a new table.
const struct mmu_table_ops live_ops = {nullptr, map_table, unmap_table, set_pud};

void mmu_update_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot)
{
	if (virt >= PAGE_END && virt < VMALLOC_START) {
		pr_warn("BUG: not updating mapping for %pa at 0x%016lx - outside kernel range\n", &phys, virt);
		return;
	}
	// Once isolation made the kernel's mappings non-global they stay so: a change of
	// permissions must not make them global again.
	if (arm64_use_ng_mappings)
		prot |= PTE_NG;
	mmu_create_mapping(&live_ops, kernel_pgd, phys, virt, size, prot, MMU_NO_CONT);
	flush_tlb_kernel_range(virt, virt + size);
}

// The last-level entry that maps addr, or NULL when a block or nothing maps it.
u64 *kernel_pte(unsigned long addr)
{
	u64 e = READ_ONCE(kernel_pgd[pgd_index(addr)]);
	if (!pgtable_entry_is_table(e))
		return nullptr;
	e = READ_ONCE(pgtable_entry_table(e)[pmd_index(addr)]);
	if (!pgtable_entry_is_table(e))
		return nullptr;
	return &pgtable_entry_table(e)[pte_index(addr)];
}

int __change_memory_common(unsigned long start, unsigned long size, u64 set, u64 clear)
{
	for (unsigned long a = start; a < start + size; a += PAGE_SIZE) {
		u64 *pte = kernel_pte(a);
		if (!pte)
			return -EINVAL;
		WRITE_ONCE(*pte, (READ_ONCE(*pte) & ~clear) | set);
	}
	dsb(ishst);
	flush_tlb_kernel_range(start, start + size);
	return 0;
}

int change_memory_common(unsigned long addr, int numpages, u64 set, u64 clear)
{
	unsigned long start = addr;
	if (WARN_ON_ONCE(addr & ~PAGE_MASK))
		start &= PAGE_MASK;
	unsigned long size = (unsigned long)numpages * PAGE_SIZE;

	// Only whole vmalloc allocations: other kernel ranges may be mapped by blocks, and
	// the linear map is shared with everything else in the page.
	struct vm_struct *area = find_vm_area((void *)start);
	if (numpages < 0 || !area || !(area->flags & VM_ALLOC) ||
	    start + size > (unsigned long)area->addr + get_vm_area_size(area))
		return -EINVAL;
	if (!numpages)
		return 0;
	// With the linear map in pages its alias of each backing page must follow a
	// read-only change. An area marked VM_FLUSH_RESET_PERMS takes its aliases along (its
	// owner makes it writable again before freeing it); others are refused.
	if (rodata_full && (set == PTE_RDONLY || clear == PTE_RDONLY) && area->nr_pages) {
		if (!(area->flags & VM_FLUSH_RESET_PERMS) || !area->pages)
			return -EOPNOTSUPP;
		unsigned long first = (start - (unsigned long)area->addr) / PAGE_SIZE;
		for (unsigned long i = 0; i < (unsigned long)numpages; i++) {
			if (first + i >= area->nr_pages)
				return -EINVAL;
			int ret = __change_memory_common((unsigned long)page_address(area->pages[first + i]), PAGE_SIZE,
							 set, clear);
			if (ret)
				return ret;
		}
	}
	return __change_memory_common(start, size, set, clear);
}

} // namespace

void mark_rodata_ro(void)
{
	unsigned long section_size = (unsigned long)__init_begin - (unsigned long)__start_rodata;
	mmu_update_prot(__pa_symbol(__start_rodata), (unsigned long)__start_rodata, section_size, PAGE_KERNEL_RO);
}

void mark_linear_text_alias_ro(void)
{
	unsigned long size = (unsigned long)__init_begin - (unsigned long)_text;
	mmu_update_prot(__pa_symbol(_text), __phys_to_virt(__pa_symbol(_text)), size, PAGE_KERNEL_RO);
}

int set_memory_ro(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, PTE_RDONLY, PTE_WRITE); }
int set_memory_rw(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, PTE_WRITE, PTE_RDONLY); }
int set_memory_nx(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, PTE_PXN, 0); }
int set_memory_x(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, 0, PTE_PXN); }

int set_memory_valid(unsigned long addr, int numpages, int enable)
{
	if (numpages <= 0)
		return numpages ? -EINVAL : 0;
	unsigned long start = addr & PAGE_MASK;
	return enable ? __change_memory_common(start, (unsigned long)numpages * PAGE_SIZE, PTE_VALID, 0)
		      : __change_memory_common(start, (unsigned long)numpages * PAGE_SIZE, 0, PTE_VALID);
}

bool kern_addr_valid(unsigned long addr)
{
	if (addr < PAGE_OFFSET)
		return false;
	u64 e = READ_ONCE(kernel_pgd[pgd_index(addr)]);
	if (!(e & PTE_VALID))
		return false;
	if (pgtable_entry_is_block(e))
		return pfn_valid((unsigned long)((e & PTE_ADDR_MASK) + (addr & (PGDIR_SIZE - 1))) >> PAGE_SHIFT);
	e = READ_ONCE(pgtable_entry_table(e)[pmd_index(addr)]);
	if (!(e & PTE_VALID))
		return false;
	if (pgtable_entry_is_block(e))
		return pfn_valid((unsigned long)((e & PTE_ADDR_MASK) + (addr & (PMD_SIZE - 1))) >> PAGE_SHIFT);
	e = READ_ONCE(pgtable_entry_table(e)[pte_index(addr)]);
	if (!(e & PTE_VALID))
		return false;
	return pfn_valid((unsigned long)(e & PTE_ADDR_MASK) >> PAGE_SHIFT);
}
