// Placement and balancing filters on machines of unequal CPUs, with the host's eight
// simulated CPUs split into clusters: which CPUs a task fits by its boost and clamp, the
// spreading mode each balance runs in, a push held back while its destination is reserved
// and the misfit task moved once it is free, and a small CPU that takes a task too big for
// it only when no other is there and never one back from I/O wait.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "balance_fixture.h"
#include "topology_fixture.h"

#include <ombri/sched_clock.h>
#include <trace/events/sched.h>

namespace {

using namespace balance_fixture;
using namespace topology_fixture;

const bool eight_cpus = (sleepers::machine_cpus = 8, true);

// A jiffy for every CPU the test does not hold.
void all_cpus_tick(void)
{
	jiffies_advance(1);
	unsigned long before = sleepers::wheel_ticks.load();
	for (unsigned int cpu = 1; cpu < 8; cpu++)
		host_post_interrupt(cpu, HOST_IRQ_TICK);
	wait_until([&] { return sleepers::wheel_ticks.load() >= before + 7; });
}

// Two clusters: CPUs 0-3 at half the capacity of 4-7.
void two_clusters(void)
{
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {512, 512, 512, 512, 1024, 1024, 1024, 1024});
	rebuild();
}

// What each balance run reported.
struct lb_run {
	int cpu, idle, cont;
	unsigned long group;
	int moved, active, prefer_spread;
	unsigned long when;
};
constexpr int MAX_RUNS = 1 << 16;
lb_run runs[MAX_RUNS];
std::atomic<int> nr_runs;

void lb_probe(void *, int cpu, enum cpu_idle_type idle, int balance, unsigned long group_mask, int, unsigned long,
	      unsigned int, int ld_moved, unsigned int, int active_balance, int, int prefer_spread)
{
	int at = nr_runs.fetch_add(1);
	if (at < MAX_RUNS)
		runs[at] = {cpu, (int)idle, balance, group_mask, ld_moved, active_balance, prefer_spread, jiffies};
}

struct LbRuns {
	LbRuns()
	{
		nr_runs = 0;
		EXPECT_EQ(register_trace_sched_load_balance(lb_probe, nullptr), 0);
	}
	~LbRuns() { unregister_trace_sched_load_balance(lb_probe, nullptr); }
	std::vector<lb_run> of(int cpu, unsigned long group) const
	{
		std::vector<lb_run> out;
		int n = nr_runs.load() < MAX_RUNS ? nr_runs.load() : MAX_RUNS;
		for (int i = 0; i < n; i++)
			if (runs[i].cpu == cpu && runs[i].group == group)
				out.push_back(runs[i]);
		return out;
	}
};

int sleeper(void *) { return sleep_until_stopped(TASK_INTERRUPTIBLE); }

// A spinner that keeps its CPU's stopper waiting while `stopper_held` is set.
std::atomic<bool> stopper_held;
int holding_spin(void *arg)
{
	auto *s = static_cast<spinner *>(arg);
	preempt_disable();
	s->started = true;
	while (stopper_held && !s->stop) {
		local_irq_disable();
		local_irq_enable();
	}
	preempt_enable();
	return spin(arg);
}

TEST(AsymFilters, FitByBoostClampAndMargin)
{
	// Three capacities: the two above the smallest count as siblings.
	set_topology({{0, 1}, {2, 3}, {4, 5, 6, 7}}, {512, 512, 768, 768, 1024, 1024, 1024, 1024});
	rebuild();
	EXPECT_EQ(min_max_possible_capacity(), 512UL);
	for (int cpu = 0; cpu < 8; cpu++)
		EXPECT_EQ(is_asym_cap_cpu(cpu), cpu >= 2) << cpu;
	EXPECT_TRUE(asym_cap_siblings(2, 6));
	EXPECT_FALSE(asym_cap_siblings(1, 6));

	struct task_struct *p = kthread_create(sleeper, nullptr, "fits");
	ASSERT_FALSE(IS_ERR(p));
	kthread_bind(p, 0);
	set_task_cpu(p, 0);
	ASSERT_EQ(task_cpu(p), 0u);
	u64 now = sched_clock();
	struct row {
		int boost;
		u64 period, expires;
		unsigned int clamp_min;
		unsigned long util;
		const char *fits; // on CPUs 0 (512), 2 (768) and 4 (1024)
		int boost_after;
	} rows[] = {
		{0, 0, 0, 0, 100, "111", 0},
		{1, 0, 0, 0, 100, "011", 1},
		{2, 0, 0, 0, 100, "001", 2},
		{3, 0, 0, 0, 100, "001", 3},
		// A floor asked for keeps the task off the smallest CPUs only.
		{0, 0, 0, 1, 100, "011", 0},
		// The up margin of 1078 on 768: 729 fits (785862 < 786432), 730 does not.
		{0, 0, 0, 0, 729, "011", 0},
		{0, 0, 0, 0, 730, "001", 0},
		// A boost whose period has passed is over before the test; one still running is not.
		{2, 1000000, 1, 0, 100, "111", 0},
		{2, 1000000, now + 3600ULL * 1000000000ULL, 0, 100, "001", 2},
	};
	for (const auto &r : rows) {
		p->boost = r.boost;
		p->boost_period = r.period;
		p->boost_expires = r.expires;
		p->uclamp_req[UCLAMP_MIN] = {r.clamp_min, r.clamp_min ? 1u : 0u};
		p->se.avg.util_avg = r.util;
		p->se.avg.util_est.ewma = 0;
		std::string got;
		for (int cpu : {0, 2, 4})
			got += fair_task_fits_cpu(p, cpu) ? '1' : '0';
		EXPECT_EQ(got, r.fits) << "boost " << r.boost << " clamp " << r.clamp_min << " util " << r.util;
		EXPECT_EQ(p->boost, r.boost_after);
	}
	// The margin itself: 900 x 1078 = 970200 needs more than 947 x 1024 = 969728 and less
	// than 948 x 1024 = 970752.
	p->boost = 0;
	p->boost_period = p->boost_expires = 0;
	p->uclamp_req[UCLAMP_MIN] = {0, 0};
	p->se.avg.util_avg = 900;
	EXPECT_FALSE(fair_fits_with_margin(p, 947, 0));
	EXPECT_TRUE(fair_fits_with_margin(p, 948, 0));
	kthread_stop(p);

	// Two capacities make no siblings.
	two_clusters();
	for (int cpu = 0; cpu < 8; cpu++)
		EXPECT_FALSE(is_asym_cap_cpu(cpu)) << cpu;
}

