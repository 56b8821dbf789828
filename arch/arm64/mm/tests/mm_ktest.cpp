// The kernel's view of memory after setup_arch, on the real machine. The runner says how
// much RAM it gave (ktest.ram_mb) and whether it limited it with "mem=" (ktest.mem_mb).
#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/early_ioremap.h>
#include <ombri/gfp.h>
#include <ombri/ioport.h>
#include <ombri/ktest.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/swiotlb.h>
#include <ombri/notifier.h>
#include <ombri/signal.h>
#include <ombri/pgtable.h>
#include <ombri/string.h>
#include <asm/traps.h>

__BEGIN_DECLS
extern char _sdata[], __init_begin[];
int arm64_reserve_reserved_regions(void);
int mem_limit_dump(struct notifier_block *self, unsigned long v, void *p);
struct vmem_altmap;
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name);
__END_DECLS

namespace {

constexpr phys_addr_t ram_base = 0x40000000;

void memblock_holds_the_ram(struct ktest *t)
{
	u64 ram = ktest_param_ull("ktest.ram_mb", 2048) << 20;
	u64 limit = ktest_param_ull("ktest.mem_mb", 0) << 20;
	u64 expect = limit ? limit : ram;
	KTEST_EXPECT_EQ(t, memblock_start_of_DRAM(), ram_base);
	KTEST_EXPECT_EQ(t, memblock_end_of_DRAM(), ram_base + expect);
	KTEST_EXPECT_EQ(t, memblock_phys_mem_size(), expect);
	// The image is reserved up to its early tables, which went back once the final table
	// was live; the tree and the allocations made since are reserved; the rest is free.
	phys_addr_t kstart = __pa_symbol(_text), kend = __pa_symbol(init_pg_dir);
	KTEST_EXPECT(t, !memblock_is_region_reserved(kend, (phys_addr_t)(init_pg_end - init_pg_dir)));
	for (phys_addr_t p = kstart; p < kend; p += PAGE_SIZE)
		if (!memblock_is_reserved(p)) {
			KTEST_EXPECT(t, memblock_is_reserved(p));
			break;
		}
	KTEST_EXPECT(t, memblock_is_reserved(boot_fdt_phys));
	// Boot's DMA memory, the bounce pool and the default contiguous area, is reserved on
	// purpose and sized by options of its own; the rest stays small.
	phys_addr_t dma = (io_tlb_end - io_tlb_start) + (phys_addr_t)totalcma_pages * PAGE_SIZE;
	KTEST_EXPECT(t, memblock.reserved.total_size - dma < expect / 8);
	KTEST_EXPECT_EQ(t, memstart_addr & ((1L << 30) - 1), 0);
	KTEST_EXPECT_EQ(t, physvirt_offset, memstart_addr - (s64)PAGE_OFFSET);
}

void linear_map_and_fixmap_agree(struct ktest *t)
{
	// The boot allocator has handed its memory to the page allocator by the time tests run.
	u8 *p = (u8 *)__get_free_page(GFP_KERNEL);
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	KTEST_EXPECT(t, (unsigned long)p >= PAGE_OFFSET && (unsigned long)p < PAGE_END);
	phys_addr_t pa = __pa(p);
	KTEST_EXPECT_EQ(t, __va(pa), p);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		p[i] = (u8)(i ^ 0x5a);
	// The same memory through a second, boot-time mapping.
	u8 *alias = (u8 *)early_memremap(pa, PAGE_SIZE);
	KTEST_EXPECT(t, alias != nullptr);
	if (alias) {
		KTEST_EXPECT_EQ(t, memcmp(alias, p, PAGE_SIZE), 0);
		alias[7] = 0xee;
		KTEST_EXPECT_EQ(t, p[7], 0xee);
		early_memunmap(alias, PAGE_SIZE);
	}
	// The image's linear alias reads the same bytes as the image.
	KTEST_EXPECT_EQ(t, memcmp(__va(__pa_symbol(_text)), _text, 64), 0);
	free_page((unsigned long)p);
}

void layout_constants(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, fix_to_virt(FIX_FDT), 0xfffffffefe600000UL);
	KTEST_EXPECT_EQ(t, fix_to_virt(FIX_ENTRY_TRAMP_TEXT1), 0xfffffffefe5fb000UL);
	KTEST_EXPECT_EQ(t, FIXADDR_TOP, 0xfffffffefea00000UL);
	KTEST_EXPECT_EQ(t, (FIXADDR_START >> 30) & 511, 507);
	KTEST_EXPECT(t, (u64)_text >= VMALLOC_START && (u64)_end < VMALLOC_END);
	KTEST_EXPECT_EQ(t, PAGE_OFFSET, 0xffffff8000000000UL);
	KTEST_EXPECT_EQ(t, VMEMMAP_START, 0xfffffffeffe00000UL);
	// The device-tree window still holds the tree.
	const u8 *fdt = (const u8 *)fixmap_remap_fdt(boot_fdt_phys, nullptr, PAGE_KERNEL_RO);
	KTEST_EXPECT(t, fdt && fdt[0] == 0xd0 && fdt[1] == 0x0d && fdt[2] == 0xfe && fdt[3] == 0xed);
}

