// A kernel thread borrowing a user address space: I/O workers and the like work on a
// process's memory through the ordinary user copies while they hold it.
#include <asm/switch_to.h>
#include <ombri/irqflags.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>

void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	// No TLB-flush interrupt may see the task between the two address spaces.
	unsigned long flags = arch_local_irq_save();
	struct mm_struct *active_mm = tsk->active_mm;
	if (active_mm != mm) {
		mmgrab(mm);
		tsk->active_mm = mm;
	}
	tsk->mm = mm;
	switch_mm_irqs_off(active_mm, mm, tsk);
	arch_local_irq_restore(flags);
	task_unlock(tsk);
	// Dropped outside the section: the last count frees the record, which may sleep.
	if (active_mm && active_mm != mm)
		mmdrop(active_mm);
}

void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	sync_mm_rss(mm);
	unsigned long flags = arch_local_irq_save();
	tsk->mm = nullptr;
	// The tables stay installed until the next switch (active_mm keeps its count), but no
	// user access may reach them any more.
	enter_lazy_tlb(mm, tsk);
	arch_local_irq_restore(flags);
	task_unlock(tsk);
}
