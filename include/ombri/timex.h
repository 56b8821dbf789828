/* The NTP clock model: the tick length timekeeping steers towards, the per-second leap and
 * slew work, and the adjtimex requests of a time daemon. */
#ifndef OMBRI_TIMEX_H
#define OMBRI_TIMEX_H

#include <ombri/time64.h>
#include <uapi/ombri/timex.h>

#define NTP_SCALE_SHIFT 32
/* One NTP interval is one tick. */
#define NTP_INTERVAL_FREQ HZ
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
/* Maximum error, µs, beyond which the clock counts as unsynchronised. */
#define NTP_PHASE_LIMIT 16000000L
#define MAXPHASE 500000000L
#define MAXFREQ 500000L
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MAXTC 10
#define MAX_TAI_OFFSET 100000
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))

__BEGIN_DECLS
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

int ntp_second_tick(time64_t secs);
u64 ntp_tick_length_read(void);
ktime_t ntp_next_leap_time(void);
void ntp_reset(void);
void ntp_boot_init(void);
void ntp_notify_cmos_timer(void);
/* The checks adjtimex makes before anything changes: 0, -EINVAL or -EPERM. */
int ntp_validate_timex(const struct __kernel_timex *txc);
/* Runs under the timekeeping lock; returns the clock state and fills the timex. */
int ntp_adjtimex_locked(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);
__END_DECLS

#endif
