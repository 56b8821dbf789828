// Mapping a physically contiguous device range into reserved kernel virtual space, with
// 1 GiB and 2 MiB blocks where the range, its alignment and the switches allow.
#include <asm/barrier.h>
#include <asm/page.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/pgtable.h>

namespace {

int map_ptes(u64 *pmd, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
	u64 *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	do {
		BUG_ON(READ_ONCE(*pte));
		WRITE_ONCE(*pte, (phys & PTE_ADDR_MASK) | prot);
		phys += PAGE_SIZE;
		addr += PAGE_SIZE;
		pte++;
	} while (addr != end);
	dsb(ishst);
	return 0;
}

// A block replaces a table only once the table is gone.
bool try_block(u64 *entry, unsigned long addr, unsigned long next, phys_addr_t phys, u64 prot, u64 size,
	       int ok, int (*free_table)(u64 *, unsigned long), int (*set_huge)(u64 *, phys_addr_t, u64))
{
	if (!ok || next - addr != size || !IS_ALIGNED(phys, size))
		return false;
	if (READ_ONCE(*entry) && !free_table(entry, addr))
		return false;
	return set_huge(entry, phys, prot);
}

int map_pmds(u64 *pud, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot)
{
	u64 *pmd = pmd_alloc(nullptr, pud, addr);
	if (!pmd)
		return -ENOMEM;
	do {
		unsigned long next = pgtable_addr_end(addr, end, PMD_SIZE);
		if (!try_block(pmd, addr, next, phys, prot, PMD_SIZE, huge_iomap_pmd_ok, pmd_free_pte_page, pmd_set_huge)) {
			int err = map_ptes(pmd, addr, next, phys, prot);
			if (err)
				return err;
		}
		phys += next - addr;
		addr = next;
		pmd++;
	} while (addr != end);
	return 0;
}

} // namespace

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, u64 prot)
{
	BUG_ON(addr >= end);
	phys_addr_t phys = phys_addr;
	int err = 0;
	do {
		u64 *pud = &kernel_pgd[pgd_index(addr)];
		unsigned long next = pgtable_addr_end(addr, end, PGDIR_SIZE);
		if (!try_block(pud, addr, next, phys, prot, PGDIR_SIZE, huge_iomap_pud_ok, pud_free_pmd_page, pud_set_huge)) {
			err = map_pmds(pud, addr, next, phys, prot);
			if (err)
				break;
		}
		phys += next - addr;
		addr = next;
	} while (addr != end);
	// The new entries are visible to the walker before anyone uses the range.
	dsb(ishst);
	isb();
	return err;
}
