// The architecture's side of the interrupt core. Nothing here touches the processor, so
// the host build compiles and tests the same file.
#include <asm/irq.h>
#include <ombri/percpu.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/seq_buf.h>
#include <ombri/seq_file.h>
#include <ombri/smp_ipi.h>

unsigned long irq_err_count;

namespace {
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
}

void ack_bad_irq(unsigned int irq)
{
	(void)irq;
	__atomic_add_fetch(&irq_err_count, 1, __ATOMIC_RELAXED);
}

// The interrupt controller allocates every descriptor through its domains.
int arch_probe_nr_irqs(void)
{
	return 0;
}

int arch_early_irq_init(void)
{
	return 0;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	return from;
}

struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = __this_cpu_read(irq_regs);
	__this_cpu_write(irq_regs, new_regs);
	return old;
}

struct pt_regs *get_irq_regs(void)
{
	return __this_cpu_read(irq_regs);
}

u64 cpu_logical_map(unsigned int cpu)
{
	return cpu < NR_CPUS ? __cpu_logical_map[cpu] : CPU_HWID_INVALID;
}

int arch_show_interrupts(struct seq_file *p, int prec)
{
	// The rows go into the room the record has left; a record that outgrows it is marked
	// full, and the sequential file runs it again with a bigger buffer.
	size_t room = p->count < p->size ? p->size - p->count : 0;
	struct seq_buf s;
	seq_buf_init(&s, p->buf + p->count, (unsigned int)room);
	show_ipi_list(&s, prec);
	seq_buf_printf(&s, "%*s: %10lu\n", prec, "Err", irq_err_count);
	p->count = s.len >= room ? p->size : p->count + s.len;
	return 0;
}
