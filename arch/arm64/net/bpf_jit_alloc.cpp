// Executable memory for BPF images: page-aligned areas of the 128 MiB region below the
// modules, written while writable and then made read-only and executable.
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/bug.h>
#include <ombri/filter.h>
#include <ombri/gfp.h>
#include <ombri/memblock.h>
#include <ombri/vmalloc.h>

__BEGIN_DECLS
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
__END_DECLS

void *bpf_jit_alloc_exec(unsigned long size)
{
	return __vmalloc_node_range(size, 4096, BPF_JIT_REGION_START, BPF_JIT_REGION_END, GFP_KERNEL, PAGE_KERNEL, 0,
				    NUMA_NO_NODE, __builtin_return_address(0));
}

void bpf_jit_free_exec(void *addr)
{
	// Back to ordinary data permissions before the pages go back to the allocator.
	struct vm_struct *area = find_vm_area(addr);
	if (area) {
		int pages = (int)((get_vm_area_size(area)) >> 12);
		set_memory_nx((unsigned long)addr, pages);
		set_memory_rw((unsigned long)addr, pages);
	}
	vfree(addr);
}

void bpf_jit_binary_lock_ro(struct bpf_binary_header *hdr)
{
	// The pages' linear-map aliases become read-only with the image, and writable again
	// when bpf_jit_free_exec gives them back.
	struct vm_struct *area = find_vm_area(hdr);
	if (area)
		area->flags |= VM_FLUSH_RESET_PERMS;
	WARN_ON_ONCE(set_memory_ro((unsigned long)hdr, (int)hdr->pages));
	WARN_ON_ONCE(set_memory_x((unsigned long)hdr, (int)hdr->pages));
}
