// The kernel-table builder: top level 1 GiB per entry, middle level 2 MiB, last level 4 KiB,
// with 1 GiB and 2 MiB blocks and the 16-entry contiguous hint wherever alignment allows and
// the flags do not forbid it.
#include "pgtable_build.h"

#include <asm/barrier.h>
#include <asm/pgtable-prot.h>
#include <asm/tlbflush.h>
#include <ombri/kernel.h>
#include <ombri/pgtable.h>

namespace {

constexpr u64 PAGE_SZ = 1UL << 12;
// The top table is indexed by PGDIR_SHIFT, so what generic code calls a PUD entry is a top-level
// entry here.
constexpr u64 PUD_SZ = PGDIR_SIZE;
// Bits a live entry may change without break-before-make.
constexpr u64 SAFE_BITS = PTE_PXN | PTE_RDONLY | PTE_WRITE | PTE_NG;

unsigned idx(unsigned long va, int shift) { return (va >> shift) & (PTRS_PER_TABLE - 1); }
unsigned long addr_end(unsigned long addr, unsigned long end, u64 size) { return pgtable_addr_end(addr, end, size); }
bool is_table(u64 e) { return pgtable_entry_is_table(e); }
bool is_block(u64 e) { return pgtable_entry_is_block(e); }
// Page and table descriptors have the table bit set and blocks have it clear, so a page protection
// must lose that bit before it can describe a block.
u64 block_prot(u64 prot) { return (prot & ~PTE_TABLE_BIT) | PMD_TYPE_SECT; }

// Stops the kernel if a live entry would change its address, type or memory attributes; filling an
// empty entry passes.
void set_entry(u64 *e, u64 v)
{
	u64 old = READ_ONCE(*e);
	BUG_ON(!mmu_attr_change_safe(old, v));
	WRITE_ONCE(*e, v);
}

void fill_ptes(u64 *ptes, unsigned long addr, unsigned long end, phys_addr_t phys, u64 prot, int flags)
{
	do {
		unsigned long next = addr_end(addr, end, CONT_PTE_SIZE);
		u64 p = prot;
		// An aligned addr and next mean a full group of 16 pages, and phys must be aligned too.
		// From 0x8000 to 0x20000, the first eight pages go without the hint and the next sixteen
		// may carry it.
		if (!(flags & MMU_NO_CONT) && !((addr | next | phys) & ~CONT_PTE_MASK))
			p |= PTE_CONT;
		for (; addr != next; addr += PAGE_SZ, phys += PAGE_SZ)
			set_entry(&ptes[idx(addr, 12)], (phys & PTE_ADDR_MASK) | p);
	} while (addr != end);
}

// One middle-level entry covering [addr, next): a 2 MiB block, or a last-level table.
void fill_pmd(const struct mmu_table_ops *ops, u64 *pmds, unsigned long addr, unsigned long next,
	      phys_addr_t phys, u64 prot, int flags)
{
	u64 *pmd = &pmds[idx(addr, PMD_SHIFT)];
	if (!(flags & MMU_NO_BLOCKS) && !((addr | next | phys) & ~PMD_MASK)) {
		set_entry(pmd, (phys & PTE_ADDR_MASK) | block_prot(prot));
		return;
	}
	u64 e = READ_ONCE(*pmd);
	// A live block is not split here, so a finer mapping inside one is fatal.
	BUG_ON(is_block(e));
	if (!e) {
		BUG_ON(!ops->alloc);
		phys_addr_t table = ops->alloc(12);
		// The table is linked while still empty; alloc must return it zeroed, or stale contents
		// would become translations.
		WRITE_ONCE(*pmd, table | PMD_TYPE_TABLE);
		dsb(ishst);
		e = *pmd;
	}
	u64 *ptes = ops->map(MMU_TABLE_PTE, e & PTE_ADDR_MASK);
	fill_ptes(ptes, addr, next, phys, prot, flags);
	ops->unmap(MMU_TABLE_PTE);
}

void fill_pmds(const struct mmu_table_ops *ops, u64 *pmds, unsigned long addr, unsigned long end,
	       phys_addr_t phys, u64 prot, int flags)
{
	do {
		unsigned long cont_next = addr_end(addr, end, CONT_PMD_SIZE);
		u64 p = prot;
		// With MMU_NO_BLOCKS this hint ends up in last-level entries. It still holds there,
		// because each 2 MiB piece of an aligned group consists of complete 16-page groups.
		if (!(flags & MMU_NO_CONT) && !((addr | cont_next | phys) & ~CONT_PMD_MASK))
			p |= PTE_CONT;
		do {
			unsigned long next = addr_end(addr, cont_next, PMD_SIZE);
			fill_pmd(ops, pmds, addr, next, phys, p, flags);
			phys += next - addr;
			addr = next;
		} while (addr != cont_next);
	} while (addr != end);
}

} // namespace

bool mmu_attr_change_safe(u64 old, u64 new_)
{
	// Filling an empty entry or clearing a live one is allowed.
	if (old == 0 || new_ == 0)
		return true;
	// Even rewriting an identical entry is refused once the contiguous bit is set, so remapping a
	// live range needs MMU_NO_CONT and entries made without the hint.
	if ((old | new_) & PTE_CONT)
		return false;
	// Global to non-global is allowed, the reverse is not, although PTE_NG is among SAFE_BITS.
	if ((old & PTE_NG) && !(new_ & PTE_NG))
		return false;
	return ((old ^ new_) & ~SAFE_BITS) == 0;
}

