/* CPU idle, as power-domain governors read it: each CPU's idle record with the time of its
 * next timer event.
 *
 * PLACEHOLDER until CPU idle lands (it replaces this header and deletes
 * drivers/cpuidle/cpuidle_placeholder.cpp): no CPU has a record, so readers skip every CPU. */
#ifndef OMBRI_CPUIDLE_H
#define OMBRI_CPUIDLE_H

#include <ombri/types.h>
#include <ombri/percpu.h>

struct cpuidle_device {
	ktime_t next_hrtimer; /* written when the CPU enters idle */
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
__END_DECLS

#endif
