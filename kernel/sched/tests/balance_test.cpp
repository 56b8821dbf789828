// The fair class's balancing on the host's four simulated CPUs: real spinning tasks piled
// on one CPU are pulled by the idle CPUs' periodic balance and by a CPU going idle, a task
// pinned away from the balancing CPU stays, and the load-tracking figures the balancer
// reads follow what the tasks do.
#include <gtest/gtest.h>
#include <atomic>
#include <vector>

#include "../../locking/tests/sleepers.h"

#include <ombri/sched_nohz.h>
#include <ombri/softirq.h>
#include "../sched.h"
#include "sched_test_helpers.h"
#include "balance_fixture.h"

namespace {

using namespace balance_fixture;

TEST(Balance, IdleCpusPullFromACrowdedOne)
{
	ASSERT_NE(cpu_rq(1)->sd, nullptr) << "domains are built at start";
	std::vector<spinner> v(6);
	struct cpumask allowed = mask_of({1, 2, 3});
	for (auto &s : v)
		start_on(s, 1, allowed);
	// The idle CPUs balance at their ticks; a few intervals move the pile apart.
	bool spread = wait_until([&] {
		jiffy_passes();
		return on_cpu(v, 1) == 2 && on_cpu(v, 2) == 2 && on_cpu(v, 3) == 2;
	});
	EXPECT_TRUE(spread) << on_cpu(v, 1) << " " << on_cpu(v, 2) << " " << on_cpu(v, 3);
	EXPECT_GT(cpu_rq(1)->rd->has_overload, 0);
	stop_all(v);
}

TEST(Balance, PinnedTasksStayWhereTheyAre)
{
	std::vector<spinner> v(3);
	struct cpumask only1 = mask_of({1});
	for (auto &s : v)
		start_on(s, 1, only1);
	for (int i = 0; i < 40; i++)
		jiffy_passes();
	EXPECT_EQ(on_cpu(v, 1), 3);
	stop_all(v);
}

// A CPU going idle pulls at once, without waiting for its tick, unless its balances have
// cost more than it idles on average.
int napper(void *)
{
	// Run briefly, then end: the CPU goes newly idle.
	return 0;
}

// The scheduler clock is real time on this machine: a balance during which the loaded host
// descheduled the thread seems to have cost milliseconds, and that record decays only as
// jiffies pass. Each case writes CPU 3's record itself (CPU 3 idle meanwhile): idle periods
// of avg_idle on average, the longest of which its wake-ups keep (twice the balance-cost
// cap), and balances of its domains that cost `cost`.
void set_idle_record(int cpu, u64 avg_idle, u64 cost)
{
	struct rq *rq = cpu_rq(cpu);
	WRITE_ONCE(rq->max_idle_balance_cost, avg_idle / 2);
	WRITE_ONCE(rq->avg_idle, avg_idle);
	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain(cpu, sd)
		WRITE_ONCE(sd->max_newidle_lb_cost, cost);
	rcu_read_unlock();
}

TEST(Balance, NewlyIdleCpuPullsOneTaskUnlessItsBalancesCostMoreThanItIdles)
{
	constexpr u64 kSecond = 1000000000;
	const struct {
		u64 cost;
		bool pulls;
	} cases[] = {
		{0, true},
		// Above twice the idle average: no wake-up can raise the average that far.
		{4 * kSecond, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cost);
		std::vector<spinner> v(3);
		struct cpumask only2 = mask_of({2}), allowed = mask_of({2, 3});
		for (auto &s : v)
			start_on(s, 2, only2);
		// A task on CPU 3 that ends: CPU 3 goes newly idle and pulls one spinner (at the
		// latest then; an earlier idle moment may pull one first, and the napper then
		// waits behind it until the spinners stop). It is made while nothing can be
		// pulled yet: its first run, which its creation waits for, may be on CPU 3.
		struct task_struct *t = kthread_create_on_cpu(napper, nullptr, 3, "napper");
		ASSERT_FALSE(IS_ERR(t));
		// Set before CPU 3 may pull: it may go idle as soon as the spinners may move.
		set_idle_record(3, 2 * kSecond, c.cost);
		for (auto &s : v)
			ASSERT_EQ(set_cpus_allowed_ptr(s.task, &allowed), 0);
		// Balances that found only pinned tasks there left the overload mark standing.
		ASSERT_EQ(cpu_rq(3)->rd->has_overload, 1);
		unsigned long ticks_before = balance_ticks.load();
		wake_up_process(t);
		if (c.pulls) {
			EXPECT_TRUE(wait_until([&] { return on_cpu(v, 3) >= 1; }));
		} else {
			ASSERT_TRUE(wait_until([&] { return t->exit_state != 0; }));
			settle();
			EXPECT_EQ(on_cpu(v, 3), 0);
		}
		// No tick was needed for it.
		EXPECT_EQ(balance_ticks.load(), ticks_before);
		set_idle_record(3, 2ULL * sysctl_sched_migration_cost, 0);
		stop_all(v);
		kthread_stop(t);
	}
}

// A newly idle CPU's statistics pass brings the tickless idle CPUs' decaying load up to date
// as it reads it, where the last refresh is older than this jiffy.
TEST(Balance, NewlyIdleStatisticsPassRefreshesTheIdleCpusDecayingLoad)
{
	struct rq *rq1 = cpu_rq(1);
	// No refresh kick due for two jiffies (nor a refresh by a CPU going idle): only the pass
	// may refresh CPU 1 now.
	fair_idle_blocked_update_later(cpu_possible_mask);
	// CPU 1 idles tickless with load still decaying.
	sim_task enter;
	enter.start(1, [] {
		local_irq_disable();
		nohz_balance_enter_idle(1);
		local_irq_enable();
	});
	ASSERT_TRUE(enter.finish());
	ASSERT_TRUE(wait_until([&] { return idle_cpu(1) && READ_ONCE(rq1->balance_tick_stopped); }));
	ASSERT_TRUE(fair_idle_blocked_pending());
	// Last brought up to date a jiffy ago.
	WRITE_ONCE(rq1->blocked_load_pending, 1);
	WRITE_ONCE(rq1->blocked_update_tick, jiffies - 1);
	sim_task balancer;
	balancer.start(3, [] {
		int cont = 1;
		local_irq_disable();
		rcu_read_lock();
		struct sched_domain *sd = rcu_dereference(cpu_rq(3)->sd);
		if (sd)
			fair_balance_domain(3, cpu_rq(3), sd, CPU_NEWLY_IDLE, &cont);
		rcu_read_unlock();
		local_irq_enable();
	});
	ASSERT_TRUE(balancer.finish());
	EXPECT_EQ(READ_ONCE(rq1->blocked_update_tick), jiffies);
}

} // namespace