// One balance of cpu at the level, from a task: whether it ran spreading. Other CPUs may
// balance meanwhile; the run of this CPU and kind is the last one it reported.
char spread_of(int cpu, int level, enum cpu_idle_type idle)
{
	int cont = 1;
	nr_runs = 0;
	rcu_read_lock();
	fair_balance_domain(cpu, cpu_rq(cpu), domain(cpu, level), idle, &cont);
	rcu_read_unlock();
	char got = '?';
	for (int i = 0; i < nr_runs.load() && i < MAX_RUNS; i++)
		if (runs[i].cpu == cpu && runs[i].idle == (int)idle)
			got = runs[i].prefer_spread ? '1' : '0';
	return got;
}

TEST(AsymFilters, SpreadingModeOfEachBalance)
{
	two_clusters();
	// By value: CPU 0 idle, CPU 0 newly idle, CPU 4 idle, CPU 4 newly idle. A busy CPU
	// never spreads, nor does the asymmetric level, which neither CPU is a sibling in.
	const char *want[] = {"0000", "1100", "1111", "0100", "0101", "0000"};
	LbRuns seen;
	run_in_task([&] {
		for (unsigned int v = 0; v < 6; v++) {
			sysctl_sched_prefer_spread = v;
			std::string mc, die, busy;
			for (int cpu : {0, 4}) {
				for (auto idle : {CPU_IDLE, CPU_NEWLY_IDLE}) {
					for (int level = 0; level < 2; level++) {
						(level ? die : mc) += spread_of(cpu, level, idle);
					}
				}
				busy += spread_of(cpu, 0, CPU_NOT_IDLE);
			}
			EXPECT_EQ(mc, want[v]) << "value " << v;
			EXPECT_EQ(die, "0000") << "value " << v;
			EXPECT_EQ(busy, "00") << "value " << v;
		}
		sysctl_sched_prefer_spread = 0;
	});
}

TEST(AsymFilters, MisfitTaskWaitsForAReservedBigCpuThenIsPushed)
{
	two_clusters();
	struct sched_domain *die = domain(4, 1);
	ASSERT_NE(die, nullptr);
	ASSERT_TRUE(die->flags & SD_ASYM_CPUCAPACITY);
	// A push already bound for CPU 4 holds it.
	mark_reserved(4);
	LbRuns seen;
	std::vector<spinner> v(1);
	stopped_at_end stop_v{v};
	stopper_held = true;
	start_on(v[0], 1, mask_of({1, 4}), all_cpus_tick, holding_spin);
	// The spinner outgrows CPU 1: CPU 4 finds the misfit group at each balance, one jiffy
	// apart, and asks for no push while it is reserved.
	ASSERT_TRUE(wait_until([&] {
		all_cpus_tick();
		return seen.of(4, 0x0f).size() >= 4;
	}));
	std::vector<lb_run> held = seen.of(4, 0x0f);
	EXPECT_NE(cpu_rq(1)->misfit_task_load, 0UL);
	for (const auto &r : held) {
		EXPECT_EQ(r.active, 0);
		EXPECT_EQ(r.cont, 0);
		EXPECT_EQ(r.idle, CPU_IDLE);
	}
	// Once the misfit is seen, the next balance is due a jiffy later (another CPU balancing
	// on CPU 4's behalf in the same jiffy may add a run).
	bool one_jiffy = false;
	for (size_t i = 2; i < held.size(); i++) {
		EXPECT_LE(held[i].when - held[i - 1].when, 1UL) << i;
		one_jiffy |= held[i].when - held[i - 1].when == 1;
	}
	EXPECT_TRUE(one_jiffy);
	EXPECT_EQ(cpu_of(v[0]), 1);
	EXPECT_TRUE(is_reserved(4));

	// Free, CPU 4 asks CPU 1's stopper for a push (which waits until the spinner lets it
	// run), reserves itself and counts the push as failures enough for the next one.
	clear_reserved(4);
	auto pushed = [&] {
		for (const auto &r : seen.of(4, 0x0f))
			if (r.active == 1)
				return true;
		return false;
	};
	ASSERT_TRUE(wait_until([&] {
		all_cpus_tick();
		return pushed();
	}));
	EXPECT_TRUE(is_reserved(4));
	EXPECT_TRUE(cpu_rq(1)->push_requested);
	EXPECT_EQ(die->nr_balance_failed, die->cache_nice_tries + 9);
	// The push moves the task and frees CPU 4.
	stopper_held = false;
	ASSERT_TRUE(wait_until([&] {
		all_cpus_tick();
		return cpu_of(v[0]) == 4 && !is_reserved(4) && !cpu_rq(1)->push_requested;
	}));
	EXPECT_EQ(die->nr_balance_failed, 0u);
}

