// The root domain's two indexes on their own: the priority map's search by level, with the
// softirq-busy and fitness passes, and the deadline heap's order, its free CPUs and its answer.
#include <gtest/gtest.h>

#include <ombri/cpumask.h>
#include <ombri/softirq.h>
#include "../sched.h"

namespace {

constexpr u64 MS = 1000000;

struct Maps : testing::Test {
	struct cpumask saved_present = {}, saved_active = {};
	struct task_struct p = {};
	struct task_struct busy_curr = {};
	struct task_struct *saved_curr[4] = {};
	unsigned int saved_nr_cpu_ids = 0;
	void SetUp() override
	{
		// A machine of four CPUs, as far as the indexes look.
		saved_nr_cpu_ids = nr_cpu_ids;
		nr_cpu_ids = 4;
		saved_present = __cpu_present_mask;
		saved_active = __cpu_active_mask;
		for (unsigned int cpu = 0; cpu < 4; cpu++) {
			cpumask_set_cpu(cpu, &__cpu_present_mask);
			cpumask_set_cpu(cpu, &__cpu_active_mask);
			saved_curr[cpu] = cpu_rq(cpu)->curr;
		}
		cpumask_clear(&p.cpus_mask);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &p.cpus_mask);
		p.cpus_ptr = &p.cpus_mask;
		p.nr_cpus_allowed = 4;
		// A task inside softirq processing.
		busy_curr.thread_info.preempt_count = SOFTIRQ_OFFSET;
	}
	void TearDown() override
	{
		nr_cpu_ids = saved_nr_cpu_ids;
		__cpu_present_mask = saved_present;
		__cpu_active_mask = saved_active;
		for (unsigned int cpu = 0; cpu < 4; cpu++) {
			cpu_rq(cpu)->curr = saved_curr[cpu];
			per_cpu(active_softirqs, cpu) = 0;
		}
	}
	// CPU cpu runs busy_curr, inside network receive processing.
	void softirq_busy(unsigned int cpu)
	{
		cpu_rq(cpu)->curr = &busy_curr;
		per_cpu(active_softirqs, cpu) = 1U << NET_RX_SOFTIRQ;
	}
	static unsigned long bits(const struct cpumask &m) { return cpumask_bits(&m)[0]; }
};

bool fits_nowhere(struct task_struct *, int) { return false; }
bool fits_cpu3(struct task_struct *, int cpu) { return cpu == 3; }

TEST_F(Maps, ThePriorityMapAnswersTheLowestLevelBelowTheTask)
{
	struct cpu_prio_map map;
	cpu_prio_map_init(&map);
	// CPU 0 runs FIFO 50 (prio 49), CPUs 1 and 3 ordinary work, CPU 2 is idle.
	cpu_prio_map_set(&map, 0, 49);
	cpu_prio_map_set(&map, 1, MAX_RT_PRIO);
	cpu_prio_map_set(&map, 2, MAX_PRIO);
	cpu_prio_map_set(&map, 3, DEFAULT_PRIO);
	EXPECT_EQ(map.cpu_level[0], 52);
	EXPECT_EQ(map.cpu_level[1], 1);
	EXPECT_EQ(map.cpu_level[2], 0);
	EXPECT_EQ(map.cpu_level[3], 1);
	struct cpumask out;
	struct Case {
		int prio;
		int found;
		unsigned long cpus;
	};
	// The idle CPU first; a task no more urgent than CPU 0's finds none at its level.
	const Case cases[] = { { 60, 1, 0x4 }, { 49, 1, 0x4 }, { 48, 1, 0x4 }, { DEFAULT_PRIO, 1, 0x4 } };
	for (const Case &c : cases) {
		p.prio = c.prio;
		cpumask_clear(&out);
		EXPECT_EQ(cpu_prio_map_find(&map, &p, &out), c.found) << c.prio;
		EXPECT_EQ(bits(out), c.cpus) << c.prio;
	}
	// With the idle CPU gone, an ordinary task finds nothing, FIFO 51 the ordinary CPUs and
	// FIFO 50 no more than that: equal priority is no candidate.
	cpu_prio_map_set(&map, 2, CPU_PRIO_INVALID);
	p.prio = DEFAULT_PRIO;
	EXPECT_EQ(cpu_prio_map_find(&map, &p, &out), 0);
	p.prio = 48;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0xaUL);
	cpu_prio_map_set(&map, 1, 49);
	cpu_prio_map_set(&map, 3, 49);
	p.prio = 49;
	EXPECT_EQ(cpu_prio_map_find(&map, &p, nullptr), 0);
	p.prio = 48;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0xbUL);
	// A level's count follows its CPUs.
	EXPECT_EQ(map.levels[52].count, 3);
	EXPECT_EQ(map.levels[1].count, 0);
	// Allowed CPUs narrow the answer.
	cpumask_clear_cpu(0, &p.cpus_mask);
	cpumask_clear_cpu(1, &p.cpus_mask);
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x8UL);
}

TEST_F(Maps, SoftirqBusyCpusAreLeftToTheTopPriority)
{
	struct cpu_prio_map map;
	cpu_prio_map_init(&map);
	cpu_prio_map_set(&map, 0, 49);
	cpu_prio_map_set(&map, 1, MAX_PRIO);
	cpu_prio_map_set(&map, 2, MAX_RT_PRIO);
	cpu_prio_map_set(&map, 3, MAX_RT_PRIO);
	softirq_busy(1);
	struct cpumask out;
	// FIFO 98 (prio 1) passes over the busy idle CPU to the ordinary ones; FIFO 99 takes it.
	p.prio = 1;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0xcUL);
	p.prio = 0;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x2UL);
	// Busy everywhere below it, FIFO 98 gets the busy CPUs after all.
	softirq_busy(0);
	softirq_busy(2);
	softirq_busy(3);
	p.prio = 1;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x2UL);
	// Pending work alone, with the CPU's current task outside softirq processing, is not busy.
	busy_curr.thread_info.preempt_count = 0;
	ASSERT_EQ(cpu_prio_map_find(&map, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x2UL);
	EXPECT_FALSE(rt_cpu_busy_with_softirq(&busy_curr, 1));
}

