// The C-library entry points that the linked libraries refer to, beyond the string and
// memory functions of lib/string.cpp. The kernel's adapters hand the libraries their working
// memory (zlib's allocation callbacks, LZ4's caller buffers), so the library paths that call
// these are not taken; they exist so that the libraries link, and they allocate honestly.
#include <ombri/slab.h>

__BEGIN_DECLS
void *malloc(size_t size);
void *calloc(size_t n, size_t size);
void free(void *ptr);
__END_DECLS

void *malloc(size_t size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *calloc(size_t n, size_t size)
{
	return kcalloc(n, size, GFP_KERNEL);
}

void free(void *ptr)
{
	kfree(ptr);
}
