/* CPU idle, as its callers see it: each CPU's idle record with the time of its next timer
 * event (read by the power-domain governors), and the pause and resume of idle-state
 * selection around system sleep.
 *
 * PLACEHOLDER until CPU idle lands (it replaces this header and deletes its part of
 * kernel/sched/later_placeholder.cpp): no CPU has a record, so readers skip every CPU, and
 * there is no governor to pause. */
#ifndef OMBRI_CPUIDLE_H
#define OMBRI_CPUIDLE_H

#include <ombri/types.h>
#include <ombri/percpu.h>

struct cpuidle_device {
	ktime_t next_hrtimer; /* written when the CPU enters idle */
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
void cpuidle_pause(void);
void cpuidle_resume(void);
__END_DECLS

#endif
