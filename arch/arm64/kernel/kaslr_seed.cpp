// Kernel address randomisation from the boot loader's seed.
#include "kaslr_seed.h"

#include <ombri/kernel.h>
#include <ombri/string.h>
#include <libfdt.h>

namespace {
constexpr u64 SZ_2G = 2UL << 30;
constexpr char builtin_cmdline[] = "cgroup_disable=pressure";
}

u64 kaslr_take_fdt_seed(void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node < 0)
		return 0;
	int len;
	void *prop = (void *)fdt_getprop(fdt, node, "kaslr-seed", &len);
	if (!prop || len != sizeof(u64))
		return 0;
	u64 seed = fdt64_ld((const fdt64_t *)prop);
	memset(prop, 0, sizeof(u64));
	return seed;
}

const char *kaslr_fdt_cmdline(const void *fdt)
{
	int node = fdt_path_offset(fdt, "/chosen");
	if (node >= 0) {
		const char *prop = (const char *)fdt_getprop(fdt, node, "bootargs", nullptr);
		if (prop)
			return prop;
	}
	return builtin_cmdline;
}

bool kaslr_disabled_by_cmdline(const char *cmdline)
{
	static const char word[] = "nokaslr";
	for (const char *p = cmdline; *p; p++)
		if ((p == cmdline || p[-1] == ' ') && !strncmp(p, word, sizeof(word) - 1))
			return true;
	return false;
}

struct kaslr_choice kaslr_choose(u64 seed, u64 stext, u64 end, u64 modules_vaddr)
{
	struct kaslr_choice c = {};
	// Bits 21-36 of the seed place the image 2 MiB-aligned in [2^36, 2^36 + 2^37).
	c.offset = (1UL << 36) + (seed & 0x1FFFE00000UL);
	c.memstart_seed = (u16)(seed >> 48);
	// The module area goes anywhere in the 2 GiB below the image's end that still reaches
	// the whole image with relative branches.
	u64 range = SZ_2G - (end - stext);
	u64 base = max(end + c.offset - SZ_2G, modules_vaddr);
	c.module_alloc_base = (base + ((range * (seed & 0x1FFFFF)) >> 21)) & ~0xFFFUL;
	return c;
}
