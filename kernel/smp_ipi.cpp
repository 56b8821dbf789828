// Inter-processor interrupts: the table of kinds with their names, raising them through the
// interrupt controller's sender, their counts, and stopping the other CPUs. The receiving
// side is smp_ipi_handle.cpp.
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/hardirq.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_buf.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/spinlock.h>
#include <ombri/stacktrace.h>
#include <ombri/string.h>
#include <ombri/tick.h>
#include <asm/ptrace.h>
#define TRACE_EVENT_CREATE
#include <trace/events/ipi.h>

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(bool, pending_ipi);

void (*__smp_cross_call)(const struct cpumask *mask, unsigned int ipinr);

// Names as traces and the interrupt listing show them.
const char *const ipi_types[NR_IPI] = {
	"Rescheduling interrupts",
	"Function call interrupts",
	"CPU stop interrupts",
	"CPU stop (for crash dump) interrupts",
	"Timer broadcast interrupts",
	"IRQ work interrupts",
	"CPU wake-up interrupts",
};

const char *ipi_name(unsigned int ipinr) { return ipinr < NR_IPI ? ipi_types[ipinr] : "unknown"; }

void set_smp_cross_call(void (*fn)(const struct cpumask *mask, unsigned int ipinr)) { __smp_cross_call = fn; }

void smp_raise_ipi(const struct cpumask *mask, enum ipi_msg_type ipinr)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		WRITE_ONCE(per_cpu(pending_ipi, cpu), true);
	trace_ipi_raise(mask, ipi_types[ipinr]);
	if (__smp_cross_call)
		__smp_cross_call(mask, ipinr);
}

void show_ipi_list(struct seq_buf *p, int prec)
{
	for (unsigned int i = 0; i < NR_IPI; i++) {
		seq_buf_printf(p, "%*s%u:%s", prec - 1, "IPI", i, prec >= 4 ? " " : "");
		unsigned int cpu;
		for_each_online_cpu(cpu)
			seq_buf_printf(p, "%10u ", per_cpu(irq_stat, cpu).ipi_irqs[i]);
		seq_buf_printf(p, "      %s\n", ipi_types[i]);
	}
}

u64 smp_irq_stat_cpu(unsigned int cpu)
{
	u64 sum = 0;
	for (unsigned int i = 0; i < NR_IPI; i++)
		sum += per_cpu(irq_stat, cpu).ipi_irqs[i];
	return sum;
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask) { smp_raise_ipi(mask, IPI_CALL_FUNC); }

void arch_send_call_function_single_ipi(int cpu)
{
	struct cpumask m = {};
	cpumask_set_cpu((unsigned int)cpu, &m);
	smp_raise_ipi(&m, IPI_CALL_FUNC);
}

void smp_irq_work_raise(void)
{
	if (!__smp_cross_call)
		return;
	struct cpumask m = {};
	cpumask_set_cpu(smp_processor_id(), &m);
	smp_raise_ipi(&m, IPI_IRQ_WORK);
}

void tick_broadcast(const struct cpumask *mask) { smp_raise_ipi(mask, IPI_TIMER); }

void smp_send_stop(void)
{
	// Without an interrupt controller's sender no other CPU can be reached: the host's
	// simulated CPUs, or a machine that dies before its controller is set up.
	if (num_online_cpus() <= 1 || !__smp_cross_call)
		return;
	struct cpumask mask;
	cpumask_copy(&mask, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &mask);
	if (system_state <= SYSTEM_RUNNING)
		pr_crit("SMP: stopping secondary CPUs\n");
	smp_raise_ipi(&mask, IPI_CPU_STOP);
	// Up to a second for the others to leave the online mask.
	for (unsigned long timeout = USEC_PER_SEC; num_online_cpus() > 1 && timeout; timeout--)
		udelay(1);
	if (num_online_cpus() > 1)
		pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", cpumask_pr_args(cpu_online_mask));
}
