// Real kernel tasks on the host's simulated machine of four CPUs: they switch, sleep, wake,
// share a CPU by weight and preempt each other on the tick, all on a virtual clock that
// only the tasks' own work moves.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>

#include "../../../lib/tests/console_text.h"
#include "../../tests/pinned_task.h"

#include <asm/host.h>
#include <ombri/err.h>
#include <ombri/kthread.h>
#include <ombri/panic.h>
#include <ombri/sched_clock.h>
#include <ombri/hrtimer.h>
#include <ombri/timekeeping.h>
#include <ombri/wake_q.h>
#include "../sched.h"

namespace {

using console_text::without_prefixes;

std::atomic<u64> vclock_ns{1000000};
u64 vclock_read(void) { return vclock_ns.load(); }

struct Machine : testing::Environment {
	void SetUp() override
	{
		timekeeping_init();
		hrtimers_init();
		sched_clock_register(vclock_read, 64, NSEC_PER_SEC);
		host_sched_start(4);
		sched_clock_init();
	}
};
testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Machine);

// A parked task of the given nice level that will run only on `cpu`.
struct task_struct *make_task(int (*fn)(void *), void *arg, unsigned int cpu, int nice, const char *name)
{
	struct task_struct *t = pinned_task(fn, arg, cpu, name);
	t->static_prio = NICE_TO_PRIO(nice);
	set_load_weight(t);
	// Its creation ran it briefly where kthreadd forked it. Placed far behind, every task
	// wakes with the same sleeper's credit on its CPU, as if none of them had run.
	t->se.vruntime = cpu_rq((int)task_cpu(t))->cfs.min_vruntime - NSEC_PER_SEC;
	return t;
}

// Work on the virtual clock: each step is 100 us of CPU time, and every 40 steps a task
// raises its CPU's tick, as the timer would every 4 ms of its running. Taking interrupts
// at the unmask is where the tick may preempt the task.
void burn_step(unsigned long *steps)
{
	vclock_ns += 100000;
	if (++*steps % 40 == 0)
		host_post_interrupt(smp_processor_id(), HOST_IRQ_TICK);
	local_irq_enable();
}

// Two tasks on one CPU that yield to each other in turn.
std::string turns;
std::atomic<int> yielders_done;
int yielder(void *arg)
{
	char me = *static_cast<char *>(arg);
	for (int i = 0; i < 5; i++) {
		turns += me;
		yield();
	}
	yielders_done++;
	return me;
}

// A stop that comes before the task ran would keep its function from running at all. The
// test runs as CPU 0's idle task: waiting, it lets CPU 0's tasks run.
void wait_for(const std::atomic<int> &count, int n)
{
	while (count.load() < n)
		host_yield();
}

TEST(Tasks, TwoTasksOnOneCpuTakeTurns)
{
	static char a = 'a', b = 'b';
	turns.clear();
	yielders_done = 0;
	struct task_struct *ta = make_task(yielder, &a, 1, 0, "yield-a");
	struct task_struct *tb = make_task(yielder, &b, 1, 0, "yield-b");
	preempt_disable();
	wake_up_process(ta);
	wake_up_process(tb);
	preempt_enable();
	wait_for(yielders_done, 2);
	EXPECT_EQ(kthread_stop(ta), 'a');
	EXPECT_EQ(kthread_stop(tb), 'b');
	EXPECT_EQ(turns, "ababababab");
}

std::atomic<int> sleeper_stage;
std::atomic<bool> sleeper_stayed_queued;
int sleeper(void *)
{
	// A pending signal keeps an interruptible sleeper on its queue.
	set_thread_flag(TIF_SIGPENDING);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	bool stayed = current->state == TASK_RUNNING && current->on_rq == ON_RQ_QUEUED;
	clear_thread_flag(TIF_SIGPENDING);
	sleeper_stayed_queued = stayed;
	// Without one, an uninterruptible sleep lasts until the wake-up.
	set_current_state(TASK_UNINTERRUPTIBLE);
	sleeper_stage = 2;
	schedule();
	sleeper_stage = 3;
	return 0;
}

