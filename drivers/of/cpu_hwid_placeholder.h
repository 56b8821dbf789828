/* PLACEHOLDER for the architecture's record of each logical CPU's hardware id, until the
 * architecture set-up that fills it lands (that work replaces this file and
 * cpu_hwid_placeholder.cpp with its own). An id not yet recorded matches nothing. */
#ifndef DRIVERS_OF_CPU_HWID_PLACEHOLDER_H
#define DRIVERS_OF_CPU_HWID_PLACEHOLDER_H

#include <ombri/types.h>
#include <ombri/smp.h>

#define CPU_HWID_INVALID (~0ULL)

__BEGIN_DECLS
extern u64 cpu_hwid_map[NR_CPUS];
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
__END_DECLS

#endif
