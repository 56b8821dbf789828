// Flexible proportions: shares, lazy aging of sources, the bounds of a fraction under
// per-CPU approximation, and the capped increment.
#include <gtest/gtest.h>

#include "../../mm/tests/page_alloc_fixture.h"
#include <asm/host.h>
#include <ombri/flex_proportions.h>

using namespace page_alloc_test;

namespace {

class Fprop : public slab_boot {
protected:
	struct cpumask saved_online = __cpu_online_mask;
	int saved_batch = percpu_counter_batch;
	struct fprop_global g;
	void SetUp() override
	{
		slab_boot::SetUp();
		for (unsigned c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_online_mask);
		ASSERT_EQ(0, fprop_global_init(&g, GFP_KERNEL));
	}
	void TearDown() override
	{
		fprop_global_destroy(&g);
		percpu_counter_batch = saved_batch;
		__cpu_online_mask = saved_online;
		slab_boot::TearDown();
	}
	template <typename L, typename F> std::pair<unsigned long, unsigned long> frac(L *l, F f)
	{
		unsigned long n, d;
		f(&g, l, &n, &d);
		return { n, d };
	}
};

using P = std::pair<unsigned long, unsigned long>;

TEST_F(Fprop, SharesAndAging)
{
	percpu_counter_batch = 1; // every event folds: exact counts
	struct fprop_local_single a, b;
	fprop_local_init_single(&a);
	fprop_local_init_single(&b);
	EXPECT_EQ(P(0, 1), frac(&a, fprop_fraction_single));
	EXPECT_FALSE(fprop_new_period(&g, 1)) << "one event: nothing to age";
	EXPECT_EQ(0u, g.period);
	for (int i = 0; i < 4; i++) {
		__fprop_inc_single(&g, &a);
		__fprop_inc_single(&g, &b);
	}
	EXPECT_EQ(P(4, 9), frac(&a, fprop_fraction_single));
	EXPECT_TRUE(fprop_new_period(&g, 1));
	EXPECT_EQ(4, percpu_counter_sum(&g.events));
	EXPECT_EQ(4u, a.events) << "aged only when next touched";
	EXPECT_EQ(P(2, 4), frac(&a, fprop_fraction_single));
	EXPECT_EQ(2u, a.events);

	EXPECT_TRUE(fprop_new_period(&g, 100));
	EXPECT_EQ(0, percpu_counter_sum(&g.events));
	EXPECT_EQ(P(0, 1), frac(&b, fprop_fraction_single));
	EXPECT_EQ(0u, b.events);
}

TEST_F(Fprop, PercpuSourcesStayWithinOne)
{
	struct fprop_local_percpu a;
	ASSERT_EQ(0, fprop_local_init_percpu(&a, GFP_KERNEL));
	// Unfolded slots on several CPUs: the rough values lag, the fraction stays sane.
	for (unsigned c = 0; c < 4; c++) {
		host_cpu_id = c;
		for (int i = 0; i < 5; i++)
			__fprop_inc_percpu(&g, &a);
	}
	host_cpu_id = 0;
	auto f = frac(&a, fprop_fraction_percpu);
	EXPECT_GT(f.second, 0u);
	EXPECT_LE(f.first, f.second);
	// Aging a small per-CPU count uses the exact sum: 20 events halve to 10.
	EXPECT_TRUE(fprop_new_period(&g, 1));
	frac(&a, fprop_fraction_percpu);
	EXPECT_EQ(10, percpu_counter_sum(&a.events));
	fprop_local_destroy_percpu(&a);
}

TEST_F(Fprop, CappedIncrementStopsAboveTheShare)
{
	percpu_counter_batch = 1;
	struct fprop_local_percpu a;
	struct fprop_local_single b;
	ASSERT_EQ(0, fprop_local_init_percpu(&a, GFP_KERNEL));
	fprop_local_init_single(&b);
	// The source's own counter folds at 8 * (1 + log2 4) = 24: fold it by hand so that the
	// share the cap looks at is exact.
	for (int i = 0; i < 10; i++) {
		__fprop_inc_single(&g, &b);
		__fprop_inc_percpu_max(&g, &a, 512);
		percpu_counter_set(&a.events, percpu_counter_sum(&a.events));
	}
	s64 na = percpu_counter_sum(&a.events);
	s64 total = percpu_counter_sum(&g.events);
	EXPECT_LE(na * 1024, total * 512 + 1024) << "at most about half of all events";
	EXPECT_GE(na, 4);
	s64 before = na;
	// Alone beyond half: no more counting.
	for (int i = 0; i < 5; i++) {
		__fprop_inc_percpu_max(&g, &a, 512);
		percpu_counter_set(&a.events, percpu_counter_sum(&a.events));
	}
	// 10 of 21, 11 of 22 are not above half; 12 of 23 is, and stays so.
	EXPECT_EQ(before + 2, percpu_counter_sum(&a.events));
	__fprop_inc_percpu_max(&g, &a, 1024);
	EXPECT_GT(percpu_counter_sum(&a.events), before) << "no cap at 1024";
	fprop_local_destroy_percpu(&a);
}

} // namespace
