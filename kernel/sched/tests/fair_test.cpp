// The fair class's arithmetic: scaled tunables, periods, slices and weighted time.
#include <gtest/gtest.h>

#include <ombri/cpumask.h>
#include <ombri/sysctl.h>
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

// Reweighting on CPU 0's queue, with two queued tasks and one asleep whose load is still
// attached to the queue; every average starts full, so an entity's load average is its
// weight >> 10.
struct Reweight : testing::Test {
	struct rq *rq = cpu_rq(0);
	struct task_struct a = {}, b = {}, sleeper = {};
	void SetUp() override
	{
		rq->cpu_id = 0;
		fair_rq_init(&rq->cfs);
		INIT_LIST_HEAD(&rq->fair_tasks);
		rq->clock_update_flags = RQCF_UPDATED;
		// Every entity attached to the queue and up to date with its clock: queueing
		// accounts no time and attaches nothing again.
		rq->clock_scaled = 1ULL << 20;
		rq->cfs.avg.last_update_time = rq->clock_scaled;
		for (struct task_struct *p : { &a, &b, &sleeper }) {
			p->se.avg.last_update_time = rq->clock_scaled;
			p->sched_class = &fair_class;
			p->static_prio = p->prio = p->normal_prio = DEFAULT_PRIO;
			set_load_weight(p);
			p->se.avg.load_sum = p->se.avg.runnable_load_sum = PELT_DIVIDER_BASE;
			p->se.avg.load_avg = p->se.avg.runnable_load_avg = 1024;
			rq->cfs.avg.load_avg += 1024;
			rq->cfs.avg.load_sum += 1024ULL * PELT_DIVIDER_BASE;
		}
		rq_enqueue(rq, &a, EQ_NOCLOCK);
		rq_enqueue(rq, &b, EQ_NOCLOCK);
		// Only the queued tasks count in the runnable load.
		rq->cfs.avg.runnable_load_avg = 2 * 1024;
		rq->cfs.avg.runnable_load_sum = 2 * 1024ULL * PELT_DIVIDER_BASE;
	}
	void TearDown() override { memset(rq, 0, sizeof(*rq)); }
	bool on_fair_tasks(struct task_struct *p)
	{
		struct sched_entity *se;
		list_for_each_entry(se, &rq->fair_tasks, group_node)
			if (se == &p->se)
				return true;
		return false;
	}
};

TEST_F(Reweight, AQueuedTaskMovesItsLoadOnTheQueue)
{
	fair_reweight_task(&a, NICE_TO_PRIO(5));
	EXPECT_EQ(a.se.load.weight, 335UL << SCHED_FIXEDPOINT_SHIFT);
	EXPECT_EQ(a.se.runnable_weight, a.se.load.weight);
	EXPECT_EQ(a.se.load.inv_weight, 12820798U);
	EXPECT_EQ(rq->cfs.load.weight, (1024UL + 335) << SCHED_FIXEDPOINT_SHIFT);
	EXPECT_EQ(rq->cfs.runnable_weight, rq->cfs.load.weight);
	EXPECT_EQ(rq->cfs.nr_running, 2U);
	EXPECT_TRUE(on_fair_tasks(&a));
	EXPECT_EQ(a.se.avg.load_avg, 335UL);
	EXPECT_EQ(a.se.avg.runnable_load_avg, 335UL);
	EXPECT_EQ(rq->cfs.avg.load_avg, 2 * 1024UL + 335);
	EXPECT_EQ(rq->cfs.avg.load_sum, (2 * 1024ULL + 335) * PELT_DIVIDER_BASE);
	EXPECT_EQ(rq->cfs.avg.runnable_load_avg, 1024UL + 335);
	EXPECT_EQ(rq->cfs.avg.runnable_load_sum, (1024ULL + 335) * PELT_DIVIDER_BASE);

	// Back to nice 0 restores every sum exactly; the heaviest weight fits as well.
	fair_reweight_task(&a, NICE_TO_PRIO(-20));
	EXPECT_EQ(rq->cfs.load.weight, (1024UL + 88761) << SCHED_FIXEDPOINT_SHIFT);
	EXPECT_EQ(a.se.load.inv_weight, 48388U);
	fair_reweight_task(&a, DEFAULT_PRIO);
	EXPECT_EQ(rq->cfs.load.weight, 2 * NICE_0_LOAD);
	EXPECT_EQ(rq->cfs.avg.load_avg, 3 * 1024UL);
	EXPECT_EQ(rq->cfs.avg.runnable_load_avg, 2 * 1024UL);
}

