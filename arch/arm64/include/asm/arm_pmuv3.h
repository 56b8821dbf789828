/* The PMUv3 registers of the running CPU. The driver reaches them only through these
 * accessors, so that the host build can answer them from a model of the registers. */
#ifndef ASM_ARM64_ARM_PMUV3_H
#define ASM_ARM64_ARM_PMUV3_H

#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <ombri/types.h>

static inline u64 read_pmuver_reg(void) { return read_sysreg(id_aa64dfr0_el1); }
static inline u32 read_pmcr(void) { return (u32)read_sysreg(pmcr_el0); }
static inline void write_pmcr(u32 val) { write_sysreg(val, pmcr_el0); }
static inline u64 read_pmceid0(void) { return read_sysreg(pmceid0_el0); }
static inline u64 read_pmceid1(void) { return read_sysreg(pmceid1_el0); }
static inline u32 read_pmcntenset(void) { return (u32)read_sysreg(pmcntenset_el0); }
static inline void write_pmcntenset(u32 val) { write_sysreg(val, pmcntenset_el0); }
static inline void write_pmcntenclr(u32 val) { write_sysreg(val, pmcntenclr_el0); }
static inline void write_pmintenset(u32 val) { write_sysreg(val, pmintenset_el1); }
static inline void write_pmintenclr(u32 val) { write_sysreg(val, pmintenclr_el1); }
static inline u32 read_pmovsclr(void) { return (u32)read_sysreg(pmovsclr_el0); }
static inline void write_pmovsclr(u32 val) { write_sysreg(val, pmovsclr_el0); }
static inline void write_pmselr(u32 val) { write_sysreg(val, pmselr_el0); }
static inline void write_pmxevtyper(u32 val) { write_sysreg(val, pmxevtyper_el0); }
static inline u32 read_pmxevcntr(void) { return (u32)read_sysreg(pmxevcntr_el0); }
static inline void write_pmxevcntr(u32 val) { write_sysreg(val, pmxevcntr_el0); }
static inline u64 read_pmccntr(void) { return read_sysreg(pmccntr_el0); }
static inline void write_pmccntr(u64 val) { write_sysreg(val, pmccntr_el0); }
static inline void write_pmccfiltr(u32 val) { write_sysreg(val, pmccfiltr_el0); }
static inline void pmu_isb(void) { isb(); }
/* Whether the kernel runs at EL2, where its own filters must include EL2. */
static inline bool pmu_kernel_in_hyp_mode(void) { return read_sysreg(CurrentEL) == (2 << 2); }

#endif
