// Per-CPU counters: the batch rule on both sides, exact sums, comparison, and the fold of
// a dead CPU's slots. These tests call the hotplug callbacks themselves over a hand-set
// online mask; percpu_counter_hotplug_test takes a CPU down through the real walk.
#include <gtest/gtest.h>

#include "../../mm/tests/page_alloc_fixture.h"
#include <asm/host.h>
#include <ombri/percpu_counter.h>

using namespace page_alloc_test;

namespace {

class PercpuCounter : public slab_boot {
protected:
	struct cpumask saved_online = __cpu_online_mask;
	void SetUp() override
	{
		slab_boot::SetUp();
		for (unsigned c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_online_mask);
		percpu_counter_batch = 32;
	}
	void TearDown() override
	{
		__cpu_online_mask = saved_online;
		slab_boot::TearDown();
	}
	static s32 slot(struct percpu_counter *c, unsigned cpu) { return *per_cpu_ptr(c->counters, cpu); }
};

TEST_F(PercpuCounter, BatchFoldsAtItsMagnitude)
{
	struct percpu_counter c;
	ASSERT_EQ(0, percpu_counter_init(&c, 0, GFP_KERNEL));
	percpu_counter_add_batch(&c, 31, 32);
	EXPECT_EQ(0, c.count);
	EXPECT_EQ(31, slot(&c, 0));
	percpu_counter_add_batch(&c, 1, 32);
	EXPECT_EQ(32, c.count) << "32 reaches the batch";
	EXPECT_EQ(0, slot(&c, 0));
	percpu_counter_add_batch(&c, -31, 32);
	EXPECT_EQ(32, c.count);
	EXPECT_EQ(-31, slot(&c, 0));
	percpu_counter_add_batch(&c, -1, 32);
	EXPECT_EQ(0, c.count) << "-32 folds too";
	EXPECT_EQ(0, slot(&c, 0));
	percpu_counter_add_batch(&c, -32, 32);
	EXPECT_EQ(-32, c.count);
	EXPECT_EQ(0, percpu_counter_read_positive(&c));

	percpu_counter_set(&c, 1000);
	EXPECT_EQ(1000, percpu_counter_read(&c));
	EXPECT_EQ(1000, percpu_counter_sum(&c));
	percpu_counter_destroy(&c);
	EXPECT_FALSE(percpu_counter_initialized(&c));
	percpu_counter_destroy(&c); // harmless twice
}

TEST_F(PercpuCounter, DeadCpuFoldsItsSlot)
{
	struct percpu_counter c;
	ASSERT_EQ(0, percpu_counter_init(&c, 100, GFP_KERNEL));
	host_cpu_id = 2;
	percpu_counter_add(&c, 17);
	host_cpu_id = 1;
	percpu_counter_add(&c, 5);
	host_cpu_id = 0;
	EXPECT_EQ(100, c.count);
	EXPECT_EQ(122, percpu_counter_sum(&c));
	cpumask_clear_cpu(2, &__cpu_online_mask);
	EXPECT_EQ(105, percpu_counter_sum(&c)) << "offline slots are not summed";
	percpu_counter_cpu_dead(2);
	EXPECT_EQ(117, c.count) << "17 folded";
	EXPECT_EQ(0, slot(&c, 2));
	EXPECT_EQ(122, percpu_counter_sum(&c));
	EXPECT_EQ(5, slot(&c, 1)) << "other CPUs keep theirs";
	percpu_counter_destroy(&c);
}

TEST_F(PercpuCounter, BatchFollowsOnlineCpus)
{
	compute_batch_value(0);
	EXPECT_EQ(32, percpu_counter_batch);
	for (unsigned c = 0; c < 17; c++)
		cpumask_set_cpu(c, &__cpu_online_mask);
	compute_batch_value(16);
	EXPECT_EQ(34, percpu_counter_batch);
	cpumask_clear_cpu(16, &__cpu_online_mask);
	percpu_counter_cpu_dead(16);
	EXPECT_EQ(32, percpu_counter_batch);
}

TEST_F(PercpuCounter, CompareUsesTheExactSumNearTheBound)
{
	struct percpu_counter c;
	ASSERT_EQ(0, percpu_counter_init(&c, 0, GFP_KERNEL));
	host_cpu_id = 3;
	percpu_counter_add_batch(&c, 20, 32);
	host_cpu_id = 0;
	// Four CPUs at batch 32: the rough total decides beyond 128.
	EXPECT_EQ(0, __percpu_counter_compare(&c, 20, 32));
	EXPECT_EQ(1, __percpu_counter_compare(&c, 19, 32));
	EXPECT_EQ(-1, __percpu_counter_compare(&c, 21, 32));
	EXPECT_EQ(1, __percpu_counter_compare(&c, -128, 32)) << "within the bound: exact";
	// Far off, the rough total alone answers, even where the exact sum would not.
	*per_cpu_ptr(c.counters, 3) = 1000;
	EXPECT_EQ(-1, __percpu_counter_compare(&c, 129, 32));
	EXPECT_EQ(1, __percpu_counter_compare(&c, 128, 32));
	percpu_counter_destroy(&c);
}

} // namespace
