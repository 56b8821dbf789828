// Pressure stall information on the host's simulated CPUs: real tasks make the CPU's state
// mask (two runnable tasks are CPU pressure, one is not; an I/O waiter beside a runner is
// "some" only, alone it is also "full"), the report's lines, the trigger rules, and on a
// clock the tests move, the averages' decay over idle periods and one event per window.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <vector>

#include "../../locking/tests/sleepers.h"

#include <ombri/errno.h>
#include <ombri/psi.h>
#include <ombri/sched_clock.h>
#include <ombri/seq_file.h>
#include "../sched.h"
#include "sched_test_helpers.h"

namespace {

using spinner = host_spinner;
constexpr auto spin = host_spin;

void start(spinner &s, unsigned int cpu)
{
	s.task = pinned_task(spin, &s, cpu, "psi-spin");
	ASSERT_NE(s.task, nullptr);
	wake_up_process(s.task);
	ASSERT_TRUE(wait_until([&] {
		jiffy_passes();
		return s.started.load();
	}));
}

void stop(spinner &s)
{
	s.stop = true;
	wait_until([&] {
		jiffy_passes();
		return !__atomic_load_n(&s.task->on_rq, __ATOMIC_ACQUIRE);
	});
	kthread_stop(s.task);
}

u32 mask_of_cpu(int cpu) { return READ_ONCE(psi_system.pcpu[cpu].state_mask); }
bool has(u32 mask, int state) { return mask & (1U << state); }

TEST(Pressure, TwoRunnableTasksAreCpuPressureOneIsNot)
{
	spinner a, b;
	start(a, 2);
	EXPECT_TRUE(has(mask_of_cpu(2), PSI_NONIDLE));
	EXPECT_FALSE(has(mask_of_cpu(2), PSI_CPU_SOME));
	start(b, 2);
	EXPECT_TRUE(has(mask_of_cpu(2), PSI_CPU_SOME));
	EXPECT_EQ(psi_system.pcpu[2].tasks[NR_RUNNING], 2U);
	stop(b);
	EXPECT_FALSE(has(mask_of_cpu(2), PSI_CPU_SOME));
	stop(a);
	EXPECT_EQ(mask_of_cpu(2), 0U);
}

// A task that waits as block I/O does, until woken.
std::atomic<int> io_stage;
int io_waiter(void *)
{
	current->in_iowait = 1;
	set_current_state(TASK_UNINTERRUPTIBLE);
	io_stage = 1;
	schedule();
	current->in_iowait = 0;
	io_stage = 2;
	return 0;
}

TEST(Pressure, AnIoWaiterIsSomeBesideARunnerAndFullAlone)
{
	io_stage = 0;
	struct task_struct *w = pinned_task(io_waiter, nullptr, 3, "psi-io");
	ASSERT_NE(w, nullptr);
	wake_up_process(w);
	ASSERT_TRUE(wait_until([&] { return io_stage.load() == 1 && !__atomic_load_n(&w->on_rq, __ATOMIC_ACQUIRE); }));
	u32 alone = mask_of_cpu(3);
	EXPECT_TRUE(has(alone, PSI_IO_SOME));
	EXPECT_TRUE(has(alone, PSI_IO_FULL));
	spinner s;
	start(s, 3);
	u32 beside = mask_of_cpu(3);
	EXPECT_TRUE(has(beside, PSI_IO_SOME));
	EXPECT_FALSE(has(beside, PSI_IO_FULL));
	EXPECT_FALSE(has(beside, PSI_CPU_SOME));
	wake_up_process(w);
	ASSERT_TRUE(wait_until([&] {
		jiffy_passes();
		return io_stage.load() == 2;
	}));
	EXPECT_FALSE(has(mask_of_cpu(3), PSI_IO_SOME));
	stop(s);
	kthread_stop(w);
}

std::string show(enum psi_res res)
{
	static char buf[512];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(psi_show(&m, &psi_system, res), 0);
	return std::string(buf, m.count);
}

int count_lines(const std::string &s, const char *prefix)
{
	int n = 0;
	for (size_t at = 0; (at = s.find(prefix, at)) != std::string::npos; at++)
		n++;
	return n;
}

TEST(Pressure, ReportsHaveSomeAndFullLinesExceptForTheCpu)
{
	std::string cpu = show(PSI_CPU), io = show(PSI_IO), mem = show(PSI_MEM);
	EXPECT_EQ(count_lines(cpu, "some avg10="), 1) << cpu;
	EXPECT_EQ(count_lines(cpu, "full"), 0) << cpu;
	EXPECT_EQ(count_lines(io, "some avg10="), 1) << io;
	EXPECT_EQ(count_lines(io, "\nfull avg10="), 1) << io;
	EXPECT_EQ(count_lines(mem, "\nfull avg10="), 1) << mem;
	// Averages with two decimals, the total in microseconds.
	EXPECT_NE(mem.find("some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"), std::string::npos) << mem;
}

TEST(Pressure, TriggerRules)
{
	struct {
		const char *text;
		enum psi_res res;
		long expect;
	} cases[] = {
		{ "some 150000 1000000", PSI_CPU, 0 },
		{ "full 100000 1000000", PSI_CPU, -EINVAL },
		{ "full 100000 1000000", PSI_IO, 0 },
		{ "some 100000 400000", PSI_MEM, -EINVAL },
		{ "some 100000 499999", PSI_MEM, -EINVAL },
		{ "some 100000 500000", PSI_MEM, 0 },
		{ "some 100000 10000000", PSI_MEM, 0 },
		{ "some 100000 10000001", PSI_MEM, -EINVAL },
		{ "some 500001 500000", PSI_IO, -EINVAL },
		{ "some 500000 500000", PSI_IO, 0 },
		{ "some 0 500000", PSI_IO, -EINVAL },
		{ "most 1 500000", PSI_IO, -EINVAL },
	};
	sim_task t;
	t.start(1, [&] {
		for (auto &c : cases) {
			std::string text = c.text;
			std::vector<char> buf(text.begin(), text.end());
			buf.push_back('\0');
			struct psi_trigger *tr = psi_trigger_create(&psi_system, buf.data(), text.size(), c.res);
			long got = IS_ERR(tr) ? PTR_ERR(tr) : 0;
			EXPECT_EQ(got, c.expect) << c.text;
			if (!IS_ERR(tr)) {
				EXPECT_NE(psi_system.poll_states & (1U << tr->state), 0U) << c.text;
				EXPECT_NE(psi_system.poll_kworker, nullptr) << c.text;
				psi_trigger_destroy(tr);
			}
		}
		// The last trigger gone, its states and the poller go too.
		EXPECT_EQ(psi_system.poll_states, 0U);
		EXPECT_EQ(psi_system.poll_kworker, nullptr);
		EXPECT_EQ(psi_system.poll_min_period, ~0ULL);
	});
	ASSERT_TRUE(t.finish());
}

TEST(Pressure, TheShortestWindowSetsThePollPeriod)
{
	sim_task t;
	t.start(1, [&] {
		char a[] = "some 100000 2000000", b[] = "some 100000 600000";
		struct psi_trigger *ta = psi_trigger_create(&psi_system, a, sizeof(a) - 1, PSI_IO);
		struct psi_trigger *tb = psi_trigger_create(&psi_system, b, sizeof(b) - 1, PSI_IO);
		ASSERT_FALSE(IS_ERR(ta));
		ASSERT_FALSE(IS_ERR(tb));
		EXPECT_EQ(psi_system.poll_min_period, 60000000ULL);
		EXPECT_EQ(psi_system.nr_triggers[PSI_IO_SOME], 2U);
		psi_trigger_destroy(tb);
		EXPECT_EQ(psi_system.poll_min_period, 200000000ULL);
		EXPECT_EQ(psi_system.nr_triggers[PSI_IO_SOME], 1U);
		psi_trigger_destroy(ta);
	});
	ASSERT_TRUE(t.finish());
}

// A scheduler clock the tests hold still and move. Let go, it steps a microsecond at every
// read, so that the tasks of other tests still see time pass.
std::atomic<u64> virtual_ns;
std::atomic<bool> virtual_held;
u64 virtual_read(void)
{
	return virtual_held ? virtual_ns.load() : virtual_ns.fetch_add(1000);
}

// Holds the clock for the life of a test, started well past the periods and windows the
// test looks back over.
struct held_clock {
	held_clock()
	{
		static bool registered;
		if (!registered) {
			registered = true;
			sched_clock_register(virtual_read, 64, NSEC_PER_SEC);
		}
		virtual_ns += 60 * NSEC_PER_SEC;
		virtual_held = true;
	}
	~held_clock() { virtual_held = false; }
};

// Idle sampling periods decay the averages as zero samples, each by its factor out of 2048
// (1677, 1981, 2034): a 100% average after one period, two (one of them missed) and five.
TEST(Pressure, IdlePeriodsDecayTheAveragesByTheirFactors)
{
	constexpr u64 period = 2004000000ULL;
	struct {
		u64 missed;
		unsigned long avg10, avg60, avg300;
	} cases[] = {
		{ 0, 167700, 198100, 203400 },
		{ 1, 137320, 191619, 202009 },
		{ 4, 75394, 173420, 197893 },
	};
	held_clock clock;
	sim_task t;
	t.start(1, [&] {
		struct psi_group *g = &psi_system;
		for (auto &c : cases) {
			mutex_lock(&g->avgs_lock);
			u64 now = sched_clock_cpu(1);
			// Nothing new to sample; the update was due missed periods ago.
			for (int s = 0; s < NR_PSI_STATES - 1; s++)
				g->avg_total[s] = g->total[PSI_AVGS][s];
			for (int i = 0; i < 3; i++)
				g->avg[PSI_MEM_FULL][i] = 100UL << 11;
			g->avg_next_update = now - c.missed * period;
			g->avg_last_update = g->avg_next_update - period;
			mutex_unlock(&g->avgs_lock);
			psi_avgs_work_run(g);
			EXPECT_EQ(g->avg[PSI_MEM_FULL][0], c.avg10) << c.missed;
			EXPECT_EQ(g->avg[PSI_MEM_FULL][1], c.avg60) << c.missed;
			EXPECT_EQ(g->avg[PSI_MEM_FULL][2], c.avg300) << c.missed;
			// The next update one period after the last one due.
			EXPECT_EQ(g->avg_next_update, now + period) << c.missed;
		}
		mutex_lock(&g->avgs_lock);
		for (int i = 0; i < 3; i++)
			g->avg[PSI_MEM_FULL][i] = 0;
		mutex_unlock(&g->avgs_lock);
	});
	ASSERT_TRUE(t.finish());
}

// A trigger fires once per window however far past its threshold the stall grows; the first
// poll one window after the event may fire again, the one a tick before may not.
TEST(Pressure, ATriggerFiresOncePerWindow)
{
	constexpr u64 ms = 1000000ULL, threshold = 100 * ms;
	held_clock clock;
	sim_task t;
	t.start(1, [&] {
		struct psi_group *g = &psi_system;
		char text[] = "full 100000 500000";
		struct psi_trigger *tr = psi_trigger_create(g, text, sizeof(text) - 1, PSI_MEM);
		ASSERT_FALSE(IS_ERR(tr));
		ASSERT_EQ(tr->state, PSI_MEM_FULL);
		u64 t0 = sched_clock_cpu(1);
		mutex_lock(&g->trigger_lock);
		tr->win.start_time = t0;
		tr->win.start_value = g->total[PSI_POLL][PSI_MEM_FULL];
		tr->win.prev_growth = 0;
		memcpy(g->polling_total, g->total[PSI_POLL], sizeof(g->polling_total));
		g->polling_until = ~0ULL;
		mutex_unlock(&g->trigger_lock);
		// After ms_from_start, the stall total grown by stall ns: did the poll fire?
		auto poll = [&](u64 ms_from_start, u64 stall) {
			virtual_ns += t0 + ms_from_start * ms - sched_clock_cpu(1);
			EXPECT_EQ(sched_clock_cpu(1), t0 + ms_from_start * ms);
			mutex_lock(&g->trigger_lock);
			g->total[PSI_POLL][PSI_MEM_FULL] += stall;
			g->polling_next_update = 0;
			mutex_unlock(&g->trigger_lock);
			psi_poll_work_run(g);
			return __atomic_exchange_n(&tr->event, 0, __ATOMIC_SEQ_CST) == 1;
		};
		EXPECT_FALSE(poll(40, threshold - 1));
		EXPECT_TRUE(poll(100, 1));
		// Twice the threshold inside the window: still the one event.
		EXPECT_FALSE(poll(200, threshold));
		EXPECT_FALSE(poll(596, 1 * ms));
		EXPECT_TRUE(poll(600, 1 * ms));
		EXPECT_FALSE(poll(700, 1 * ms));
		mutex_lock(&g->trigger_lock);
		g->polling_until = 0;
		mutex_unlock(&g->trigger_lock);
		psi_trigger_destroy(tr);
	});
	ASSERT_TRUE(t.finish());
}

} // namespace

