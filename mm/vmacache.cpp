// The per-task area cache. Only the task itself touches its slots; the mm's sequence
// number says when all of them went stale.
#include <ombri/mm_types.h>
#include <ombri/vmacache.h>

namespace {

// A kernel thread that borrowed an address space does not cache its areas: the borrow
// is short and its next mm may be another one with the same sequence number.
bool vmacache_valid_mm(struct mm_struct *mm)
{
	return current->mm == mm && !(current->flags & PF_KTHREAD);
}

} // namespace

void vmacache_update(unsigned long addr, struct vm_area_struct *vma)
{
	if (vmacache_valid_mm(vma->vm_mm))
		current->vmacache.vmas[VMACACHE_HASH(addr)] = vma;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	if (!vmacache_valid_mm(mm))
		return nullptr;
	struct task_struct *tsk = current;
	if (tsk->vmacache.seqnum != mm->vmacache_seqnum) {
		tsk->vmacache.seqnum = mm->vmacache_seqnum;
		vmacache_flush(tsk);
		return nullptr;
	}
	// The slot of addr's own region first, then the others in turn.
	unsigned int idx = VMACACHE_HASH(addr);
	for (unsigned int i = 0; i < VMACACHE_SIZE; i++, idx = (idx + 1) & VMACACHE_MASK) {
		struct vm_area_struct *vma = tsk->vmacache.vmas[idx];
		if (vma && vma->vm_start <= addr && vma->vm_end > addr)
			return vma;
	}
	return nullptr;
}
