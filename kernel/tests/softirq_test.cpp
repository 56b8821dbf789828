// Softirqs and tasklets on the host's machine of four CPUs, with a ksoftirqd per CPU made
// through kthreadd: where a raised vector runs (interrupt exit, bottom-half enable or the
// thread), the loop's restart bound, the leaked-count report, and the tasklet states.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../locking/tests/sleepers.h"
#include "../../lib/tests/console_text.h"

#include <ombri/bottom_half.h>
#include <ombri/interrupt.h>
#include <ombri/kernel_stat.h>
#include <ombri/panic.h>
#include <ombri/softirq.h>
#include <ombri/task.h>
#include <trace/events/irq.h>
#include <vector>

namespace {

// Vectors nothing else on the host opens: the tests install their own handlers there.
constexpr unsigned int probe_vec = NET_RX_SOFTIRQ;

struct softirqs_up : testing::Environment {
	void SetUp() override
	{
		softirq_init();
		ASSERT_EQ(spawn_ksoftirqd(), 0);
	}
};
testing::Environment *const softirq_env = testing::AddGlobalTestEnvironment(new softirqs_up);

struct task_struct *ksoftirqd_of(unsigned int cpu) { return per_cpu(ksoftirqd, cpu); }

// What the probe handler saw on its last run.
std::atomic<int> runs;
std::atomic<int> reraise;
std::atomic<struct task_struct *> ran_in;
std::atomic<int> ran_on;
std::atomic<int> ran_count;

void probe_action(struct softirq_action *)
{
	ran_in = current;
	ran_on = (int)smp_processor_id();
	ran_count = preempt_count();
	runs++;
	if (reraise.load() > 0) {
		reraise--;
		raise_softirq(probe_vec);
	}
}

void reset_probe(int reraises)
{
	runs = 0;
	reraise = reraises;
	ran_in = nullptr;
	ran_on = -1;
	open_softirq(probe_vec, probe_action);
}

bool asleep(struct task_struct *t) { return t->state == TASK_INTERRUPTIBLE && !t->on_cpu; }

// No case warns.
class Softirq : public testing::Test {
protected:
	void SetUp() override
	{
		warns = atomic_read(&warn_count);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			ASSERT_TRUE(wait_until([cpu] { return asleep(ksoftirqd_of(cpu)); }));
	}
	void TearDown() override { EXPECT_EQ(atomic_read(&warn_count), warns); }
	int warns = 0;
};

TEST_F(Softirq, EveryCpuHasItsKsoftirqdMadeByKthreadd)
{
	for (unsigned int cpu = 0; cpu < 4; cpu++) {
		struct task_struct *t = ksoftirqd_of(cpu);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(std::string(t->comm), "ksoftirqd/" + std::to_string(cpu));
		EXPECT_EQ(t->real_parent, kthreadd_task);
	}
}

// Raised on CPU 1 with interrupts off, in a task or inside an interrupt; with interrupts
// forced into threads ("threadirqs") the interrupt's exit hands them to ksoftirqd.
struct raise_case {
	bool in_irq;
	bool threaded;
	bool runs_in_raiser;
};

TEST_F(Softirq, RaisedInATaskItWakesKsoftirqdAndInAnInterruptItRunsAtTheExit)
{
	const raise_case cases[] = {
		{false, false, false},
		{true, false, true},
		{true, true, false},
	};
	for (const raise_case &c : cases) {
		reset_probe(0);
		force_irqthreads = c.threaded;
		unsigned int counted = kstat_softirqs_cpu(probe_vec, 1);
		std::atomic<long> thread_state{-1};
		std::atomic<int> runs_before_enable{-1};
		struct task_struct *raiser = nullptr;
		sim_task task;
		task.start(1, [&] {
			raiser = current;
			local_irq_disable();
			if (c.in_irq)
				irq_enter();
			raise_softirq_irqoff(probe_vec);
			thread_state = ksoftirqd_of(1)->state;
			if (c.in_irq)
				irq_exit();
			runs_before_enable = runs.load();
			local_irq_enable();
		});
		ASSERT_TRUE(task.finish()) << c.in_irq << c.threaded;
		ASSERT_TRUE(wait_until([] { return runs.load() == 1; })) << c.in_irq << c.threaded;
		EXPECT_EQ(runs_before_enable.load(), c.runs_in_raiser ? 1 : 0) << c.in_irq << c.threaded;
		EXPECT_EQ(ran_in.load(), c.runs_in_raiser ? raiser : ksoftirqd_of(1)) << c.in_irq << c.threaded;
		// Woken by the raise itself only outside an interrupt.
		EXPECT_EQ(thread_state.load() == TASK_RUNNING, !c.in_irq) << c.in_irq << c.threaded;
		force_irqthreads = false;
		EXPECT_EQ(ran_on.load(), 1);
		// Served with bottom halves disabled, preemption and interrupts as they were.
		EXPECT_EQ(ran_count.load(), SOFTIRQ_OFFSET);
		EXPECT_EQ(kstat_softirqs_cpu(probe_vec, 1), counted + 1);
	}
}

// The boot CPU's own thread: raised in process context there, it is ksoftirqd/0 that runs
// the vector.
TEST_F(Softirq, OnTheBootCpuKsoftirqdZeroTakesIt)
{
	reset_probe(0);
	local_irq_disable();
	raise_softirq_irqoff(probe_vec);
	EXPECT_EQ(ksoftirqd_of(0)->state, TASK_RUNNING);
	local_irq_enable();
	ASSERT_TRUE(wait_until([] { return runs.load() == 1; }));
	EXPECT_EQ(ran_in.load(), ksoftirqd_of(0));
	EXPECT_STREQ(ksoftirqd_of(0)->comm, "ksoftirqd/0");
}

struct restart_case {
	int reraises;
	int runs_at_exit;
	bool left_to_ksoftirqd;
};

TEST_F(Softirq, ASelfRaisingVectorRestartsTenTimesThenKsoftirqdTakesOver)
{
	const restart_case cases[] = {
		{10, 11, false}, // the first run and ten restarts: all at the interrupt's exit
		{11, 11, true},  // one more: the twelfth run is the thread's
	};
	for (const restart_case &c : cases) {
		reset_probe(c.reraises);
		std::atomic<int> at_exit{-1};
		std::atomic<unsigned int> pending_after{0};
		std::atomic<long> thread_state{-1};
		sim_task task;
		task.start(2, [&] {
			local_irq_disable();
			irq_enter();
			raise_softirq_irqoff(probe_vec);
			irq_exit();
			at_exit = runs.load();
			pending_after = local_softirq_pending();
			thread_state = ksoftirqd_of(2)->state;
			local_irq_enable();
		});
		ASSERT_TRUE(task.finish());
		ASSERT_TRUE(wait_until([&] { return runs.load() == c.reraises + 1; })) << c.reraises;
		EXPECT_EQ(at_exit.load(), c.runs_at_exit) << c.reraises;
		EXPECT_EQ((pending_after.load() >> probe_vec) & 1, c.left_to_ksoftirqd ? 1U : 0U) << c.reraises;
		EXPECT_EQ(thread_state.load() == TASK_RUNNING, c.left_to_ksoftirqd) << c.reraises;
		if (c.left_to_ksoftirqd)
			EXPECT_EQ(ran_in.load(), ksoftirqd_of(2));
	}
}

void leaky_action(struct softirq_action *)
{
	runs++;
	preempt_count_add(1);
}

TEST_F(Softirq, AHandlerThatLeaksACountIsReportedAndTheCountRestored)
{
	runs = 0;
	open_softirq(probe_vec, leaky_action);
	std::atomic<int> count_after{-1};
	testing::internal::CaptureStderr();
	sim_task task;
	task.start(3, [&] {
		local_irq_disable();
		irq_enter();
		raise_softirq_irqoff(probe_vec);
		irq_exit();
		count_after = preempt_count();
		local_irq_enable();
	});
	bool finished = task.finish();
	std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	ASSERT_TRUE(finished);
	EXPECT_EQ(runs.load(), 1);
	EXPECT_EQ(count_after.load(), 0);
	char want[160];
	snprintf(want, sizeof(want),
		 "softirq: huh, entered softirq 3 NET_RX %p with preempt_count 00000100, exited with 00000101?\n",
		 (void *)leaky_action);
	EXPECT_NE(log.find(want), std::string::npos) << log;
}

TEST_F(Softirq, OnlyTheFullBottomHalfEnableRunsWhatIsPending)
{
	reset_probe(0);
	std::atomic<int> after_plain{-1}, after_full{-1};
	sim_task task;
	task.start(1, [&] {
		local_bh_disable();
		// With bottom halves off the enable will run it: no thread is woken.
		raise_softirq(probe_vec);
		_local_bh_enable();
		after_plain = runs.load();
		local_bh_disable();
		local_bh_enable();
		after_full = runs.load();
	});
	ASSERT_TRUE(task.finish());
	EXPECT_EQ(after_plain.load(), 0);
	EXPECT_EQ(after_full.load(), 1);
	EXPECT_EQ(ran_on.load(), 1);
}

std::atomic<int> tasklet_runs;
std::atomic<int> tasklet_cpu;
void count_tasklet(unsigned long data)
{
	// The CPU before the count: a test that waits for the count reads the CPU next.
	tasklet_cpu = (int)smp_processor_id();
	tasklet_runs++;
	if (data)
		static_cast<std::atomic<int> *>(reinterpret_cast<void *>(data))->store(tasklet_runs.load());
}

TEST_F(Softirq, ADisabledTaskletStaysQueuedUntilEnabled)
{
	tasklet_runs = 0;
	struct tasklet_struct t;
	tasklet_init(&t, count_tasklet, 0);
	tasklet_disable(&t);
	std::atomic<unsigned long> state{0};
	std::atomic<unsigned int> pending{0};
	sim_task task;
	task.start(2, [&] {
		local_irq_disable();
		irq_enter();
		tasklet_schedule(&t);
		irq_exit();
		state = t.state;
		pending = local_softirq_pending();
		local_irq_enable();
	});
	ASSERT_TRUE(task.finish());
	// Not run, still queued, its vector raised again for the next pass.
	EXPECT_EQ(tasklet_runs.load(), 0);
	EXPECT_EQ(state.load(), 1UL << TASKLET_STATE_SCHED);
	EXPECT_TRUE(pending.load() & (1U << TASKLET_SOFTIRQ));
	settle();
	EXPECT_EQ(tasklet_runs.load(), 0);
	EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &t.state));
	tasklet_enable(&t);
	ASSERT_TRUE(wait_until([] { return tasklet_runs.load() == 1; }));
	EXPECT_EQ(tasklet_cpu.load(), 2);
	tasklet_kill(&t);
	EXPECT_EQ(t.state, 0UL);
}

