// PLACEHOLDER for vmalloc, until the virtual-memory allocator lands (that work deletes this
// file). Served by kmalloc: physically contiguous memory is also virtually contiguous, so
// the contract holds; only large requests fail sooner than they will with the real thing.
#include <ombri/vmalloc.h>
#include <ombri/slab.h>

void *vmalloc(unsigned long size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *vzalloc(unsigned long size)
{
	return kzalloc(size, GFP_KERNEL);
}

void vfree(const void *addr)
{
	kfree(addr);
}
