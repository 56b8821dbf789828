// CPU hotplug on the host's machine of four CPUs: CPUs go down and come back through the
// same state walk that brought them up at start, registrations take dynamic slots, an
// injected failure rolls the walk back, and the cross-CPU calls and stop-machine behave as
// callers rely on.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../locking/tests/sleepers.h"

#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/rcupdate.h>
#include <ombri/srcu.h>
#include <ombri/errno.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/softirq.h>
#include <ombri/stop_machine.h>
#include <ombri/suspend.h>
#include <ombri/trace_events.h>
#include <trace/events/cpuhp.h>
#include <asm/host.h>

namespace {

// Runs fn in a kernel task on CPU 0 and waits for it: the walks sleep.
void run_in_task(std::function<void()> fn)
{
	sim_task t;
	t.start(0, std::move(fn));
	ASSERT_TRUE(t.finish());
}

std::atomic<int> ups, downs;
int count_up(unsigned int) { ups++; return 0; }
int count_down(unsigned int) { downs++; return 0; }

TEST(CpuHotplug, DownAndUpWalkTheSameStates)
{
	int slot = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:walk", false, count_up, count_down, false);
	ASSERT_GE(slot, CPUHP_AP_ONLINE_DYN);
	ups = downs = 0;
	run_in_task([] {
		EXPECT_EQ(cpu_down(3), 0);
		EXPECT_FALSE(cpu_online(3));
		EXPECT_EQ(cpuhp_cpu_state(3), CPUHP_OFFLINE);
		EXPECT_EQ(cpu_up(3), 0);
		EXPECT_TRUE(cpu_online(3));
		EXPECT_EQ(cpuhp_cpu_state(3), CPUHP_ONLINE);
		// Already online: nothing runs.
		EXPECT_EQ(cpu_up(3), 0);
	});
	EXPECT_EQ(downs.load(), 1);
	EXPECT_EQ(ups.load(), 1);
	__cpuhp_remove_state((enum cpuhp_state)slot, false);
}

TEST(CpuHotplug, InjectedFailureRollsTheWalkBack)
{
	int slot = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:fail", false, count_up, count_down, false);
	ASSERT_GE(slot, CPUHP_AP_ONLINE_DYN);
	run_in_task([slot] {
		ASSERT_EQ(cpu_down(2), 0);
		ups = downs = 0;
		ASSERT_EQ(cpuhp_set_fail(2, slot), 0);
		EXPECT_EQ(cpu_up(2), -EAGAIN);
		EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
		EXPECT_FALSE(cpu_online(2));
		EXPECT_EQ(ups.load(), 0);
		// The failure is used up: the next walk goes through.
		EXPECT_EQ(cpu_up(2), 0);
		EXPECT_EQ(ups.load(), 1);
	});
	// Starting steps cannot be made to fail, nor states without callbacks.
	EXPECT_EQ(cpuhp_set_fail(2, CPUHP_AP_SCHED_STARTING), -EINVAL);
	EXPECT_EQ(cpuhp_set_fail(2, CPUHP_AP_ONLINE_IDLE), -EINVAL);
	EXPECT_EQ(cpuhp_set_fail(2, CPUHP_ONLINE + 1), -EINVAL);
	__cpuhp_remove_state((enum cpuhp_state)slot, false);
}

// A starting step that refuses the CPU (as the GICv2 does for a CPU past its eighth
// interface): the CPU parks without going online, the walk unwinds, and a later start works.
std::atomic<bool> refuse_cpu2;
std::atomic<int> refused_starts;
int refuse_start(unsigned int cpu)
{
	if (cpu == 2 && refuse_cpu2) {
		refused_starts++;
		return -EINVAL;
	}
	return 0;
}

TEST(CpuHotplug, RefusedStartingStepKeepsTheCpuOffline)
{
	// The GIC's starting slot: no controller in this process uses it.
	ASSERT_EQ(__cpuhp_setup_state(CPUHP_AP_IRQ_GIC_STARTING, "test:refuse", false, refuse_start, nullptr, false), 0);
	run_in_task([] {
		ASSERT_EQ(cpu_down(2), 0);
		refuse_cpu2 = true;
		refused_starts = 0;
		EXPECT_EQ(cpu_up(2), -EIO);
		EXPECT_EQ(refused_starts.load(), 1);
		EXPECT_FALSE(cpu_online(2));
		EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_OFFLINE);
		// RCU does not wait for it: a grace period ends.
		synchronize_rcu();
		refuse_cpu2 = false;
		EXPECT_EQ(cpu_up(2), 0);
		EXPECT_TRUE(cpu_online(2));
		EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_ONLINE);
	});
	__cpuhp_remove_state(CPUHP_AP_IRQ_GIC_STARTING, false);
}

