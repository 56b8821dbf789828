// The deadline class on the tick machine: admission against the root domain's bandwidth,
// the share a deadline spinner gets beside a fair one, and the server's rules for yields,
// late wake-ups, constrained deadlines and replenishments that fall behind.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "sched_test_helpers.h"
#include "tick_machine.h"

#include <ombri/cpuset.h>
#include <ombri/cpu.h>
#include <ombri/errno.h>
#include <ombri/task.h>
#include <uapi/ombri/sched_types.h>

#include "sched_attrs.h"

namespace {

using console_text::without_prefixes;
using namespace tick_machine;

constexpr u64 MS = 1000000;

int idle_fn(void *) { return sleep_until_stopped(TASK_INTERRUPTIBLE); }

TEST(Deadline, FourCpusAdmitThirtyEightTenPercentTasks)
{
	ASSERT_EQ(num_active_cpus(), 4U);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.bw, 996147ULL);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
	struct task_struct *t[39];
	for (int i = 0; i < 39; i++) {
		t[i] = kthread_create(idle_fn, nullptr, "dl-%d", i);
		ASSERT_FALSE(IS_ERR(t[i]));
	}
	struct sched_attr a = dl_attr(10 * MS, 100 * MS, 100 * MS);
	for (int i = 0; i < 38; i++)
		ASSERT_EQ(sched_setattr_nocheck(t[i], &a), 0) << i;
	EXPECT_EQ(sched_setattr_nocheck(t[38], &a), -EBUSY);
	EXPECT_EQ(t[38]->policy, (unsigned)SCHED_NORMAL);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 38 * 104857ULL);
	// The same parameters again change nothing; a bigger runtime no longer fits.
	EXPECT_EQ(sched_setattr_nocheck(t[0], &a), 0);
	struct sched_attr bigger = dl_attr(11 * MS, 100 * MS, 100 * MS);
	EXPECT_EQ(sched_setattr_nocheck(t[0], &bigger), -EBUSY);
	// The real-time limit cannot drop below what was admitted: 94.9% of four CPUs holds
	// less than 38 tasks of 10%.
	EXPECT_EQ(write_row("sched_rt_runtime_us", "949000"), -EBUSY);
	EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
	EXPECT_EQ(write_row("sched_rt_runtime_us", "950000"), 0);
	// Leaving the class gives the reservations back.
	for (int i = 0; i < 38; i++)
		ASSERT_EQ(become_normal(t[i]), 0);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
	EXPECT_EQ(write_row("sched_rt_runtime_us", "949000"), 0);
	EXPECT_EQ(write_row("sched_rt_runtime_us", "950000"), 0);
	for (struct task_struct *p : t)
		kthread_stop(p);
}

