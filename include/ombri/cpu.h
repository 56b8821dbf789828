/* CPU hotplug exclusion.
 *
 * PLACEHOLDER: until CPU hotplug lands, no CPU comes or goes, so the read side has nothing
 * to exclude. That work replaces these with the real percpu read-write semaphore. */
#ifndef OMBRI_CPU_H
#define OMBRI_CPU_H

#include <ombri/types.h>

static inline void cpus_read_lock(void) { barrier(); }
static inline void cpus_read_unlock(void) { barrier(); }

/* The hotplug state of a CPU that is fully up. */
#define CPUHP_ONLINE 211

__BEGIN_DECLS
/* The architecture's hooks in the scheduler's idle loop; arch_cpu_idle returns with
 * interrupts enabled. */
void arch_cpu_idle(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle_dead(void);
void cpu_do_idle(void);
__END_DECLS

#endif
