// The IPI table: raising marks the targets pending and goes to the registered sender;
// receiving counts and runs each kind's action, and names an unknown one; the listing rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../drivers/of/tests/of_fixture.h"
#include <ombri/cpumask.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/seq_buf.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/tick.h>

namespace {

struct sent {
	unsigned long mask;
	unsigned int ipi;
};
std::vector<sent> sends;
void record(const struct cpumask *mask, unsigned int ipinr) { sends.push_back({cpumask_bits(mask)[0], ipinr}); }

int work_runs;
void count_work(struct irq_work *) { work_runs++; }

class Ipi : public ::testing::Test {
protected:
	struct cpumask saved_online = __cpu_online_mask;
	unsigned int saved_ids = nr_cpu_ids;
	void SetUp() override
	{
		sends.clear();
		nr_cpu_ids = 4;
		set_smp_cross_call(record);
		for (unsigned c = 0; c < 3; c++)
			cpumask_set_cpu(c, &__cpu_online_mask);
	}
	void TearDown() override
	{
		set_smp_cross_call(nullptr);
		__cpu_online_mask = saved_online;
		nr_cpu_ids = saved_ids;
	}
	static unsigned int count(unsigned cpu, unsigned ipi) { return per_cpu(irq_stat, cpu).ipi_irqs[ipi]; }
	static void receive(int ipi)
	{
		local_irq_disable();
		handle_IPI(ipi, nullptr);
		local_irq_enable();
	}
};

TEST_F(Ipi, RaisingMarksTheTargetsPendingAndSends)
{
	struct cpumask m = {};
	cpumask_set_cpu(1, &m);
	cpumask_set_cpu(2, &m);
	per_cpu(pending_ipi, 1) = per_cpu(pending_ipi, 2) = false;
	tick_broadcast(&m);
	smp_raise_ipi(cpumask_of(2), IPI_CALL_FUNC);
	smp_raise_ipi(&m, IPI_CALL_FUNC);
	smp_irq_work_raise();
	ASSERT_EQ(sends.size(), 4u);
	EXPECT_EQ(sends[0].mask, 0x6u);
	EXPECT_EQ(sends[0].ipi, 4u);
	EXPECT_EQ(sends[1].mask, 0x4u);
	EXPECT_EQ(sends[1].ipi, 1u);
	EXPECT_EQ(sends[2].ipi, 1u);
	EXPECT_EQ(sends[3].mask, 0x1u) << "irq_work goes to the raising CPU";
	EXPECT_EQ(sends[3].ipi, 5u);
	EXPECT_TRUE(per_cpu(pending_ipi, 1));
	EXPECT_TRUE(per_cpu(pending_ipi, 2));
	// Without a sender irq_work waits for the tick instead.
	set_smp_cross_call(nullptr);
	smp_irq_work_raise();
	EXPECT_EQ(sends.size(), 4u);
}

// The receiving side: every kind below seven is counted; six has no action and, as any
// number past the table, is reported.
TEST_F(Ipi, ReceivingCountsAndRuns)
{
	struct irq_work w;
	init_irq_work(&w, count_work);
	ASSERT_TRUE(irq_work_queue(&w));
	per_cpu(pending_ipi, 0) = true;
	unsigned int before[NR_IPI];
	for (unsigned i = 0; i < NR_IPI; i++)
		before[i] = count(0, i);
	of_test::log_capture cap;
	receive(IPI_IRQ_WORK);
	receive(IPI_CPU_CRASH_STOP);
	receive(IPI_WAKEUP);
	receive(7);
	std::string log = cap.text();
	EXPECT_EQ(work_runs, 1);
	EXPECT_FALSE(per_cpu(pending_ipi, 0));
	EXPECT_EQ(count(0, IPI_IRQ_WORK), before[IPI_IRQ_WORK] + 1);
	EXPECT_EQ(count(0, IPI_CPU_CRASH_STOP), before[IPI_CPU_CRASH_STOP] + 1);
	EXPECT_EQ(count(0, IPI_WAKEUP), before[IPI_WAKEUP] + 1);
	EXPECT_EQ(count(0, IPI_RESCHEDULE), before[IPI_RESCHEDULE]);
	EXPECT_EQ(of_test::count_of(log, "CPU0: Unknown IPI message 0x6\n"), 1) << log;
	EXPECT_EQ(of_test::count_of(log, "CPU0: Unknown IPI message 0x7\n"), 1) << log;
	EXPECT_EQ(smp_irq_stat_cpu(1), 0u);
}

// One row per kind: the label right-aligned to the width less one, a space only from a
// width of four, then each online CPU's count and the name.
TEST_F(Ipi, ListingRows)
{
	for (unsigned c = 0; c < 3; c++)
		for (unsigned i = 0; i < NR_IPI; i++)
			per_cpu(irq_stat, c).ipi_irqs[i] = 0;
	per_cpu(irq_stat, 1).ipi_irqs[IPI_TIMER] = 12;
	char buf[2048];
	struct seq_buf s;
	seq_buf_init(&s, buf, sizeof(buf));
	show_ipi_list(&s, 4);
	std::string out(buf, seq_buf_used(&s));
	EXPECT_EQ(out.substr(0, 55), "IPI0:          0          0          0       Rescheduli");
	EXPECT_NE(out.find("IPI4:          0         12          0       Timer broadcast interrupts\n"), std::string::npos)
		<< out;
	EXPECT_NE(out.find("IPI6:          0          0          0       CPU wake-up interrupts\n"), std::string::npos);
	EXPECT_EQ(of_test::count_of(out, "\n"), 7);
	seq_buf_init(&s, buf, sizeof(buf));
	show_ipi_list(&s, 3);
	out.assign(buf, seq_buf_used(&s));
	EXPECT_EQ(out.substr(0, 15), "IPI0:         0") << out;
}

} // namespace
