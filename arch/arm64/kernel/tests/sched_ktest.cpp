// The scheduler on the real processor, as the boot leaves it: the tests run in the init
// thread, the boot CPU's idle task is the boot task, and the tick drives preemption. The
// cases look at the boot CPU: the init thread and the tasks it starts stay on it, whatever
// the number of CPUs.
#include <asm/process_trace.h>
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/hrtimer.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/ktest.h>
#include <ombri/kthread.h>
#include <ombri/sched.h>
#include <ombri/pid_namespace.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <uapi/ombri/time_types.h>

#include "../../../../kernel/sched/sched.h"
#include "pmu_count.h"

namespace {

// One tick at 250 Hz.
constexpr u64 TICK_NS = 4000000;

// Sleeps for real: the CPU is free for other tasks (or its idle task) until the timer fires.
void sleep_ns(u64 ns)
{
	ktime_t expiry = (ktime_t)ns;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&expiry, HRTIMER_MODE_REL);
}

struct idle_watch {
	unsigned int enters, exits, not_idle;
};

// The init thread on the boot CPU for as long as this lives.
struct on_boot_cpu {
	struct cpumask was;
	on_boot_cpu()
	{
		cpumask_copy(&was, current->cpus_ptr);
		set_cpus_allowed_ptr(current, cpumask_of(0));
	}
	~on_boot_cpu() { set_cpus_allowed_ptr(current, &was); }
};

void watch_idle(void *data, unsigned int state, unsigned int cpu)
{
	idle_watch *w = static_cast<idle_watch *>(data);
	// The other CPUs idle too; only the boot CPU's entries are this case's.
	if (cpu != 0)
		return;
	if (!is_idle_task(current))
		w->not_idle++;
	if (state == 1)
		w->enters++;
	else
		w->exits++;
}

void boot_cpu_idles_as_swapper(struct ktest *t)
{
	on_boot_cpu pinned;
	struct task_struct *idle = idle_task(0);
	KTEST_EXPECT_EQ(t, idle, &init_task);
	KTEST_EXPECT_EQ(t, idle->pid, 0);
	KTEST_EXPECT(t, !strcmp(idle->comm, "swapper/0"));
	// The tests themselves run in the init thread, and kthreadd came second.
	KTEST_EXPECT_EQ(t, current->pid, 1);
	KTEST_EXPECT(t, kthreadd_task && kthreadd_task->pid == 2);
	// Both numbers came from the pid map, where lookups find them.
	KTEST_EXPECT_EQ(t, find_task_by_pid_ns(1, &init_pid_ns), current);
	KTEST_EXPECT_EQ(t, find_task_by_vpid(2), kthreadd_task);
	KTEST_EXPECT_EQ(t, pid_nr(task_pid(current)), 1);
	KTEST_EXPECT_EQ(t, system_state, SYSTEM_SCHEDULING);

	// While this task sleeps the idle task waits for an interrupt: the idle CPU stops its
	// tick, so it wakes a few times at most (the sleeper's timer), never more than a few
	// times a tick, and jiffies still catch up with the time slept.
	idle_watch w = {};
	KTEST_EXPECT_EQ(t, register_trace_cpu_idle(watch_idle, &w), 0);
	u64 start = jiffies_64;
	sleep_ns(10 * TICK_NS);
	u64 ticks = jiffies_64 - start;
	unregister_trace_cpu_idle(watch_idle, &w);
	KTEST_EXPECT(t, ticks >= 9);
	KTEST_EXPECT(t, w.enters >= 1 && w.enters <= 3 * ticks + 3);
	KTEST_EXPECT(t, w.exits + 1 >= w.enters);
	KTEST_EXPECT_EQ(t, w.not_idle, 0);
}

struct spinner {
	const volatile unsigned long *other;
	volatile unsigned long count;
	unsigned long saw_other_run; // times the partner moved while this one was away
	volatile bool stop;
};

int spin(void *arg)
{
	spinner *s = static_cast<spinner *>(arg);
	unsigned long seen = s->other ? *s->other : 0;
	while (!s->stop) {
		s->count++;
		if (s->other && *s->other != seen) {
			seen = *s->other;
			s->saw_other_run++;
		}
	}
	return 0;
}

struct task_struct *start_thread(int (*fn)(void *), void *arg, const char *name)
{
	struct task_struct *p = kthread_create(fn, arg, "%s", name);
	if (IS_ERR(p))
		return nullptr;
	kthread_bind(p, 0);
	wake_up_process(p);
	return p;
}

// Neither task ever sleeps or yields: only the tick can take the CPU from one of them.
void tick_preempts_busy_tasks(struct ktest *t)
{
	on_boot_cpu pinned;
	spinner a = {}, b = {};
	a.other = &b.count;
	b.other = &a.count;
	struct task_struct *ta = start_thread(spin, &a, "spin-a");
	struct task_struct *tb = start_thread(spin, &b, "spin-b");
	KTEST_EXPECT(t, ta && tb);
	sleep_ns(20 * TICK_NS);
	a.stop = b.stop = true;
	unsigned long switches_a = ta ? ta->nivcsw : 0, switches_b = tb ? tb->nivcsw : 0;
	if (ta)
		kthread_stop(ta);
	if (tb)
		kthread_stop(tb);
	KTEST_EXPECT(t, a.count > 0 && b.count > 0);
	KTEST_EXPECT(t, a.saw_other_run >= 2 && b.saw_other_run >= 2);
	KTEST_EXPECT(t, switches_a >= 2 && switches_b >= 2);
	printk("# spinners: %lu and %lu rounds, %lu and %lu preemptions\n", (unsigned long)a.count,
	       (unsigned long)b.count, switches_a, switches_b);
}