TEST_F(Reweight, ASleepingTaskChangesOnlyItsAttachedLoad)
{
	fair_reweight_task(&sleeper, NICE_TO_PRIO(-5));
	EXPECT_EQ(sleeper.se.load.weight, 3121UL << SCHED_FIXEDPOINT_SHIFT);
	EXPECT_EQ(sleeper.se.load.inv_weight, 1376151U);
	EXPECT_EQ(sleeper.se.avg.load_avg, 3121UL);
	// Its blocked load is replaced, not added a second time; the queue's weight, runnable
	// load and list do not include it.
	EXPECT_EQ(rq->cfs.avg.load_avg, 2 * 1024UL + 3121);
	EXPECT_EQ(rq->cfs.avg.load_sum, (2 * 1024ULL + 3121) * PELT_DIVIDER_BASE);
	EXPECT_EQ(rq->cfs.load.weight, 2 * NICE_0_LOAD);
	EXPECT_EQ(rq->cfs.avg.runnable_load_avg, 2 * 1024UL);
	EXPECT_FALSE(on_fair_tasks(&sleeper));
	EXPECT_EQ(rq->cfs.nr_running, 2U);
}

// Writes `value` through the handler as the tunable behind `data`, with `cpus` online.
int write_tunable(unsigned int *data, int lo, int hi, const char *value, unsigned int cpus)
{
	struct ctl_table t = {};
	t.procname = "tunable";
	t.data = data;
	t.maxlen = sizeof(*data);
	t.mode = 0644;
	t.extra1 = &lo;
	t.extra2 = &hi;
	char buf[32];
	snprintf(buf, sizeof(buf), "%s", value);
	size_t len = strlen(buf);
	loff_t pos = 0;
	cpumask_clear(&__cpu_online_mask);
	for (unsigned int cpu = 0; cpu < cpus; cpu++)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	int ret = sched_proc_update_handler(&t, 1, buf, &len, &pos);
	cpumask_clear(&__cpu_online_mask);
	cpumask_set_cpu(0, &__cpu_online_mask);
	return ret;
}

TEST(FairTunables, AWriteIsNormalisedAndRescaledWithTheCpuCount)
{
	// Logarithmic scaling with two CPUs: factor 2.
	ASSERT_EQ(write_tunable(&sysctl_sched_latency, 100000, 1000000000, "12000000", 2), 0);
	ASSERT_EQ(write_tunable(&sysctl_sched_min_granularity, 100000, 1000000000, "1000000", 2), 0);
	ASSERT_EQ(write_tunable(&sysctl_sched_wakeup_granularity, 0, 1000000000, "3000000", 2), 0);
	EXPECT_EQ(sysctl_sched_latency, 12000000U);
	EXPECT_EQ(fair_nr_latency, 12U);
	scale_for_cpus(1);
	EXPECT_EQ(sysctl_sched_latency, 6000000U);
	EXPECT_EQ(sysctl_sched_min_granularity, 500000U);
	EXPECT_EQ(sysctl_sched_wakeup_granularity, 1500000U);
	scale_for_cpus(8);
	EXPECT_EQ(sysctl_sched_latency, 24000000U);
	EXPECT_EQ(sysctl_sched_min_granularity, 2000000U);
	EXPECT_EQ(sysctl_sched_wakeup_granularity, 6000000U);

	// A refused write changes neither the value nor the normalised ones; a rounded-up
	// latency count.
	scale_for_cpus(1);
	EXPECT_EQ(write_tunable(&sysctl_sched_latency, 100000, 1000000000, "99999", 1), -EINVAL);
	EXPECT_EQ(write_tunable(&sysctl_sched_latency, 100000, 1000000000, "6ms", 1), -EINVAL);
	EXPECT_EQ(sysctl_sched_latency, 6000000U);
	ASSERT_EQ(write_tunable(&sysctl_sched_min_granularity, 100000, 1000000000, "700000", 1), 0);
	EXPECT_EQ(fair_nr_latency, 9U);
	scale_for_cpus(1);
	EXPECT_EQ(sysctl_sched_latency, 6000000U);

	// The built-in values again.
	ASSERT_EQ(write_tunable(&sysctl_sched_min_granularity, 100000, 1000000000, "750000", 1), 0);
	ASSERT_EQ(write_tunable(&sysctl_sched_wakeup_granularity, 0, 1000000000, "1000000", 1), 0);
	EXPECT_EQ(fair_nr_latency, 8U);
}

} // namespace
