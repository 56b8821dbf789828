// PLACEHOLDER for shared anonymous memory, until the shared-memory file system lands (that
// work deletes this file): such mappings need a backing file from it, so they are refused.
#include <ombri/errno.h>
#include <ombri/mm.h>

int shmem_zero_setup(struct vm_area_struct *)
{
	return -ENODEV;
}
