/* High-resolution timers: nanosecond timers in per-CPU time-ordered queues, one queue per
 * clock and expiry context (hard interrupt or softirq). */
#ifndef OMBRI_HRTIMER_H
#define OMBRI_HRTIMER_H

#include <ombri/types.h>
#include <ombri/ktime.h>
#include <ombri/timerqueue.h>
#include <ombri/hrtimer_types.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>
#include <ombri/percpu.h>

typedef int clockid_t;


enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_PINNED 0x02

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct task_struct;
struct clock_event_device;


enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};

#define HRTIMER_ACTIVE_HARD 0x0FU
#define HRTIMER_ACTIVE_SOFT 0xF0U
#define HRTIMER_ACTIVE_ALL (HRTIMER_ACTIVE_HARD | HRTIMER_ACTIVE_SOFT)

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	unsigned int index;
	clockid_t clockid;
	/* Bumped around each callback, so that hrtimer_active can decide without the lock. */
	seqcount_t seq;
	struct hrtimer *running;
	struct timerqueue_head active;
	ktime_t (*get_time)(void);
	/* This clock minus the monotonic clock. */
	ktime_t offset;
} __aligned(64);

struct hrtimer_cpu_base {
	raw_spinlock_t lock;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	unsigned int hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1;
	unsigned int nr_events;
	unsigned short nr_retries;
	unsigned short nr_hangs;
	unsigned int max_hang_time;
	ktime_t expires_next;
	struct hrtimer *next_timer;
	ktime_t softirq_expires_next;
	struct hrtimer *softirq_next_timer;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
} __aligned(64);

/* A timer that wakes `task`; the callback clears `task` first, so a null task after the
 * sleep means the time ran out. */
struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

struct softirq_action;

__BEGIN_DECLS
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_cpu_bases);
extern unsigned int hrtimer_resolution;
extern bool hrtimer_highres_allowed;

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
ktime_t hrtimer_get_next_event(void);
ktime_t hrtimer_next_event_without(const struct hrtimer *exclude);
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
/* The hrtimer softirq's action: runs this CPU's due soft timers. */
void hrtimer_softirq_action(struct softirq_action *h);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int cpu);
void hrtimer_quiesce_cpu(void *cpup);
void hrtimers_resume(void);
void hrtimers_init(void);
void hrtimer_retrigger_cpu(void);
void hrtimer_clocks_changed(void);
void hrtimer_clocks_changed_later(void);

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode);
enum hrtimer_restart hrtimer_sleeper_wake(struct hrtimer *timer);
/* Sleeps until the expiry (plus up to `delta` ns of slack) in the state the caller set:
 * 0 when the time ran out, -EINTR when woken early; a null expiry sleeps until woken. */
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
__END_DECLS

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, delta > (u64)KTIME_MAX ? KTIME_MAX : (ktime_t)delta);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->_softexpires = time;
	timer->node.expires = time;
}

/* Time left until the hard expiry on the timer's own clock (negative once past). */
static inline ktime_t hrtimer_expires_remaining(const struct hrtimer *timer)
{
	return timer->node.expires - timer->base->get_time();
}

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}

static inline bool hrtimer_callback_running(const struct hrtimer *timer)
{
	return timer->base->running == timer;
}

static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	return __hrtimer_get_remaining(timer, false);
}

#endif
