// The host port's stand-ins for the processor's traps: a BUG or WARN site calls in with its
// address, and the report runs as the trap handler would run it. A BUG ends the test process.
#include <asm/host.h>
#include <asm/stacktrace.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/cred.h>
#include <ombri/sched.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <asm/preempt.h>
#include <asm/processor.h>

struct task_struct init_task = {
	.thread_info = {.flags = 0, .addr_limit = USER_DS, .ttbr0 = 0, .preempt_count = PREEMPT_ENABLED},
	.stack = nullptr,
	.stack_canary = 0,
	.comm = "swapper",
	.pid = 0,
	.personality = 0,
	.thread = {},
	.state = TASK_RUNNING,
	.flags = 0,
	.usage = 2,
	.real_cred = &init_cred,
	.cred = &init_cred,
	// An ordinary task's priorities from the start: nothing before sched_init may take the
	// boot task for a real-time one.
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	INIT_TASK_TREE(init_task),
	// No login has happened yet: the identity is unset, not root's.
	.loginuid = INVALID_UID,
	.sessionid = (unsigned int)-1,
};

__thread struct task_struct *host_current = &init_task;

namespace {
__thread struct task_struct host_cpu_task;
}

void host_play_cpu(unsigned int cpu)
{
	// A task of its own, so that its preemption count and flags are its own too.
	host_cpu_task = init_task;
	host_cpu_task.thread_info.flags = 0;
	host_cpu_task.thread_info.preempt_count = PREEMPT_ENABLED;
	host_current = &host_cpu_task;
	host_cpu_id = cpu;
}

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