namespace {

// The push loop of the real-time and deadline classes gives up after three tries when the
// target CPU stops being one where the task would run at once each time both queues are
// locked (another CPU raced it there).
struct race_script {
	int finds = 0, checks = 0;
	int succeed_on_try = 0;
} script;

int find_cpu2(struct task_struct *) { script.finds++; return 2; }
// Before the locks the target looks right; after them, only on the chosen try.
bool runs_at_once(struct task_struct *, struct rq *)
{
	script.checks++;
	bool locked_check = script.checks % 2 == 0;
	return !locked_check || script.checks / 2 == script.succeed_on_try;
}
bool never_next(struct rq *, struct task_struct *) { return false; }
bool in_class(const struct task_struct *) { return true; }

const struct push_class racing_class = {
	.first_pushable = nullptr,
	.find_cpu = find_cpu2,
	.runs_at_once_on = runs_at_once,
	.runs_here_next = never_next,
	.in_class = in_class,
};

TEST(PushLoop, GivesUpAfterThreeTries)
{
	struct {
		int succeed_on_try;
		bool locked;
		int finds;
	} cases[] = {
		{ 1, true, 1 },
		{ 3, true, 3 },
		{ 4, false, 3 },
		{ 0, false, 3 },
	};
	static struct task_struct p;
	struct cpumask allowed = mask_of({1, 2});
	p.cpu = 1;
	p.on_rq = ON_RQ_QUEUED;
	p.cpus_ptr = &allowed;
	struct rq *rq = cpu_rq(1);
	for (auto &c : cases) {
		script = {};
		script.succeed_on_try = c.succeed_on_try;
		local_irq_disable();
		raw_spin_lock(&rq->queue_lock);
		struct rq *target = push_lock_target(&racing_class, &p, rq);
		if (target)
			raw_spin_unlock(&target->queue_lock);
		raw_spin_unlock(&rq->queue_lock);
		local_irq_enable();
		EXPECT_EQ(target != nullptr, c.locked) << "success on try " << c.succeed_on_try;
		if (target)
			EXPECT_EQ(target, cpu_rq(2)) << "success on try " << c.succeed_on_try;
		EXPECT_EQ(script.finds, c.finds) << "success on try " << c.succeed_on_try;
	}
}

} // namespace
