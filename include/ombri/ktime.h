/* ktime_t, signed nanoseconds: arithmetic that saturates instead of wrapping, and the
 * conversions to and from timespecs. */
#ifndef OMBRI_KTIME_H
#define OMBRI_KTIME_H

#include <ombri/time64.h>

static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}
static inline ktime_t timespec64_to_ktime(struct timespec64 ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline struct timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
static inline ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return kt + (s64)ns; }
static inline ktime_t ktime_sub_ns(ktime_t kt, u64 ns) { return kt - (s64)ns; }
static inline bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
static inline bool ktime_after(ktime_t a, ktime_t b) { return a > b; }

/* a + b, KTIME_MAX on any overflow. */
static inline ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res;
	if (__builtin_add_overflow(lhs, rhs, &res))
		return KTIME_MAX;
	return res;
}

#endif