// What the CPU-set controller asks: whether the CPUs under admitted tasks may shrink (28
// tasks of 10% fit in three CPUs' 95%, 29 do not), whether a task may join a set (a
// reservation taken at once in the set's root domain), and the rebuild of a root domain's
// sum from its deadline tasks.
TEST(Deadline, CpuSetCallsReserveCheckAndRebuildTheSum)
{
	constexpr u64 TENTH = 104857;
	struct task_struct *t[30];
	for (int i = 0; i < 30; i++) {
		t[i] = kthread_create(idle_fn, nullptr, "dl-cs%d", i);
		ASSERT_FALSE(IS_ERR(t[i]));
	}
	struct sched_attr a = dl_attr(10 * MS, 100 * MS, 100 * MS);
	for (int i = 0; i < 28; i++)
		ASSERT_EQ(sched_setattr_nocheck(t[i], &a), 0) << i;
	struct cpumask four, three, none;
	cpumask_clear(&four);
	cpumask_clear(&none);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &four);
	cpumask_copy(&three, &four);
	cpumask_clear_cpu(3, &three);
	EXPECT_EQ(cpuset_cpumask_can_shrink(&four, &three), 1);
	ASSERT_EQ(sched_setattr_nocheck(t[28], &a), 0);
	EXPECT_EQ(cpuset_cpumask_can_shrink(&four, &three), 0);
	EXPECT_EQ(cpuset_cpumask_can_shrink(&four, &four), 1);
	// An empty set has nothing to keep.
	EXPECT_EQ(cpuset_cpumask_can_shrink(&none, &three), 1);

	// Joining a set inside the task's root domain reserves nothing more; a set the task
	// may not leave its CPUs for is refused.
	EXPECT_EQ(task_can_attach(t[0], &three), 0);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 29 * TENTH);
	t[29]->flags |= PF_NO_SETAFFINITY;
	EXPECT_EQ(task_can_attach(t[29], &three), -EINVAL);
	t[29]->flags &= ~PF_NO_SETAFFINITY;
	// The reservation for a move: up to 38 tasks' worth, then -EBUSY; a set without an
	// active CPU has no root domain.
	for (int i = 29; i < 38; i++)
		ASSERT_EQ(dl_cpuset_can_attach(t[0], &three), 0) << i;
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 38 * TENTH);
	EXPECT_EQ(dl_cpuset_can_attach(t[0], &three), -EBUSY);
	EXPECT_EQ(dl_cpuset_can_attach(t[0], &none), -EINVAL);

	// A rebuild: cleared, then each deadline task adds its own again; the ordinary ones add
	// nothing.
	dl_clear_root_domain(cpu_rq(0)->rd);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
	for (struct task_struct *p : t)
		dl_add_task_root_domain(p);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 29 * TENTH);
	for (int i = 0; i < 29; i++)
		ASSERT_EQ(become_normal(t[i]), 0);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
	for (struct task_struct *p : t)
		kthread_stop(p);
}

// Runs fn in a kernel task and waits for it: rebuilds and hotplug sleep.
void run_in_kthread(void (*fn)())
{
	static std::atomic<bool> done;
	static void (*call)();
	done = false;
	call = fn;
	struct task_struct *t = kthread_create(
		[](void *) -> int {
			call();
			done = true;
			return sleep_until_stopped(TASK_INTERRUPTIBLE);
		},
		nullptr, "dl-rebuild");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ticks_until([&] { return done.load(); });
	kthread_stop(t);
}

// Domains rebuilt keep what was admitted: an identical partition, then a CPU going down and
// up again, each sum the deadline tasks into their root domain anew.
TEST(Deadline, AdmittedBandwidthSurvivesDomainRebuilds)
{
	constexpr u64 TENTH = 104857;
	struct task_struct *t[39];
	for (int i = 0; i < 39; i++) {
		t[i] = kthread_create(idle_fn, nullptr, "dl-rb%d", i);
		ASSERT_FALSE(IS_ERR(t[i]));
	}
	struct sched_attr a = dl_attr(10 * MS, 100 * MS, 100 * MS);
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(sched_setattr_nocheck(t[i], &a), 0) << i;
	run_in_kthread([] { rebuild_sched_domains(); });
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 20 * TENTH);
	run_in_kthread([] {
		EXPECT_EQ(cpu_down(3), 0);
		EXPECT_EQ(cpu_up(3), 0);
		// The CPU sets rebuild the domains from their hotplug work.
		cpuset_wait_for_hotplug();
	});
	// A work item queued again while it ran may run once more on another CPU's pool.
	ticks_until([] { return cpu_rq(3)->rd == cpu_rq(0)->rd; });
	run_in_kthread([] { cpuset_wait_for_hotplug(); });
	EXPECT_EQ(cpu_rq(3)->rd, cpu_rq(0)->rd);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 20 * TENTH);
	for (int i = 20; i < 38; i++)
		ASSERT_EQ(sched_setattr_nocheck(t[i], &a), 0) << i;
	EXPECT_EQ(sched_setattr_nocheck(t[38], &a), -EBUSY);
	for (int i = 0; i < 38; i++)
		ASSERT_EQ(become_normal(t[i]), 0);
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
	for (struct task_struct *p : t)
		kthread_stop(p);
}

// A deadline task on the hog CPU, driven by the test: it spins, yields, or sleeps until
// woken, and records its budget each time it comes back.
struct dl_worker {
	struct sched_attr attr = {};
	std::atomic<int> command{0};
	std::atomic<int> rounds{0};
	std::atomic<bool> started{false}, stop{false};
	long fork_result = 0;
	s64 runtime_back = 0;
	u64 deadline_back = 0, clock_back = 0;
	struct task_struct *task = nullptr;
};
enum { SPIN, YIELD, SLEEP, FORK };

