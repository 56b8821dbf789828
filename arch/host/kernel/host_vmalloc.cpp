// The host port's kernel virtual windows: one stretch of host address space reserved
// before any test runs, where the vmalloc code maps pages of the RAM window.
#include <asm/host.h>
#include <asm/memory.h>
#include <cstdlib>

unsigned long host_modules_vaddr;

namespace {

__attribute__((constructor)) void host_vmalloc_reserve()
{
	const unsigned long align = 1UL << 30;
	unsigned long span = VMALLOC_END - MODULES_VADDR;  // with host_modules_vaddr still 0
	void *va = host_reserve_va(span + align);
	if (!va)
		std::abort();
	host_modules_vaddr = ((unsigned long)va + align - 1) & ~(align - 1);
}

} // namespace
