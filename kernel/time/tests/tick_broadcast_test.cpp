// Tick broadcast with only the software device: the CPU whose hrtimer carries the
// broadcast must stay awake.
#include <gtest/gtest.h>

#include "time_fixture.h"

#include <ombri/clockchips.h>
#include <ombri/errno.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>

extern "C" struct cpumask tick_broadcast_oneshot_mask;

namespace {

using namespace time_fixture;

int accept_next(unsigned long, struct clock_event_device *) { return 0; }
int stop_ok(struct clock_event_device *) { return 0; }

struct clock_event_device stopping_timer;

class SoftwareBroadcast : public TimeTest {};

TEST_F(SoftwareBroadcast, TheCpuRunningTheBroadcastHrtimerMayNotSleepDeep)
{
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0) << "no tick device: nothing to do";

	stopping_timer.name = "stopping_timer";
	stopping_timer.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP;
	stopping_timer.rating = 300;
	stopping_timer.irq = -1;
	stopping_timer.set_next_event = accept_next;
	stopping_timer.set_state_shutdown = stop_ok;
	stopping_timer.set_state_oneshot_stopped = stop_ok;
	clockevents_config_and_register(&stopping_timer, 62500000, 15, 0x7fffffff);
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY) << "no broadcast device yet";

	tick_setup_hrtimer_broadcast();
	struct clock_event_device *bc = tick_get_broadcast_device()->device;
	ASSERT_NE(bc, nullptr);
	EXPECT_STREQ(bc->name, "bc_hrtimer");
	EXPECT_EQ(tick_get_device(0)->device, &stopping_timer) << "an hrtimer device never drives the tick";

	// One-shot at last, with broadcast help: the first tick after the counter appeared.
	for (int i = 0; i < 3 && stopping_timer.event_handler != hrtimer_interrupt; i++) {
		virt_cycles += (u64)(stopping_timer.next_event - ktime_get() + 15) / 16;
		stopping_timer.event_handler(&stopping_timer);
	}
	ASSERT_EQ(stopping_timer.event_handler, hrtimer_interrupt);
	EXPECT_TRUE(tick_broadcast_in_oneshot_mode());

	// Entering deep idle pulls the broadcast hrtimer here, so this CPU must stay up.
	ktime_t event = stopping_timer.next_event;
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	EXPECT_EQ(bc->bound_on, 0);
	EXPECT_EQ(bc->next_event, event);
	EXPECT_FALSE(cpumask_test_cpu(0, &tick_broadcast_oneshot_mask));
	EXPECT_TRUE(clockevent_state_oneshot(&stopping_timer)) << "its timer was kept";
	// Armed and bound here: asked again, the answer is the same at once.
	EXPECT_EQ(tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
}

} // namespace