int dl_work(void *arg)
{
	auto *w = static_cast<dl_worker *>(arg);
	if (sched_setattr_nocheck(current, &w->attr))
		return -1;
	w->started = true;
	while (!w->stop) {
		int cmd = w->command.exchange(SPIN);
		if (cmd == YIELD) {
			yield();
		} else if (cmd == SLEEP) {
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
		} else if (cmd == FORK) {
			w->fork_result = kernel_thread(idle_fn, nullptr, 0);
		} else {
			local_irq_disable();
			local_irq_enable();
			continue;
		}
		w->runtime_back = current->dl.runtime;
		w->deadline_back = current->dl.deadline;
		w->clock_back = task_rq(current)->clock;
		w->rounds++;
	}
	become_normal(current);
	return 0;
}

void start(dl_worker &w, u64 runtime, u64 deadline, u64 period)
{
	w.attr = dl_attr(runtime, deadline, period);
	w.task = pinned_task(dl_work, &w, HOG_CPU, "dl-work");
	ASSERT_NE(w.task, nullptr);
	wake_up_process(w.task);
	ticks_until([&] { return w.started.load(); });
}

void stop(dl_worker &w)
{
	w.stop = true;
	while (__atomic_load_n(&w.task->on_rq, __ATOMIC_ACQUIRE) || w.task->state == TASK_INTERRUPTIBLE) {
		if (w.task->state == TASK_INTERRUPTIBLE)
			wake_up_process(w.task);
		tick();
	}
	kthread_stop(w.task);
	// A reservation still active at the switch back goes at its zero-lag time.
	for (int i = 0; i < 100 && cpu_rq(0)->rd->dl_bw.total_bw; i++)
		tick();
	EXPECT_EQ(cpu_rq(0)->rd->dl_bw.total_bw, 0ULL);
}

bool asleep(struct task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING && !__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE);
}

TEST(Deadline, ASpinnerGetsItsRuntimeInEachPeriodBesideAFairOne)
{
	spinner fair;
	tick_machine::start(fair, "fair-spin", 0);
	dl_worker w;
	start(w, 10 * MS, 100 * MS, 100 * MS);
	u64 first = w.task->se.sum_exec_runtime;
	// 4 ms ticks charge 12 ms in one period and 8 in the next: 10 ms on average.
	for (int period = 0; period < 10; period++) {
		u64 before = w.task->se.sum_exec_runtime;
		tick(25);
		u64 got = w.task->se.sum_exec_runtime - before;
		EXPECT_GE(got, (10 - TICK_MS) * MS) << period;
		EXPECT_LE(got, (10 + TICK_MS) * MS) << period;
	}
	u64 total = w.task->se.sum_exec_runtime - first;
	EXPECT_GE(total, 100 * MS - TICK_MS * MS);
	EXPECT_LE(total, 100 * MS + TICK_MS * MS);
	stop(w);
	tick_machine::stop(fair);
}

TEST(Deadline, AYieldThrottlesToTheNextPeriod)
{
	dl_worker w;
	start(w, 10 * MS, 100 * MS, 100 * MS);
	u64 deadline = w.task->dl.deadline;
	w.command = YIELD;
	until([&] { return asleep(w.task) || w.task->dl.dl_throttled; });
	EXPECT_TRUE(w.task->dl.dl_throttled);
	EXPECT_EQ(w.rounds.load(), 0);
	// Back at the start of the next period, which is the old deadline, with a whole budget.
	// Each tick waits for the worker to be back or still throttled, so that no tick
	// charges it before it looks at its budget.
	for (int i = 0; i < 30 && !w.rounds; i++) {
		tick();
		until([&] { return w.rounds || w.task->dl.dl_throttled; });
	}
	ASSERT_EQ(w.rounds.load(), 1);
	EXPECT_EQ(w.runtime_back, (s64)(10 * MS));
	EXPECT_EQ(w.deadline_back, deadline + 100 * MS);
	EXPECT_GE(w.clock_back, deadline);
	stop(w);
}

