/* The system registers the FP/SIMD code programs: CPACR_EL1 (the FP and SVE access enables)
 * and ZCR_EL1 (the SVE vector length). The host port models them per simulated CPU. */
#ifndef ASM_ARM64_FPSIMD_HW_H
#define ASM_ARM64_FPSIMD_HW_H

#include <asm/sysreg.h>

static inline u64 fpsimd_read_cpacr(void) { return read_sysreg(cpacr_el1); }
static inline void fpsimd_write_cpacr(u64 val) { write_sysreg(val, cpacr_el1); }
/* ZCR_EL1 by its encoding, so that an assembler without SVE takes it. */
static inline u64 fpsimd_read_zcr(void) { return read_sysreg(s3_0_c1_c2_0); }
/* A write of ZCR_EL1 is self-synchronising: the new length holds from the next instruction. */
static inline void fpsimd_write_zcr(u64 val) { write_sysreg(val, s3_0_c1_c2_0); }

#endif
