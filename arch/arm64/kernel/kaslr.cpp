// Randomising the kernel's virtual base from the boot loader's "kaslr-seed". Runs from the
// primary entry with the MMU on, before anything depends on where the image lives; the
// entry code then rebuilds the early tables at the new address and relocates again.
#include "kaslr_seed.h"
#include <ombri/of_fdt.h>

#include <asm/boot.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable-prot.h>

__BEGIN_DECLS
extern char _stext[];
extern u64 module_alloc_base;
extern u16 memstart_seed;
__END_DECLS

namespace {
constexpr u64 MODULES_VSIZE = 128UL << 20;

// Written with the MMU on and read again after the entry code has run with it off.
void clean_line(const void *p)
{
	__asm__ __volatile__("dc cvac, %0\n dsb sy" :: "r"(p) : "memory");
}
} // namespace

// Both survive the second pass through the entry code, which clears the zero-initialised
// area again.
__section(".data..boot") u64 module_alloc_base;
__section(".data..boot") u16 memstart_seed;

u64 kaslr_early_seed_offset(phys_addr_t fdt_phys)
{
	module_alloc_base = (u64)_etext - MODULES_VSIZE;
	clean_line(&module_alloc_base);

	early_fixmap_init();
	void *fdt = fixmap_remap_fdt(fdt_phys, nullptr, PAGE_KERNEL);
	// The seed and the command line are read with libfdt's walks, which a broken blob can
	// keep from ending.
	if (!fdt || !fdt_usable(fdt))
		return 0;
	u64 seed = kaslr_take_fdt_seed(fdt);
	if (!seed)
		return 0;
	if (kaslr_disabled_by_cmdline(kaslr_fdt_cmdline(fdt)))
		return 0;

	struct kaslr_choice c = kaslr_choose(seed, (u64)_stext, (u64)_end, MODULES_VADDR);
	memstart_seed = c.memstart_seed;
	module_alloc_base = c.module_alloc_base;
	clean_line(&module_alloc_base);
	clean_line(&memstart_seed);
	return c.offset;
}
