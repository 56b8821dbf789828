/* Inter-processor interrupts: the one table of IPI kinds both ports use, their counts, and the
 * sender the interrupt controller driver registers. */
#ifndef OMBRI_SMP_IPI_H
#define OMBRI_SMP_IPI_H

#include <ombri/percpu.h>
#include <ombri/types.h>

enum ipi_msg_type {
	IPI_RESCHEDULE,
	IPI_CALL_FUNC,
	IPI_CPU_STOP,
	IPI_CPU_CRASH_STOP,
	IPI_TIMER,
	IPI_IRQ_WORK,
	IPI_WAKEUP,
	NR_IPI
};

/* The per-CPU interrupt statistics record: the softirq pending word and one count per IPI
 * kind (defined with the softirqs). */
typedef struct {
	unsigned int __softirq_pending;
	unsigned int ipi_irqs[NR_IPI];
} irq_cpustat_t;

struct cpumask;
struct pt_regs;
struct seq_buf;

__BEGIN_DECLS
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
/* True from the moment an IPI is raised for the CPU until it has handled one. */
DECLARE_PER_CPU(bool, pending_ipi);
/* The interrupt controller's way of sending IPI `ipinr` to the CPUs of a mask. */
extern void (*__smp_cross_call)(const struct cpumask *mask, unsigned int ipinr);
void set_smp_cross_call(void (*fn)(const struct cpumask *mask, unsigned int ipinr));
void smp_raise_ipi(const struct cpumask *mask, enum ipi_msg_type ipinr);
/* Entry from the interrupt controller driver's IPI interrupt. */
void handle_IPI(int ipinr, struct pt_regs *regs);
/* The IPI rows of the interrupt listing. */
void show_ipi_list(struct seq_buf *p, int prec);
u64 smp_irq_stat_cpu(unsigned int cpu);
const char *ipi_name(unsigned int ipinr);
extern const char *const ipi_types[NR_IPI];
void smp_irq_work_raise(void);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
/* Stops every other CPU (a panic, a restart or a power-off). */
void smp_send_stop(void);
__END_DECLS

#endif
