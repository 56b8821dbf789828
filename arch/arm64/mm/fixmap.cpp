// The fixmap: one middle-level table shared by every kernel top-level table (entry 507),
// with one last-level table for the page slots. The device-tree window uses 2 MiB blocks
// straight in the middle-level table, so mapping it allocates nothing.
#include <asm/barrier.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

u64 *kernel_pgd = (u64 *)init_pg_dir;

namespace {

alignas(PAGE_SIZE) u64 fixmap_pmd_table[PTRS_PER_TABLE];
alignas(PAGE_SIZE) u64 fixmap_pte_table[PTRS_PER_TABLE];

unsigned pgd_index(unsigned long va) { return (va >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1); }
unsigned pmd_index(unsigned long va) { return (va >> PMD_SHIFT) & (PTRS_PER_TABLE - 1); }
unsigned pte_index(unsigned long va) { return (va >> PAGE_SHIFT) & (PTRS_PER_TABLE - 1); }

void flush_tlb_kernel_page(unsigned long va)
{
	dsb(ishst);
	__asm__ __volatile__("tlbi vaale1is, %0" :: "r"(va >> 12) : "memory");
	dsb(ish);
	isb();
}

void set_entry(u64 *entry, u64 value)
{
	WRITE_ONCE(*entry, value);
	dsb(ishst);
	isb();
}

} // namespace

void early_fixmap_init(void)
{
	unsigned long addr = FIXADDR_START;
	u64 *pgd = &kernel_pgd[pgd_index(addr)];
	if (!*pgd)
		set_entry(pgd, __pa_symbol(fixmap_pmd_table) | PMD_TYPE_TABLE);
	u64 *pmd = &fixmap_pmd_table[pmd_index(addr)];
	if (!*pmd)
		set_entry(pmd, __pa_symbol(fixmap_pte_table) | PMD_TYPE_TABLE);
	// The boot-time ioremap slots must share one last-level table.
	if (pmd_index(__fix_to_virt(FIX_BTMAP_BEGIN)) != pmd_index(__fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		pr_warn("pmdp %p != %p, %p\n", &fixmap_pmd_table[pmd_index(__fix_to_virt(FIX_BTMAP_BEGIN))],
			&fixmap_pmd_table[pmd_index(__fix_to_virt(FIX_BTMAP_END))], pmd);
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", __fix_to_virt(FIX_BTMAP_BEGIN));
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", __fix_to_virt(FIX_BTMAP_END));
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
	BUG_ON(idx <= FIX_HOLE || idx >= __end_of_fixed_addresses);
	unsigned long addr = __fix_to_virt(idx);
	u64 *pte = &fixmap_pte_table[pte_index(addr)];
	if (prot) {
		set_entry(pte, (phys & PTE_ADDR_MASK) | prot);
	} else {
		WRITE_ONCE(*pte, 0);
		flush_tlb_kernel_page(addr);
	}
}

void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot)
{
	if (!dt_phys || (dt_phys & 7))
		return nullptr;
	const unsigned long dt_virt_base = __fix_to_virt(FIX_FDT);
	u64 block_prot = (prot & ~PTE_TABLE_BIT) | PMD_TYPE_SECT;
	phys_addr_t base = dt_phys & PMD_MASK;
	unsigned offset = (unsigned)(dt_phys & ~PMD_MASK);
	unsigned first = pmd_index(dt_virt_base);

	// Map the block holding the header first, then as much as the tree says it needs.
	set_entry(&fixmap_pmd_table[first], base | block_prot);
	flush_tlb_kernel_page(dt_virt_base);
	void *dt_virt = (void *)(dt_virt_base + offset);
	const u8 *hdr = (const u8 *)dt_virt;
	u32 magic = (u32)hdr[0] << 24 | (u32)hdr[1] << 16 | (u32)hdr[2] << 8 | hdr[3];
	if (magic != 0xd00dfeed)
		return nullptr;
	u32 total = (u32)hdr[4] << 24 | (u32)hdr[5] << 16 | (u32)hdr[6] << 8 | hdr[7];
	if (total > MAX_FDT_SIZE)
		return nullptr;
	if (offset + total > PMD_SIZE) {
		set_entry(&fixmap_pmd_table[first + 1], (base + PMD_SIZE) | block_prot);
		flush_tlb_kernel_page(dt_virt_base + PMD_SIZE);
	}
	if (size)
		*size = (int)total;
	return dt_virt;
}
