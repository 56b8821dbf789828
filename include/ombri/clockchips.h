/* Clock-event devices: timers that raise an interrupt at a programmed moment, and the
 * layer that registers them, converts nanoseconds to device ticks and programs them. */
#ifndef OMBRI_CLOCKCHIPS_H
#define OMBRI_CLOCKCHIPS_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/cpumask.h>

struct module;

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001U
#define CLOCK_EVT_FEAT_ONESHOT 0x000002U
#define CLOCK_EVT_FEAT_KTIME 0x000004U
#define CLOCK_EVT_FEAT_C3STOP 0x000008U
#define CLOCK_EVT_FEAT_DUMMY 0x000010U
#define CLOCK_EVT_FEAT_DYNIRQ 0x000020U
#define CLOCK_EVT_FEAT_PERCPU 0x000040U
#define CLOCK_EVT_FEAT_HRTIMER 0x000080U

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long ticks, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}
static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	dev->state_use_accessors = state;
}
static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

__BEGIN_DECLS
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
				     unsigned long min_delta, unsigned long max_delta);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
/* The frequency change itself, for a caller that holds the device's lock. */
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *dev);
void clockevents_calc_deltas(struct clock_event_device *dev, u32 freq);

void clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_stop_device(struct clock_event_device *dev);
int clockevents_resume_tick(struct clock_event_device *dev);
int clockevents_program_next(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_swap_device(struct clock_event_device *old, struct clock_event_device *new_);

/* Stops `cpu` using dev: 0, -EBUSY (in use, no replacement) or -ENODEV. */
int clockevents_unbind_device(struct clock_event_device *dev, int cpu);
/* The "current_device" and "unbind_device" files of a CPU's entry (cpu < 0: "broadcast"). */
ssize_t clockevents_current_device_show(int cpu, char *buf, size_t size);
ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count);

/* The single-CPU mask of `cpu`, for devices that serve one CPU. */
const struct cpumask *clockevents_cpu_mask(unsigned int cpu);
__END_DECLS

#endif