TEST(CpuHotplug, DynamicSlotsRunOutAfterThirtyOne)
{
	int slots[31];
	for (int i = 0; i < 31; i++) {
		slots[i] = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, nullptr, nullptr, false);
		ASSERT_EQ(slots[i], CPUHP_AP_ONLINE_DYN + i);
	}
	testing::internal::CaptureStderr();
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, nullptr, nullptr, false), -ENOSPC);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("No more dynamic states available for CPU hotplug"),
		  std::string::npos);
	// A freed slot is the first one handed out again.
	__cpuhp_remove_state((enum cpuhp_state)slots[1], false);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:dyn", false, nullptr, nullptr, false),
		  CPUHP_AP_ONLINE_DYN + 1);
	for (int s : slots)
		__cpuhp_remove_state((enum cpuhp_state)s, false);
	// A named fixed state is taken.
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_AP_ACTIVE, "test:taken", false, nullptr, nullptr, false), -EBUSY);
	EXPECT_EQ(__cpuhp_setup_state(CPUHP_ONLINE, "test:bad", false, nullptr, nullptr, false), -EINVAL);
}

std::atomic<int> inst_up[4], inst_down[4];
int inst_startup(unsigned int cpu, struct hlist_node *)
{
	inst_up[cpu]++;
	return cpu == 1 ? -ENOMEM : 0;
}
int inst_teardown(unsigned int cpu, struct hlist_node *)
{
	inst_down[cpu]++;
	return 0;
}

TEST(CpuHotplug, InstanceFailingOnTheSecondCpuIsTornDownOnTheFirst)
{
	int slot = cpuhp_setup_state_multi(CPUHP_BP_PREPARE_DYN, "test:multi", inst_startup, inst_teardown);
	ASSERT_GE(slot, CPUHP_BP_PREPARE_DYN);
	struct hlist_node node = {};
	run_in_task([slot, &node] {
		EXPECT_EQ(cpuhp_state_add_instance((enum cpuhp_state)slot, &node), -ENOMEM);
	});
	EXPECT_EQ(inst_up[0].load(), 1);
	EXPECT_EQ(inst_up[1].load(), 1);
	EXPECT_EQ(inst_up[2].load(), 0);
	EXPECT_EQ(inst_down[0].load(), 1);
	EXPECT_EQ(inst_down[1].load(), 0);
	cpuhp_remove_multi_state((enum cpuhp_state)slot);
}

std::atomic<int> ran_on{-1};
std::atomic<bool> ran_irqs_off;
std::atomic<int> ran_order[2];
std::atomic<int> ran_count;
void note_call(void *arg)
{
	ran_on = (int)smp_processor_id();
	ran_irqs_off = irqs_disabled();
	ran_order[ran_count++ & 1] = (int)(long)arg;
}

TEST(CrossCpuCall, OwnCpuRunsAtOnceWithInterruptsOffAndNoIpi)
{
	ran_count = 0;
	sim_task t;
	unsigned long before = 0;
	t.start(1, [&before] {
		before = __atomic_load_n(&host_call_ipis[1], __ATOMIC_RELAXED);
		EXPECT_EQ(smp_call_function_single(1, note_call, (void *)1L, 1), 0);
		EXPECT_EQ(__atomic_load_n(&host_call_ipis[1], __ATOMIC_RELAXED), before);
	});
	ASSERT_TRUE(t.finish());
	EXPECT_EQ(ran_on.load(), 1);
	EXPECT_TRUE(ran_irqs_off.load());
	EXPECT_EQ(smp_call_function_single(NR_CPUS, note_call, nullptr, 1), -ENXIO);
}

