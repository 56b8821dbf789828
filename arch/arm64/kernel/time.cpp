// The boot's timer start-up.
#include <ombri/arm_arch_timer.h>
#include <ombri/timer_probe.h>
#include <ombri/clk.h>
#include <ombri/delay.h>
#include <ombri/jiffies.h>
#include <ombri/panic.h>
#include <ombri/tick.h>

void arm64_timer_startup(void)
{
	// Timers may be clocked by fixed clocks: those are known before the timers look.
	of_clk_init(nullptr);
	timer_probe();
	tick_setup_hrtimer_broadcast();
	u32 rate = arch_timer_get_rate();
	if (!rate)
		panic("Unable to initialise architected timer.\n");
	// The delay loop spins on the counter, so its rate gives loops per jiffy directly.
	lpj_fine = rate / HZ;
}
