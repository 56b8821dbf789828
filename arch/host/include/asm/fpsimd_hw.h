/* The host port's model of the FP/SIMD system registers (arch/host/kernel/host_fpsimd.cpp):
 * CPACR_EL1 and ZCR_EL1 of the simulated CPU the caller runs on. */
#ifndef ASM_HOST_FPSIMD_HW_H
#define ASM_HOST_FPSIMD_HW_H

#include <ombri/types.h>

/* The modelled registers stop at 512-byte vectors: enough to see the 256-byte cap on tasks. */
#define HOST_SVE_VL_MAX 512

/* One simulated CPU's FP/SIMD and SVE registers. V registers are the low 16 bytes of the Z
 * registers, as on the hardware; a write of a V register clears the rest of its Z register. */
struct host_fp_regs {
	u8 z[32][HOST_SVE_VL_MAX];
	u8 p[16][HOST_SVE_VL_MAX / 8];
	u8 ffr[HOST_SVE_VL_MAX / 8];
	u32 fpsr, fpcr;
	u64 cpacr, zcr;
	/* The vector lengths this CPU implements: bit vq - 1 for vq 1..32 (none set: 16 bytes). */
	u32 sve_vqs;
	/* What the primitives did, for tests that check that nothing was moved. */
	unsigned int fp_saves, fp_loads, sve_saves, sve_loads, zcr_writes;
};

__BEGIN_DECLS
/* The registers of a simulated CPU. */
struct host_fp_regs *host_fp_regs_of(unsigned int cpu);
/* The length the CPU gives for its ZCR_EL1.LEN: the largest it implements not above it. */
unsigned int host_sve_effective_vl(const struct host_fp_regs *r);
u64 fpsimd_read_cpacr(void);
void fpsimd_write_cpacr(u64 val);
u64 fpsimd_read_zcr(void);
void fpsimd_write_zcr(u64 val);
__END_DECLS

#endif
