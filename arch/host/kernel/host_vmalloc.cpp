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
	// The BPF image region sits right below the modules.
	unsigned long span = VMALLOC_END - MODULES_VADDR + BPF_JIT_REGION_SIZE;  // with host_modules_vaddr still 0
	void *va = host_reserve_va(span + align);
	if (!va)
		std::abort();
	host_modules_vaddr = (((unsigned long)va + align - 1) & ~(align - 1)) + BPF_JIT_REGION_SIZE;
}

} // namespace
