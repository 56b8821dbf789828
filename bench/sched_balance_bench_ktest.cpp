// Benchmark under QEMU with instruction counting (-icount shift=0: one nanosecond of guest
// time per instruction), one run: a pair of tasks on two CPUs waking each other, bound to
// their CPUs (no placement) and then free to move (wake-up placement chooses each time);
// and the periodic balance walk of a busy CPU with a balance due against one without.
//   tools/qemu-run --image build/image/Image-test --ktest sched_balance_bench --smp 4 --icount
#include "ping_pong.h"

#include <ombri/completion.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/jiffies.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>

#include "../kernel/sched/sched.h"

namespace {

using namespace ping_pong;

// Instructions per round trip; the tasks start on CPUs 1 and 2.
u64 per_round(struct ktest *t, bool pinned)
{
	struct task_struct *a, *b;
	bool made = make_pair(&a, &b);
	KTEST_EXPECT(t, made);
	if (!made)
		return 0;
	struct cpumask one, two;
	cpumask_clear(&one);
	cpumask_clear(&two);
	cpumask_set_cpu(1, &one);
	cpumask_set_cpu(2, &two);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(a, &one), 0);
	KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(b, &two), 0);
	wake_up_process(b);
	wake_up_process(a);
	if (!pinned) {
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(a, cpu_possible_mask), 0);
		KTEST_EXPECT_EQ(t, set_cpus_allowed_ptr(b, cpu_possible_mask), 0);
	}
	wait_for_completion(&done);
	return elapsed / kRounds;
}

void cross_cpu_wakeups(struct ktest *t)
{
	u64 pinned = per_round(t, true);
	u64 free = per_round(t, false);
	pr_info("sched balance bench: %llu instructions per round trip pinned, %llu placed\n", pinned, free);
	// The row `make bench` gathers: the placed pair against the pinned one (peer / ours).
	if (pinned && free)
		printk("bench-row\twake-ups across CPUs, placed (pinned)\t%llu insns\t%llu insns\t%llu.%02llu\n",
		       (unsigned long long)free, (unsigned long long)pinned, (unsigned long long)(pinned / free),
		       (unsigned long long)(pinned * 100 / free % 100));
	KTEST_EXPECT(t, pinned && free);
}

// The periodic walk on this CPU, with every domain's balance due or none.
u64 walk_cost(bool due)
{
	struct rq *rq = this_rq();
	constexpr int kWalks = 200;
	u64 total = 0;
	for (int i = 0; i < kWalks; i++) {
		struct sched_domain *sd;
		rcu_read_lock();
		for_each_domain(rq->cpu_id, sd)
			sd->last_balance = due ? jiffies - 10 * HZ : jiffies;
		rcu_read_unlock();
		u64 start = ktime_get_ns();
		fair_rebalance_domains(rq, CPU_NOT_IDLE);
		total += ktime_get_ns() - start;
	}
	return total / kWalks;
}

int walker(void *arg)
{
	u64 *out = static_cast<u64 *>(arg);
	out[0] = walk_cost(false);
	out[1] = walk_cost(true);
	complete(&done);
	return 0;
}

void busy_tick_balance(struct ktest *t)
{
	static u64 costs[2];
	init_completion(&done);
	struct task_struct *w = kthread_create(walker, costs, "bench-walk");
	KTEST_EXPECT(t, !IS_ERR(w));
	if (IS_ERR(w))
		return;
	kthread_bind(w, 3);
	wake_up_process(w);
	wait_for_completion(&done);
	pr_info("sched balance bench: %llu instructions per balance walk with none due, %llu with every domain due\n",
		costs[0], costs[1]);
	if (costs[0] && costs[1])
		printk("bench-row\tbusy tick's balance walk, every domain due (none due)\t%llu insns\t%llu insns\t%llu.%02llu\n",
		       (unsigned long long)costs[1], (unsigned long long)costs[0],
		       (unsigned long long)(costs[0] / costs[1]), (unsigned long long)(costs[0] * 100 / costs[1] % 100));
	KTEST_EXPECT(t, costs[1] > costs[0]);
}

const struct ktest_case sched_balance_bench_cases[] = {
	KTEST_CASE(cross_cpu_wakeups),
	KTEST_CASE(busy_tick_balance),
	{},
};

} // namespace

KTEST_SUITE(sched_balance_bench, sched_balance_bench_cases);
