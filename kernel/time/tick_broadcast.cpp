// Tick broadcast: one system-wide device that stays alive while per-CPU timers stop in deep
// idle, and wakes the CPUs that depend on it.
#include <ombri/tick_device.h>
#include <ombri/tick.h>
#include <ombri/cpumask.h>

struct cpumask tick_broadcast_mask, tick_broadcast_on_mask, tick_broadcast_oneshot_mask,
	tick_broadcast_force_mask, tick_broadcast_pending_mask, tick_broadcast_scratch_mask;

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on_mask);
	cpumask_clear(&tick_broadcast_scratch_mask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

void tick_init(void)
{
	tick_broadcast_init();
}
