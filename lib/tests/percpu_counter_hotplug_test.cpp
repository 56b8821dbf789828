// Per-CPU counters through the real CPU-hotplug walk, on the host's simulated machine of
// four CPUs: the registration recomputes the batch for the CPUs already up, and taking a
// CPU down folds its slot into the total before anything sums without it.
#include "../../kernel/locking/tests/sleepers.h"
#include "../../mm/tests/page_alloc_fixture.h"

#include <ombri/cpu.h>
#include <ombri/percpu_counter.h>

using namespace page_alloc_test;

namespace {

TEST(PercpuCounterHotplug, RemovingACpuFoldsItsSlot)
{
	host_mm_init(kBase, 64 << 20);
	kmem_cache_init();
	static struct percpu_counter c;
	percpu_counter_batch = 5;
	sim_task setup;
	setup.start(0, [] {
		EXPECT_EQ(percpu_counter_startup(), 0);
		EXPECT_EQ(percpu_counter_batch, 32) << "max(32, 2 x 4 online)";
		ASSERT_EQ(percpu_counter_init(&c, 100, GFP_KERNEL), 0);
		percpu_counter_add(&c, 5);
	});
	ASSERT_TRUE(setup.finish());
	sim_task adder;
	adder.start(3, [] { percpu_counter_add(&c, 17); });
	ASSERT_TRUE(adder.finish());
	EXPECT_EQ(c.count, 100);
	EXPECT_EQ(*per_cpu_ptr(c.counters, 3), 17);
	EXPECT_EQ(percpu_counter_sum(&c), 122);

	sim_task hotplug;
	hotplug.start(0, [] {
		ASSERT_EQ(cpu_down(3), 0);
		EXPECT_EQ(c.count, 117) << "the dead CPU's 17 folded in";
		EXPECT_EQ(*per_cpu_ptr(c.counters, 3), 0);
		EXPECT_EQ(*per_cpu_ptr(c.counters, 0), 5) << "the others keep theirs";
		EXPECT_EQ(percpu_counter_sum(&c), 122) << "the sum over the online CPUs is unchanged";
		EXPECT_EQ(cpu_up(3), 0);
		EXPECT_EQ(percpu_counter_sum(&c), 122);
		percpu_counter_destroy(&c);
	});
	EXPECT_TRUE(hotplug.finish());
}

} // namespace
