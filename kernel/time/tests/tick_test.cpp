#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../../../lib/tests/console_text.h"
#include "time_fixture.h"

#include <ombri/clockchips.h>
#include <ombri/errno.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>
#include <asm/host.h>
#include <ombri/kernel.h>
#include <ombri/sched_clock.h>

extern "C" int timekeeping_suspended;

namespace {

using namespace time_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

int accept_next(unsigned long, struct clock_event_device *) { return 0; }

// The CPU's one-shot timer on the virtual clock: the clock moves to next_event and the
// device fires; jiffies move only through the tick.
void run_until(struct clock_event_device *dev, ktime_t end)
{
	while (dev->next_event <= end) {
		ktime_t now = ktime_get();
		if (dev->next_event > now)
			virt_cycles += (u64)(dev->next_event - now + 15) / 16;
		dev->event_handler(dev);
	}
}

struct clock_event_device local_a, local_b, global_c;

class Tick : public TimeTest {};

TEST_F(Tick, OneShotEmulationTicksAtHzAndBetterDevicesTakeOver)
{
	advance_ns(NSEC_PER_SEC);
	local_a.features = CLOCK_EVT_FEAT_ONESHOT;
	local_a.set_next_event = accept_next;
	local_a.set_state_oneshot_stopped = [](struct clock_event_device *) { return 0; };
	local_a.rating = 300;
	local_a.irq = -1;
	local_a.name = "local_a";
	clockevents_config_and_register(&local_a, 62500000, 15, 0x7fffffff);

	struct tick_device *td = tick_get_device(smp_processor_id());
	ASSERT_EQ(td->device, &local_a);
	EXPECT_EQ(tick_jiffies_cpu, (int)smp_processor_id());
	EXPECT_EQ(tick_period_ns, 4000000);
	EXPECT_TRUE(clockevent_state_oneshot(&local_a));

	// A device without periodic mode still gives 250 jiffies per second.
	unsigned long j0 = jiffies;
	run_until(&local_a, ktime_get() + NSEC_PER_SEC);
	EXPECT_EQ(jiffies - j0, 250u);

	// A shared device of higher rating does not displace the CPU's own timer: it becomes
	// the broadcast device, idle until a CPU needs it.
	global_c = local_a;
	global_c.name = "global_c";
	global_c.rating = 400;
	global_c.irq = 40;
	static struct cpumask two_cpus;
	cpumask_set_cpu(0, &two_cpus);
	cpumask_set_cpu(1, &two_cpus);
	global_c.cpumask = &two_cpus;
	clockevents_config_and_register(&global_c, 62500000, 15, 0x7fffffff);
	EXPECT_EQ(td->device, &local_a);
	EXPECT_EQ(tick_get_broadcast_device()->device, &global_c);
	EXPECT_TRUE(clockevent_state_shutdown(&global_c));

	// Once in one-shot mode, a better local device takes over the handler and the expiry.
	static int fired;
	auto handler = [](struct clock_event_device *) { fired++; };
	ASSERT_EQ(tick_enter_oneshot_mode(handler), 0);
	EXPECT_TRUE(tick_oneshot_mode_active());
	ktime_t pending = ktime_get() + 2000000;
	EXPECT_EQ(tick_arm_event(pending, 1), 0);
	local_b = local_a;
	local_b.name = "local_b";
	local_b.rating = 450;
	local_b.cpumask = nullptr;
	clockevents_config_and_register(&local_b, 62500000, 15, 0x7fffffff);
	EXPECT_EQ(td->device, &local_b);
	EXPECT_EQ(local_b.next_event, pending);
	EXPECT_TRUE(clockevent_state_oneshot(&local_b));
	local_b.event_handler(&local_b);
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(local_a.event_handler, clockevents_noop_handler);
	EXPECT_TRUE(clockevent_state_detached(&local_a));

	// Nothing to program: the device is parked, then comes back on the next request.
	EXPECT_EQ(tick_arm_event(KTIME_MAX, 0), 0);
	EXPECT_TRUE(clockevent_state_oneshot_stopped(&local_b));
	EXPECT_EQ(tick_arm_event(ktime_get() + 1000000, 0), 0);
	EXPECT_TRUE(clockevent_state_oneshot(&local_b));

	// Two shared devices with different masks: the first stays, the second is not taken and
	// registration ends (they must not displace each other back and forth).
	td->device = nullptr;
	td->mode = TICKDEV_MODE_PERIODIC;
	static struct clock_event_device shared_d, shared_e;
	static struct cpumask cpus01, cpus02;
	cpumask_set_cpu(0, &cpus01);
	cpumask_set_cpu(1, &cpus01);
	cpumask_set_cpu(0, &cpus02);
	cpumask_set_cpu(2, &cpus02);
	shared_d = local_a;
	shared_d.name = "shared_d";
	shared_d.cpumask = &cpus01;
	shared_e = shared_d;
	shared_e.name = "shared_e";
	shared_e.cpumask = &cpus02;
	clockevents_config_and_register(&shared_d, 62500000, 15, 0x7fffffff);
	EXPECT_EQ(td->device, &shared_d);
	clockevents_config_and_register(&shared_e, 62500000, 15, 0x7fffffff);
	EXPECT_EQ(td->device, &shared_d);
}

TEST_F(Tick, OneShotSwitchNeedsAFunctionalOneShotDevice)
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct clock_event_device *saved = td->device;
	struct clock_event_device dummy = {};
	dummy.name = "dummy_timer";
	dummy.features = CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_ONESHOT;
	struct clock_event_device periodic = {};
	periodic.name = "pit";
	periodic.features = CLOCK_EVT_FEAT_PERIODIC;

