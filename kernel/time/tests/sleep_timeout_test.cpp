// Timed sleeps of real kernel tasks on the host's simulated machine. The only clock is a
// virtual counter that the test's tick moves: each tick posted to CPU 1 is a quarter of a
// millisecond, every sixteenth also a jiffy with the timer wheel's run, so when a sleeper
// wakes is exact and the test can look at its timer while it sleeps.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../tests/pinned_task.h"

#include <asm/host.h>
#include <ombri/clocksource.h>
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/jiffies.h>
#include <ombri/kernel_stat.h>
#include <ombri/kthread.h>
#include <ombri/sched_clock.h>
#include <ombri/tick_device.h>
#include <ombri/timekeeping.h>
#include <ombri/timer.h>
#include <ombri/wait.h>
#include "../../sched/sched.h"

namespace {

using console_text::without_prefixes;

constexpr unsigned int SLEEP_CPU = 1;
constexpr u64 STEP_NS = 250000;
constexpr unsigned int STEPS_PER_JIFFY = TICK_NSEC / STEP_NS;
static_assert(STEPS_PER_JIFFY * STEP_NS == TICK_NSEC);

// 62.5 MHz: 16 ns a cycle.
std::atomic<u64> vcycles{1000000};
u64 vcounter_read(struct clocksource *) { return vcycles.load(); }
u64 vclock_ns(void) { return vcycles.load() * 16; }

struct clocksource vcounter = {
	.read = vcounter_read,
	.mask = CLOCKSOURCE_MASK(56),
	.name = "sleep_vcounter",
	.rating = 300,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_SUSPEND_NONSTOP,
};

std::atomic<unsigned long> steps_taken;

// What the timer interrupt does on the sleepers' CPU, which is also the jiffies CPU here.
// Between jiffies only the hrtimer queues run, as a CPU in high resolution would expire
// them; the wheel runs from the tick itself, as the tick's callers do until softirqs land.
void sleep_tick(void)
{
	vcycles += STEP_NS / 16;
	if ((steps_taken.load() + 1) % STEPS_PER_JIFFY == 0) {
		write_seqlock(&jiffies_seq);
		jiffies_advance(1);
		write_sequnlock(&jiffies_seq);
		tk_tick_update();
		account_process_tick(current, 0);
		scheduler_tick();
		run_local_timers();
		// The wheel's softirq, as leaving the interrupt runs it: its lock unmasks
		// interrupts, which the rest of the exit expects masked again.
		timer_softirq_action(nullptr);
		local_irq_disable();
	} else {
		hrtimer_run_queues();
	}
	steps_taken++;
}

struct Machine : testing::Environment {
	void SetUp() override
	{
		timekeeping_init();
		jiffies_clocksource_init();
		cs_boot_finish();
		clocksource_register_hz(&vcounter, 62500000);
		init_timers();
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			hrtimers_prepare_cpu(cpu);
		sched_clock_register([] { return vclock_ns(); }, 64, NSEC_PER_SEC);
		host_sched_start(4);
		sched_clock_init();
		host_set_tick_handler(sleep_tick);
	}
};
testing::Environment *const machine = testing::AddGlobalTestEnvironment(new Machine);

// One step of virtual time on the sleepers' CPU, taken before this returns. The test runs
// as CPU 0's idle task, so its waits let CPU 0 run too.
void step(unsigned int n = 1)
{
	while (n--) {
		unsigned long before = steps_taken.load();
		host_post_interrupt(SLEEP_CPU, HOST_IRQ_TICK);
		while (steps_taken.load() == before)
			host_yield();
	}
}

// Steps to the next jiffy boundary.
void to_next_jiffy(void)
{
	do
		step();
	while (steps_taken.load() % STEPS_PER_JIFFY);
}

bool asleep(struct task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING &&
	       !__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE);
}

// What a sleeping task did, seen by the test once it is done.
struct sleep_run {
	long (*sleep)(long arg);
	long arg;
	long result;
	long state_after;
	unsigned long j_start, j_end;
	u64 ns_start, ns_end;
	std::atomic<bool> done;
};

