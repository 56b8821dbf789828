// BPF images on the host port: areas of the host's BPF region (reserved below its module
// window) from the vmalloc code. The host keeps no page permissions of its own, as it
// keeps no caches, so locking an image changes nothing here; the images run on the tests'
// A64 interpreter, never as host code.
#include <asm/memory.h>
#include <asm/pgtable-prot.h>
#include <ombri/filter.h>
#include <ombri/gfp.h>
#include <ombri/memblock.h>
#include <ombri/vmalloc.h>

void *bpf_jit_alloc_exec(unsigned long size)
{
	return __vmalloc_node_range(size, 4096, BPF_JIT_REGION_START, BPF_JIT_REGION_END, GFP_KERNEL, PAGE_KERNEL, 0,
				    NUMA_NO_NODE, __builtin_return_address(0));
}

void bpf_jit_free_exec(void *addr) { vfree(addr); }

void bpf_jit_binary_lock_ro(struct bpf_binary_header *) {}

// No run until a test installs one: a program reaching a hook without it stops the test.
u32 (*host_bpf_prog_run)(const struct bpf_prog *prog, const void *ctx) = nullptr;
