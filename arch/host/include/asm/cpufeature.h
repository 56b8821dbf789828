/* CPU capabilities of the host port: the feature-register machinery is the arm64 one (its
 * tests feed it register values), but the CPU the host plays has no optional arm64 feature,
 * so every caller of cpus_have_const_cap takes its portable path (unless a test gives the
 * CPUs a capability) and the host tests exercise that path. */
#ifndef ASM_HOST_CPUFEATURE_H
#define ASM_HOST_CPUFEATURE_H

#include <ombri/types.h>

struct ptrauth_keys;

__BEGIN_DECLS
/* Errata of the CPU the host plays: the bit of each capability number a test sets. */
extern u64 host_cpu_local_caps;
/* Where read_cpu_id_reg takes the running CPU's registers from; a test points it at its
 * model of a CPU. Unset, every register reads 0. */
extern u64 (*host_id_reg_reader)(u32 sys_id);
/* What the mitigation code set on each CPU the host plays: PSTATE.SSBS, and the slot of the
 * branch-hardened vectors it installed. */
extern bool host_cpu_pstate_ssbs[];
extern int host_cpu_vector_slot[];
/* The pointer-authentication key registers of each CPU the host plays. */
extern struct ptrauth_keys host_cpu_ptrauth_keys[];
/* The system-wide capabilities the CPUs the host plays have: none unless a test sets the
 * bit of a capability number (the FP/SIMD suites give them SVE). */
extern u64 host_system_caps;
/* Whether the image the host plays was moved to a randomised base. */
extern bool host_image_displaced;
__END_DECLS

static inline bool cpus_have_const_cap(int num)
{
	return num >= 0 && num < 64 && ((host_system_caps >> num) & 1);
}

static inline bool this_cpu_has_cap(int num)
{
	return num >= 0 && num < 64 && ((host_cpu_local_caps >> num) & 1);
}

#include "../../../arm64/include/asm/cpufeature.h"

#endif
