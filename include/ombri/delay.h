/* Busy-wait delays and the loops-per-jiffy value they are scaled by. */
#ifndef OMBRI_DELAY_H
#define OMBRI_DELAY_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The value in use: counter ticks per jiffy. */
extern unsigned long loops_per_jiffy;
/* Derived from the timer frequency at timer start-up; 0 until then. */
extern unsigned long lpj_fine;
/* From "lpj="; 0 when not given. */
extern unsigned long preset_lpj;

void __delay(unsigned long ticks);
/* xloops is microseconds times 0x10C7 (2^32 / 10^6, rounded up). */
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
void calibrate_delay(void);

/* Sleeps, for callers that may sleep (kernel/time/sleep_timeout.cpp): at least the time
 * asked; msleep_interruptible returns the milliseconds left when a signal ended it. */
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
__END_DECLS

/* Keep one call below about 20 ms; longer waits sleep instead. */
#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)
#define mdelay(n) do { unsigned long __ms = (n); while (__ms--) udelay(1000); } while (0)

#endif
