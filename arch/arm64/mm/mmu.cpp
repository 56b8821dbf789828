// The final kernel table: paging_init builds swapper_pg_dir (the image's segments with their
// permissions, the linear map of all memory) while it is not live, then switches to it.
// Table pages are reached through the FIX_PGD/FIX_PMD/FIX_PTE windows, since nothing else
// maps them before the linear map exists.
#include "pgtable_build.h"

#include <asm/barrier.h>
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <asm/sysreg.h>
#include <ombri/gfp.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/panic.h>
#include <ombri/pgtable.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
extern char _data[], __start_rodata[], __inittext_end[], __initdata_end[], __init_begin[];
__END_DECLS


bool rodata_full = true;

namespace {

DEFINE_SPINLOCK(swapper_pgdir_lock);

void flush_tlb_local(void)
{
	dsb(nshst);
	__asm__ __volatile__("tlbi vmalle1" ::: "memory");
	dsb(nsh);
	isb();
}

void set_t0sz(u64 t0sz)
{
	u64 tcr = read_sysreg(tcr_el1);
	if ((tcr & 0x3f) != t0sz) {
		write_sysreg((tcr & ~0x3fUL) | t0sz, tcr_el1);
		isb();
	}
}

phys_addr_t early_pgtable_alloc(int shift)
{
	phys_addr_t phys = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	if (!phys)
		panic("Failed to allocate page table page\n");
	// Zero it through a window: the linear map may not cover it yet.
	void *p = set_fixmap_offset(FIX_PTE, phys, PAGE_KERNEL);
	memset(p, 0, PAGE_SIZE);
	__set_fixmap(FIX_PTE, 0, FIXMAP_PAGE_CLEAR);
	dsb(ishst);
	return phys;
}

u64 *map_table(enum mmu_table_level level, phys_addr_t phys)
{
	return (u64 *)set_fixmap_offset(level == MMU_TABLE_PMD ? FIX_PMD : FIX_PTE, phys, PAGE_KERNEL);
}

void unmap_table(enum mmu_table_level level)
{
	__set_fixmap(level == MMU_TABLE_PMD ? FIX_PMD : FIX_PTE, 0, FIXMAP_PAGE_CLEAR);
}

void set_top_direct(u64 *entry, u64 value)
{
	WRITE_ONCE(*entry, value);
	dsb(ishst);
	isb();
}

const struct mmu_table_ops early_ops = {early_pgtable_alloc, map_table, unmap_table, set_top_direct};

// The image's segments, recorded as vmalloc areas so that the range is never handed out.
struct vm_struct kernel_seg_text, kernel_seg_rodata, kernel_seg_inittext, kernel_seg_initdata, kernel_seg_data;

void map_kernel_segment(u64 *pgdp, void *start, void *end, u64 prot, struct vm_struct *vma, int flags,
			unsigned long vm_flags)
{
	phys_addr_t pa_start = __pa_symbol(start);
	unsigned long size = (unsigned long)end - (unsigned long)start;
	BUG_ON(!IS_ALIGNED(pa_start, PAGE_SIZE) || !IS_ALIGNED(size, PAGE_SIZE));
	mmu_create_mapping(&early_ops, pgdp, pa_start, (unsigned long)start, size, prot, flags);

	vma->addr = start;
	vma->phys_addr = pa_start;
	vma->size = size + ((vm_flags & VM_NO_GUARD) ? 0 : PAGE_SIZE);
	vma->flags = VM_MAP | vm_flags;
	vm_area_add_early(vma);
}

void map_kernel(u64 *pgdp)
{
	u64 text_prot = rodata_enabled ? PAGE_KERNEL_ROX : PAGE_KERNEL_EXEC;
	map_kernel_segment(pgdp, _text, _etext, text_prot, &kernel_seg_text, 0, VM_NO_GUARD);
	// Read-only data stays writable (and without contiguous hints) until it is made
	// read-only in place once boot no longer writes it.
	map_kernel_segment(pgdp, __start_rodata, __inittext_begin, PAGE_KERNEL, &kernel_seg_rodata, MMU_NO_CONT,
			   VM_NO_GUARD);
	map_kernel_segment(pgdp, __inittext_begin, __inittext_end, text_prot, &kernel_seg_inittext, 0, VM_NO_GUARD);
	map_kernel_segment(pgdp, __initdata_begin, __initdata_end, PAGE_KERNEL, &kernel_seg_initdata, 0,
			   VM_NO_GUARD);
	map_kernel_segment(pgdp, _data, _end, PAGE_KERNEL, &kernel_seg_data, 0, 0);

	// The fixmap: the tables the early boot filled in are shared, not rebuilt.
	unsigned fix = (FIXADDR_START >> PGDIR_SHIFT) & (PTRS_PER_TABLE - 1);
	if (!pgdp[fix])
		set_top_direct(&pgdp[fix], READ_ONCE(kernel_pgd[fix]));
}

void map_mem(u64 *pgdp)
{
	phys_addr_t kernel_start = __pa_symbol(_text), kernel_end = __pa_symbol(__init_begin);
	int flags = rodata_full ? MMU_NO_BLOCKS | MMU_NO_CONT : 0;

	// The image's text and read-only data get their linear alias last, without execute
	// permission and without blocks, so it can be made read-only alone later.
	memblock_mark_nomap(kernel_start, kernel_end - kernel_start);
	struct memblock_region *reg;
	for_each_memblock(memory, reg) {
		phys_addr_t start = reg->base, end = start + reg->size;
		if (start >= end)
			break;
		if (memblock_is_nomap(reg))
			continue;
		mmu_create_mapping(&early_ops, pgdp, start, __phys_to_virt(start), end - start, PAGE_KERNEL, flags);
	}
	mmu_create_mapping(&early_ops, pgdp, kernel_start, __phys_to_virt(kernel_start), kernel_end - kernel_start,
			   PAGE_KERNEL, MMU_NO_CONT);
	memblock_clear_nomap(kernel_start, kernel_end - kernel_start);
}

} // namespace

