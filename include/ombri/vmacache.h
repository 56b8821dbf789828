/* The per-task cache of recently found areas, consulted before the address-space tree. */
#ifndef OMBRI_VMACACHE_H
#define OMBRI_VMACACHE_H

#include <ombri/mm_struct.h>
#include <ombri/mm_types_task.h>
#include <ombri/sched.h>
#include <ombri/string.h>

#define VMACACHE_HASH(addr) (((addr) >> 21) & VMACACHE_MASK)

/* Empties a task's cache: a new task must not find its parent's areas. */
static inline void vmacache_flush(struct task_struct *tsk)
{
	memset(tsk->vmacache.vmas, 0, sizeof(tsk->vmacache.vmas));
}

/* Every cached area of mm goes stale: an area of it changed, moved or went. */
static inline void vmacache_invalidate(struct mm_struct *mm) { mm->vmacache_seqnum++; }

__BEGIN_DECLS
/* Remembers vma as the current task's area at addr (not for kernel threads, nor for an
 * area of another mm). */
void vmacache_update(unsigned long addr, struct vm_area_struct *vma);
/* The cached area of mm holding addr, or NULL. */
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
__END_DECLS

#endif
