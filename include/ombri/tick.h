/* The tick layer, as the time core calls it.
 *
 * PLACEHOLDER in part: tick_want_oneshot_switch, tick_sched_timer_start/cancel and
 * tick_clocksource_changed are served by kernel/time/tick_placeholder.cpp until the
 * tick-sched (tickless idle) work lands; every CPU keeps its periodic tick until then. The
 * rest is real (kernel/time/tick_common.cpp, kernel/time/clockevents.cpp). */
#ifndef OMBRI_TICK_H
#define OMBRI_TICK_H

#include <ombri/types.h>

struct clock_event_device;

__BEGIN_DECLS
/* Early start-up of the tick layer: the broadcast masks start empty. */
void tick_init(void);
void tick_broadcast_init(void);
/* The CPU that advances jiffies; -1 when none does, -2 before the first tick device. */
extern int tick_jiffies_cpu;
/* Programs this CPU's tick device for `expires` (monotonic ns); 0 or a negative error.
 * -ETIME when the time has passed and force is clear. */
int tick_arm_event(ktime_t expires, int force);
/* Whether this CPU's tick device may now switch to one-shot mode. */
int tick_want_oneshot_switch(int not_allowed);
/* Puts this CPU's tick device in one-shot mode with `handler`; 0 or a negative error. */
int tick_highres_setup(void (*handler)(struct clock_event_device *));
void tick_sched_timer_start(void);
void tick_sched_timer_cancel(int cpu);
int tick_oneshot_mode_active(void);
void tick_clocksource_changed(void);
void tick_suspend_device(void);
void tick_resume(void);
void clockevents_suspend(void);
void clockevents_resume(void);
/* Offered every registered or released clock-event device, under the clock-event lock. */
void tick_offer_device(struct clock_event_device *dev);
__END_DECLS

#endif