TEST(CrossCpuCall, TwoCallsToABusyCpuSendOneIpiAndRunInOrder)
{
	ran_count = 0;
	std::atomic<bool> hold{true}, holding{false};
	sim_task busy, caller;
	// CPU 2 keeps interrupts off, so both calls queue before it takes one.
	busy.start(2, [&] {
		local_irq_disable();
		holding = true;
		while (hold)
			cpu_relax();
		local_irq_enable();
	});
	ASSERT_TRUE(wait_until([&] { return holding.load(); }));
	unsigned long before = __atomic_load_n(&host_call_ipis[2], __ATOMIC_RELAXED);
	call_single_data_t a = {}, b = {};
	a.func = b.func = note_call;
	a.info = (void *)1L;
	b.info = (void *)2L;
	caller.start(1, [&] {
		EXPECT_EQ(smp_call_function_single_async(2, &a), 0);
		EXPECT_EQ(smp_call_function_single_async(2, &b), 0);
	});
	ASSERT_TRUE(caller.finish());
	EXPECT_EQ(__atomic_load_n(&host_call_ipis[2], __ATOMIC_RELAXED), before + 1);
	hold = false;
	ASSERT_TRUE(busy.finish());
	ASSERT_TRUE(wait_until([&] { return ran_count.load() == 2; }));
	EXPECT_EQ(ran_order[0].load(), 1);
	EXPECT_EQ(ran_order[1].load(), 2);
}

std::atomic<int> stop_runs, stop_cpu;
std::atomic<bool> stop_irqs_off;
int note_stop(void *)
{
	stop_runs++;
	stop_cpu = (int)smp_processor_id();
	stop_irqs_off = irqs_disabled();
	return 7;
}

TEST(StopMachine, RunsOnceOnTheFirstOnlineCpu)
{
	stop_runs = 0;
	run_in_task([] { EXPECT_EQ(stop_machine(note_stop, nullptr, nullptr), 7); });
	EXPECT_EQ(stop_runs.load(), 1);
	EXPECT_EQ(stop_cpu.load(), (int)cpumask_first(cpu_online_mask));
	EXPECT_TRUE(stop_irqs_off.load());
}

TEST(StopMachine, ParkedStopperAndLastCpu)
{
	stop_runs = 0;
	run_in_task([] {
		ASSERT_EQ(cpu_down(3), 0);
		EXPECT_EQ(stop_one_cpu(3, note_stop, nullptr), -ENOENT);
		EXPECT_EQ(stop_runs.load(), 0);
		ASSERT_EQ(cpu_down(2), 0);
		ASSERT_EQ(cpu_down(1), 0);
		// The only online CPU stays.
		EXPECT_EQ(cpu_down(0), -EBUSY);
		for (unsigned int cpu = 1; cpu < 4; cpu++)
			EXPECT_EQ(cpu_up(cpu), 0);
		EXPECT_EQ(stop_one_cpu(3, note_stop, nullptr), 7);
	});
	EXPECT_EQ(stop_cpu.load(), 3);
}

} // namespace

namespace {

TEST(CpuHotplug, TakingACpuDownMovesItsQueuedTasksEvenBoundOnes)
{
	std::atomic<bool> stop{false};
	std::atomic<int> last_cpu{-1};
	sim_task bound;
	// Runnable all along: it yields, so it is queued when the CPU goes; once moved it stops,
	// so as not to keep the CPU it lands on from the test's own tasks.
	bound.start(3, [&] {
		while (!stop) {
			last_cpu = (int)smp_processor_id();
			if (last_cpu != 3)
				break;
			yield();
		}
	});
	ASSERT_TRUE(wait_until([&] { return last_cpu.load() == 3; }));
	run_in_task([] { EXPECT_EQ(cpu_down(3), 0); });
	ASSERT_TRUE(wait_until([&] { return last_cpu.load() != 3; }));
	EXPECT_TRUE(cpu_online((unsigned int)last_cpu.load()));
	stop = true;
	EXPECT_TRUE(bound.finish());
	run_in_task([] { EXPECT_EQ(cpu_up(3), 0); });
}

TEST(CpuHotplug, FreezingSecondariesTakesAllButOneDownAndBack)
{
	testing::internal::CaptureStderr();
	run_in_task([] {
		EXPECT_EQ(__freeze_secondary_cpus(-1, false), 0);
		EXPECT_EQ(num_online_cpus(), 1u);
		EXPECT_TRUE(cpu_online(0));
		// Hotplug stays off until the CPUs are back.
		EXPECT_EQ(cpu_up(1), -EBUSY);
		enable_nonboot_cpus();
		EXPECT_EQ(num_online_cpus(), 4u);
	});
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("Disabling non-boot CPUs ..."), std::string::npos);
	for (const char *line : { "CPU1 is up", "CPU2 is up", "CPU3 is up" })
		EXPECT_NE(log.find(line), std::string::npos) << line;
}

} // namespace

