/* Per-CPU tick devices: the clock-event device that delivers a CPU's tick, and its mode. */
#ifndef OMBRI_TICK_DEVICE_H
#define OMBRI_TICK_DEVICE_H

#include <ombri/clockchips.h>
#include <ombri/seqlock.h>
#include <ombri/tick.h>

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *device;
	enum tick_device_mode mode;
};

/* Values of tick_jiffies_cpu besides a CPU number. */
#define TICK_DUTY_BOOT (-2)
#define TICK_DUTY_NONE (-1)

__BEGIN_DECLS
extern ktime_t tick_next_jiffy_time;
extern ktime_t tick_period_ns;
/* Guards jiffies and tick_next_jiffy_time. */
extern seqlock_t jiffies_seq;

struct tick_device *tick_get_device(int cpu);
bool tick_device_is_better(struct clock_event_device *curdev, struct clock_event_device *newdev);
/* Whether newdev may take over this CPU's tick from curdev; the unbind path asks. */
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
/* Exchanges this CPU's tick device for newdev, which takes over mode and pending expiry. */
void tick_take_replacement(struct clock_event_device *newdev);
void tick_periodic_handler(struct clock_event_device *dev);
void tick_start_periodic(struct clock_event_device *dev, int broadcast);
int tick_enter_oneshot_mode(void (*handler)(struct clock_event_device *));
/* Puts dev in one-shot mode with handler, programmed for next_event. */
int tick_oneshot_setup(struct clock_event_device *dev, void (*handler)(struct clock_event_device *),
		       ktime_t next_event);
/* Brings this CPU's one-shot device back after suspend: it fires at once. */
void tick_oneshot_resume(void);
void clockevents_noop_handler(struct clock_event_device *dev);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_handover_do_timer(void);

/* The broadcast layer, as the tick devices and tickless idle call it. */
extern struct tick_device tick_broadcast_slot;
void tick_broadcast_periodic_handler(struct clock_event_device *dev);
void tick_offer_broadcast_device(struct clock_event_device *dev);
bool tick_device_is_broadcast(struct clock_event_device *dev);
/* -ENODEV unless dev is the broadcast device, whose frequency it then changes. */
int tick_broadcast_freq_update(struct clock_event_device *dev, u32 freq);
/* 1 when dev only stands in for broadcast and must not be started. */
int tick_device_needs_broadcast(struct clock_event_device *dev, int cpu);
void tick_broadcast_forget_cpu(unsigned int cpu);
void tick_broadcast_suspend(void);
void tick_broadcast_resume(void);
bool tick_broadcast_resume_check(void);
void tick_broadcast_oneshot_switch(void);
bool tick_broadcast_oneshot_usable(void);
bool tick_broadcast_in_oneshot_mode(void);
void tick_broadcast_recheck_oneshot(void);
int tick_broadcast_idle_transition(enum tick_broadcast_state state);

/* Time of the last jiffies update; guarded by jiffies_seq. */
extern ktime_t jiffies_last_update;
/* Brings jiffies up to `now` after a stopped tick, all missed periods in one update. */
void tick_catch_up_jiffies(ktime_t now);
__END_DECLS

#endif
