/* CPU capabilities of the host port: it plays a CPU without optional arm64 features, so
 * every caller takes its portable path and the host tests exercise that path. */
#ifndef ASM_HOST_CPUFEATURE_H
#define ASM_HOST_CPUFEATURE_H

#include <ombri/types.h>

#define ARM64_HAS_CRC32 33

static inline bool cpus_have_const_cap(int num)
{
	(void)num;
	return false;
}

/* Errata of the CPU the host plays: the bit of each capability number a test sets. */
__BEGIN_DECLS
extern u64 host_cpu_local_caps;
__END_DECLS

static inline bool this_cpu_has_cap(int num)
{
	return num >= 0 && num < 64 && ((host_cpu_local_caps >> num) & 1);
}

#endif