namespace {

std::atomic<int> policy_in_walk{-1};
int note_policy(unsigned int)
{
	policy_in_walk = (int)current->policy;
	return 0;
}

TEST(CpuHotplug, CallerPolicyDuringTheWalk)
{
	int slot = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:policy", false, note_policy, nullptr, false);
	ASSERT_GE(slot, CPUHP_BP_PREPARE_DYN);
	run_in_task([] {
		ASSERT_EQ(cpu_down(1), 0);
		// An idle-policy caller is refused before anything moves.
		current->policy = SCHED_IDLE;
		EXPECT_EQ(cpu_up(1), -EPERM);
		EXPECT_FALSE(cpu_online(1));
		current->policy = SCHED_NORMAL;
		// A normal caller walks as real-time and gets its own policy back.
		EXPECT_EQ(cpu_up(1), 0);
		EXPECT_EQ(policy_in_walk.load(), SCHED_FIFO);
		EXPECT_EQ(current->policy, (unsigned int)SCHED_NORMAL);
	});
	__cpuhp_remove_state((enum cpuhp_state)slot, false);
}

TEST(CpuHotplug, SysfsHandlers)
{
	char buf[8192];
	ssize_t n = cpuhp_states_show(buf, sizeof(buf));
	ASSERT_GT(n, 0);
	std::string states(buf, (size_t)n);
	for (const char *line : { "  0: offline\n", " 88: cpu:bringup\n", "141: cpu:teardown\n", "210: sched:active\n",
				  "211: online\n" })
		EXPECT_NE(states.find(line), std::string::npos) << line;
	// A state without a name is not listed.
	EXPECT_EQ(states.find("  3: "), std::string::npos);

	run_in_task([] {
		for (int bad : { -1, 1, 88, 142, 210, 212 })
			EXPECT_EQ(cpuhp_target_store(2, bad), -EINVAL) << bad;
		EXPECT_TRUE(cpu_online(2));
		EXPECT_EQ(cpuhp_target_store(2, CPUHP_OFFLINE), 0);
		EXPECT_FALSE(cpu_online(2));
		EXPECT_EQ(cpuhp_target_store(2, CPUHP_ONLINE), 0);
		EXPECT_TRUE(cpu_online(2));
	});
}

TEST(CpuHotplug, UnbalancedEnableWarnsAndStaysAtZero)
{
	testing::internal::CaptureStderr();
	cpu_hotplug_enable();
	EXPECT_NE(testing::internal::GetCapturedStderr().find("Unbalanced cpu hotplug enable"), std::string::npos);
	run_in_task([] {
		cpu_hotplug_disable();
		EXPECT_EQ(cpu_down(3), -EBUSY);
		cpu_hotplug_enable();
		EXPECT_EQ(cpu_down(3), 0);
		EXPECT_EQ(cpu_up(3), 0);
	});
}

// The text forms of the per-CPU files and of the "smt" group, as sysfs hands them over.
TEST(CpuHotplug, SysfsTextFiles)
{
	char buf[64];
	auto show = [&buf](ssize_t n) { return std::string(buf, n > 0 ? (size_t)n : 0); };
	EXPECT_EQ(show(cpuhp_state_show(2, buf, sizeof(buf))), "211\n");
	EXPECT_EQ(show(cpuhp_target_show(2, buf, sizeof(buf))), "211\n");
	EXPECT_EQ(show(cpuhp_fail_show(2, buf, sizeof(buf))), "-1\n");
	EXPECT_EQ(show(cpuhp_smt_control_show(buf, sizeof(buf))), "notimplemented\n");
	EXPECT_EQ(cpuhp_smt_control_write("on", 2), -ENODEV);
	EXPECT_EQ(show(cpuhp_smt_active_show(buf, sizeof(buf))), "0\n");

	struct Case {
		const char *text;
		ssize_t ret;
	} fails[] = {
		{"x", -EINVAL},       // not a number
		{"212", -EINVAL},     // past the last state
		{"-2", -EINVAL},      // below "offline"
		{"89", -EINVAL},      // an atomic state
		{"176", -EINVAL},     // a state without callbacks (cacheinfo)
		{"174\n", 4},         // workqueue:online
	};
	for (const Case &c : fails)
		EXPECT_EQ(cpuhp_fail_write(2, c.text, strlen(c.text)), c.ret) << c.text;
	EXPECT_EQ(show(cpuhp_fail_show(2, buf, sizeof(buf))), "174\n");

	run_in_task([] {
		// The injected failure stops the next walk there, once.
		EXPECT_EQ(cpuhp_target_write(2, "0", 1), -EAGAIN);
		EXPECT_TRUE(cpu_online(2));
		EXPECT_EQ(cpuhp_cpu_state(2), CPUHP_ONLINE);
		for (const char *bad : { "y", "1", "212" })
			EXPECT_EQ(cpuhp_target_write(2, bad, strlen(bad)), -EINVAL) << bad;
		EXPECT_EQ(cpuhp_target_write(2, "0\n", 2), 2);
		EXPECT_FALSE(cpu_online(2));
		char b[16];
		EXPECT_EQ(std::string(b, (size_t)cpuhp_state_show(2, b, sizeof(b))), "0\n");
		EXPECT_EQ(cpuhp_target_write(2, "211", 3), 3);
		EXPECT_TRUE(cpu_online(2));
	});
	EXPECT_EQ(show(cpuhp_fail_show(2, buf, sizeof(buf))), "-1\n");
}

// A dead CPU keeps no softirq pending for its next start: its work moved with the dead
// steps, so a bit left behind would only stop its idle tick at the next start.
int leave_timer_softirq(unsigned int cpu)
{
	per_cpu(irq_stat, cpu).__softirq_pending |= 1U << TIMER_SOFTIRQ;
	return 0;
}

TEST(CpuHotplug, ADeadCpuKeepsNoSoftirqPending)
{
	// A dead step above the softirq one: it runs first on the way down.
	int slot = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "test:pending", false, nullptr, leave_timer_softirq, false);
	ASSERT_GE(slot, CPUHP_BP_PREPARE_DYN);
	ASSERT_GT(slot, CPUHP_SOFTIRQ_DEAD);
	run_in_task([] {
		EXPECT_EQ(cpu_down(3), 0);
		EXPECT_EQ(per_cpu(irq_stat, 3).__softirq_pending, 0u);
		EXPECT_EQ(cpu_up(3), 0);
	});
	__cpuhp_remove_state((enum cpuhp_state)slot, false);
}

