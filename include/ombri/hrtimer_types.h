/* The high-resolution timer record alone, for records that embed one (the task's
 * deadline timers) in headers that cannot take the timer interface's includes. */
#ifndef OMBRI_HRTIMER_TYPES_H
#define OMBRI_HRTIMER_TYPES_H

#include <ombri/types.h>
#include <ombri/timerqueue.h>

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

struct hrtimer_clock_base;

struct hrtimer {
	/* node.expires is the hard expiry. */
	struct timerqueue_node node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	u8 is_rel;
	u8 is_soft;
	u8 is_hard;
	u64 reserved;
};

#endif
