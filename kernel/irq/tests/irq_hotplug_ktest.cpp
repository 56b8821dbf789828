// Interrupts across CPU hotplug on QEMU's virt machine: a line bound to CPU 2 moves when CPU 2
// goes (breaking its affinity), a managed line bound to CPU 2 sleeps until CPU 2 returns, and
// the proc rules for steering a line from user space.
#include <ombri/atomic.h>
#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqchip/arm-gic-v3.h>
#include <ombri/irqchip/arm-gic.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/ktest.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>

extern "C" ssize_t irq_affinity_proc_write(unsigned int irq, const char *text, size_t count, bool list);
extern "C" int show_interrupts(struct seq_file *p, void *v);
#include "irq_by_name.h"

namespace {

struct irq_domain *gic_domain(void) { return gicv3_data.domain ? gicv3_data.domain : gicv2_data[0].domain; }

struct irq_fwspec spi(u32 n)
{
	struct irq_fwspec s = {};
	s.fwnode = gic_domain()->fwnode;
	s.param_count = 3;
	s.param[0] = 0;
	s.param[1] = n;
	s.param[2] = IRQ_TYPE_EDGE_RISING;
	return s;
}

atomic_t hits;
int hit_cpu = -1;

irqreturn_t count_hit(int irq, void *dev)
{
	(void)dev;
	hit_cpu = (int)smp_processor_id();
	(void)irq;
	atomic_inc(&hits);
	return IRQ_HANDLED;
}

// Makes the line pending and waits for its handler; the CPU it ran on, or -1. The wait is
// long: on a loaded host the target CPU's thread may not run for a second or more. The last
// firing's handler may still be leaving on its CPU: an arrival meanwhile would be replayed
// there, so that one is waited for first.
int fire(unsigned int irq)
{
	synchronize_irq(irq);
	atomic_set(&hits, 0);
	hit_cpu = -1;
	if (irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true))
		return -1;
	for (int i = 0; i < 20000 && !atomic_read(&hits); i++)
		mdelay(1);
	return atomic_read(&hits) ? hit_cpu : -1;
}

const struct cpumask *only(unsigned int cpu, struct cpumask *m)
{
	cpumask_clear(m);
	cpumask_set_cpu(cpu, m);
	return m;
}

void line_on_cpu2_moves_when_cpu2_goes(struct ktest *t)
{
	struct irq_fwspec s = spi(100);
	unsigned int irq = irq_create_fwspec_mapping(&s);
	KTEST_EXPECT(t, irq != 0);
	if (!irq)
		return;
	KTEST_EXPECT_EQ(t, request_irq(irq, count_hit, 0, "hotplug-spi", &hits), 0);
	struct cpumask m;
	KTEST_EXPECT_EQ(t, irq_set_affinity(irq, only(2, &m)), 0);
	KTEST_EXPECT_EQ(t, fire(irq), 2);

	KTEST_EXPECT_EQ(t, cpu_down(2), 0);
	struct irq_data *d = irq_get_irq_data(irq);
	// No hint: the first online CPU of the default affinity.
	KTEST_EXPECT(t, cpumask_equal(irq_data_get_affinity_mask(d), only(0, &m)));
	KTEST_EXPECT(t, cpumask_equal(irq_data_get_effective_affinity_mask(d), only(0, &m)));
	KTEST_EXPECT_EQ(t, fire(irq), 0);
	KTEST_EXPECT_EQ(t, cpu_up(2), 0);
	// A broken affinity is not mended when the CPU returns.
	KTEST_EXPECT_EQ(t, fire(irq), 0);
	free_irq(irq, &hits);
	irq_dispose_mapping(irq);
}