TEST_F(Softirq, TaskletKillReturnsAtOnceOnAnIdleOneAndWaitsForAQueuedOne)
{
	tasklet_runs = 0;
	struct tasklet_struct t;
	tasklet_init(&t, count_tasklet, 0);
	tasklet_kill(&t);
	EXPECT_EQ(t.state, 0UL);
	EXPECT_EQ(tasklet_runs.load(), 0);

	// Queued on CPU 2 under disabled bottom halves, killed from CPU 1 meanwhile: the kill
	// returns only after the tasklet ran, and leaves it unqueued.
	std::atomic<int> seen_at_kill_return{-1};
	std::atomic<bool> queued{false}, killing{false}, killed{false};
	sim_task holder, killer;
	holder.start(2, [&] {
		local_bh_disable();
		tasklet_schedule(&t);
		queued = true;
		while (!killing)
			cpu_relax();
		// Long enough for a kill that does not wait to return.
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
		while (std::chrono::steady_clock::now() < end && !killed)
			cpu_relax();
		local_bh_enable();
	});
	ASSERT_TRUE(wait_until([&] { return queued.load(); }));
	killer.start(1, [&] {
		killing = true;
		tasklet_kill(&t);
		seen_at_kill_return = tasklet_runs.load();
		killed = true;
	});
	ASSERT_TRUE(holder.finish());
	ASSERT_TRUE(killer.finish());
	EXPECT_EQ(seen_at_kill_return.load(), 1);
	EXPECT_EQ(tasklet_cpu.load(), 2);
	EXPECT_EQ(t.state, 0UL);
}

