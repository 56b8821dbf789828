/* The tick count: 250 ticks a second.
 *
 * PLACEHOLDER until the timer layer lands (that work replaces this header and keeps the
 * names): with no tick yet, jiffies are read from the local clock, which the host build lets
 * a test set. */
#ifndef OMBRI_JIFFIES_H
#define OMBRI_JIFFIES_H

#include <ombri/types.h>

#define HZ 250
#define TICK_NSEC (1000000000UL / HZ)

__BEGIN_DECLS
u64 local_clock(void);
__END_DECLS

static inline unsigned long get_jiffies_placeholder(void) { return (unsigned long)(local_clock() / TICK_NSEC); }
#define jiffies get_jiffies_placeholder()

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

#endif
