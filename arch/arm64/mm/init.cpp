// Memory initialisation on arm64: memblock trimmed to what the linear map and the physical
// address size can cover, the linear map placed (and randomised), the image and the RAM disk
// reserved, and the frame limits set.
#include <asm/boot.h>
#include <asm/memory.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/dma-direct.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/mmzone.h>
#include <ombri/of_fdt.h>
#include <ombri/notifier.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/pgtable.h>
#include <ombri/printk.h>
#include <ombri/swiotlb.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
void arm64_memblock_init(void);
int mem_limit_dump(struct notifier_block *self, unsigned long v, void *p);
extern struct notifier_block mem_limit_notifier;
int register_mem_limit_dumper(void);
void mem_init(void);
extern unsigned long max_mapnr;
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
extern char __init_begin[], __init_end[];
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name);
void bootmem_init(void);
extern phys_addr_t memory_limit;
extern phys_addr_t arm64_dma_phys_limit;
extern void *high_memory;
extern unsigned long max_pfn, max_low_pfn, min_low_pfn;
extern u16 memstart_seed;
__END_DECLS

s64 memstart_addr = -1;
s64 physvirt_offset;
phys_addr_t memory_limit = PHYS_ADDR_MAX;
phys_addr_t arm64_dma_phys_limit;
void *high_memory;
unsigned long max_pfn, max_low_pfn, min_low_pfn;
unsigned long max_mapnr;

namespace {

constexpr phys_addr_t SZ_1G_PA = 1UL << 30;
constexpr phys_addr_t ARM64_MEMSTART_ALIGN = SZ_1G_PA;
constexpr phys_addr_t LINEAR_REGION_SIZE = 1UL << (VA_BITS - 1);
constexpr phys_addr_t PHYS_LIMIT = 1UL << 48;

phys_addr_t usable_dram_end;

int early_mem(char *p)
{
	if (!p)
		return 1;
	memory_limit = memparse(p, &p) & PAGE_MASK;
	pr_notice("Memory limited to %lldMB\n", (long long)(memory_limit >> 20));
	return 0;
}

// "/chosen" "ombri,usable-memory-range": the only memory the kernel may use.
void fdt_enforce_memory_region(void)
{
	if (!initial_boot_params)
		return;
	int chosen = of_get_flat_dt_subnode_by_name(of_get_flat_dt_root(), "chosen");
	if (chosen < 0)
		return;
	int len;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop((unsigned long)chosen, "ombri,usable-memory-range", &len);
	if (!prop || len < (int)((dt_root_addr_cells + dt_root_size_cells) * sizeof(__be32)))
		return;
	u64 base = dt_mem_next_cell(dt_root_addr_cells, &prop);
	u64 size = dt_mem_next_cell(dt_root_size_cells, &prop);
	if (size)
		memblock_cap_memory_range(base, size);
}

} // namespace

early_param("mem", early_mem);

void arm64_memblock_init(void)
{
	const phys_addr_t linear = LINEAR_REGION_SIZE;
	phys_addr_t kernel_start = __pa_symbol(_text), kernel_end = __pa_symbol(_end);

	fdt_enforce_memory_region();
	memblock_remove(PHYS_LIMIT, PHYS_ADDR_MAX);

	memstart_addr = (s64)round_down(memblock_start_of_DRAM(), ARM64_MEMSTART_ALIGN);
	memblock_remove(max_t(phys_addr_t, (phys_addr_t)memstart_addr + linear, kernel_end), PHYS_ADDR_MAX);
	if ((phys_addr_t)memstart_addr + linear < memblock_end_of_DRAM()) {
		// Keep the top of memory the linear map can reach.
		memstart_addr = (s64)round_up(memblock_end_of_DRAM() - linear, ARM64_MEMSTART_ALIGN);
		memblock_remove(0, (phys_addr_t)memstart_addr);
	}

	usable_dram_end = min(memblock_max_addr(memory_limit), memblock_end_of_DRAM());
	if (memory_limit != PHYS_ADDR_MAX) {
		memblock_mem_limit_remove_map(memory_limit);
		memblock_add(kernel_start, kernel_end - kernel_start);
	}

	if (phys_initrd_size) {
		phys_addr_t base = phys_initrd_start & PAGE_MASK;
		phys_addr_t size = PAGE_ALIGN(phys_initrd_start + phys_initrd_size) - base;
		if (base < memblock_start_of_DRAM() || base + size > memblock_start_of_DRAM() + linear) {
			pr_err("initrd not fully accessible via the linear mapping -- please check your bootloader ...\n");
			phys_initrd_size = 0;
		} else {
			memblock_remove(base, size);
			memblock_add(base, size);
			memblock_reserve(base, size);
		}
	}

	if (memstart_seed) {
		phys_addr_t range = (linear - (usable_dram_end - memblock_start_of_DRAM())) / SZ_1G_PA;
		if (range >= 1)
			memstart_addr -= (s64)(SZ_1G_PA * ((range * memstart_seed) >> 16));
	}
	physvirt_offset = memstart_addr - (s64)PAGE_OFFSET;

	memblock_reserve(kernel_start, kernel_end - kernel_start);
	if (phys_initrd_size) {
		initrd_start = __phys_to_virt(phys_initrd_start);
		initrd_end = initrd_start + phys_initrd_size;
	}
	early_init_fdt_scan_reserved_mem();

	arm64_dma_phys_limit = PHYS_LIMIT;
	high_memory = (char *)__va(memblock_end_of_DRAM() - 1) + 1;
	dma_contiguous_reserve(arm64_dma_phys_limit);
}