TEST(Deadline, ALateWakeUpStartsAFreshInstance)
{
	dl_worker w;
	start(w, 10 * MS, 100 * MS, 100 * MS);
	tick();
	w.command = SLEEP;
	until([&] { return asleep(w.task); });
	u64 deadline = w.task->dl.deadline;
	// Past its deadline.
	tick(60);
	wake_up_process(w.task);
	until([&] { return w.rounds.load() == 1; });
	EXPECT_EQ(w.runtime_back, (s64)(10 * MS));
	EXPECT_EQ(w.deadline_back, w.clock_back + 100 * MS);
	EXPECT_GT(w.deadline_back, deadline);
	stop(w);
}

// Its children would share a bandwidth admitted once.
TEST(Deadline, ADeadlineTaskCannotFork)
{
	dl_worker w;
	start(w, 10 * MS, 100 * MS, 100 * MS);
	w.command = FORK;
	// Its round may wait for its host thread on a loaded machine: the ticks go on until it
	// is done, and a failure still stops it before its record leaves this frame.
	ticks_until([&] { return w.rounds.load() >= 1; });
	EXPECT_EQ(w.rounds.load(), 1);
	EXPECT_EQ(w.fork_result, -EAGAIN);
	stop(w);
}

// Runtime 20 ms within 50 ms in every 100 ms: it runs one tick (16 ms left) and sleeps.
// Woken 10 ms before its deadline it cannot spend 16 ms there within its density: the
// deadline stays and the budget becomes 0.4 x 10 ms. An ordinary deadline would get a new
// instance.
TEST(Deadline, AConstrainedOverflowCutsTheBudgetToTheDensityOfTheTimeLeft)
{
	struct Case {
		u64 deadline, period;
		bool constrained;
	};
	const Case cases[] = { { 50 * MS, 100 * MS, true }, { 50 * MS, 50 * MS, false } };
	for (const Case &c : cases) {
		dl_worker w;
		start(w, 20 * MS, c.deadline, c.period);
		tick();
		EXPECT_EQ(w.task->dl.runtime, (s64)(16 * MS));
		w.command = SLEEP;
		until([&] { return asleep(w.task); });
		u64 deadline = w.task->dl.deadline;
		tick(9);
		wake_up_process(w.task);
		until([&] { return w.rounds.load() == 1; });
		EXPECT_EQ(deadline - w.clock_back, 10 * MS) << c.period;
		if (c.constrained) {
			EXPECT_EQ(w.deadline_back, deadline);
			EXPECT_EQ(w.runtime_back, 3999996);
		} else {
			EXPECT_EQ(w.deadline_back, w.clock_back + 50 * MS);
			EXPECT_EQ(w.runtime_back, (s64)(20 * MS));
		}
		stop(w);
	}
}

// The clock jumps a second ahead of a throttled task's timer: the replenishment, a period
// on, is still in the past, so the instance starts afresh; the report comes once.
TEST(Deadline, AReplenishmentFarBehindStartsAfreshAndReportsOnce)
{
	testing::internal::CaptureStderr();
	dl_worker w;
	start(w, 10 * MS, 100 * MS, 100 * MS);
	for (int round = 0; round < 2; round++) {
		for (int i = 0; i < 10 && !w.task->dl.dl_throttled; i++)
			tick();
		ASSERT_TRUE(w.task->dl.dl_throttled);
		// Off its CPU before the clock jumps, or the jump is time it ran.
		until([&] { return !__atomic_load_n(&w.task->on_cpu, __ATOMIC_ACQUIRE); });
		vcycles += NSEC_PER_SEC / 16;
		tick();
		EXPECT_FALSE(w.task->dl.dl_throttled);
		EXPECT_EQ(w.task->dl.deadline - task_rq(w.task)->clock, 100 * MS);
	}
	stop(w);
	pr_info("end of the lagging run\n");
	std::string log = without_prefixes(testing::internal::GetCapturedStderr());
	const std::string line = "sched: DL replenish lagged too much\n";
	size_t at = log.find(line);
	EXPECT_NE(at, std::string::npos) << log;
	EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

} // namespace

