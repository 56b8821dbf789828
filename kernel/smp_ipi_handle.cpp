// Receiving inter-processor interrupts: each is counted and traced, and runs its kind's
// action; the stop IPI parks the CPU for good.
#include <ombri/cpumask.h>
#include <ombri/interrupt.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/spinlock.h>
#include <ombri/tick.h>
#include <asm/ptrace.h>
#include <trace/events/ipi.h>

__BEGIN_DECLS
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);
void show_regs(struct pt_regs *regs);
__END_DECLS

// The last stop IPI's register frame of each CPU, for crash tooling.
DEFINE_PER_CPU(struct pt_regs, cpu_stop_regs);

namespace {

DEFINE_RAW_SPINLOCK(cpu_stop_print_lock);

__noreturn void ipi_cpu_stop(unsigned int cpu, struct pt_regs *regs)
{
	if (system_state <= SYSTEM_RUNNING) {
		if (regs)
			per_cpu(cpu_stop_regs, cpu) = *regs;
		raw_spin_lock(&cpu_stop_print_lock);
		pr_crit("CPU%u: stopping\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
		raw_spin_unlock(&cpu_stop_print_lock);
	}
	clear_bit(cpu, cpumask_bits(&__cpu_online_mask));
	local_irq_disable();
	for (;;)
		cpu_relax();
}

} // namespace

void handle_IPI(int ipinr, struct pt_regs *regs)
{
	unsigned int cpu = smp_processor_id();
	struct pt_regs *old_regs = set_irq_regs(regs);
	const bool known = ipinr >= 0 && ipinr < NR_IPI;
	if (known) {
		trace_ipi_entry(ipi_types[ipinr]);
		__this_cpu_inc(irq_stat.ipi_irqs[ipinr]);
	}
	switch (ipinr) {
	case IPI_RESCHEDULE:
		scheduler_ipi();
		break;
	case IPI_CALL_FUNC:
		irq_enter();
		generic_smp_call_function_interrupt();
		irq_exit();
		break;
	case IPI_CPU_STOP:
		irq_enter();
		ipi_cpu_stop(cpu, regs);
	case IPI_CPU_CRASH_STOP:
		// Nothing to save: the build has no crash kernel.
		break;
	case IPI_TIMER:
		irq_enter();
		tick_receive_broadcast();
		irq_exit();
		break;
	case IPI_IRQ_WORK:
		irq_enter();
		irq_work_run();
		irq_exit();
		break;
	default:
		pr_crit("CPU%u: Unknown IPI message 0x%x\n", cpu, ipinr);
		break;
	}
	if (known)
		trace_ipi_exit(ipi_types[ipinr]);
	WRITE_ONCE(per_cpu(pending_ipi, cpu), false);
	set_irq_regs(old_regs);
}