void standard_resources(struct ktest *t)
{
	struct resource *ram = nullptr, *code = nullptr, *data = nullptr;
	for (struct resource *r = iomem_resource.child; r; r = r->sibling)
		if (!strcmp(r->name, "System RAM") && r->start <= __pa_symbol(_text) && r->end >= __pa_symbol(_end) - 1)
			ram = r;
	KTEST_EXPECT(t, ram != nullptr);
	if (!ram)
		return;
	for (struct resource *r = ram->child; r; r = r->sibling) {
		if (!strcmp(r->name, "Kernel code"))
			code = r;
		if (!strcmp(r->name, "Kernel data"))
			data = r;
	}
	KTEST_EXPECT(t, code && code->start == __pa_symbol(_text) && code->end == __pa_symbol(__init_begin) - 1);
	KTEST_EXPECT(t, data && data->start == __pa_symbol(_sdata) && data->end == __pa_symbol(_end) - 1);
	KTEST_EXPECT_EQ(t, ram->flags, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
	// RAM is claimed: a driver cannot request a range inside it as its own.
	struct resource clash = {};
	clash.start = ram->start;
	clash.end = ram->start + 0xfff;
	clash.name = "clash";
	clash.flags = IORESOURCE_MEM;
	KTEST_EXPECT_EQ(t, request_resource_conflict(&iomem_resource, &clash), ram);
}

// The reserved parts of RAM appear as "reserved" children, around the kernel's own: the
// arch-level initcall put them there.
void reserved_regions_in_the_tree(struct ktest *t)
{
	struct resource *ram = nullptr;
	for (struct resource *r = iomem_resource.child; r; r = r->sibling)
		if (r->start <= boot_fdt_phys && r->end >= boot_fdt_phys)
			ram = r;
	KTEST_EXPECT(t, ram != nullptr);
	if (!ram)
		return;
	bool fdt_reserved = false, code_kept = false;
	resource_size_t prev_end = 0;
	for (struct resource *r = ram->child; r; r = r->sibling) {
		if (!strcmp(r->name, "reserved") && r->start <= boot_fdt_phys && r->end >= boot_fdt_phys)
			fdt_reserved = true;
		if (!strcmp(r->name, "Kernel code"))
			code_kept = true;
		KTEST_EXPECT(t, r->start > prev_end || r == ram->child);
		KTEST_EXPECT_EQ(t, r->start & (PAGE_SIZE - 1), 0);
		KTEST_EXPECT_EQ(t, (r->end + 1) & (PAGE_SIZE - 1), 0);
		prev_end = r->end;
	}
	KTEST_EXPECT(t, fdt_reserved);
	KTEST_EXPECT(t, code_kept);
}

// The runner checks the line: "none", or the "mem=" limit.
void memory_limit_in_panic_words(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, mem_limit_dump(nullptr, 0, nullptr), 0);
}

// The first two blocks of the memory map: one under the fixmap's top-level entry, the next
// under a top-level entry of its own.
void memory_map_backed_by_blocks(struct ktest *t)
{
	unsigned long start = VMEMMAP_START, end = VMEMMAP_START + 2 * PMD_SIZE;
	KTEST_EXPECT_EQ(t, pgd_index(start) + 1, pgd_index(end - 1));
	KTEST_EXPECT_EQ(t, vmemmap_populate(start, end, 0, nullptr), 0);
	for (unsigned long va = start; va < end; va += PMD_SIZE) {
		u64 pud = kernel_pgd[pgd_index(va)];
		KTEST_EXPECT(t, pgtable_entry_is_table(pud));
		u64 pmd = pgtable_entry_is_table(pud) ? pgtable_entry_table(pud)[pmd_index(va)] : 0;
		KTEST_EXPECT(t, pgtable_entry_is_block(pmd));
		KTEST_EXPECT_EQ(t, pmd & ~PTE_ADDR_MASK, PROT_SECT_NORMAL);
	}
	volatile u64 *p = (volatile u64 *)start, *q = (volatile u64 *)(end - 8);
	KTEST_EXPECT_EQ(t, *p, 0);
	*p = 0x1122334455667788UL;
	*q = ~*p;
	KTEST_EXPECT_EQ(t, *p + *q, ~0UL);
	// Populated twice is the same blocks.
	u64 before = pgtable_entry_table(kernel_pgd[pgd_index(start)])[pmd_index(start)];
	KTEST_EXPECT_EQ(t, vmemmap_populate(start, end, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, pgtable_entry_table(kernel_pgd[pgd_index(start)])[pmd_index(start)], before);
}

int fake_debug_handler(unsigned long, unsigned int, struct pt_regs *) { return 0; }

void debug_fault_table_hooks(struct ktest *t)
{
	struct fault_info saved = arm64_debug_fault_table[7];
	hook_debug_fault_code(7, fake_debug_handler, SIGTRAP, 3, "test hook");
	KTEST_EXPECT(t, arm64_debug_fault_table[7].fn == fake_debug_handler);
	KTEST_EXPECT_EQ(t, arm64_debug_fault_table[7].sig, SIGTRAP);
	KTEST_EXPECT_EQ(t, arm64_debug_fault_table[7].code, 3);
	KTEST_EXPECT_EQ(t, strcmp(arm64_debug_fault_table[7].name, "test hook"), 0);
	arm64_debug_fault_table[7] = saved;
}

const struct ktest_case mm_cases[] = {
	KTEST_CASE(memblock_holds_the_ram),
	KTEST_CASE(linear_map_and_fixmap_agree),
	KTEST_CASE(layout_constants),
	KTEST_CASE(standard_resources),
	KTEST_CASE(reserved_regions_in_the_tree),
	KTEST_CASE(memory_limit_in_panic_words),
	KTEST_CASE(memory_map_backed_by_blocks),
	KTEST_CASE(debug_fault_table_hooks),
	{},
};

} // namespace

KTEST_SUITE(mm, mm_cases);
