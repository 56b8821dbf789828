// PLACEHOLDER: the per-CPU tick-sched side (tick emulation in high resolution, tickless
// idle) until that work lands (see <ombri/tick.h>). Without it every CPU keeps its
// periodic tick: none is told to switch to one-shot operation.
#include <ombri/tick.h>

int tick_want_oneshot_switch(int not_allowed)
{
	(void)not_allowed;
	return 0;
}

// The tick-emulation timer exists only once a CPU runs in high resolution, which none does.
void tick_sched_timer_start(void) {}
void tick_sched_timer_cancel(int cpu) { (void)cpu; }
// No tick-sched state exists to re-check its clocks.
void tick_clocksource_changed(void) {}