// A change under the task's queue lock, on a record of no running task (so the CPU's own
// tasks are untouched but for its counts, which each row gives back). The clock the change
// stamps is the queue's when this lock hold brought it up to date, a fresh read otherwise;
// a clear of a count already at zero leaves it at zero; flags that disagree with the change
// are reported and still take it.
TEST(Pressure, ChangesUnderTheQueueLockKeepCountsAndClock)
{
	struct {
		const char *what;
		unsigned int flags;
		int clear, set;
		bool refresh;
		unsigned int flags_after;
		int running_delta, memstall_delta;
		bool stamped_with_queue_clock;
	} cases[] = {
		{ "a wake-up with the clock read in this hold", 0, 0, TSK_RUNNING, true, TSK_RUNNING, 1, 0, true },
		{ "a wake-up under a lock that did not read the clock", 0, 0, TSK_RUNNING, false, TSK_RUNNING, 1, 0, false },
		{ "a memory stall that no count holds", TSK_MEMSTALL, TSK_MEMSTALL, 0, true, 0, 0, 0, true },
		{ "running already, running again", TSK_RUNNING, 0, TSK_RUNNING, true, TSK_RUNNING, 1, 0, true },
	};
	static struct task_struct record;
	held_clock clock;
	sim_task t;
	t.start(1, [&] {
		constexpr int cpu = 1;
		struct rq *rq = cpu_rq(cpu);
		struct psi_group_cpu *groupc = &psi_system.pcpu[cpu];
		record.pid = 4242;
		__atomic_store_n(&record.cpu, cpu, __ATOMIC_RELAXED);
		for (auto &c : cases) {
			record.psi_flags = c.flags;
			struct rq_lock_state rs;
			lock_rq_irqsave(rq, &rs);
			if (c.refresh)
				rq_clock_refresh(rq);
			u64 queue_clock = rq->clock;
			// The clock moves on after the queue's read.
			virtual_ns += 1000;
			unsigned int running = groupc->tasks[NR_RUNNING], memstall = groupc->tasks[NR_MEMSTALL];
			ASSERT_EQ(memstall, 0U) << c.what;
			psi_task_change(&record, c.clear, c.set);
			EXPECT_EQ(record.psi_flags, c.flags_after) << c.what;
			EXPECT_EQ(groupc->tasks[NR_RUNNING], running + c.running_delta) << c.what;
			EXPECT_EQ(groupc->tasks[NR_MEMSTALL], memstall + c.memstall_delta) << c.what;
			EXPECT_EQ(groupc->state_start, c.stamped_with_queue_clock ? queue_clock : sched_clock_cpu(cpu)) << c.what;
			EXPECT_TRUE(has(groupc->state_mask, PSI_NONIDLE)) << c.what;
			if (record.psi_flags & TSK_RUNNING)
				psi_task_change(&record, TSK_RUNNING, 0);
			EXPECT_EQ(groupc->tasks[NR_RUNNING], running) << c.what;
			unlock_rq(rq, &rs);
		}
	});
	ASSERT_TRUE(t.finish());
}
