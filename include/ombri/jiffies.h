/* The tick count, its wrap-safe comparisons, and the conversions between jiffies and the
 * other time units.
 *
 * jiffies_64 counts ticks from INITIAL_JIFFIES, chosen so that the 32-bit count wraps five
 * minutes after boot and code that mishandles the wrap fails early. The tick advances it
 * (host tests move it with jiffies_advance); it stands still until interrupts are first
 * enabled at boot. */
#ifndef OMBRI_JIFFIES_H
#define OMBRI_JIFFIES_H

#include <ombri/types.h>
#include <ombri/time64.h>

#define HZ 250
#define USER_HZ 100
#define TICK_NSEC (NSEC_PER_SEC / HZ)
#define TICK_USEC (USEC_PER_SEC / HZ)

#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
/* The saturation value of the rounding-up conversions. */
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)
/* Seconds beyond which a timespec converts to the largest jiffies value. */
#define MAX_SEC_IN_JIFFIES 2199023255L

#ifndef LONG_MAX
#define LONG_MAX ((long)(~0UL >> 1))
#endif

__BEGIN_DECLS
extern u64 jiffies_64;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
u64 jiffies64_to_msecs(u64 j);
u64 jiffies64_to_nsecs(u64 j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);
clock_t jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct __kernel_old_timeval *value);
void jiffies_to_timespec64(unsigned long jiffies_, struct timespec64 *value);
void jiffies_to_timeval(unsigned long jiffies_, struct __kernel_old_timeval *value);
/* Advances the tick count; the caller holds the jiffies lock. */
void jiffies_advance(unsigned long ticks);
__END_DECLS

#define jiffies ((unsigned long)__atomic_load_n(&jiffies_64, __ATOMIC_RELAXED))

static inline u64 get_jiffies_64(void) { return jiffies; }

static inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
static inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

#endif