TEST(Tasks, InterruptibleSleepWithSignalPendingStaysQueued)
{
	sleeper_stage = 0;
	sleeper_stayed_queued = false;
	struct task_struct *t = make_task(sleeper, nullptr, 2, 0, "sleeper");
	wake_up_process(t);
	while (sleeper_stage < 2)
		host_yield();
	// Wait until it is really off its queue, then wake it.
	while (__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE))
		host_yield();
	EXPECT_TRUE(sleeper_stayed_queued);
	EXPECT_EQ(sleeper_stage.load(), 2);
	EXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(wake_up_state(t, TASK_INTERRUPTIBLE), 0);
	EXPECT_EQ(wake_up_process(t), 1);
	kthread_stop(t);
	EXPECT_EQ(sleeper_stage.load(), 3);
}

std::atomic<int> wake_q_runs;
int count_run(void *)
{
	wake_q_runs++;
	return 0;
}

TEST(Tasks, WakeQueueWakesATaskOnceAndHoldsOneReference)
{
	wake_q_runs = 0;
	struct task_struct *t = make_task(count_run, nullptr, 1, 0, "wake-q");
	int usage = t->usage;
	DEFINE_WAKE_Q(q);
	wake_q_add(&q, t);
	wake_q_add(&q, t);
	EXPECT_EQ(q.count, 1);
	EXPECT_EQ(t->usage, usage + 1);
	wake_up_q(&q);
	EXPECT_EQ(t->usage, usage);
	EXPECT_EQ(t->wake_q.next, nullptr);
	wait_for(wake_q_runs, 1);
	kthread_stop(t);
	EXPECT_EQ(wake_q_runs.load(), 1);
}

// A killable sleep is not cut short by a signal other than SIGKILL.
std::atomic<int> killable_stage;
int killable_sleeper(void *)
{
	set_thread_flag(TIF_SIGPENDING);
	set_current_state(TASK_KILLABLE);
	killable_stage = 1;
	schedule();
	clear_thread_flag(TIF_SIGPENDING);
	killable_stage = 2;
	return 0;
}

TEST(Tasks, KillableSleepIgnoresOtherSignals)
{
	killable_stage = 0;
	struct task_struct *t = make_task(killable_sleeper, nullptr, 2, 0, "killable");
	wake_up_process(t);
	wait_for(killable_stage, 1);
	while (__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE))
		host_yield();
	EXPECT_EQ(killable_stage.load(), 1);
	wake_up_process(t);
	wait_for(killable_stage, 2);
	kthread_stop(t);
}

std::atomic<bool> atomic_done;
std::atomic<int> atomic_ran;
int schedule_while_atomic(void *)
{
	preempt_disable();
	schedule();
	// The report repaired the count: the caller's disable is gone with it.
	atomic_done = preempt_count() == 0;
	atomic_ran = 1;
	return 0;
}

TEST(Tasks, SchedulingWhileAtomicIsReportedAndContinues)
{
	atomic_done = false;
	atomic_ran = 0;
	struct task_struct *t = make_task(schedule_while_atomic, nullptr, 3, 0, "atomic");
	pid_t pid = t->pid;
	testing::internal::CaptureStderr();
	wake_up_process(t);
	wait_for(atomic_ran, 1);
	kthread_stop(t);
	std::string log = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_TRUE(atomic_done);
	std::string line = "BUG: scheduling while atomic: atomic/" + std::to_string(pid) + "/0x00000002\n";
	EXPECT_NE(log.find(line), std::string::npos) << log;
	EXPECT_TRUE(test_taint(TAINT_WARN));
}

// Two busy tasks of nice 0 and nice 5 on one CPU, for 20 s of virtual time.
std::atomic<bool> stop_burning;
int burner(void *)
{
	unsigned long steps = 0;
	while (!stop_burning)
		burn_step(&steps);
	return 0;
}

