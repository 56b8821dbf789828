// PLACEHOLDER for re-enabling bottom halves, until softirqs and tasklets land (that work
// deletes this file). Nothing can raise a softirq yet, so none can be pending when bottom
// halves come back on: dropping the count and honouring a reschedule is all there is to do.
#include <ombri/bottom_half.h>
#include <ombri/bug.h>

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq());
	preempt_count_sub(cnt - 1);
	preempt_count_dec();
	preempt_check_resched();
}
