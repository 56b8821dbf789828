// Interrupt-context work on the host's simulated CPUs, which have no irq-work
// self-interrupt: claims, the order a list runs in, re-queueing from the item's own
// function, lazy items, and items queued for another CPU's tick.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../locking/tests/sleepers.h"

#include <ombri/interrupt.h>
#include <ombri/irq_work.h>
#include <ombri/panic.h>

namespace {

std::string order;
std::atomic<int> ran_on{-1};
std::atomic<bool> ran_in_irq{false};

struct probe {
	struct irq_work work;
	char name;
	int runs;
	int requeues;
	bool requeue_result;
};

void probe_fn(struct irq_work *w)
{
	probe *p = container_of(w, probe, work);
	order += p->name;
	p->runs++;
	ran_on = (int)smp_processor_id();
	ran_in_irq = in_irq();
	if (p->requeues > 0) {
		p->requeues--;
		p->requeue_result = irq_work_queue(w);
	}
}

void init_probe(probe &p, char name, bool lazy = false)
{
	init_irq_work(&p.work, probe_fn);
	if (lazy)
		p.work.flags = IRQ_WORK_LAZY;
	p.name = name;
	p.runs = 0;
	p.requeues = 0;
	p.requeue_result = false;
}

// This CPU's tick, as the timer interrupt runs it.
void tick_here(void)
{
	local_irq_disable();
	irq_enter();
	irq_work_tick();
	irq_exit();
	local_irq_enable();
}

class IrqWork : public testing::Test {
protected:
	void SetUp() override
	{
		order.clear();
		warns = atomic_read(&warn_count);
	}
	void TearDown() override { EXPECT_EQ(atomic_read(&warn_count), warns); }
	int warns = 0;
};

TEST_F(IrqWork, QueuedTwiceItIsClaimedOnceAndRunsOnceAtTheTick)
{
	probe p;
	init_probe(p, 'a');
	EXPECT_FALSE(irq_work_needs_cpu());
	local_irq_disable();
	EXPECT_TRUE(irq_work_queue(&p.work));
	EXPECT_FALSE(irq_work_queue(&p.work));
	local_irq_enable();
	EXPECT_EQ(p.work.flags, IRQ_WORK_CLAIMED);
	// No self-interrupt runs it: the tick must come.
	EXPECT_TRUE(irq_work_needs_cpu());
	EXPECT_EQ(p.runs, 0);
	tick_here();
	EXPECT_EQ(p.runs, 1);
	EXPECT_TRUE(ran_in_irq.load());
	EXPECT_EQ(p.work.flags, 0UL);
	EXPECT_FALSE(irq_work_needs_cpu());
	tick_here();
	EXPECT_EQ(p.runs, 1);
	// Free to be queued again once it ran.
	EXPECT_TRUE(irq_work_queue(&p.work));
	irq_work_run();
	EXPECT_EQ(p.runs, 2);
}

TEST_F(IrqWork, AListRunsNewestFirst)
{
	probe a, b, c;
	init_probe(a, 'a');
	init_probe(b, 'b');
	init_probe(c, 'c');
	EXPECT_TRUE(irq_work_queue(&a.work));
	EXPECT_TRUE(irq_work_queue(&b.work));
	EXPECT_TRUE(irq_work_queue(&c.work));
	irq_work_run();
	EXPECT_EQ(order, "cba");
}

TEST_F(IrqWork, QueuedFromItsOwnFunctionItRunsAgainAfterwards)
{
	probe p;
	init_probe(p, 'a');
	p.requeues = 1;
	EXPECT_TRUE(irq_work_queue(&p.work));
	tick_here();
	EXPECT_EQ(p.runs, 1);
	// Running, not pending: the claim succeeded, and the item stays claimed.
	EXPECT_TRUE(p.requeue_result);
	EXPECT_EQ(p.work.flags, IRQ_WORK_CLAIMED);
	EXPECT_TRUE(irq_work_needs_cpu());
	tick_here();
	EXPECT_EQ(p.runs, 2);
	EXPECT_EQ(p.work.flags, 0UL);
}

TEST_F(IrqWork, LazyItemsWaitForTheTickAndRunAfterTheRaisedOnes)
{
	probe lazy, raised;
	init_probe(lazy, 'L', true);
	init_probe(raised, 'r');
	EXPECT_TRUE(irq_work_queue(&lazy.work));
	EXPECT_EQ(lazy.work.flags, IRQ_WORK_CLAIMED | IRQ_WORK_LAZY);
	EXPECT_TRUE(irq_work_needs_cpu());
	EXPECT_TRUE(irq_work_queue(&raised.work));
	tick_here();
	EXPECT_EQ(order, "rL");
	EXPECT_EQ(lazy.work.flags, IRQ_WORK_LAZY);
	EXPECT_FALSE(irq_work_needs_cpu());
}

std::atomic<int> remote_ticks{0};
void irq_work_ticker(void)
{
	irq_work_tick();
	remote_ticks++;
}

TEST_F(IrqWork, QueuedOnAnotherCpuItRunsAtThatCpusTick)
{
	probe here, there;
	init_probe(here, 'h');
	init_probe(there, 't');
	// The current CPU: as irq_work_queue.
	EXPECT_TRUE(irq_work_queue_on(&here.work, (int)smp_processor_id()));
	EXPECT_FALSE(irq_work_queue_on(&here.work, (int)smp_processor_id()));
	EXPECT_TRUE(irq_work_needs_cpu());
	irq_work_run();
	EXPECT_EQ(here.runs, 1);
	EXPECT_EQ(ran_on.load(), 0);

	// Another CPU: this one's lists stay empty, CPU 2's tick runs it.
	ASSERT_EQ(smp_processor_id(), 0U);
	EXPECT_TRUE(irq_work_queue_on(&there.work, 2));
	EXPECT_FALSE(irq_work_queue_on(&there.work, 2));
	EXPECT_FALSE(irq_work_needs_cpu());
	irq_work_run();
	EXPECT_EQ(there.runs, 0);
	host_set_tick_handler(irq_work_ticker);
	remote_ticks = 0;
	host_post_interrupt(2, HOST_IRQ_TICK);
	bool ticked = wait_until([] { return remote_ticks.load() > 0; });
	host_set_tick_handler(sleepers::wheel_tick);
	ASSERT_TRUE(ticked);
	EXPECT_EQ(there.runs, 1);
	EXPECT_EQ(ran_on.load(), 2);
	EXPECT_TRUE(ran_in_irq.load());
	irq_work_sync(&there.work);
	EXPECT_EQ(there.work.flags, 0UL);
}

} // namespace
