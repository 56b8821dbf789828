/* The PMUv3 registers on the host: every access goes to the model a test installs
 * (host_pmu_regs); without one the CPU has no PMU (every register reads 0). */
#ifndef ASM_HOST_ARM_PMUV3_H
#define ASM_HOST_ARM_PMUV3_H

#include <ombri/types.h>

enum host_pmu_reg {
	HOST_PMU_ID_AA64DFR0,
	HOST_PMU_PMCR,
	HOST_PMU_PMCEID0,
	HOST_PMU_PMCEID1,
	HOST_PMU_PMCNTENSET,
	HOST_PMU_PMCNTENCLR,
	HOST_PMU_PMINTENSET,
	HOST_PMU_PMINTENCLR,
	HOST_PMU_PMOVSCLR,
	HOST_PMU_PMSELR,
	HOST_PMU_PMXEVTYPER,
	HOST_PMU_PMXEVCNTR,
	HOST_PMU_PMCCNTR,
	HOST_PMU_PMCCFILTR,
};

struct host_pmu_regs {
	u64 (*read)(enum host_pmu_reg reg);
	void (*write)(enum host_pmu_reg reg, u64 val);
	bool in_hyp;
};

__BEGIN_DECLS
extern struct host_pmu_regs *host_pmu_model;
__END_DECLS

static inline u64 host_pmu_read(enum host_pmu_reg reg) { return host_pmu_model ? host_pmu_model->read(reg) : 0; }
static inline void host_pmu_write(enum host_pmu_reg reg, u64 val)
{
	if (host_pmu_model)
		host_pmu_model->write(reg, val);
}

static inline u64 read_pmuver_reg(void) { return host_pmu_read(HOST_PMU_ID_AA64DFR0); }
static inline u32 read_pmcr(void) { return (u32)host_pmu_read(HOST_PMU_PMCR); }
static inline void write_pmcr(u32 val) { host_pmu_write(HOST_PMU_PMCR, val); }
static inline u64 read_pmceid0(void) { return host_pmu_read(HOST_PMU_PMCEID0); }
static inline u64 read_pmceid1(void) { return host_pmu_read(HOST_PMU_PMCEID1); }
static inline u32 read_pmcntenset(void) { return (u32)host_pmu_read(HOST_PMU_PMCNTENSET); }
static inline void write_pmcntenset(u32 val) { host_pmu_write(HOST_PMU_PMCNTENSET, val); }
static inline void write_pmcntenclr(u32 val) { host_pmu_write(HOST_PMU_PMCNTENCLR, val); }
static inline void write_pmintenset(u32 val) { host_pmu_write(HOST_PMU_PMINTENSET, val); }
static inline void write_pmintenclr(u32 val) { host_pmu_write(HOST_PMU_PMINTENCLR, val); }
static inline u32 read_pmovsclr(void) { return (u32)host_pmu_read(HOST_PMU_PMOVSCLR); }
static inline void write_pmovsclr(u32 val) { host_pmu_write(HOST_PMU_PMOVSCLR, val); }
static inline void write_pmselr(u32 val) { host_pmu_write(HOST_PMU_PMSELR, val); }
static inline void write_pmxevtyper(u32 val) { host_pmu_write(HOST_PMU_PMXEVTYPER, val); }
static inline u32 read_pmxevcntr(void) { return (u32)host_pmu_read(HOST_PMU_PMXEVCNTR); }
static inline void write_pmxevcntr(u32 val) { host_pmu_write(HOST_PMU_PMXEVCNTR, val); }
static inline u64 read_pmccntr(void) { return host_pmu_read(HOST_PMU_PMCCNTR); }
static inline void write_pmccntr(u64 val) { host_pmu_write(HOST_PMU_PMCCNTR, val); }
static inline void write_pmccfiltr(u32 val) { host_pmu_write(HOST_PMU_PMCCFILTR, val); }
static inline void pmu_isb(void) {}
static inline bool pmu_kernel_in_hyp_mode(void) { return host_pmu_model && host_pmu_model->in_hyp; }

#endif
