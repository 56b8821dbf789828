// The fair class's arithmetic: scaled tunables, periods, slices and weighted time.
#include <gtest/gtest.h>

#include <ombri/cpumask.h>
#include "../sched.h"

namespace {

// Runs the scaling with `n` CPUs online and puts the single boot CPU back.
void scale_for_cpus(unsigned int n)
{
	cpumask_clear(&__cpu_online_mask);
	for (unsigned int cpu = 0; cpu < n; cpu++)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	fair_scale_tunables();
	cpumask_clear(&__cpu_online_mask);
	cpumask_set_cpu(0, &__cpu_online_mask);
}

TEST(FairTunables, ScaleWithTheCpuCount)
{
	struct Case {
		unsigned int scaling, cpus;
		unsigned int latency, min_granularity, wakeup_granularity;
	};
	const Case cases[] = {
		{ SCHED_TUNABLESCALING_LOG, 8, 24000000, 3000000, 4000000 },
		{ SCHED_TUNABLESCALING_LOG, 1, 6000000, 750000, 1000000 },
		{ SCHED_TUNABLESCALING_LOG, 4, 18000000, 2250000, 3000000 },
		// More than eight CPUs count as eight.
		{ SCHED_TUNABLESCALING_LOG, 12, 24000000, 3000000, 4000000 },
		{ SCHED_TUNABLESCALING_LINEAR, 8, 48000000, 6000000, 8000000 },
		{ SCHED_TUNABLESCALING_NONE, 8, 6000000, 750000, 1000000 },
	};
	for (const Case &c : cases) {
		sysctl_sched_tunable_scaling = c.scaling;
		scale_for_cpus(c.cpus);
		EXPECT_EQ(sysctl_sched_latency, c.latency) << c.scaling << "/" << c.cpus;
		EXPECT_EQ(sysctl_sched_min_granularity, c.min_granularity) << c.scaling << "/" << c.cpus;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, c.wakeup_granularity) << c.scaling << "/" << c.cpus;
	}
	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
	scale_for_cpus(1);
}

TEST(FairPeriod, LatencyUpToEightTasksThenMinimumGranularityEach)
{
	scale_for_cpus(1);
	EXPECT_EQ(fair_period(1), 6000000U);
	EXPECT_EQ(fair_period(8), 6000000U);
	EXPECT_EQ(fair_period(9), 6750000U);
	EXPECT_EQ(fair_period(16), 12000000U);
}

struct sched_entity entity(int nice)
{
	struct sched_entity se = {};
	se.load.weight = (unsigned long)sched_prio_to_weight[nice + 20] << SCHED_FIXEDPOINT_SHIFT;
	se.load.inv_weight = sched_prio_to_wmult[nice + 20];
	se.runnable_weight = se.load.weight;
	return se;
}

TEST(FairSlice, ShareOfThePeriodByWeight)
{
	scale_for_cpus(1);
	struct cfs_rq q = {};
	struct sched_entity a = entity(0), b = entity(5);
	// Two queued entities: the period split 1024:335.
	a.on_rq = b.on_rq = 1;
	q.nr_running = 2;
	q.load.weight = a.load.weight + b.load.weight;
	EXPECT_NEAR((double)fair_entity_slice(&q, &a), 6000000.0 * 1024 / 1359, 2000);
	EXPECT_NEAR((double)fair_entity_slice(&q, &b), 6000000.0 * 335 / 1359, 2000);
	// An entity not yet queued counts itself in: nine tasks in all.
	struct sched_entity c = entity(0);
	q.nr_running = 8;
	q.load.weight = 8 * c.load.weight;
	EXPECT_NEAR((double)fair_entity_slice(&q, &c), 6750000.0 / 9, 2);
}

TEST(FairDelta, VirtualTimeRunsInverseToWeight)
{
	struct sched_entity n0 = entity(0), n5 = entity(5), nm20 = entity(-20), n19 = entity(19);
	EXPECT_EQ(fair_delta(1000000, &n0), 1000000U);
	EXPECT_NEAR((double)fair_delta(1000000, &n5), 1000000.0 * 1024 / 335, 1000);
	EXPECT_NEAR((double)fair_delta(1000000, &nm20), 1000000.0 * 1024 / 88761, 2);
	EXPECT_NEAR((double)fair_delta(1000000, &n19), 1000000.0 * 1024 / 15, 1000);
	// Large deltas do not overflow the 64x32 multiply.
	EXPECT_NEAR((double)fair_delta(1ULL << 40, &n5), (double)(1ULL << 40) * 1024 / 335, 1e9);
}

} // namespace
