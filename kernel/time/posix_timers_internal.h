/* What the POSIX clocks share inside the timer code: the common hrtimer operations the
 * hrtimer clocks plug into their descriptions, and the timer's current time. */
#ifndef KERNEL_TIME_POSIX_TIMERS_INTERNAL_H
#define KERNEL_TIME_POSIX_TIMERS_INTERNAL_H

#include <ombri/posix-timers.h>

/* A timer operation that met the expiry callback running: the caller waits and retries. */
#define TIMER_RETRY 1

int common_timer_create(struct k_itimer *new_timer);
void common_hrtimer_arm(struct k_itimer *timr, ktime_t expires, bool absolute, bool sigev_none);
void common_hrtimer_rearm(struct k_itimer *timr);
s64 common_hrtimer_forward(struct k_itimer *timr, ktime_t now);
ktime_t common_hrtimer_remaining(struct k_itimer *timr, ktime_t now);
int common_hrtimer_try_to_cancel(struct k_itimer *timr);
void common_timer_wait_running(struct k_itimer *timer);
void common_timer_get(struct k_itimer *timr, struct itimerspec64 *cur_setting);
int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting,
		     struct itimerspec64 *old_setting);
int common_timer_del(struct k_itimer *timer);
int common_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *rqtp);

/* The timer's clock now, as its expiry counts. */
ktime_t posix_timer_now(struct k_itimer *timr);
ktime_t alarm_timer_now(struct k_itimer *timr);

#endif
