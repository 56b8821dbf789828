// PLACEHOLDER: jiffies without a tick (see <ombri/jiffies.h>).
#include <ombri/jiffies.h>
#ifdef OMBRI_HOST
#include <asm/host.h>
#endif

unsigned long jiffies_placeholder_read(void)
{
#ifdef OMBRI_HOST
	return __atomic_load_n(&host_jiffies, __ATOMIC_RELAXED);
#else
	unsigned long cnt, frq;
	__asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(cnt) :: "memory");
	__asm__ __volatile__("mrs %0, cntfrq_el0" : "=r"(frq));
	return frq >= HZ ? cnt / (frq / HZ) : 0;
#endif
}
