// PLACEHOLDER: see fdt_placeholder.h. The translation handles what the boards we boot have:
// a node whose ancestors below the root are all buses with an empty "ranges" (identity). A
// bus with a real translation, or none, is reported as untranslatable.
#include <libfdt.h>

#include "fdt_placeholder.h"

void *initial_boot_params;

u64 of_flat_dt_translate_address(unsigned long node)
{
	const void *fdt = initial_boot_params;
	if (!fdt)
		return OF_BAD_ADDR;
	int parent = fdt_parent_offset(fdt, (int)node);
	if (parent < 0)
		return OF_BAD_ADDR;
	int cells = fdt_address_cells(fdt, parent);
	int len;
	const fdt32_t *reg = (const fdt32_t *)fdt_getprop(fdt, (int)node, "reg", &len);
	if (!reg || cells < 1 || cells > 2 || len < cells * 4)
		return OF_BAD_ADDR;
	u64 addr = 0;
	for (int i = 0; i < cells; i++)
		addr = (addr << 32) | fdt32_to_cpu(reg[i]);
	for (int bus = parent; bus > 0; bus = fdt_parent_offset(fdt, bus)) {
		const void *ranges = fdt_getprop(fdt, bus, "ranges", &len);
		if (!ranges || len != 0)
			return OF_BAD_ADDR;
	}
	return addr;
}