TEST_F(Maps, AFitnessTestNarrowsOrFallsBackToThePlainAnswer)
{
	struct cpu_prio_map map;
	cpu_prio_map_init(&map);
	for (int cpu = 0; cpu < 4; cpu++)
		cpu_prio_map_set(&map, cpu, MAX_RT_PRIO);
	cpu_prio_map_set(&map, 2, MAX_PRIO);
	struct cpumask out;
	p.prio = 10;
	// CPU 3 is the only fit: the idle CPU 2 does not fit, so the next level answers.
	ASSERT_EQ(cpu_prio_map_find_fit(&map, &p, &out, fits_cpu3), 1);
	EXPECT_EQ(bits(out), 0x8UL);
	ASSERT_EQ(cpu_prio_map_find_fit(&map, &p, &out, fits_nowhere), 1);
	EXPECT_EQ(bits(out), 0x4UL);
}

TEST_F(Maps, TheDeadlineHeapAnswersTheLatestEarliestDeadline)
{
	struct cpu_deadline_heap h;
	cpu_deadline_heap_init(&h);
	cpu_deadline_heap_set(&h, 2, 10 * MS);
	cpu_deadline_heap_set(&h, 0, 30 * MS);
	cpu_deadline_heap_set(&h, 1, 20 * MS);
	EXPECT_EQ(h.size, 3);
	EXPECT_EQ(h.elements[0].cpu, 0);
	EXPECT_TRUE(cpumask_empty(&h.free_cpus));
	struct cpumask out;
	struct Case {
		u64 deadline;
		int found;
		unsigned long cpus;
	};
	// Only a deadline before the root's own preempts it: 30 ms itself does not.
	const Case cases[] = { { 25 * MS, 1, 0x1 }, { 30 * MS - 1, 1, 0x1 }, { 30 * MS, 0, 0 }, { 35 * MS, 0, 0 } };
	for (const Case &c : cases) {
		p.dl.deadline = c.deadline;
		cpumask_clear(&out);
		EXPECT_EQ(cpu_deadline_heap_find(&h, &p, &out), c.found) << c.deadline;
		EXPECT_EQ(bits(out), c.cpus) << c.deadline;
	}
	// The root's CPU not allowed: none.
	cpumask_clear_cpu(0, &p.cpus_mask);
	p.dl.deadline = 25 * MS;
	EXPECT_EQ(cpu_deadline_heap_find(&h, &p, nullptr), 0);
	cpumask_set_cpu(0, &p.cpus_mask);
	// Clearing the root promotes the latest left, and frees the CPU.
	cpu_deadline_heap_clear(&h, 0);
	EXPECT_EQ(h.size, 2);
	EXPECT_EQ(h.elements[0].cpu, 1);
	EXPECT_EQ(h.elements[0].dl, 20 * MS);
	EXPECT_EQ(h.elements[0].idx, -1);
	EXPECT_EQ(h.elements[1].idx, 0);
	ASSERT_EQ(cpu_deadline_heap_find(&h, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x1UL);
	// An update re-sorts: CPU 2's deadline moving past CPU 1's puts it on top.
	cpu_deadline_heap_clear_free(&h, 0);
	cpu_deadline_heap_set(&h, 2, 40 * MS);
	EXPECT_EQ(h.elements[0].cpu, 2);
	EXPECT_EQ(h.elements[h.elements[1].idx].cpu, 1);
	p.dl.deadline = 35 * MS;
	ASSERT_EQ(cpu_deadline_heap_find(&h, &p, &out), 1);
	EXPECT_EQ(bits(out), 0x4UL);
	// An inactive CPU is never the answer.
	cpumask_clear_cpu(2, &__cpu_active_mask);
	EXPECT_EQ(cpu_deadline_heap_find(&h, &p, nullptr), 0);
}

// Admission arithmetic: 95% of one CPU for one task, then nothing more; 38 tasks of 10% on
// four CPUs, not 39.
TEST(DeadlineBandwidth, OverflowAtTheRootDomainsLimit)
{
	EXPECT_EQ(dl_ratio(1000000000, 950000000), 996147ULL);
	EXPECT_EQ(dl_ratio(100000000, 10000000), 104857ULL);
	EXPECT_EQ(dl_ratio(1000000000, 1024), 1ULL);
	EXPECT_EQ(dl_ratio(0, 1024), 0ULL);
	EXPECT_EQ(dl_ratio(100, RUNTIME_INF), 1ULL << 20);
	struct dl_bw b = {};
	b.bw = 996147;
	EXPECT_FALSE(dl_bw_overflow(&b, 1, 0, 996147));
	b.total_bw = 996147;
	EXPECT_TRUE(dl_bw_overflow(&b, 1, 0, 1));
	// A change of its own bandwidth counts the old one out first.
	EXPECT_FALSE(dl_bw_overflow(&b, 1, 996147, 996147));
	b.total_bw = 37 * 104857ULL;
	EXPECT_FALSE(dl_bw_overflow(&b, 4, 0, 104857));
	b.total_bw = 38 * 104857ULL;
	EXPECT_TRUE(dl_bw_overflow(&b, 4, 0, 104857));
	b.bw = ~0ULL;
	EXPECT_FALSE(dl_bw_overflow(&b, 1, 0, 1ULL << 40));
}

} // namespace