int sleeper(void *p)
{
	auto *run = static_cast<sleep_run *>(p);
	run->j_start = jiffies;
	run->ns_start = ktime_get_ns();
	run->result = run->sleep(run->arg);
	run->state_after = current->state;
	run->j_end = jiffies;
	run->ns_end = ktime_get_ns();
	run->done = true;
	return 0;
}

struct SleepTest : testing::Test {
	struct task_struct *task = nullptr;
	sleep_run run{};

	// Starts the sleep on CPU 1 and returns once the task either finished or sleeps.
	void start(long (*sleep)(long), long arg)
	{
		run.sleep = sleep;
		run.arg = arg;
		task = pinned_task(sleeper, &run, SLEEP_CPU, "sleeper");
		ASSERT_NE(task, nullptr);
		wake_up_process(task);
		settle();
	}
	void settle()
	{
		while (!run.done && !asleep(task))
			host_yield();
	}
	// Ticks a jiffy at a time until the sleeper is done; the jiffies that took.
	unsigned long jiffies_until_done(unsigned long limit = 10000)
	{
		unsigned long n = 0;
		while (!run.done && n < limit) {
			to_next_jiffy();
			settle();
			n++;
		}
		return n;
	}
	// Steps until the sleeper is done.
	void steps_until_done(unsigned long limit = 100000)
	{
		while (!run.done && limit--) {
			step();
			settle();
		}
	}
	void TearDown() override
	{
		if (task) {
			if (!run.done)
				wake_up_process(task);
			while (!run.done)
				host_yield();
			kthread_stop(task);
		}
	}
	// Ends this case's sleeper so that the next case of a table starts afresh.
	void next_case()
	{
		TearDown();
		task = nullptr;
		run.done = false;
	}
	// Runs an hrtimer sleep to its end: its result and length, and no timer left behind.
	void expect_hrtimer_sleep_end(long result, u64 slept_ns)
	{
		steps_until_done();
		ASSERT_TRUE(run.done);
		EXPECT_EQ(run.result, result);
		EXPECT_EQ(run.ns_end - run.ns_start, slept_ns);
		EXPECT_EQ(run.state_after, TASK_RUNNING);
		EXPECT_EQ(queued_hrtimer(), nullptr);
	}
	// The CPU's timer-wheel base holds no timer at all.
	static bool wheel_empty()
	{
		struct timer_base *base = &per_cpu(cpu_timer_bases, SLEEP_CPU)[BASE_STD];
		for (unsigned long w : base->pending_bits)
			if (w)
				return false;
		return true;
	}
	// The sleeper's hrtimer, the only one on CPU 1's monotonic base.
	static struct hrtimer *queued_hrtimer()
	{
		struct hrtimer_cpu_base *cb = per_cpu_ptr(&hrtimer_cpu_bases, SLEEP_CPU);
		struct timerqueue_node *n = timerqueue_getnext(&cb->clock_base[HRTIMER_BASE_MONOTONIC].active);
		return n ? container_of(n, struct hrtimer, node) : nullptr;
	}
};

long timeout_unint(long t) { return schedule_timeout_uninterruptible(t); }
long timeout_int(long t) { return schedule_timeout_interruptible(t); }
long timeout_killable(long t) { return schedule_timeout_killable(t); }
long timeout_idle(long t) { return schedule_timeout_idle(t); }

