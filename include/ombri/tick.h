/* The tick layer, as the time core, the idle loop and the interrupt entry call it. */
#ifndef OMBRI_TICK_H
#define OMBRI_TICK_H

#include <ombri/types.h>

struct clock_event_device;
struct cpumask;
struct tick_device;

enum tick_broadcast_mode {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};

enum tick_broadcast_state {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};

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
/* Whether this CPU's tick device can run one-shot, with broadcast help if it stops in idle. */
bool tick_oneshot_usable(void);
void tick_clocksource_changed(void);
void tick_suspend_device(void);
void tick_resume(void);
void clockevents_suspend(void);
void clockevents_resume(void);
/* Offered every registered or released clock-event device, under the clock-event lock. */
void tick_offer_device(struct clock_event_device *dev);

/* Tick broadcast, for CPUs whose timer stops in deep idle. */
void tick_broadcast_control(enum tick_broadcast_mode mode);
/* 0, or -EBUSY when this CPU must not enter a state that stops its timer. */
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
/* The architecture's timer IPI to the CPUs of mask; each runs tick_receive_broadcast. */
void tick_broadcast(const struct cpumask *mask);
int tick_receive_broadcast(void);
void tick_setup_hrtimer_broadcast(void);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);

/* Suspend-to-idle: the last CPU in stops timekeeping, the first one out restarts it. */
void tick_freeze(void);
void tick_unfreeze(void);
/* Stops and releases the tick device of a CPU that has died. */
void tick_release_cpu_device(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);
void tick_offline_cpu(unsigned int cpu);

/* Tickless idle, in the order the idle loop calls it. */
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
bool tick_nohz_idle_got_tick(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
/* Idle and I/O-wait time of a CPU in us; -1 before any CPU went tickless. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
__END_DECLS

#endif