// From a suspend's preparation to its end no request walks a CPU.
TEST(CpuHotplug, SuspendPreparationHoldsHotplugOff)
{
	static bool registered;
	if (!registered) {
		// The host runs no initcalls: start-up's registration, by hand.
		ASSERT_EQ(cpu_hotplug_pm_sync_init(), 0);
		registered = true;
	}
	run_in_task([] {
		for (unsigned long prepare : { PM_SUSPEND_PREPARE, PM_HIBERNATION_PREPARE }) {
			EXPECT_EQ(pm_notify(prepare), 0);
			EXPECT_EQ(cpu_down(3), -EBUSY);
			EXPECT_TRUE(cpu_online(3));
			EXPECT_EQ(pm_notify(prepare == PM_SUSPEND_PREPARE ? PM_POST_SUSPEND : PM_POST_HIBERNATION), 0);
			EXPECT_EQ(cpu_down(3), 0);
			EXPECT_EQ(cpu_up(3), 0);
		}
	});
}

} // namespace

extern "C" struct trace_event_call event_cpuhp_enter, event_cpuhp_multi_enter, event_cpuhp_exit, event_cpuhp_latency;

namespace {

// What user space reads from the events' format files.
TEST(CpuHotplug, TraceEventFormats)
{
	struct Case {
		struct trace_event_call *event;
		const char *fmt;
	} cases[] = {
		{&event_cpuhp_enter, "\"cpu: %04u target: %3d step: %3d (%ps)\", REC->cpu, REC->target, REC->idx, REC->fun"},
		{&event_cpuhp_multi_enter,
		 "\"cpu: %04u target: %3d step: %3d (%ps)\", REC->cpu, REC->target, REC->idx, REC->fun"},
		{&event_cpuhp_exit, "\" cpu: %04u  state: %3d step: %3d ret: %d\", REC->cpu, REC->state, REC->idx, REC->ret"},
		{&event_cpuhp_latency, "\" cpu:%d state:%s latency:%llu USEC ret: %d\", REC->cpu, REC->state ? \"online\" : "
				       "\"offline\", REC->time, REC->ret"},
	};
	for (const Case &c : cases)
		EXPECT_STREQ(c.event->print_fmt, c.fmt);
}

struct cpuhp_trace {
	std::mutex lock;
	std::vector<std::string> lines;
	void add(std::string l)
	{
		std::lock_guard<std::mutex> g(lock);
		lines.push_back(std::move(l));
	}
	bool has(const std::string &l)
	{
		std::lock_guard<std::mutex> g(lock);
		for (const std::string &x : lines)
			if (x == l)
				return true;
		return false;
	}
};
cpuhp_trace trace_seen;
int (*traced_fn)(unsigned int);

void on_enter(void *, unsigned int cpu, int target, int idx, int (*fun)(unsigned int))
{
	if (fun == traced_fn)
		trace_seen.add("enter " + std::to_string(cpu) + " " + std::to_string(target) + " " + std::to_string(idx));
}
void on_exit_(void *, unsigned int cpu, int state, int idx, int ret)
{
	trace_seen.add("exit " + std::to_string(cpu) + " " + std::to_string(state) + " " + std::to_string(idx) + " " +
		       std::to_string(ret));
}
void on_latency(void *, unsigned int cpu, unsigned int state, u64, int ret)
{
	trace_seen.add("latency " + std::to_string(cpu) + " " + std::to_string(state) + " " + std::to_string(ret));
}

// Each callback is bracketed by enter and exit; each request ends with its latency.
TEST(CpuHotplug, TheWalkIsTraced)
{
	traced_fn = count_down;
	int slot = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:trace", false, count_up, count_down, false);
	ASSERT_GE(slot, CPUHP_AP_ONLINE_DYN);
	ASSERT_EQ(register_trace_cpuhp_enter(on_enter, nullptr), 0);
	ASSERT_EQ(register_trace_cpuhp_exit(on_exit_, nullptr), 0);
	ASSERT_EQ(register_trace_cpuhp_latency(on_latency, nullptr), 0);
	run_in_task([] {
		EXPECT_EQ(cpu_down(3), 0);
		traced_fn = count_up;
		EXPECT_EQ(cpu_up(3), 0);
	});
	unregister_trace_cpuhp_latency(on_latency, nullptr);
	unregister_trace_cpuhp_exit(on_exit_, nullptr);
	unregister_trace_cpuhp_enter(on_enter, nullptr);
	const std::string s = std::to_string(slot);
	// Down: the hotplug thread runs the teardown at the slot, walking to the teardown
	// state (141); the state is already one below when it returns.
	EXPECT_TRUE(trace_seen.has("enter 3 141 " + s)) << s;
	EXPECT_TRUE(trace_seen.has("exit 3 " + std::to_string(slot - 1) + " " + s + " 0"));
	// Up: walking to online (211), the state is the slot while its startup runs.
	EXPECT_TRUE(trace_seen.has("enter 3 211 " + s));
	EXPECT_TRUE(trace_seen.has("exit 3 " + s + " " + s + " 0"));
	EXPECT_TRUE(trace_seen.has("latency 3 0 0"));
	EXPECT_TRUE(trace_seen.has("latency 3 1 0"));
	__cpuhp_remove_state((enum cpuhp_state)slot, false);
}

} // namespace
