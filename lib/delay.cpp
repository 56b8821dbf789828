// Busy-wait delays measured on the architected counter: loops_per_jiffy holds counter ticks
// per jiffy, so microseconds and nanoseconds become ticks with one multiplication and a
// 32-bit shift. With the timer's event stream running the wait sleeps in WFE until the last
// event period, then spins to the deadline.
#include <ombri/arm_arch_timer.h>
#include <ombri/delay.h>
#include <asm/barrier.h>
#include <asm/delay.h>
#include <asm/processor.h>

void __delay(unsigned long ticks)
{
	u64 start = arch_timer_read_counter();
	if (arch_timer_evtstrm_available()) {
		// One event period: 100 microseconds of ticks.
		const u64 period = ((u64)loops_per_jiffy * 0x6666998ULL) >> 32;
		while ((arch_timer_read_counter() - start) + period < ticks)
			wfe();
	}
	while (arch_timer_read_counter() - start < ticks)
		arch_delay_spin();
}

void __const_udelay(unsigned long xloops)
{
	__delay((unsigned long)(((u64)xloops * loops_per_jiffy * 250) >> 32));
}

void __udelay(unsigned long usecs)
{
	__delay((unsigned long)(((u64)usecs * loops_per_jiffy * 0x106256ULL) >> 32));
}

void __ndelay(unsigned long nsecs)
{
	__delay((unsigned long)(((u64)nsecs * loops_per_jiffy * 0x4E2ULL) >> 32));
}
