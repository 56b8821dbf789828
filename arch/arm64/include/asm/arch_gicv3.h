/* The GICv3 CPU interface: its system registers, one accessor each. */
#ifndef ASM_ARM64_ARCH_GICV3_H
#define ASM_ARM64_ARCH_GICV3_H

#include <asm/sysreg.h>
#include <asm/barrier.h>
#include <asm/boot.h>

#define ICC_IAR1_EL1 S3_0_C12_C12_0
#define ICC_EOIR1_EL1 S3_0_C12_C12_1
#define ICC_BPR1_EL1 S3_0_C12_C12_3
#define ICC_CTLR_EL1 S3_0_C12_C12_4
#define ICC_SRE_EL1 S3_0_C12_C12_5
#define ICC_IGRPEN1_EL1 S3_0_C12_C12_7
#define ICC_DIR_EL1 S3_0_C12_C11_1
#define ICC_SGI1R_EL1 S3_0_C12_C11_5
#define ICC_PMR_EL1 S3_0_C4_C6_0

static inline u64 gic_read_iar(void)
{
	u64 v = read_sysreg(ICC_IAR1_EL1);
	dsb(sy);
	return v;
}
static inline void gic_write_eoir(u32 v) { write_sysreg(v, ICC_EOIR1_EL1); isb(); }
static inline void gic_write_dir(u32 v) { write_sysreg(v, ICC_DIR_EL1); isb(); }
static inline u64 gic_read_ctlr(void) { return read_sysreg(ICC_CTLR_EL1); }
static inline void gic_write_ctlr(u64 v) { write_sysreg(v, ICC_CTLR_EL1); isb(); }
static inline u64 gic_read_sre(void) { return read_sysreg(ICC_SRE_EL1); }
static inline void gic_write_sre(u64 v) { write_sysreg(v, ICC_SRE_EL1); isb(); }
static inline u64 gic_read_pmr(void) { return read_sysreg(ICC_PMR_EL1); }
static inline void gic_write_pmr(u64 v) { write_sysreg(v, ICC_PMR_EL1); }
static inline void gic_write_bpr1(u64 v) { write_sysreg(v, ICC_BPR1_EL1); }
static inline void gic_write_grpen1(u64 v) { write_sysreg(v, ICC_IGRPEN1_EL1); isb(); }
static inline void gic_write_sgi1r(u64 v) { write_sysreg(v, ICC_SGI1R_EL1); }
static inline u64 gic_read_mpidr(void) { return read_cpuid_mpidr(); }

/* Active-priority registers, group g (0 or 1), index n (0..3). */
static inline void gic_write_apr(int g, int n, u64 v)
{
	switch (g * 4 + n) {
	case 0: write_sysreg(v, S3_0_C12_C8_4); break;
	case 1: write_sysreg(v, S3_0_C12_C8_5); break;
	case 2: write_sysreg(v, S3_0_C12_C8_6); break;
	case 3: write_sysreg(v, S3_0_C12_C8_7); break;
	case 4: write_sysreg(v, S3_0_C12_C9_0); break;
	case 5: write_sysreg(v, S3_0_C12_C9_1); break;
	case 6: write_sysreg(v, S3_0_C12_C9_2); break;
	case 7: write_sysreg(v, S3_0_C12_C9_3); break;
	}
}

/* The kernel may split priority drop from deactivation only when it owns EL2. */
static inline bool gic_booted_at_el2(void)
{
	return __boot_cpu_mode[0] == BOOT_CPU_MODE_EL2 && __boot_cpu_mode[1] == BOOT_CPU_MODE_EL2;
}

#endif
