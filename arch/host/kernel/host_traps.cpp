// The host port's stand-ins for the processor's traps: a BUG or WARN site calls in with its
// address, and the report runs as the trap handler would run it. A BUG ends the test process.
#include <asm/host.h>
#include <asm/stacktrace.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/sched.h>

struct task_struct init_task = {
	.thread_info = {},
	.stack = nullptr,
	.stack_canary = 0,
	.comm = "swapper",
	.pid = 0,
	.personality = 0,
	.thread = {},
};

__thread struct task_struct *host_current = &init_task;

void host_bug_trap(unsigned long addr)
{
	if (report_bug(addr, nullptr) != BUG_TRAP_TYPE_WARN)
		host_abort();
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk)
{
	printk(KERN_DEFAULT "Call trace:\n");
}

void show_regs(struct pt_regs *regs)
{
	dump_backtrace(regs, nullptr);
}