TEST(Tasks, NiceLevelsShareACpuByWeight)
{
	stop_burning = false;
	struct task_struct *t0 = make_task(burner, nullptr, 1, 0, "nice0");
	struct task_struct *t5 = make_task(burner, nullptr, 1, 5, "nice5");
	u64 start = vclock_ns;
	wake_up_process(t0);
	wake_up_process(t5);
	while (vclock_ns - start < 20ULL * NSEC_PER_SEC)
		host_yield();
	stop_burning = true;
	u64 r0 = t0->se.sum_exec_runtime, r5 = t5->se.sum_exec_runtime;
	unsigned long switches = t0->nivcsw + t5->nivcsw;
	kthread_stop(t0);
	kthread_stop(t5);
	ASSERT_GT(r5, 0U);
	double ratio = (double)r0 / (double)r5;
	EXPECT_NEAR(ratio, 1024.0 / 335.0, 0.05 * 1024.0 / 335.0) << r0 << " " << r5;
	// They took turns by preemption on the tick, not once.
	EXPECT_GT(switches, 100UL);
}

// Eight tasks, two on each CPU, each doing a fixed amount of work.
std::atomic<int> finished;
std::atomic<int> started;
int worker(void *)
{
	// Nobody starts its work before all are queued: a task that ran alone would never be
	// preempted.
	started++;
	while (started < 8)
		yield();
	unsigned long steps = 0;
	for (int i = 0; i < 4000; i++)
		burn_step(&steps);
	finished++;
	return 0;
}

TEST(Tasks, TasksOnFourCpusPreemptEachOtherOnTheTick)
{
	finished = 0;
	started = 0;
	struct task_struct *t[8];
	for (unsigned int i = 0; i < 8; i++)
		t[i] = make_task(worker, nullptr, i / 2, 0, "worker");
	// All woken before any runs: this CPU's pair would otherwise run one after the other.
	preempt_disable();
	for (auto *task : t)
		wake_up_process(task);
	preempt_enable();
	wait_for(finished, 8);
	for (auto *task : t) {
		get_task_struct(task);
		kthread_stop(task);
	}
	EXPECT_EQ(finished.load(), 8);
	for (unsigned int i = 0; i < 8; i++) {
		EXPECT_EQ((int)task_cpu(t[i]), (int)i / 2);
		EXPECT_GT(t[i]->nivcsw, 0UL) << i;
		put_task_struct(t[i]);
	}
}

// The stopper of a CPU runs ahead of the busy fair task there until it sleeps again.
std::atomic<unsigned long> busy_steps;
std::atomic<int> stopper_runs;
std::atomic<bool> stopper_saw_busy_run;
int busy(void *)
{
	unsigned long steps = 0;
	while (!stop_burning) {
		burn_step(&steps);
		busy_steps++;
	}
	return 0;
}

int stopper(void *)
{
	for (;;) {
		unsigned long before = busy_steps;
		unsigned long steps = 0;
		// Ticks arrive while the stopper runs; none lets the fair task in.
		for (int i = 0; i < 400; i++)
			burn_step(&steps);
		if (busy_steps != before)
			stopper_saw_busy_run = true;
		stopper_runs++;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
	return 0;
}

TEST(Tasks, StopClassRunsAheadOfEverything)
{
	stop_burning = false;
	stopper_runs = 0;
	stopper_saw_busy_run = false;
	struct task_struct *b = make_task(busy, nullptr, 3, -20, "busy");
	struct task_struct *s = make_task(stopper, nullptr, 3, 0, "migration/3");
	sched_set_stop_task(3, s);
	wake_up_process(b);
	while (busy_steps < 1000)
		host_yield();
	for (int round = 1; round <= 3; round++) {
		wake_up_process(s);
		while (stopper_runs < round)
			host_yield();
	}
	stop_burning = true;
	kthread_stop(b);
	EXPECT_FALSE(stopper_saw_busy_run);
	// The stopper stays parked and installed: its CPU never frees it.
}

} // namespace
