// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: an LPI raised by a CPU write of its EventID to
// GITS_TRANSLATER, through the ITS and the MSI domains to its handler, against an SGI the
// CPU sends itself, both taken with interrupts open and waited for by the sender.
//   tools/qemu-run --image build/image/Image-test --ktest its_bench --icount
#include <asm/irqflags.h>
#include <ombri/cpumask.h>
#include <ombri/interrupt.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp_ipi.h>
#include <ombri/timekeeping.h>
#include "../drivers/irqchip/tests/its_test_domain.h"

namespace {

using namespace its_test;

constexpr int kRounds = 2000;
volatile unsigned int lpis;

irqreturn_t count_lpi(int, void *)
{
	lpis = lpis + 1;
	return IRQ_HANDLED;
}

// Opens interrupts until the counter moves past `before`, as the hardware delivers.
template <typename Counter> void wait_past(Counter counter, unsigned long before)
{
	arch_local_irq_enable();
	while ((unsigned long)counter() == before)
		__asm__ __volatile__("isb" ::: "memory");
	arch_local_irq_disable();
}

void lpi_against_sgi_to_self(struct ktest *t)
{
	set_cpus_allowed_ptr(current, cpumask_of(0));
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		return;
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, count_lpi, 0, "its-bench", &td), 0);
	KTEST_EXPECT(t, __smp_cross_call != nullptr);
	if (!__smp_cross_call)
		return;

	unsigned long flags = arch_local_irq_save();
	u64 start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++) {
		unsigned long before = lpis;
		translater_write(0);
		wait_past([] { return lpis; }, before);
	}
	u64 lpi_ns = ktime_get_ns() - start;

	struct cpumask self = {};
	cpumask_set_cpu(0, &self);
	auto sgis = [] { return per_cpu(irq_stat, 0).ipi_irqs[IPI_CPU_CRASH_STOP]; };
	start = ktime_get_ns();
	for (int i = 0; i < kRounds; i++) {
		unsigned long before = sgis();
		__smp_cross_call(&self, IPI_CPU_CRASH_STOP);
		wait_past(sgis, before);
	}
	u64 sgi_ns = ktime_get_ns() - start;
	arch_local_irq_restore(flags);
	free_irq((unsigned int)irq, &td);
	drop_dev(&td);

	u64 lpi = lpi_ns / kRounds, sgi = sgi_ns / kRounds;
	KTEST_EXPECT_EQ(t, lpis, kRounds);
	pr_info("# its bench: %llu instructions from a GITS_TRANSLATER write to its handler, %llu for an SGI to self, ratio %llu.%02llu\n",
		lpi, sgi, sgi ? lpi / sgi : 0, sgi ? lpi * 100 / sgi % 100 : 0);
}

const struct ktest_case its_bench_cases[] = {
	KTEST_CASE(lpi_against_sgi_to_self),
	{},
};

} // namespace

KTEST_SUITE(its_bench, its_bench_cases);
