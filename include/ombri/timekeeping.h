/* Time since boot for code that may run in any context, NMIs included.
 *
 * PLACEHOLDER until the clock-source and timekeeping work lands (it replaces this header and
 * kernel/time/timekeeping_placeholder.cpp): with no tick yet, jiffies stay at their initial
 * value; the fast clocks read the scheduler's local clock, which counts from power-on and
 * never goes back. Without suspend, boot time and monotonic time agree, and without NTP the
 * raw clock is the monotonic one. */
#ifndef OMBRI_TIMEKEEPING_H
#define OMBRI_TIMEKEEPING_H

#include <ombri/types.h>

#define HZ 250
#define USER_HZ 100
/* 300 seconds before the 32-bit jiffies wrap, so that wrap bugs show early. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

__BEGIN_DECLS
extern u64 jiffies_64;
/* The scheduler's clock of this CPU, in nanoseconds (served by the log's clock for now). */
u64 local_clock(void);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
__END_DECLS

#endif
