/* The tick count and its wrap-safe comparisons.
 *
 * PLACEHOLDER for jiffies, until the timer tick lands (that work replaces the reading of
 * jiffies with the tick-driven counter and deletes kernel/time/jiffies_placeholder.cpp).
 * With no tick yet, jiffies is derived from the architected counter in the image and from
 * the host port's virtual time in the host build; it reads like the variable but cannot be
 * assigned. */
#ifndef OMBRI_JIFFIES_H
#define OMBRI_JIFFIES_H

#include <ombri/types.h>

#define HZ 250

__BEGIN_DECLS
unsigned long jiffies_placeholder_read(void);
__END_DECLS

#define jiffies (jiffies_placeholder_read())

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)

#endif