TEST_F(SleepTest, TimeoutThatRunsOutReturnsZeroOnItsJiffy)
{
	// Each state-setting variant sleeps in its own state until its timer fires.
	const struct {
		long (*sleep)(long);
		long timeout;
		long state;
	} cases[] = {
		{ timeout_unint, 5, TASK_UNINTERRUPTIBLE },
		{ timeout_int, 62, TASK_INTERRUPTIBLE },
		{ timeout_killable, 1, TASK_KILLABLE },
		{ timeout_idle, 3, TASK_IDLE },
		// A zero timeout still waits for the next tick.
		{ timeout_unint, 0, TASK_UNINTERRUPTIBLE },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.timeout);
		start(c.sleep, c.timeout);
		EXPECT_EQ(task->state, c.state);
		EXPECT_FALSE(wheel_empty());
		unsigned long took = jiffies_until_done();
		EXPECT_EQ(run.result, 0);
		EXPECT_EQ(took, c.timeout ? (unsigned long)c.timeout : 1UL);
		EXPECT_EQ(run.j_end - run.j_start, took);
		// The on-stack timer is gone with the sleep.
		EXPECT_TRUE(wheel_empty());
		next_case();
	}
}

TEST_F(SleepTest, EarlyWakeUpReturnsTheJiffiesLeft)
{
	start(timeout_unint, 100);
	for (int i = 0; i < 30; i++)
		to_next_jiffy();
	ASSERT_TRUE(asleep(task));
	wake_up_process(task);
	settle();
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.result, 70);
	EXPECT_TRUE(wheel_empty());
}

TEST_F(SleepTest, MaxTimeoutSleepsWithoutATimerUntilWoken)
{
	start(timeout_unint, MAX_SCHEDULE_TIMEOUT);
	EXPECT_TRUE(wheel_empty());
	EXPECT_EQ(jiffies_until_done(300), 300UL);
	EXPECT_TRUE(asleep(task));
	wake_up_process(task);
	settle();
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.result, MAX_SCHEDULE_TIMEOUT);
}

TEST_F(SleepTest, NegativeTimeoutIsReportedAndReturnsAtOnce)
{
	testing::internal::CaptureStderr();
	start(timeout_unint, -5);
	std::string log = without_prefixes(testing::internal::GetCapturedStderr());
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.result, 0);
	EXPECT_EQ(run.j_end, run.j_start);
	EXPECT_EQ(run.state_after, TASK_RUNNING);
	EXPECT_NE(log.find("schedule_timeout: wrong timeout value fffffffffffffffb\n"), std::string::npos) << log;
	// The stack dump names the caller.
	EXPECT_NE(log.find("Comm: sleeper"), std::string::npos) << log;
}

long do_msleep(long ms)
{
	msleep((unsigned int)ms);
	return 0;
}

TEST_F(SleepTest, MsleepSleepsAtLeastItsTimeFromAnywhereInAJiffy)
{
	// Started a quarter and three quarters into a jiffy: the partial first jiffy is
	// made up by the extra one, so the sleep is never short.
	for (unsigned int offset : { 4U, 12U }) {
		for (unsigned int ms : { 0U, 1U, 4U, 5U, 20U, 1000U }) {
			SCOPED_TRACE(testing::Message() << ms << " ms at step " << offset);
			to_next_jiffy();
			step(offset);
			start(do_msleep, ms);
			steps_until_done();
			ASSERT_TRUE(run.done);
			// Beyond the wheel's first level the expiry rounds up to its granularity.
			unsigned long want = __msecs_to_jiffies(ms) + 1;
			EXPECT_GE(run.j_end - run.j_start, want);
			EXPECT_LE(run.j_end - run.j_start, want < LVL_SIZE ? want : want + LVL_GRAN(1) - 1);
			EXPECT_GE(run.ns_end - run.ns_start, (u64)ms * NSEC_PER_MSEC);
			next_case();
		}
	}
}

// Sends the sleeper what signal delivery would: the pending flag and an interruptible wake.
void signal_task(struct task_struct *t)
{
	set_ti_thread_flag(&t->thread_info, TIF_SIGPENDING);
	wake_up_state(t, TASK_INTERRUPTIBLE);
}

long do_msleep_interruptible(long ms)
{
	long left = (long)msleep_interruptible((unsigned int)ms);
	clear_thread_flag(TIF_SIGPENDING);
	return left;
}

long msleep_interruptible_pending(long ms)
{
	set_thread_flag(TIF_SIGPENDING);
	return do_msleep_interruptible(ms);
}

