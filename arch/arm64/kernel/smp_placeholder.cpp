// PLACEHOLDER for secondary-CPU start-up, resume from deep idle and the reschedule IPI, until
// CPU bring-up and the suspend code land (that work deletes this file). No CPU is started or
// suspended yet, so nothing can arrive here; one that does parks for ever rather than run
// half set up. With the boot CPU alone there is no other CPU to send a reschedule to.
#include <ombri/printk.h>

__BEGIN_DECLS
__noreturn void secondary_start_kernel(void);
__noreturn void _cpu_resume(void);
void smp_send_reschedule(int cpu);
__END_DECLS

static __noreturn void park(const char *what)
{
	printk(KERN_CRIT "%s is not supported yet; parking this CPU\n", what);
	for (;;)
		__asm__ __volatile__("wfi");
}

void secondary_start_kernel(void) { park("secondary CPU start-up"); }
void _cpu_resume(void) { park("resume from suspend"); }
void smp_send_reschedule(int) {}

// ---- The start, stop and IPI operations CPU hotplug calls. No secondary CPU is made
// present yet, so none is started or taken down; a request to is refused. ----
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/smp.h>

int __cpu_up(unsigned int, struct task_struct *) { return -EOPNOTSUPP; }
int __cpu_disable(void) { return -EOPNOTSUPP; }
void __cpu_die(unsigned int) {}
// No other CPU is online to call.
void arch_send_call_function_ipi_mask(const struct cpumask *) {}
void arch_send_call_function_single_ipi(int) {}
void smp_prepare_cpus(unsigned int) {}
void smp_cpus_done(unsigned int) {}
