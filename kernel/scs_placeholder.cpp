// PLACEHOLDER: see <ombri/scs.h>.
#include <ombri/scs.h>
#include <ombri/errno.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

namespace {
// Gives a task a zeroed shadow call stack with SCS_END_MAGIC in its last word, which scs_corrupted
// later compares to tell whether the stack ran over.
unsigned long *scs_end(struct task_struct *tsk)
{
	return (unsigned long *)((char *)tsk->thread_info.scs_base + SCS_SIZE) - 1;
}
} // namespace

int scs_prepare(struct task_struct *tsk, int node)
{
	(void)node;
	void *s = kzalloc(SCS_SIZE, GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	tsk->thread_info.scs_base = s;
	tsk->thread_info.shadow_call_stack = s;
	*scs_end(tsk) = SCS_END_MAGIC;
	return 0;
}

void scs_release(struct task_struct *tsk)
{
	kfree(tsk->thread_info.scs_base);
	tsk->thread_info.scs_base = nullptr;
	tsk->thread_info.shadow_call_stack = nullptr;
}

bool scs_corrupted(struct task_struct *tsk)
{
	// A null base, as scs_release leaves it, counts as not corrupted.
	return tsk->thread_info.scs_base && *scs_end(tsk) != SCS_END_MAGIC;
}