TEST_F(SleepTest, MsleepInterruptibleReturnsTheMillisecondsLeftOnASignal)
{
	// 40 ms is 11 jiffies; a signal after 3 leaves 8 of them.
	start(do_msleep_interruptible, 40);
	for (int i = 0; i < 3; i++)
		to_next_jiffy();
	signal_task(task);
	settle();
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.result, 32);
	EXPECT_TRUE(wheel_empty());
}

TEST_F(SleepTest, MsleepInterruptibleRunsOutOrReturnsAtOnceWithASignalPending)
{
	const struct {
		long (*sleep)(long);
		long ms;
		long result;
		unsigned long slept_jiffies;
	} cases[] = {
		{ do_msleep_interruptible, 10, 0, 4 },
		// A signal already pending: the whole time, in jiffies plus one, times 4.
		{ msleep_interruptible_pending, 10, 16, 0 },
		{ msleep_interruptible_pending, 0, 4, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ms);
		start(c.sleep, c.ms);
		jiffies_until_done();
		ASSERT_TRUE(run.done);
		EXPECT_EQ(run.result, c.result);
		EXPECT_EQ(run.j_end - run.j_start, c.slept_jiffies);
		next_case();
	}
}

// The range of the current test's usleep_range, in microseconds.
unsigned long range_max;
long do_usleep_range(long min)
{
	usleep_range((unsigned long)min, range_max);
	return 0;
}

TEST_F(SleepTest, UsleepRangeEndsWithinItsRangeWithTheRangeAsSlack)
{
	const struct {
		unsigned long min, max;
		u64 slack_ns;
	} cases[] = {
		{ 1000, 2000, 1000000 },
		{ 300, 1000, 700000 },
		{ 500, 500, 0 },
		{ 20000, 20050, 50000 },
		// Given backwards, the range is the exact sleep of its lower end.
		{ 750, 250, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.min);
		range_max = c.max;
		step(3);
		start(do_usleep_range, (long)c.min);
		struct hrtimer *t = queued_hrtimer();
		ASSERT_NE(t, nullptr);
		EXPECT_EQ((u64)(hrtimer_get_expires(t) - hrtimer_get_softexpires(t)), c.slack_ns);
		steps_until_done();
		ASSERT_TRUE(run.done);
		u64 slept = run.ns_end - run.ns_start;
		EXPECT_GE(slept, c.min * NSEC_PER_USEC);
		EXPECT_LE(slept, (c.max > c.min ? c.max : c.min) * NSEC_PER_USEC);
		EXPECT_EQ(queued_hrtimer(), nullptr);
		next_case();
	}
}

TEST_F(SleepTest, UsleepRangeIsNotShortenedByAnEarlyWakeUp)
{
	range_max = 2000;
	start(do_usleep_range, 2000);
	step(2);
	wake_up_process(task);
	settle();
	// It went back to sleep on the same expiry.
	EXPECT_FALSE(run.done);
	EXPECT_NE(queued_hrtimer(), nullptr);
	steps_until_done();
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.ns_end - run.ns_start, 2000 * NSEC_PER_USEC);
}

// The hrtimeout sleeps with the expiry of the current test.
ktime_t hr_expiry;
enum hrtimer_mode hr_mode;
long do_hrtimeout(long use_expiry)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	if (hr_mode == HRTIMER_MODE_ABS && hr_expiry)
		hr_expiry += ktime_get();
	return schedule_hrtimeout(use_expiry ? &hr_expiry : nullptr, hr_mode);
}

