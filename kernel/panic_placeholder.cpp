// PLACEHOLDER for panic, BUG and WARN reporting and dump_stack, until the oops, panic and
// bug-table work lands (that work deletes this file). Reports the place and stops the
// machine. dump_stack prints its header lines and the call-trace heading; the trace lines
// come with the stack unwinder, which replaces placeholder_dump_backtrace.
#include <ombri/panic.h>
#include <ombri/bug.h>
#include <ombri/console.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/irqflags.h>
#include <ombri/smp.h>
#include <ombri/version.h>
#include <asm/processor.h>

#include "printk/context_placeholder.h"

void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	local_irq_disable();
	va_start(args, fmt);
	vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
	printk_safe_flush_on_panic();
	console_flush_on_panic(CONSOLE_FLUSH_PENDING);
	machine_power_off();
}

void __bug_report(const char *file, int line)
{
	printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
	panic("BUG");
}

void __warn_report(const char *file, int line, const char *cond)
{
	printk(KERN_WARNING "WARNING: at %s:%d (%s)\n", file, line, cond);
}

void dump_stack_print_info(const char *log_lvl)
{
	static const char version[] = "#1 SMP PREEMPT";
	printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s\n", log_lvl, (int)smp_processor_id(),
	       printk_current_pid(), printk_current_comm(), "", "Not tainted", OMBRI_RELEASE, 2, version);
}

namespace {

int dump_stack_owner_cpu = -1;

void placeholder_dump_backtrace(void)
{
	printk("Call trace:\n");
}

void dump_stack_lines(void)
{
	dump_stack_print_info(KERN_DEFAULT);
	placeholder_dump_backtrace();
}

} // namespace

void dump_stack(void)
{
	unsigned long flags;
	for (;;) {
		local_irq_save(flags);
		int cpu = (int)smp_processor_id();
		int old = -1;
		if (__atomic_compare_exchange_n(&dump_stack_owner_cpu, &old, cpu, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			dump_stack_lines();
			__atomic_store_n(&dump_stack_owner_cpu, -1, __ATOMIC_RELEASE);
			break;
		}
		if (old == cpu) {
			// Nested on this CPU (an interrupt during a dump): waiting would wait on ourselves.
			dump_stack_lines();
			break;
		}
		local_irq_restore(flags);
		while (__atomic_load_n(&dump_stack_owner_cpu, __ATOMIC_RELAXED) != -1)
			cpu_relax();
	}
	local_irq_restore(flags);
}
