// PLACEHOLDER: jiffies in the image without a tick (see <ombri/jiffies.h>): the
// architected counter's ticks since it started, counted from INITIAL_JIFFIES. The tick
// work deletes this file and jiffies then reads jiffies_64, as in the host build.
#include <ombri/jiffies.h>

#ifndef OMBRI_HOST
unsigned long jiffies_placeholder_read(void)
{
	unsigned long cnt, frq;
	__asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(cnt) :: "memory");
	__asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(frq));
	return INITIAL_JIFFIES + (frq >= HZ ? cnt / (frq / HZ) : 0);
}
#endif
