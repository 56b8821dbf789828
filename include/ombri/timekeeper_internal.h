/* The timekeeper record, shared by timekeeping and the code it publishes to. */
#ifndef OMBRI_TIMEKEEPER_INTERNAL_H
#define OMBRI_TIMEKEEPER_INTERNAL_H

#include <ombri/ktime.h>

struct clocksource;

/* One clock's read state: readers add the cycles since cycle_last, scaled, to base. */
struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	/* Nanoseconds since the second boundary, shifted left by shift. */
	u64 xtime_nsec;
	ktime_t base;
	ktime_t base_real;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	/* NTP tick length in 32.32 fixed-point ns; ntp_error is shifted likewise. */
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

__BEGIN_DECLS
/* Copies the timekeeper's clocks into the vDSO's data page (at every publication, under
 * the timekeeping lock). */
void update_vsyscall(struct timekeeper *tk);
/* Copies the kernel's time zone into the vDSO's data page. */
void update_vsyscall_tz(void);
__END_DECLS

#endif
