// PLACEHOLDER: see process_placeholder.h.
#include "process_placeholder.h"

#include <ombri/bug.h>
#include <ombri/sched.h>

namespace {
struct notifier_block *idle_chain;
} // namespace

void hw_breakpoint_thread_switch(struct task_struct *) {}
void flush_ptrace_hw_breakpoint(struct task_struct *) {}

void idle_notifier_register(struct notifier_block *n)
{
	struct notifier_block **pp = &idle_chain;
	while (*pp && (*pp)->priority >= n->priority)
		pp = &(*pp)->next;
	n->next = *pp;
	*pp = n;
}

void idle_notifier_unregister(struct notifier_block *n)
{
	for (struct notifier_block **pp = &idle_chain; *pp; pp = &(*pp)->next) {
		if (*pp == n) {
			*pp = n->next;
			return;
		}
	}
}

void idle_notifier_call_chain(unsigned long val)
{
	for (struct notifier_block *n = idle_chain; n; n = n->next)
		if (n->notifier_call(n, val, nullptr) & NOTIFY_STOP_MASK)
			break;
}

void cpu_die(void)
{
	BUG();
}

int arm64_get_ssbd_state(void) { return ARM64_SSBD_KERNEL; }
extern "C" char __start_lock_text[], __stop_lock_text[];
bool in_sched_functions(unsigned long addr)
{
	return addr >= (unsigned long)__start_lock_text && addr < (unsigned long)__stop_lock_text;
}
void *try_get_task_stack(struct task_struct *tsk) { return tsk->stack; }
void put_task_stack(struct task_struct *) {}
int randomize_va_space = 2;