// A FIFO task pinned to a CPU of its own that spins, or sleeps when told, until woken.
struct fifo_holder {
	std::atomic<bool> sleep_now{false}, stop{false}, spinning{false};
	struct task_struct *task = nullptr;
};

int fifo_hold(void *arg)
{
	auto *h = static_cast<fifo_holder *>(arg);
	while (!h->stop) {
		if (h->sleep_now) {
			h->spinning = false;
			set_current_state(TASK_INTERRUPTIBLE);
			if (h->sleep_now && !h->stop)
				schedule();
			__set_current_state(TASK_RUNNING);
			continue;
		}
		h->spinning = true;
		local_irq_disable();
		local_irq_enable();
	}
	return 0;
}

bool off_cpu_asleep(struct task_struct *t)
{
	return asleep(t) && !__atomic_load_n(&t->on_cpu, __ATOMIC_ACQUIRE);
}

// A FIFO 10 task that may run on CPUs 1 and 2 waits on CPU 1 behind a deadline spinner:
// nothing is overloaded, so only the starving-task rule moves it, when the FIFO 50 task on
// CPU 2 goes to sleep, and only once it has waited a quarter of a millisecond since its
// wake-up. The clock stands still between ticks, so the wait is set exactly.
TEST(Deadline, ARealTimeTaskWaitingBehindDeadlineWorkIsPulledAfterAQuarterMillisecond)
{
	// Made first: kthreadd may be on the deadline spinner's CPU, where it would not run.
	fifo_holder x;
	x.task = pinned_task(fifo_hold, &x, 2, "fifo50");
	ASSERT_NE(x.task, nullptr);
	spinner y;
	y.task = pinned_task(spin, &y, HOG_CPU, "fifo10");
	ASSERT_NE(y.task, nullptr);
	dl_worker d;
	start(d, 50 * MS, 100 * MS, 100 * MS);
	struct sched_param p50 = { 50 };
	ASSERT_EQ(sched_setscheduler_nocheck(x.task, SCHED_FIFO, &p50), 0);
	wake_up_process(x.task);
	until([&] { return x.spinning.load() && cpu_curr(2) == x.task; });

	struct sched_param p10 = { 10 };
	ASSERT_EQ(sched_setscheduler_nocheck(y.task, SCHED_FIFO, &p10), 0);
	struct cpumask both;
	cpumask_clear(&both);
	cpumask_set_cpu(1, &both);
	cpumask_set_cpu(2, &both);
	ASSERT_EQ(set_cpus_allowed_ptr(y.task, &both), 0);
	wake_up_process(y.task);
	until([&] { return task_on_rq_queued(y.task) && task_cpu(y.task) == HOG_CPU; });
	EXPECT_EQ(cpu_curr(HOG_CPU), d.task);
	EXPECT_EQ(cpu_rq(0)->rd->rt_overload_count, 0);

	const struct {
		u64 waited;
		unsigned int cpu;
	} cases[] = { { 249999, HOG_CPU }, { 250000, 2 } };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.waited);
		if (off_cpu_asleep(x.task)) {
			x.sleep_now = false;
			wake_up_process(x.task);
			until([&] { return x.spinning.load() && cpu_curr(2) == x.task; });
		}
		ASSERT_EQ(task_cpu(y.task), HOG_CPU);
		y.task->wts.last_wake_ts = walt_clock() - c.waited;
		x.sleep_now = true;
		until([&] { return off_cpu_asleep(x.task); });
		// Pulled, it runs there at once; the bound fails a missed pull instead of hanging.
		if (c.cpu == 2) {
			auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
			while (!y.spinning && std::chrono::steady_clock::now() < end)
				host_yield();
		}
		EXPECT_EQ(task_cpu(y.task), c.cpu);
		EXPECT_TRUE(task_on_rq_queued(y.task));
		EXPECT_EQ(y.spinning.load(), c.cpu == 2);
	}

	// The deadline spinner goes first: a task still waiting behind it runs only then.
	y.stop = true;
	x.stop = true;
	wake_up_process(x.task);
	stop(d);
	kthread_stop(y.task);
	kthread_stop(x.task);
}