void cpu_install_idmap(void)
{
	write_sysreg(__pa_symbol(idmap_pg_dir), ttbr0_el1);
	isb();
	flush_tlb_local();
	set_t0sz(idmap_t0sz);
}

void cpu_uninstall_idmap(void)
{
	write_sysreg(__pa_symbol(reserved_pg_dir), ttbr0_el1);
	isb();
	flush_tlb_local();
	set_t0sz(64 - VA_BITS);
}

void cpu_replace_ttbr1(phys_addr_t pgd_phys)
{
	typedef void(replace_fn)(phys_addr_t);
	replace_fn *replace = (replace_fn *)__pa_symbol(idmap_cpu_replace_ttbr1);
	cpu_install_idmap();
	replace(pgd_phys);
	cpu_uninstall_idmap();
}

void set_swapper_pgd(u64 *pgdp, u64 value)
{
	// Live, swapper's page is read-only in the kernel map: write through a window.
	spin_lock(&swapper_pgdir_lock);
	u64 *fixmap_pgdp = (u64 *)set_fixmap_offset(FIX_PGD, __pa_symbol(pgdp), PAGE_KERNEL);
	WRITE_ONCE(*fixmap_pgdp, value);
	dsb(ishst);
	isb();
	__set_fixmap(FIX_PGD, 0, FIXMAP_PAGE_CLEAR);
	spin_unlock(&swapper_pgdir_lock);
}

void set_pud(u64 *pudp, u64 value)
{
	// Once live, swapper's page is mapped read-only.
	if (kernel_pgd == (u64 *)swapper_pg_dir && (unsigned long)pudp - (unsigned long)swapper_pg_dir < PAGE_SIZE) {
		set_swapper_pgd(pudp, value);
		return;
	}
	set_top_direct(pudp, value);
}

void paging_init(void)
{
	u64 *pgdp = (u64 *)set_fixmap_offset(FIX_PGD, __pa_symbol(swapper_pg_dir), PAGE_KERNEL);
	map_kernel(pgdp);
	map_mem(pgdp);
	__set_fixmap(FIX_PGD, 0, FIXMAP_PAGE_CLEAR);

	cpu_replace_ttbr1(__pa_symbol(swapper_pg_dir));
	kernel_pgd = (u64 *)swapper_pg_dir;
	memblock_free(__pa_symbol(init_pg_dir), (phys_addr_t)(init_pg_end - init_pg_dir));
	memblock_allow_resize();
}

// ---- The isolation trampoline. ----

namespace {

// The trampoline's table is filled once, with the page allocator up and the image's
// read-only data still writable: its lower tables are ordinary zeroed pages, reached through
// the linear map.
phys_addr_t tramp_table_alloc(int)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	BUG_ON(!page);
	return __pa(page);
}

u64 *tramp_table_map(enum mmu_table_level, phys_addr_t phys) { return (u64 *)__va(phys); }

void tramp_table_unmap(enum mmu_table_level) {}

const struct mmu_table_ops tramp_ops = {tramp_table_alloc, tramp_table_map, tramp_table_unmap, set_top_direct};

} // namespace

// The trampoline's text at TRAMP_VALIAS in its own table, where it is all that user space
// runs with, and at the same slots of the kernel's table, where the entry and the return run
// it; its data page (read-only) below it, in the kernel's table only. The text is global
// although the kernel's mappings are not: it is mapped the same under both ASIDs, and the
// entry runs it across the switch between them.
extern "C" int map_entry_trampoline(void);
int __init map_entry_trampoline(void)
{
	u64 prot = rodata_enabled ? PAGE_KERNEL_ROX_GLOBAL : PAGE_KERNEL_EXEC_GLOBAL;
	phys_addr_t pa_start = __pa_symbol(__entry_tramp_text_start);
	unsigned long size = (unsigned long)(__entry_tramp_text_end - __entry_tramp_text_start);
	BUG_ON(size > 3 * PAGE_SIZE);
	memset(tramp_pg_dir, 0, PAGE_SIZE);
	mmu_create_mapping(&tramp_ops, (u64 *)tramp_pg_dir, pa_start, TRAMP_VALIAS, 3 * PAGE_SIZE, prot, MMU_NO_BLOCKS);
	for (unsigned i = 0; i < 3; i++)
		__set_fixmap((enum fixed_addresses)(FIX_ENTRY_TRAMP_TEXT1 - i), pa_start + i * PAGE_SIZE, prot);
	__set_fixmap(FIX_ENTRY_TRAMP_DATA, __pa_symbol(__entry_tramp_data_start), PAGE_KERNEL_RO);
	return 0;
}
core_initcall(map_entry_trampoline);
