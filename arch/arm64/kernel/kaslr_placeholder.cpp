// PLACEHOLDER for the randomised kernel offset, until address-space randomisation lands
// (that work deletes this file): no offset, so the image runs at its link address plus
// whatever displacement the boot loader's placement gave it.
#include <asm/boot.h>

u64 kaslr_early_seed_offset(phys_addr_t fdt)
{
	(void)fdt;
	return 0;
}
