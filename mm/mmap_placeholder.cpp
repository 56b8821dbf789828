// PLACEHOLDER for mapping memory, until the virtual-memory manager lands (that work deletes
// this file). No task has an address space to map into yet.
#include <ombri/errno.h>
#include <ombri/mman.h>

long ksys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return -ENOSYS;
}