void bootmem_init(void)
{
	unsigned long min = (unsigned long)(PAGE_ALIGN(memblock_start_of_DRAM()) >> PAGE_SHIFT);
	unsigned long max = (unsigned long)(memblock_end_of_DRAM() >> PAGE_SHIFT);
	min_low_pfn = min;
	max_pfn = max_low_pfn = max;

	const struct memblock_region *r;
	for_each_memblock(memory, r)
		if (r->size)
			memory_present(0, (unsigned long)PFN_UP(r->base), (unsigned long)((r->base + r->size) >> PAGE_SHIFT));
	sparse_init();

	// One Normal zone over all of DRAM; its holes are what memblock does not cover.
	unsigned long zones[MAX_NR_ZONES] = {max - min};
	unsigned long holes[MAX_NR_ZONES] = {max - min};
	for_each_memblock(memory, r) {
		unsigned long start = (unsigned long)PFN_UP(r->base), end = (unsigned long)((r->base + r->size) >> PAGE_SHIFT);
		if (start >= max)
			continue;
		start = max_t(unsigned long, start, min);
		end = min_t(unsigned long, end, max);
		if (start < end)
			holes[0] -= end - start;
	}
	free_area_init_node(0, zones, min, holes);
	memblock_dump_all();
}

// On the panic chain: a limited machine says so in its last words.
int mem_limit_dump(struct notifier_block *self, unsigned long v, void *p)
{
	if (memory_limit != PHYS_ADDR_MAX)
		pr_emerg("Memory Limit: %llu MB\n", (unsigned long long)(memory_limit >> 20));
	else
		pr_emerg("Memory Limit: none\n");
	return 0;
}

struct notifier_block mem_limit_notifier = { mem_limit_dump, nullptr, 0 };

int register_mem_limit_dumper(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &mem_limit_notifier);
	return 0;
}
device_initcall(register_mem_limit_dumper);

void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name)
{
	BUG_ON(nr < 0 || nr >= (int)ARRAY_SIZE(arm64_debug_fault_table));
	arm64_debug_fault_table[nr].fn = fn;
	arm64_debug_fault_table[nr].sig = sig;
	arm64_debug_fault_table[nr].code = code;
	arm64_debug_fault_table[nr].name = name;
}

// The memory map in 2 MiB blocks: one block of struct pages covers 128 MiB of memory.
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	unsigned long addr = start;
	do {
		unsigned long next = pgtable_addr_end(addr, end, PMD_SIZE);
		u64 *pmd = pmd_alloc(nullptr, &kernel_pgd[pgd_index(addr)], addr);
		if (!pmd)
			return -ENOMEM;
		// A block already there serves the whole step; there is only one node to check.
		if (!READ_ONCE(*pmd)) {
			void *p = vmemmap_alloc_block_buf(PMD_SIZE, node);
			if (!p)
				return -ENOMEM;
			pmd_set_huge(pmd, __pa(p), PROT_SECT_NORMAL);
		}
		addr = next;
	} while (addr < end);
	return 0;
}

// The bounce pool is set up on every boot, not only above the DMA limit (the whole
// physical address space here): a device whose mask is narrower than memory, a 32-bit one
// on a phone with more than 4 GiB, needs it whatever that limit says.
void mem_init(void)
{
	swiotlb_init(1);
	max_mapnr = (unsigned long)((long)max_pfn - (memstart_addr >> PAGE_SHIFT));
	memblock_free_all();
	mem_init_print_info(nullptr);
}

// The init sections go to the page allocator through their linear alias; the image range
// stays reserved as a vmalloc area, so nothing else is ever mapped there.
void free_initmem(void)
{
	free_reserved_area(__va(__pa_symbol(__init_begin)), __va(__pa_symbol(__init_end)), -1, "unused kernel");
	unmap_kernel_range((unsigned long)__init_begin, (unsigned long)(__init_end - __init_begin));
}

void free_initrd_mem(unsigned long start, unsigned long end)
{
	unsigned long aligned_start = start & PAGE_MASK, aligned_end = PAGE_ALIGN(end);
	memblock_free(__pa(aligned_start), aligned_end - aligned_start);
	free_reserved_area((void *)aligned_start, (void *)aligned_end, -1, "initrd");
}
