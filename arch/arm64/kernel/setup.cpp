// Architecture setup: what start_kernel learns about the machine from the device tree, in
// order: the tree itself, the early options, memory, the final page tables, the live tree
// and the resource tree.
#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable-prot.h>
#include <asm/processor.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/jump_label.h>
#include <ombri/early_ioremap.h>
#include <ombri/init.h>
#include <ombri/ioport.h>
#include <ombri/kernel.h>
#include <ombri/memblock.h>
#include <ombri/of_fdt.h>
#include <ombri/panic.h>
#include <ombri/psci.h>
#include <ombri/sched.h>

#include "mpidr_hash.h"

__BEGIN_DECLS
void setup_arch(char **cmdline_p);
int arm64_reserve_reserved_regions(void);
void parse_early_param(void);
void arm64_memblock_init(void);
void efi_init(void);
void bootmem_init(void);
void smp_init_cpus(void);
extern char _sdata[], __init_begin[];
__END_DECLS

namespace {

struct resource kernel_code = {.name = "Kernel code", .flags = IORESOURCE_SYSTEM_RAM};
struct resource kernel_data = {.name = "Kernel data", .flags = IORESOURCE_SYSTEM_RAM};
// One record per memblock memory region, in region order.
struct resource *standard_resources;
size_t num_standard_resources;

void setup_machine_fdt(phys_addr_t dt_phys)
{
	int size = 0;
	// Writable first: the scan wipes the seeds it consumes from the blob.
	void *dt_virt = fixmap_remap_fdt(dt_phys, &size, PAGE_KERNEL);
	if (dt_virt)
		memblock_reserve(dt_phys, (phys_addr_t)size);
	if (!dt_virt || !early_init_dt_scan(dt_virt)) {
		pr_crit("\nError: invalid device tree blob at physical address %pa (virtual address 0x%p)\n"
			"The dtb must be 8-byte aligned and must not exceed 2 MB in size\n"
			"\nPlease check your bootloader.",
			&dt_phys, dt_virt);
		for (;;)
			cpu_relax();
	}
	fixmap_remap_fdt(dt_phys, &size, PAGE_KERNEL_RO);
	const char *name = of_flat_dt_get_machine_name();
	if (name)
		pr_info("Machine model: %s\n", name);
}

void request_standard_resources(void)
{
	size_t count = memblock.memory.cnt;
	size_t size = count * sizeof(struct resource);
	struct resource *res = (struct resource *)memblock_alloc(size, SMP_CACHE_BYTES);
	if (!res)
		panic("%s: Failed to allocate %zu bytes\n", "request_standard_resources", size);
	standard_resources = res;
	num_standard_resources = count;

	kernel_code.start = __pa_symbol(_text);
	kernel_code.end = __pa_symbol(__init_begin) - 1;
	kernel_data.start = __pa_symbol(_sdata);
	kernel_data.end = __pa_symbol(_end) - 1;

	for (size_t i = 0; i < count; i++, res++) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		if (memblock_is_nomap(r)) {
			res->name = "reserved";
			res->flags = IORESOURCE_MEM;
		} else {
			res->name = "System RAM";
			res->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
		}
		res->start = PAGE_ALIGN(r->base);
		res->end = ((r->base + r->size) & PAGE_MASK) - 1;
		request_resource(&iomem_resource, res);
		if (kernel_code.start >= res->start && kernel_code.end <= res->end)
			request_resource(res, &kernel_code);
		if (kernel_data.start >= res->start && kernel_data.end <= res->end)
			request_resource(res, &kernel_data);
	}
}

} // namespace

int arm64_reserve_reserved_regions(void)
{
	for (size_t i = 0; i < num_standard_resources; i++) {
		struct resource *mem = &standard_resources[i];
		if (!memblock_is_region_reserved(mem->start, resource_size(mem)))
			continue;
		struct memblock_region *r;
		for_each_memblock(reserved, r) {
			phys_addr_t start = r->base & PAGE_MASK, end = PAGE_ALIGN(r->base + r->size) - 1;
			if (start > mem->end || end < mem->start)
				continue;
			reserve_region_with_split(mem, max(start, (phys_addr_t)mem->start),
						  min(end, (phys_addr_t)mem->end), "reserved");
		}
	}
	return 0;
}
arch_initcall(arm64_reserve_reserved_regions);

void setup_arch(char **cmdline_p)
{
	*cmdline_p = boot_command_line;

	early_fixmap_init();
	early_ioremap_init();
	setup_machine_fdt(boot_fdt_phys);
	jump_label_init();
	parse_early_param();

	// SError and debug exceptions may be taken from here on; interrupts stay masked.
	__asm__ __volatile__("msr daifclr, #(8 | 4)" ::: "memory");
	cpu_uninstall_idmap();
	// A user-access window the boot task opens by mistake must fault, not reach the idmap.
	init_task.thread_info.ttbr0 = __pa_symbol(reserved_pg_dir);
	// Decided once, before any task has a user address space, from the boot CPU: the other
	// CPUs are checked against it as they come (a system capability they all must share).
	arm64_use_ttbr0_pan = !((read_cpu_id_reg(SYS_ID_AA64MMFR1_EL1) >> 20) & 0xf);

	efi_init();
	arm64_memblock_init();
	paging_init();
	unflatten_device_tree();
	bootmem_init();

	request_standard_resources();
	early_ioremap_reset();
	psci_dt_init();
	smp_init_cpus();
	arm64_build_mpidr_hash();

	if (boot_entry_registers[1] || boot_entry_registers[2] || boot_entry_registers[3])
		pr_err("WARNING: x1-x3 nonzero in violation of boot protocol:\n"
		       "\tx1: %016llx\n\tx2: %016llx\n\tx3: %016llx\n"
		       "This indicates a broken bootloader or old kernel\n",
		       (unsigned long long)boot_entry_registers[1], (unsigned long long)boot_entry_registers[2],
		       (unsigned long long)boot_entry_registers[3]);
}
