// The GICv2 of QEMU's virt machine (gic-version=2): the tick and cross-CPU calls on every
// CPU, and a message written to the GICv2m frame's SETSPI register reaching its handler.
#include <asm/ioremap.h>
#include <asm/io.h>
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-common.h>
#include <ombri/irqchip/arm-gic.h>
#include <ombri/irqdesc.h>
#include <ombri/irqdomain.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/msi.h>
#include <ombri/of.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>
#include "../../../kernel/irq/tests/irq_by_name.h"

namespace {

bool have_gicv2(struct ktest *t)
{
	if (gicv2_data[0].domain)
		return true;
	ktest_skip(t, "no GICv2 on this machine");
	return false;
}

// Runs on the CPU under test: a busy CPU keeps its tick, so within 200 ms (50 ticks) the
// timer line must have fired there at least twice.
long count_ticks_here(void *arg)
{
	unsigned int irq = *static_cast<unsigned int *>(arg);
	int cpu = (int)smp_processor_id();
	unsigned int before = kstat_irqs_cpu(irq, cpu);
	for (int ms = 0; ms < 20000 && kstat_irqs_cpu(irq, cpu) < before + 2; ms++)
		mdelay(1);
	return (long)(kstat_irqs_cpu(irq, cpu) - before);
}

void tick_runs_on_every_cpu(struct ktest *t)
{
	if (!have_gicv2(t))
		return;
	unsigned int irq = irq_by_name("arch_timer");
	KTEST_EXPECT(t, irq != 0);
	if (!irq)
		return;
	KTEST_EXPECT(t, num_online_cpus() > 1);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KTEST_EXPECT(t, work_on_cpu((int)cpu, count_ticks_here, &irq) >= 2);
}

void note_cpu(void *info) { static_cast<atomic_t *>(info)[smp_processor_id()].counter++; }

void cross_calls_reach_every_cpu(struct ktest *t)
{
	if (!have_gicv2(t))
		return;
	atomic_t ran[NR_CPUS] = {};
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, smp_call_function_single((int)cpu, note_cpu, ran, 1), 0);
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, ran[cpu].counter, 1);
	// Every CPU read its own interface bit: one bit each, all of them different.
	u8 seen = 0;
	for_each_online_cpu(cpu) {
		KTEST_EXPECT_EQ(t, __builtin_popcount(gicv2_cpu_map[cpu]), 1);
		KTEST_EXPECT_EQ(t, seen & gicv2_cpu_map[cpu], 0);
		seen |= gicv2_cpu_map[cpu];
	}
}

atomic_t setspi_hits;
unsigned int setspi_cpu;

irqreturn_t setspi_handler(int irq, void *dev)
{
	(void)irq;
	(void)dev;
	setspi_cpu = smp_processor_id();
	atomic_inc(&setspi_hits);
	return IRQ_HANDLED;
}

void setspi_write_reaches_its_handler(struct ktest *t)
{
	if (!have_gicv2(t))
		return;
	KTEST_EXPECT(t, gicv2m_domain != nullptr);
	if (!gicv2m_domain)
		return;
	int virq = __irq_domain_alloc_irqs(gicv2m_domain, -1, 1, -1, NULL, false, NULL);
	KTEST_EXPECT(t, virq > 0);
	if (virq <= 0)
		return;
	struct msi_msg msg = {};
	KTEST_EXPECT_EQ(t, irq_chip_compose_msi_msg(irq_get_irq_data((unsigned int)virq), &msg), 0);
	// The frame's first SPI, written to SETSPI_NS of the frame at 0x08020000.
	KTEST_EXPECT_EQ(t, msg.address_hi, 0u);
	KTEST_EXPECT_EQ(t, msg.address_lo, 0x08020040u);
	KTEST_EXPECT_EQ(t, msg.data, 80u);
	KTEST_EXPECT_EQ(t, irq_get_irq_data((unsigned int)virq)->parent_data->hwirq, 80ul);

	atomic_set(&setspi_hits, 0);
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)virq, setspi_handler, 0, "v2m-test", &setspi_hits), 0);
	struct cpumask two = {};
	cpumask_set_cpu(2, &two);
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)virq, &two), 0);
	void *frame = ioremap(0x08020000, 0x1000);
	KTEST_EXPECT(t, frame != nullptr);
	if (frame) {
		writel(msg.data, (u8 *)frame + V2M_MSI_SETSPI_NS);
		for (int i = 0; i < 20000 && !atomic_read(&setspi_hits); i++)
			mdelay(1);
		KTEST_EXPECT_EQ(t, atomic_read(&setspi_hits), 1);
		KTEST_EXPECT_EQ(t, setspi_cpu, 2u);
		iounmap(frame);
	}
	free_irq((unsigned int)virq, &setspi_hits);
	irq_domain_free_irqs((unsigned int)virq, 1);
	// The SPI went back to the frame: the next block starts at it again.
	int again = __irq_domain_alloc_irqs(gicv2m_domain, -1, 2, -1, NULL, false, NULL);
	KTEST_EXPECT(t, again > 0);
	if (again > 0) {
		KTEST_EXPECT_EQ(t, irq_get_irq_data((unsigned int)again)->hwirq, 80ul);
		irq_domain_free_irqs((unsigned int)again, 2);
	}
}

// With the virtualisation extensions (EL2) the machine's GIC node names its maintenance
// interrupt and the GICH and GICV frames, and the driver publishes them; without, nothing.
void virtualisation_info_follows_the_tree(struct ktest *t)
{
	const struct gic_kvm_info *info = gic_get_kvm_info();
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,cortex-a15-gic");
	bool described = np && of_get_property(np, "interrupts", nullptr);
	of_node_put(np);
	KTEST_EXPECT_EQ(t, info != nullptr, described);
	if (!info)
		return;
	KTEST_EXPECT_EQ(t, info->type, GIC_V2);
	KTEST_EXPECT(t, info->maint_irq != 0);
	KTEST_EXPECT_EQ(t, info->vctrl.start, 0x08030000ull);
	KTEST_EXPECT_EQ(t, info->vcpu.start, 0x08040000ull);
}

const struct ktest_case gicv2_cases[] = {
	KTEST_CASE(tick_runs_on_every_cpu),
	KTEST_CASE(cross_calls_reach_every_cpu),
	KTEST_CASE(setspi_write_reaches_its_handler),
	KTEST_CASE(virtualisation_info_follows_the_tree),
	{},
};

} // namespace

KTEST_SUITE(gicv2, gicv2_cases);