// A spinner marked from its start as back from I/O wait, so that no balance moves it to a
// small CPU until the test clears the mark.
int iowaited_spin(void *arg)
{
	current->in_iowait = 1;
	return spin(arg);
}

TEST(AsymFilters, TaskPinnedAwayFromTheBalancingCpuGoesToAnotherOfItsGroup)
{
	// Two clusters of one capacity: CPU 4 balances the upper one against the lower.
	set_topology({{0, 1, 2, 3}, {4, 5, 6, 7}}, {});
	rebuild();
	struct sched_domain *die = domain(4, 1);
	ASSERT_NE(die, nullptr);
	ASSERT_EQ(cpumask_bits(&die->groups->span)[0], 0xf0UL);
	// Spinners on CPU 1 that may run on CPU 5 but not on CPU 4: a balance of CPU 4 can move
	// them only by sending them to CPU 5 instead (whether CPU 4 runs it at its tick or an idle
	// balancer runs it on its behalf). CPU 5 is kept busy so that it never pulls for itself.
	LbRuns seen;
	std::vector<spinner> blocker(1), v(3);
	stopped_at_end stop_blocker{blocker}, stop_v{v};
	start_on(blocker[0], 5, mask_of({5}), all_cpus_tick);
	for (auto &s : v)
		start_on(s, 1, mask_of({1, 5}), all_cpus_tick);
	auto cpu4_moved = [&] {
		int n = nr_runs.load() < MAX_RUNS ? nr_runs.load() : MAX_RUNS;
		for (int i = 0; i < n; i++)
			if (runs[i].cpu == 4 && runs[i].moved > 0)
				return true;
		return false;
	};
	ASSERT_TRUE(wait_until([&] {
		all_cpus_tick();
		return cpu4_moved();
	}));
	EXPECT_GE(on_cpu(v, 5), 1);
	EXPECT_EQ(on_cpu(v, 4), 0);
}

// One newly-idle balance of CPU 1 over both clusters, from a task: the tasks it pulled.
int newly_idle_pull_to_1(void)
{
	int moved = 0;
	run_in_task([&] {
		int cont = 1;
		rcu_read_lock();
		moved = fair_balance_domain(1, cpu_rq(1), domain(1, 1), CPU_NEWLY_IDLE, &cont);
		rcu_read_unlock();
	});
	return moved;
}

TEST(AsymFilters, SmallCpuTakesABigTaskOnlyWhenNoneFitsAndNeverOneBackFromIoWait)
{
	two_clusters();
	// Two spinners on each big CPU, each also allowed on CPU 1; none fits CPU 1.
	std::vector<spinner> v(8);
	stopped_at_end stop_v{v};
	for (int i = 0; i < 8; i++)
		start_on(v[i], 4 + i / 2, mask_of({4 + i / 2, 1}), all_cpus_tick, iowaited_spin);
	// The big cluster is overloaded once its CPUs' utilisation shows they are full, and
	// each task has grown too big for CPU 1.
	ASSERT_TRUE(wait_until([&] {
		all_cpus_tick();
		unsigned long util = 0;
		for (int cpu = 4; cpu < 8; cpu++)
			util += cpu_util(cpu);
		for (auto &s : v)
			if (fair_task_fits_cpu(s.task, 1))
				return false;
		return util * domain(1, 1)->imbalance_pct > 4096 * 100;
	}));
	ASSERT_EQ(on_cpu(v, 1), 0);
	// Back from I/O wait, they stay on the big CPUs: to CPU 1 every one of them counts as
	// pinned, and nothing moves.
	EXPECT_EQ(newly_idle_pull_to_1(), 0);
	EXPECT_EQ(on_cpu(v, 1), 0);

	// Without the mark, though none fits CPU 1, a balance takes one anyway rather than leave
	// the small CPU idle (CPU 1 may get there itself too).
	for (auto &s : v)
		s.task->in_iowait = 0;
	ASSERT_TRUE(wait_until([&] {
		if (on_cpu(v, 1) == 0)
			newly_idle_pull_to_1();
		return on_cpu(v, 1) >= 1;
	}));
}

} // namespace