TEST_F(SleepTest, HrtimeoutExpiresWakesEarlyOrReturnsAtOnce)
{
	const struct {
		bool use_expiry;
		ktime_t expiry;
		enum hrtimer_mode mode;
		bool wake_early;
		long result;
		u64 slept_ns;
	} cases[] = {
		{ true, 1500000, HRTIMER_MODE_REL, false, 0, 1500000 },
		{ true, 1000000, HRTIMER_MODE_ABS, false, 0, 1000000 },
		{ true, 4000000, HRTIMER_MODE_REL, true, -EINTR, 500000 },
		// An expiry of zero does not sleep at all.
		{ true, 0, HRTIMER_MODE_REL, false, 0, 0 },
		{ true, 0, HRTIMER_MODE_ABS, false, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.expiry << " mode " << c.mode);
		hr_expiry = c.expiry;
		hr_mode = c.mode;
		start(do_hrtimeout, c.use_expiry);
		if (c.wake_early) {
			step(2);
			wake_up_process(task);
			settle();
		}
		expect_hrtimer_sleep_end(c.result, c.slept_ns);
		next_case();
	}
}

TEST_F(SleepTest, HrtimeoutWithoutExpirySleepsUntilWoken)
{
	start(do_hrtimeout, false);
	EXPECT_EQ(queued_hrtimer(), nullptr);
	EXPECT_EQ(jiffies_until_done(100), 100UL);
	EXPECT_TRUE(asleep(task));
	wake_up_process(task);
	settle();
	ASSERT_TRUE(run.done);
	EXPECT_EQ(run.result, -EINTR);
}

// The wait_event hrtimeout forms: the event, the timer, and for the interruptible form a
// signal, whichever comes first, ends the wait.
DECLARE_WAIT_QUEUE_HEAD(hr_queue);
bool hr_event;
bool hr_interruptible;
ktime_t hr_timeout;
long do_wait_event_hrtimeout(long)
{
	long r = hr_interruptible ? wait_event_interruptible_hrtimeout(hr_queue, READ_ONCE(hr_event), hr_timeout)
				  : wait_event_hrtimeout(hr_queue, READ_ONCE(hr_event), hr_timeout);
	clear_thread_flag(TIF_SIGPENDING);
	return r;
}

TEST_F(SleepTest, WaitEventHrtimeoutEndsOnTheEventTheTimerOrASignal)
{
	enum what { NOTHING, EVENT, STRAY_WAKE, SIGNAL };
	const struct {
		bool interruptible;
		bool event_before;
		ktime_t timeout;
		what after_two_steps;
		long result;
		u64 slept_ns;
	} cases[] = {
		{ false, false, 1500000, NOTHING, -ETIME, 1500000 },
		{ true, false, 1000000, NOTHING, -ETIME, 1000000 },
		{ false, false, 4000000, EVENT, 0, 500000 },
		{ true, false, 4000000, EVENT, 0, 500000 },
		// A wake-up without the event is no reason to stop waiting.
		{ false, false, 2000000, STRAY_WAKE, -ETIME, 2000000 },
		{ true, false, 4000000, SIGNAL, -ERESTARTSYS, 500000 },
		// The uninterruptible form sleeps through the signal.
		{ false, false, 2000000, SIGNAL, -ETIME, 2000000 },
		// An event already there: no sleep, no timer.
		{ false, true, 1000000, NOTHING, 0, 0 },
		{ true, true, 1000000, NOTHING, 0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "case with timeout " << c.timeout << " after " << c.after_two_steps
						<< (c.interruptible ? " interruptible" : ""));
		hr_interruptible = c.interruptible;
		hr_timeout = c.timeout;
		WRITE_ONCE(hr_event, c.event_before);
		start(do_wait_event_hrtimeout, 0);
		if (!c.event_before) {
			ASSERT_TRUE(asleep(task));
			EXPECT_EQ(task->state, c.interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
			EXPECT_NE(queued_hrtimer(), nullptr);
			EXPECT_TRUE(waitqueue_active(&hr_queue));
		}
		if (c.after_two_steps != NOTHING) {
			step(2);
			if (c.after_two_steps == EVENT)
				WRITE_ONCE(hr_event, true);
			if (c.after_two_steps == SIGNAL)
				signal_task(task);
			else
				wake_up(&hr_queue);
			settle();
		}
		expect_hrtimer_sleep_end(c.result, c.slept_ns);
		// Nor does the queue entry outlive the wait.
		EXPECT_FALSE(waitqueue_active(&hr_queue));
		next_case();
	}
}

} // namespace
