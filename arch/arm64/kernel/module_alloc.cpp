// Memory for loadable modules: the 128 MiB module area placed near the kernel at boot, so
// that most calls into the kernel are direct branches; past it, the rest of the 2 GiB
// window, where calls go through the module's PLT entries.
#include <asm/pgtable-prot.h>
#include <ombri/gfp.h>
#include <ombri/memblock.h>
#include <ombri/moduleloader.h>
#include <ombri/kernel.h>
#include <ombri/vmalloc.h>

extern u64 module_alloc_base;

namespace {
constexpr u64 kModuleArea = 128UL << 20;
constexpr u64 kKernelWindow = 2UL << 30;
} // namespace

void *module_alloc(unsigned long size)
{
	u64 base = module_alloc_base;
	void *p = __vmalloc_node_range(size, 4096, base, base + kModuleArea, GFP_KERNEL | __GFP_NOWARN, PAGE_KERNEL, 0,
				       NUMA_NO_NODE, __builtin_return_address(0));
	if (!p)
		p = __vmalloc_node_range(size, 4096, base, base + kKernelWindow, GFP_KERNEL, PAGE_KERNEL, 0, NUMA_NO_NODE,
					 __builtin_return_address(0));
	return p;
}
