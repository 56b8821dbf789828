/* Disabling bottom halves (softirqs) on the local CPU. */
#ifndef OMBRI_BOTTOM_HALF_H
#define OMBRI_BOTTOM_HALF_H

#include <ombri/preempt.h>

__BEGIN_DECLS
/* Drops cnt from the preemption counter, runs softirqs that became pending meanwhile. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
/* Enables bottom halves again without running what became pending. */
void _local_bh_enable(void);
__END_DECLS

static inline void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	preempt_count_add(cnt);
	barrier();
}

#define local_bh_disable() __local_bh_disable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET)
#define local_bh_enable() __local_bh_enable_ip(_THIS_IP_, SOFTIRQ_DISABLE_OFFSET)
#define local_bh_enable_ip(ip) __local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET)

#endif
