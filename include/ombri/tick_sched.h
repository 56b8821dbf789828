/* Per-CPU tick state of tickless idle and of the tick emulated by an hrtimer. */
#ifndef OMBRI_TICK_SCHED_H
#define OMBRI_TICK_SCHED_H

#include <ombri/atomic.h>
#include <ombri/hrtimer.h>
#include <ombri/types.h>

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,
};

struct tick_sched_data {
	struct hrtimer tick_timer;
	unsigned long clock_check;
	enum tick_nohz_mode nohz_mode;
	unsigned int in_idle : 1;
	unsigned int tick_stopped : 1;
	unsigned int idle_active : 1;
	unsigned int had_jiffies_duty : 1;
	unsigned int got_idle_tick : 1;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entry_time;
	ktime_t idle_wake_time;
	ktime_t idle_exit_time;
	ktime_t idle_sleep_time;
	ktime_t iowait_sleep_time;
	unsigned long last_jiffies;
	u64 timer_expires;
	u64 timer_expires_base;
	u64 next_timer;
	ktime_t idle_expires;
	atomic_t dep_mask;
};

__BEGIN_DECLS
extern bool tick_nohz_enabled;
extern unsigned long nohz_mode_active;
extern int sched_skew_tick;
struct tick_sched_data *tick_sched_get(int cpu);
/* Marks this CPU's clocks for a re-check: a one-shot capable device was installed here. */
void tick_clock_check_local(void);
__END_DECLS

#endif