void mmu_create_mapping(const struct mmu_table_ops *ops, u64 *pgd, phys_addr_t phys, unsigned long virt,
			phys_addr_t size, u64 prot, int flags)
{
	BUG_ON((phys ^ virt) & (PAGE_SZ - 1));
	unsigned long addr = virt & ~(PAGE_SZ - 1);
	// Rounds outwards to whole pages: virt 0x1234 with size 0x1000 covers 0x1000 to 0x3000, two
	// pages.
	unsigned long end = (virt + size + PAGE_SZ - 1) & ~(PAGE_SZ - 1);
	phys &= ~(PAGE_SZ - 1);
	// The loop below runs at least once, so an empty range must leave here. Size 0 at an unaligned
	// virt still maps the page around it.
	if (addr == end)
		return;
	do {
		unsigned long next = addr_end(addr, end, PUD_SZ);
		u64 *top = &pgd[idx(addr, PGDIR_SHIFT)];
		u64 e = READ_ONCE(*top);
		if (!(flags & MMU_NO_BLOCKS) && !((addr | next | phys) & ~PGDIR_MASK)) {
			u64 v = (phys & PTE_ADDR_MASK) | block_prot(prot);
			// set_top takes any value, so the check set_entry makes for lower levels is made here.
			BUG_ON(!mmu_attr_change_safe(e, v));
			ops->set_top(top, v);
		} else {
			BUG_ON(is_block(e));
			if (!e) {
				BUG_ON(!ops->alloc);
				ops->set_top(top, ops->alloc(PMD_SHIFT) | PMD_TYPE_TABLE);
				dsb(ishst);
				isb();
				e = READ_ONCE(*top);
			}
			BUG_ON(!is_table(e));
			// unmap receives only the level, so at most one table per level is mapped at a time;
			// this one stays mapped while last-level tables come and go beneath it.
			u64 *pmds = ops->map(MMU_TABLE_PMD, e & PTE_ADDR_MASK);
			fill_pmds(ops, pmds, addr, next, phys, prot, flags);
			ops->unmap(MMU_TABLE_PMD);
		}
		phys += next - addr;
		addr = next;
	} while (addr != end);
}

// Block entries for generic mapping code (device mappings): refused rather than fatal when
// the live entry cannot change in place.
int pud_set_huge(u64 *pudp, phys_addr_t phys, u64 prot)
{
	u64 v = (phys & PTE_ADDR_MASK) | block_prot(prot);
	// An entry that points to a table fails too, since its type bit differs; the table has to be
	// detached first.
	if (!mmu_attr_change_safe(READ_ONCE(*pudp), v))
		return 0;
	set_pud(pudp, v);
	return 1;
}

int pmd_set_huge(u64 *pmdp, phys_addr_t phys, u64 prot)
{
	u64 v = (phys & PTE_ADDR_MASK) | block_prot(prot);
	if (!mmu_attr_change_safe(READ_ONCE(*pmdp), v))
		return 0;
	WRITE_ONCE(*pmdp, v);
	dsb(ishst);
	return 1;
}

int pud_clear_huge(u64 *pudp)
{
	if (!is_block(READ_ONCE(*pudp)))
		return 0;
	set_pud(pudp, 0);
	return 1;
}

int pmd_clear_huge(u64 *pmdp)
{
	if (!is_block(READ_ONCE(*pmdp)))
		return 0;
	WRITE_ONCE(*pmdp, 0);
	dsb(ishst);
	return 1;
}

// Detaching a next-level table: the entry goes first, then the walk cache that may still
// hold it, and only then the page.
int pmd_free_pte_page(u64 *pmdp, unsigned long addr)
{
	// The old value is kept because it is the only way to find the page once the entry is cleared.
	u64 e = READ_ONCE(*pmdp);
	if (!is_table(e))
		return 1;
	WRITE_ONCE(*pmdp, 0);
	dsb(ishst);
	__flush_tlb_kernel_pgtable(addr);
	pte_free_kernel(nullptr, pgtable_entry_table(e));
	return 1;
}

int pud_free_pmd_page(u64 *pudp, unsigned long addr)
{
	u64 e = READ_ONCE(*pudp);
	if (!is_table(e))
		return 1;
	u64 *pmds = pgtable_entry_table(e);
	// Last-level tables go first, as they are reachable only through this page. Entry i covers
	// addr + i * 2 MiB, so i = 3 flushes at addr + 6 MiB. Block entries own no table and are
	// skipped.
	for (unsigned i = 0; i < PTRS_PER_TABLE; i++)
		if (is_table(READ_ONCE(pmds[i])))
			pmd_free_pte_page(&pmds[i], addr + ((unsigned long)i << PMD_SHIFT));
	set_pud(pudp, 0);
	__flush_tlb_kernel_pgtable(addr);
	pmd_free(nullptr, pmds);
	return 1;
}

int p4d_free_pud_page(u64 *p4dp, unsigned long addr) { return 0; }
int arch_ioremap_p4d_supported(void) { return 0; }
// Blocks are offered at the two levels that pud_set_huge and pmd_set_huge can write, 1 GiB and 2
// MiB.
int arch_ioremap_pud_supported(void) { return 1; }
int arch_ioremap_pmd_supported(void) { return 1; }
