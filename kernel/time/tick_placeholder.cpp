// PLACEHOLDER: the tick layer without clock-event devices (see <ombri/tick.h>).
#include <ombri/tick.h>
#include <ombri/errno.h>

int tick_jiffies_cpu = -1;

// There is no device to program.
int tick_arm_event(ktime_t expires, int force)
{
	(void)expires;
	(void)force;
	return -ENODEV;
}

int tick_want_oneshot_switch(int not_allowed)
{
	(void)not_allowed;
	return 0;
}

int tick_highres_setup(void (*handler)(struct clock_event_device *))
{
	(void)handler;
	return -ENODEV;
}

// The tick-emulation timer exists only once a CPU runs in high resolution, which none can.
void tick_sched_timer_start(void) {}
void tick_sched_timer_cancel(int cpu) { (void)cpu; }
int tick_oneshot_mode_active(void) { return 0; }
// No tick device runs, so none needs to hear of a new clocksource, suspend or resume.
void tick_clocksource_changed(void) {}
void tick_suspend_device(void) {}
void tick_resume(void) {}
// No CPU adopts a device yet: an offered device stays detached and is never programmed.
void tick_offer_device(struct clock_event_device *dev) { (void)dev; }