void managed_line_sleeps_until_its_cpu_returns(struct ktest *t)
{
	struct irq_fwspec s = spi(101);
	struct irq_affinity_desc aff = {};
	cpumask_set_cpu(2, &aff.mask);
	aff.is_managed = 1;
	int virq = __irq_domain_alloc_irqs(gic_domain(), -1, 1, -1, &s, false, &aff);
	KTEST_EXPECT(t, virq > 0);
	if (virq <= 0)
		return;
	unsigned int irq = (unsigned int)virq;
	struct irq_data *d = irq_get_irq_data(irq);
	KTEST_EXPECT(t, irqd_affinity_is_managed(d));
	KTEST_EXPECT_EQ(t, request_irq(irq, count_hit, 0, "hotplug-managed", &hits), 0);
	KTEST_EXPECT_EQ(t, fire(irq), 2);
	// User space does not steer a managed line.
	KTEST_EXPECT_EQ(t, irq_affinity_proc_write(irq, "1", 1, false), (ssize_t)-EIO);

	KTEST_EXPECT_EQ(t, cpu_down(2), 0);
	KTEST_EXPECT(t, irqd_has(d, IRQD_MANAGED_SHUTDOWN));
	KTEST_EXPECT(t, !irqd_is_started(d));
	struct cpumask m;
	KTEST_EXPECT(t, cpumask_equal(irq_data_get_affinity_mask(d), only(2, &m)));
	KTEST_EXPECT_EQ(t, cpu_up(2), 0);
	KTEST_EXPECT(t, !irqd_has(d, IRQD_MANAGED_SHUTDOWN));
	KTEST_EXPECT(t, irqd_is_started(d));
	KTEST_EXPECT_EQ(t, fire(irq), 2);
	free_irq(irq, &hits);
	irq_domain_free_irqs(irq, 1);
}

void user_steering_rules(struct ktest *t)
{
	struct irq_fwspec s = spi(102);
	unsigned int irq = irq_create_fwspec_mapping(&s);
	KTEST_EXPECT(t, irq != 0);
	if (!irq)
		return;
	KTEST_EXPECT_EQ(t, request_irq(irq, count_hit, 0, "hotplug-proc", &hits), 0);
	KTEST_EXPECT_EQ(t, irq_affinity_proc_write(irq, "0", 1, false), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, irq_affinity_proc_write(irq, "8", 1, false), (ssize_t)1);
	KTEST_EXPECT_EQ(t, fire(irq), 3);
	KTEST_EXPECT_EQ(t, irq_affinity_proc_write(irq, "1\n", 2, false), (ssize_t)2);
	KTEST_EXPECT_EQ(t, fire(irq), 0);
	free_irq(irq, &hits);
	irq_dispose_mapping(irq);
	unsigned int timer = irq_by_name("arch_timer");
	KTEST_EXPECT(t, timer != 0);
	KTEST_EXPECT_EQ(t, irq_affinity_proc_write(timer, "1", 1, false), (ssize_t)-EIO);
}

// /proc/interrupts as its rows come out on this machine: the header with a column per
// online CPU, the tick's row with the controller's name, the IPI rows and the error count.
void interrupt_listing(struct ktest *t)
{
	const size_t size = 32768;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	KTEST_EXPECT(t, buf != nullptr);
	if (!buf)
		return;
	struct seq_file m = {};
	m.buf = buf;
	m.size = size - 1;
	for (loff_t pos = 0; pos <= nr_irqs && m.count < m.size; pos++)
		show_interrupts(&m, &pos);
	KTEST_EXPECT(t, m.count < m.size);
	buf[m.count] = 0;
	KTEST_EXPECT(t, strstr(buf, "CPU0       CPU1       CPU2       CPU3       \n") != nullptr);
	const char *chip = gicv3_data.domain ? " GICv3 " : gicv2_split_eoi() ? " GICv2 " : " GIC-0 ";
	const char *timer = strstr(buf, "arch_timer\n");
	KTEST_EXPECT(t, timer != nullptr);
	if (timer) {
		const char *row = timer;
		while (row > buf && row[-1] != '\n')
			row--;
		KTEST_EXPECT(t, strstr(row, chip) != nullptr && strstr(row, chip) < timer);
		KTEST_EXPECT(t, strstr(row, " Level ") != nullptr && strstr(row, " Level ") < timer);
	}
	KTEST_EXPECT(t, strstr(buf, "\nIPI0:") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "Rescheduling interrupts\n") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "\nErr:") != nullptr);
	kfree(buf);
}

const struct ktest_case irq_hotplug_cases[] = {
	KTEST_CASE(line_on_cpu2_moves_when_cpu2_goes),
	KTEST_CASE(managed_line_sleeps_until_its_cpu_returns),
	KTEST_CASE(user_steering_rules),
	KTEST_CASE(interrupt_listing),
	{},
};

} // namespace

KTEST_SUITE(irq_hotplug, irq_hotplug_cases);