// The order the tasklets ran in, as letters.
std::string order;
void note_tasklet(unsigned long data)
{
	order += (char)data;
	tasklet_cpu = (int)smp_processor_id();
}

TEST_F(Softirq, ADeadCpusTaskletsRunOnTheCpuThatTakesThemOver)
{
	order.clear();
	struct tasklet_struct a, b, hi;
	tasklet_init(&a, note_tasklet, 'a');
	tasklet_init(&b, note_tasklet, 'b');
	tasklet_init(&hi, note_tasklet, 'H');
	// Queued on CPU 3, which then stops serving them: its lists are taken over by CPU 2
	// while it still holds bottom halves off.
	std::atomic<bool> queued{false}, taken{false};
	sim_task dying, survivor;
	dying.start(3, [&] {
		local_bh_disable();
		tasklet_schedule(&a);
		tasklet_schedule(&b);
		tasklet_hi_schedule(&hi);
		queued = true;
		while (!taken)
			cpu_relax();
		local_bh_enable();
	});
	ASSERT_TRUE(wait_until([&] { return queued.load(); }));
	survivor.start(2, [&] {
		local_bh_disable();
		EXPECT_EQ(softirq_takeover_tasklets(3), 0);
		taken = true;
		local_bh_enable();
	});
	ASSERT_TRUE(survivor.finish());
	ASSERT_TRUE(dying.finish());
	// The high-priority list first, then the others in the order they were queued.
	EXPECT_EQ(order, "Hab");
	EXPECT_EQ(tasklet_cpu.load(), 2);
}

