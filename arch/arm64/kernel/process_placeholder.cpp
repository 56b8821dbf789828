// PLACEHOLDER: see process_placeholder.h.
#include "process_placeholder.h"

#include <ombri/reboot.h>
#include <ombri/sched.h>

namespace {
struct notifier_block *restart_chain;

void chain_register(struct notifier_block **chain, struct notifier_block *n)
{
	struct notifier_block **pp = chain;
	while (*pp && (*pp)->priority >= n->priority)
		pp = &(*pp)->next;
	n->next = *pp;
	*pp = n;
}

void chain_call(struct notifier_block *chain, unsigned long val, void *data)
{
	for (struct notifier_block *n = chain; n; n = n->next)
		if (n->notifier_call(n, val, data) & NOTIFY_STOP_MASK)
			break;
}
} // namespace

void hw_breakpoint_thread_switch(struct task_struct *) {}
void flush_ptrace_hw_breakpoint(struct task_struct *) {}


void (*pm_power_off)(void);
int reboot_mode;

int register_restart_handler(struct notifier_block *nb)
{
	chain_register(&restart_chain, nb);
	return 0;
}

void do_kernel_restart(char *cmd)
{
	chain_call(restart_chain, (unsigned long)reboot_mode, cmd);
}

extern "C" char __start_lock_text[], __stop_lock_text[];
bool in_sched_functions(unsigned long addr)
{
	return addr >= (unsigned long)__start_lock_text && addr < (unsigned long)__stop_lock_text;
}
