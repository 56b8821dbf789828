// PLACEHOLDER for panic, BUG and WARN reporting and dump_stack, until the oops, panic and bug-table work
// lands (that work deletes this file). Reports the place and stops the machine.
#include <ombri/panic.h>
#include <ombri/bug.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/irqflags.h>

void panic(const char *fmt, ...)
{
	va_list args;
	local_irq_disable();
	printk(KERN_EMERG "Kernel panic - not syncing: ");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	printk("\n");
	machine_power_off();
}

void __bug_report(const char *file, int line)
{
	printk(KERN_CRIT "kernel BUG at %s:%d!\n", file, line);
	panic("BUG");
}

// Stack unwinding does not exist yet: say so rather than print nothing.
void dump_stack(void)
{
	printk(KERN_DEFAULT "Call trace: not available yet\n");
}

void __warn_report(const char *file, int line, const char *cond)
{
	printk(KERN_WARNING "WARNING: at %s:%d (%s)\n", file, line, cond);
}