std::vector<std::string> events;
void on_raise(void *, unsigned int vec) { events.push_back("raise " + std::to_string(vec)); }
void on_entry(void *, unsigned int vec) { events.push_back("entry " + std::to_string(vec)); }
void on_exit(void *, unsigned int vec) { events.push_back("exit " + std::to_string(vec)); }
void on_tasklet_entry(void *, void *func) { events.push_back(func == (void *)count_tasklet ? "tasklet" : "?"); }
void on_tasklet_exit(void *, void *func) { events.push_back(func == (void *)count_tasklet ? "/tasklet" : "?"); }

TEST_F(Softirq, RaisesRunsAndTaskletsAreTracedInOrder)
{
	reset_probe(0);
	tasklet_runs = 0;
	struct tasklet_struct t;
	tasklet_init(&t, count_tasklet, 0);
	events.clear();
	ASSERT_EQ(register_trace_softirq_raise(on_raise, nullptr), 0);
	ASSERT_EQ(register_trace_softirq_entry(on_entry, nullptr), 0);
	ASSERT_EQ(register_trace_softirq_exit(on_exit, nullptr), 0);
	ASSERT_EQ(register_trace_tasklet_entry(on_tasklet_entry, nullptr), 0);
	ASSERT_EQ(register_trace_tasklet_exit(on_tasklet_exit, nullptr), 0);
	sim_task task;
	task.start(1, [&] {
		local_irq_disable();
		irq_enter();
		tasklet_schedule(&t);
		raise_softirq_irqoff(probe_vec);
		irq_exit();
		local_irq_enable();
	});
	bool finished = task.finish();
	unregister_trace_softirq_raise(on_raise, nullptr);
	unregister_trace_softirq_entry(on_entry, nullptr);
	unregister_trace_softirq_exit(on_exit, nullptr);
	unregister_trace_tasklet_entry(on_tasklet_entry, nullptr);
	unregister_trace_tasklet_exit(on_tasklet_exit, nullptr);
	ASSERT_TRUE(finished);
	// Lowest vector first, whatever the order they were raised in.
	EXPECT_EQ(events, (std::vector<std::string>{"raise 6", "raise 3", "entry 3", "exit 3", "entry 6", "tasklet",
						     "/tasklet", "exit 6"}));
}

} // namespace
