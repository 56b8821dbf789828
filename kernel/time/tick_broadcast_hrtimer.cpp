// The software broadcast device: an hrtimer on one CPU that stays awake stands in for a
// hardware timer that survives deep idle.
#include <ombri/clockchips.h>
#include <ombri/cpumask.h>
#include <ombri/hrtimer.h>
#include <ombri/smp.h>
#include <ombri/tick.h>

namespace {

struct hrtimer tick_broadcast_hrtimer;

int bc_shutdown(struct clock_event_device *)
{
	// Called with the broadcast lock held, possibly from the timer's own callback: waiting
	// for the callback to finish would never end.
	hrtimer_try_to_cancel(&tick_broadcast_hrtimer);
	return 0;
}

int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	// Idle CPUs program it too; the hrtimer is pinned to the caller, which thereby takes
	// over the broadcast duty.
	hrtimer_start(&tick_broadcast_hrtimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	bc->bound_on = (int)smp_processor_id();
	return 0;
}

struct clock_event_device ce_broadcast_hrtimer = {
	.event_handler = nullptr,
	.set_next_event = nullptr,
	.set_next_ktime = bc_set_next,
	.next_event = KTIME_MAX,
	.max_delta_ns = (u64)KTIME_MAX,
	.min_delta_ns = 1,
	.mult = 1,
	.shift = 0,
	.state_use_accessors = CLOCK_EVT_STATE_DETACHED,
	.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_KTIME | CLOCK_EVT_FEAT_HRTIMER,
	.retries = 0,
	.set_state_periodic = nullptr,
	.set_state_oneshot = nullptr,
	.set_state_oneshot_stopped = bc_shutdown,
	.set_state_shutdown = bc_shutdown,
	.tick_resume = nullptr,
	.broadcast = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.min_delta_ticks = 1,
	.max_delta_ticks = ~0UL,
	.name = "bc_hrtimer",
	.rating = 0,
	.irq = -1,
	.bound_on = -1,
	.cpumask = nullptr,
	.list = {nullptr, nullptr},
	.owner = nullptr,
};

enum hrtimer_restart bc_handler(struct hrtimer *)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	return HRTIMER_NORESTART;
}

} // namespace

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&tick_broadcast_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	tick_broadcast_hrtimer.function = bc_handler;
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}
