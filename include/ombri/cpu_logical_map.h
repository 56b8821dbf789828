/* Each logical CPU's hardware id: the affinity fields of its MPIDR, as the device tree's
 * CPU nodes give them (entry 0 is the boot CPU's, read from the processor). The
 * architecture set-up fills it; an unused entry holds CPU_HWID_INVALID and matches
 * nothing. */
#ifndef OMBRI_CPU_LOGICAL_MAP_H
#define OMBRI_CPU_LOGICAL_MAP_H

#include <ombri/smp.h>
#include <ombri/types.h>

#define CPU_HWID_INVALID (~0ULL)

__BEGIN_DECLS
extern u64 __cpu_logical_map[NR_CPUS];
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
__END_DECLS

#endif
