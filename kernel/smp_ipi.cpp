// Inter-processor interrupts: the table of kinds with their names, raising them through the
// interrupt controller's sender, and their counts. The receiving side is smp_ipi_handle.cpp;
// each port has its own senders of the cross-CPU call and stop IPIs.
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
#include <ombri/tracepoint.h>
#include <asm/ptrace.h>
#define TRACE_EVENT_CREATE
#include <trace/events/ipi.h>

DEFINE_PER_CPU(bool, pending_ipi);

void (*__smp_cross_call)(const struct cpumask *mask, unsigned int ipinr);

// Names as traces and the interrupt listing show them. The ipi events record the pointers,
// so the names sit among the tracepoint strings that "printk_formats" lists.
const char *const ipi_types[NR_IPI] __tracepoint_string = {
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

void smp_irq_work_raise(void)
{
	if (!__smp_cross_call)
		return;
	struct cpumask m = {};
	cpumask_set_cpu(smp_processor_id(), &m);
	smp_raise_ipi(&m, IPI_IRQ_WORK);
}

void tick_broadcast(const struct cpumask *mask) { smp_raise_ipi(mask, IPI_TIMER); }
