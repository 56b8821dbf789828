// The GICv3 on QEMU's virt machine: the boot CPU sends itself a software-generated
// interrupt, which arrives through the exception vectors, the root handler and the IPI path.
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>

#include <ombri/smp_ipi.h>

namespace {

void sgi_to_self_is_delivered(struct ktest *t)
{
	KTEST_EXPECT(t, __smp_cross_call != nullptr);
	if (!__smp_cross_call)
		return;
	struct cpumask self = {};
	cpumask_set_cpu(0, &self);
	unsigned long before = per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP];
	__smp_cross_call(&self, IPI_CPU_CRASH_STOP);
	// Open the window briefly: the interrupt is taken as soon as it is unmasked.
	unsigned long flags = arch_local_irq_save();
	arch_local_irq_enable();
	for (int i = 0; i < 1000000 && per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP] == before; i++)
		__asm__ __volatile__("isb" ::: "memory");
	arch_local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP], before + 1);
}

const struct ktest_case gic_cases[] = {KTEST_CASE(sgi_to_self_is_delivered), {}};

} // namespace

KTEST_SUITE(gic, gic_cases);
