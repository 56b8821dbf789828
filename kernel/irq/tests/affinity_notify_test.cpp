// Affinity notifiers on the host's machine of four CPUs: every change of a line's affinity
// tells the installed notifier from a work item, with the line's mask, and the notifier's
// references come out even however installs, changes and removals interleave.
#include <gtest/gtest.h>
#include <atomic>

#include "../../locking/tests/sleepers.h"

#include "../internals.h"
#include <ombri/interrupt.h>

namespace {

// The descriptor table's radix tree came up with the scheduler; notifications need workers.
struct setup : testing::Environment {
	void SetUp() override { workqueue_init(); }
};
testing::Environment *const setup_env = testing::AddGlobalTestEnvironment(new setup);

int chip_result;
int t_set_affinity(struct irq_data *d, const struct cpumask *mask, bool)
{
	if (chip_result == IRQ_SET_MASK_OK)
		cpumask_copy(irq_data_get_effective_affinity_mask(d), mask);
	return chip_result;
}
void t_nop(struct irq_data *) {}

struct irq_chip chip = {
	.name = "affine",
	.irq_mask = t_nop,
	.irq_unmask = t_nop,
	.irq_set_affinity = t_set_affinity,
};

struct counted_notify {
	struct irq_affinity_notify notify;
	std::atomic<int> told{0};
	std::atomic<unsigned long> last_mask{0};
	std::atomic<int> released{0};
};

void on_notify(struct irq_affinity_notify *n, const struct cpumask *mask)
{
	auto *c = container_of(n, counted_notify, notify);
	c->last_mask = cpumask_bits(mask)[0];
	c->told++;
}
void on_release(struct kref *ref)
{
	auto *n = container_of(ref, struct irq_affinity_notify, kref);
	container_of(n, counted_notify, notify)->released++;
}

struct cpumask cpus(unsigned long bits)
{
	struct cpumask m;
	cpumask_clear(&m);
	cpumask_bits(&m)[0] = bits;
	return m;
}

// Installs, changes and removals may sleep: they run in a task on CPU 1.
void on_cpu1(std::function<void()> fn)
{
	sim_task t;
	t.start(1, std::move(fn));
	ASSERT_TRUE(t.finish());
}

struct AffinityNotify : testing::Test {
	unsigned int irq = 0;
	counted_notify a, b;
	void SetUp() override
	{
		chip_result = IRQ_SET_MASK_OK;
		int n = irq_alloc_desc_from(1, 0);
		ASSERT_GT(n, 0);
		irq = (unsigned int)n;
		irq_set_chip_and_handler(irq, &chip, handle_simple_irq);
		for (counted_notify *c : {&a, &b}) {
			c->notify.notify = on_notify;
			c->notify.release = on_release;
		}
	}
	void TearDown() override { irq_free_desc(irq); }
	void set(unsigned long bits)
	{
		struct cpumask m = cpus(bits);
		on_cpu1([&] { irq_set_affinity(irq, &m); });
	}
	void notifier(struct irq_affinity_notify *n)
	{
		on_cpu1([&] { EXPECT_EQ(irq_set_affinity_notifier(irq, n), 0); });
	}
};

TEST_F(AffinityNotify, EveryChangeTellsTheNotifierTheLinesMask)
{
	notifier(&a.notify);
	EXPECT_EQ(a.notify.irq, irq);
	set(0x6);
	ASSERT_TRUE(wait_until([&] { return a.told.load() == 1; }));
	EXPECT_EQ(a.last_mask.load(), 0x6ul);
	// A chip that refuses the change: still told, with the mask the line kept.
	chip_result = -EINVAL;
	set(0x8);
	ASSERT_TRUE(wait_until([&] { return a.told.load() == 2; }));
	EXPECT_EQ(a.last_mask.load(), 0x6ul);
	EXPECT_EQ(a.released.load(), 0);
	// Replaced: the old one is released and the new one told from then on.
	chip_result = IRQ_SET_MASK_OK;
	notifier(&b.notify);
	EXPECT_EQ(a.released.load(), 1);
	set(0x2);
	ASSERT_TRUE(wait_until([&] { return b.told.load() == 1; }));
	EXPECT_EQ(a.told.load(), 2);
	EXPECT_EQ(b.last_mask.load(), 0x2ul);
	notifier(nullptr);
	EXPECT_EQ(b.released.load(), 1);
	// Nobody to tell any more.
	set(0x4);
	settle();
	EXPECT_EQ(b.told.load(), 1);
}

TEST_F(AffinityNotify, ChangesThatFindTheNotificationQueuedKeepTheReferencesEven)
{
	notifier(&a.notify);
	struct cpumask m1 = cpus(0x2), m2 = cpus(0x4), m3 = cpus(0x8);
	// Three changes back to back, then the removal, all before CPU 1's worker runs.
	on_cpu1([&] {
		preempt_disable();
		irq_set_affinity(irq, &m1);
		irq_set_affinity(irq, &m2);
		irq_set_affinity(irq, &m3);
		preempt_enable();
		EXPECT_EQ(irq_set_affinity_notifier(irq, nullptr), 0);
	});
	// The queued notification was dealt with before the removal returned, and the
	// notifier released exactly once.
	EXPECT_LE(a.told.load(), 1);
	EXPECT_EQ(a.released.load(), 1);
	settle();
	EXPECT_EQ(a.released.load(), 1);
}

TEST_F(AffinityNotify, LinesThatCannotHaveOne)
{
	EXPECT_EQ(irq_set_affinity_notifier(irq + 1000, &a.notify), -EINVAL);
	desc_istate(irq_to_desc(irq)) |= IRQS_NMI_LINE;
	EXPECT_EQ(irq_set_affinity_notifier(irq, &a.notify), -EINVAL);
	desc_istate(irq_to_desc(irq)) &= ~IRQS_NMI_LINE;
	EXPECT_EQ(irq_to_desc(irq)->affinity_notify, nullptr);
}

} // namespace
