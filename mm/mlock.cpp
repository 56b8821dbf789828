// Locking memory: the mlock family of calls, the lock state of areas and pages, and the
// locked-shared-memory accounting of users.
#include <ombri/mm.h>
#include <ombri/capability.h>
#include <ombri/signal_struct.h>
#include <uapi/ombri/resource.h>
#include "fault_placeholder.h"
#include "mmap_internal.h"

bool can_do_mlock(void)
{
	return rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

void munlock_range_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	(void)start;
	(void)end;
	vm_write_begin(vma);
	WRITE_ONCE(vma->vm_flags, vma->vm_flags & VM_LOCKED_CLEAR_MASK);
	vm_write_end(vma);
	// The pages of the range go back to the evictable lists as the fault work maps them;
	// no page is mapped under an area before it lands.
}