struct stopper_run {
	const volatile unsigned long *busy;
	volatile bool ran;
	volatile bool stop;
	unsigned long busy_moved; // the busy task's progress during the stopper's run
	u64 ticks;
};

int stopper(void *arg)
{
	stopper_run *s = static_cast<stopper_run *>(arg);
	while (!kthread_should_stop()) {
		if (!s->ran) {
			s->ran = true;
			// Three ticks of work: the tick must not hand the CPU to anybody else.
			unsigned long busy = *s->busy;
			u64 start = jiffies_64;
			while (jiffies_64 - start < 3)
				cpu_relax();
			s->ticks = jiffies_64 - start;
			s->busy_moved = *s->busy - busy;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

void stop_class_runs_first(struct ktest *t)
{
	on_boot_cpu pinned;
	spinner busy = {};
	stopper_run s = {};
	s.busy = &busy.count;
	struct task_struct *tb = start_thread(spin, &busy, "busy");
	struct task_struct *ts = kthread_create(stopper, &s, "stopper/0");
	KTEST_EXPECT(t, tb && !IS_ERR(ts));
	if (!tb || IS_ERR(ts))
		return;
	kthread_bind(ts, 0);
	// The boot CPU's own stopper (which migrations and stop_machine need) comes back after.
	struct task_struct *own_stopper = cpu_rq(0)->stopper_thread;
	sched_set_stop_task(0, ts);
	sleep_ns(2 * TICK_NS);
	// The stopper preempts this task at its wake-up and has run before the call returns.
	wake_up_process(ts);
	KTEST_EXPECT(t, s.ran);
	KTEST_EXPECT(t, s.ticks >= 3);
	KTEST_EXPECT_EQ(t, s.busy_moved, 0);
	kthread_stop(ts);
	sched_set_stop_task(0, own_stopper);
	busy.stop = true;
	kthread_stop(tb);
	KTEST_EXPECT(t, busy.count > 0);
}

const struct ktest_case sched_cases[] = {
	KTEST_CASE(boot_cpu_idles_as_swapper),
	KTEST_CASE(tick_preempts_busy_tasks),
	KTEST_CASE(stop_class_runs_first),
	{},
};

// Two tasks that wake each other and sleep: each round trip is two switches through the
// scheduler. Instructions per switch (exact under icount) from two run lengths; switches
// per second from the counter over the longer run.
struct ping {
	struct task_struct *peer;
	struct task_struct *waiter;
	volatile int *turn;
	int me;
	unsigned long rounds;
	volatile bool *done;
};

int ping_pong(void *arg)
{
	ping *p = static_cast<ping *>(arg);
	for (unsigned long i = 0; i < p->rounds; i++) {
		for (;;) {
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (*p->turn == p->me)
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		*p->turn = !p->me;
		wake_up_process(p->peer);
	}
	if (p->waiter) {
		*p->done = true;
		wake_up_process(p->waiter);
	}
	return 0;
}

u64 ping_pong_run(unsigned long rounds, u64 *ticks)
{
	volatile int turn = 2; // nobody's until both exist
	volatile bool done = false;
	ping a = {nullptr, current, &turn, 0, rounds, &done}, b = {nullptr, nullptr, &turn, 1, rounds, nullptr};
	struct task_struct *ta = kthread_create(ping_pong, &a, "ping");
	struct task_struct *tb = kthread_create(ping_pong, &b, "pong");
	if (IS_ERR(ta) || IS_ERR(tb))
		return 0;
	// Both on the measuring CPU, whose counter is read.
	kthread_bind(ta, raw_smp_processor_id());
	kthread_bind(tb, raw_smp_processor_id());
	a.peer = tb;
	b.peer = ta;
	wake_up_process(ta);
	wake_up_process(tb);
	u64 t0 = read_sysreg(cntvct_el0);
	u64 start = pmu_instructions();
	turn = 0;
	wake_up_process(ta);
	// a wakes this task after its last round.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (done)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	u64 instructions = pmu_instructions() - start;
	*ticks = read_sysreg(cntvct_el0) - t0;
	kthread_stop(ta);
	kthread_stop(tb);
	return instructions;
}

void wake_each_other(struct ktest *t)
{
	pmu_cpu_pin pin;
	bool counting = pmu_present();
	if (counting)
		pmu_count_instructions();
	constexpr unsigned long n = 2000;
	u64 ticks_n, ticks_2n;
	u64 short_run = ping_pong_run(n, &ticks_n);
	u64 long_run = ping_pong_run(2 * n, &ticks_2n);
	// Two switches per round.
	u64 per_switch = long_run > short_run ? (long_run - short_run) / (2 * n) : 0;
	u64 freq = read_sysreg(cntfrq_el0);
	// The rate from the long run alone: a difference of wall times is noise on a busy host.
	u64 rate = ticks_2n ? 4 * n * freq / ticks_2n : 0;
	KTEST_EXPECT(t, ticks_n > 0 && ticks_2n > 0);
	printk("# scheduler switch: %llu instructions per switch, %llu switches per second\n",
	       (unsigned long long)per_switch, (unsigned long long)rate);
}

const struct ktest_case bench_cases[] = {KTEST_CASE(wake_each_other), {}};

} // namespace

KTEST_SUITE(sched, sched_cases);
KTEST_SUITE(sched_bench, bench_cases);
