// PLACEHOLDER for the kthreadd_ready completion, until completions land with the wait-queue
// work (that work makes kthreadd_ready a completion, calls complete and wait_for_completion
// on it in rest_init and the init thread, and deletes this file): a one-shot event with the
// init thread as its only waiter.
#include <ombri/sched.h>

__BEGIN_DECLS
void kthreadd_ready_complete(void);
void kthreadd_ready_wait(void);
__END_DECLS

namespace {
bool done;
struct task_struct *waiter;
} // namespace

void kthreadd_ready_complete(void)
{
	__atomic_store_n(&done, true, __ATOMIC_SEQ_CST);
	if (struct task_struct *w = __atomic_load_n(&waiter, __ATOMIC_SEQ_CST))
		wake_up_process(w);
}

void kthreadd_ready_wait(void)
{
	__atomic_store_n(&waiter, current, __ATOMIC_SEQ_CST);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&done, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	__atomic_store_n(&waiter, nullptr, __ATOMIC_SEQ_CST);
}
