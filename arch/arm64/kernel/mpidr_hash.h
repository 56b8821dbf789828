/* A collision-free compression of the CPUs' MPIDR affinity fields: the suspend code indexes
 * its per-CPU save areas with it. */
#ifndef ARM64_KERNEL_MPIDR_HASH_H
#define ARM64_KERNEL_MPIDR_HASH_H

#include <ombri/types.h>

struct mpidr_hash {
	u64 mask;
	u32 shift_aff[4];
	u32 bits;
};

__BEGIN_DECLS
extern struct mpidr_hash mpidr_hash;
void arm64_build_mpidr_hash(void);
__END_DECLS

#endif
