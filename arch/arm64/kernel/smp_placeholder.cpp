// PLACEHOLDER for secondary-CPU start-up, the reschedule IPI and a CPU's death, until
// CPU bring-up lands (that work deletes this file). No CPU is started, so nothing can arrive here; one that does parks for ever rather than run
// half set up. With the boot CPU alone there is no other CPU to send a reschedule to, and no CPU goes
// offline, so reaching cpu_die is a bug.
#include <ombri/bug.h>
#include <ombri/printk.h>

__BEGIN_DECLS
__noreturn void secondary_start_kernel(void);
void smp_send_reschedule(int cpu);
__noreturn void cpu_die(void);
__END_DECLS

static __noreturn void park(const char *what)
{
	printk(KERN_CRIT "%s is not supported yet; parking this CPU\n", what);
	for (;;)
		__asm__ __volatile__("wfi");
}

void secondary_start_kernel(void) { park("secondary CPU start-up"); }
void smp_send_reschedule(int) {}
void cpu_die(void) { BUG(); }