	const struct {
		struct clock_event_device *dev;
		const char *tail;
	} cases[] = {
		{ nullptr, " no tick device\n" },
		{ &dummy, " dummy_timer is not functional.\n" },
		{ &periodic, " pit does not support one-shot mode.\n" },
	};
	for (const auto &c : cases) {
		td->device = c.dev;
		CaptureStderr();
		EXPECT_EQ(tick_enter_oneshot_mode(clockevents_noop_handler), -EINVAL);
		std::string out = console_text::without_prefixes(GetCapturedStderr());
		EXPECT_NE(out.find(std::string("Clockevents: could not switch to one-shot mode:") + c.tail),
			  std::string::npos) << out;
	}
	td->device = saved;
}

TEST_F(Tick, JiffiesCatchUpAfterAStoppedTickInOneUpdate)
{
	tick_period_ns = 4000000;
	ktime_t base = ktime_get();
	jiffies_last_update = base;
	unsigned long j0 = jiffies;

	// Under a period: nothing moves.
	tick_catch_up_jiffies(base + 3999999);
	EXPECT_EQ(jiffies, j0);

	// 40 ms of stopped tick: ten jiffies at once, and the next update is one period on.
	virt_cycles += 40000000 / 16;
	tick_catch_up_jiffies(ktime_get());
	EXPECT_EQ(jiffies - j0, 10u);
	EXPECT_EQ(jiffies_last_update, base + 40000000);
	EXPECT_EQ(tick_next_jiffy_time, base + 44000000);

	// A part period left over is carried, not lost.
	tick_catch_up_jiffies(base + 43999999);
	EXPECT_EQ(jiffies - j0, 10u);
	tick_catch_up_jiffies(base + 46000000);
	EXPECT_EQ(jiffies - j0, 11u);
	EXPECT_EQ(jiffies_last_update, base + 44000000);
	tick_catch_up_jiffies(base + 48000001);
	EXPECT_EQ(jiffies - j0, 12u);
	EXPECT_EQ(jiffies_last_update, base + 48000000);
}

TEST_F(Tick, SuspendToIdleStopsTimekeepingOnlyWithTheLastCpuIn)
{
	// As at boot: the scheduler clock runs its wrap timer, which suspend stops.
	generic_sched_clock_init();
	struct cpumask saved = __cpu_online_mask;
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &__cpu_online_mask);
	auto on_cpu = [](unsigned int cpu, void (*fn)(void)) {
		std::thread t([&] {
			host_play_cpu(cpu);
			fn();
		});
		t.join();
	};

	for (unsigned int cpu = 1; cpu < 4; cpu++) {
		on_cpu(cpu, tick_freeze);
		EXPECT_EQ(timekeeping_suspended, 0) << "freeze " << cpu;
	}
	tick_freeze();
	EXPECT_EQ(timekeeping_suspended, 1) << "the fourth CPU in";
	EXPECT_EQ(system_state, SYSTEM_SUSPEND);

	tick_unfreeze();
	EXPECT_EQ(timekeeping_suspended, 0) << "the first CPU out";
	EXPECT_EQ(system_state, SYSTEM_RUNNING);
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		on_cpu(cpu, tick_unfreeze);
	EXPECT_EQ(timekeeping_suspended, 0);
	__cpu_online_mask = saved;
	system_state = SYSTEM_BOOTING;
}

} // namespace
