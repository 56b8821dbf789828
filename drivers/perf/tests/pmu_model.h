// A model of each CPU's PMUv3 registers for host tests and fuzz targets: N event counters,
// the implemented-event bits, overflow status and the selected-counter window, answered to
// the host's PMU register accessors. pattern() fills every register first, so that one the
// code forgets to write shows.
#pragma once

#include <asm/arm_pmuv3.h>
#include <ombri/smp.h>
#include <ombri/types.h>

namespace pmu_model_test {

inline constexpr u32 kPattern = 0x5a5a5a5a;

// One CPU's PMU registers.
struct cpu_regs {
	u32 pmcr;
	u32 cnten, inten, ovs, selr;
	u32 evtyper[31];
	u32 evcntr[31];
	u64 ccntr;
	u32 ccfiltr;
};

struct pmu_model {
	struct host_pmu_regs ops = {};
	u64 dfr0 = 1ULL << 8; // PMUVer 1
	int n = 6;
	// The common events 0x00 to 0x1d, as the CPUs QEMU models report them.
	static constexpr u64 kPmceid0 = 0x3fffffff;
	u64 pmceid0 = kPmceid0, pmceid1 = 0;
	cpu_regs cpu[NR_CPUS];

	void pattern()
	{
		for (auto &c : cpu) {
			c.pmcr = kPattern & 0x7f;
			c.cnten = c.inten = c.ovs = kPattern;
			c.selr = 0;
			for (auto &t : c.evtyper)
				t = kPattern;
			for (auto &v : c.evcntr)
				v = kPattern;
			c.ccntr = 0x5a5a5a5a5a5a5a5aULL;
			c.ccfiltr = kPattern;
		}
	}
	static cpu_regs &here();
};

inline pmu_model *model;

inline cpu_regs &pmu_model::here() { return model->cpu[raw_smp_processor_id()]; }

inline u64 model_read(enum host_pmu_reg reg)
{
	cpu_regs &c = pmu_model::here();
	switch (reg) {
	case HOST_PMU_ID_AA64DFR0:
		return model->dfr0;
	case HOST_PMU_PMCR:
		return (c.pmcr & 0x7f) | ((u32)model->n << 11);
	case HOST_PMU_PMCEID0:
		return model->pmceid0;
	case HOST_PMU_PMCEID1:
		return model->pmceid1;
	case HOST_PMU_PMCNTENSET:
	case HOST_PMU_PMCNTENCLR:
		return c.cnten;
	case HOST_PMU_PMINTENSET:
	case HOST_PMU_PMINTENCLR:
		return c.inten;
	case HOST_PMU_PMOVSCLR:
		return c.ovs;
	case HOST_PMU_PMSELR:
		return c.selr;
	case HOST_PMU_PMXEVTYPER:
		return c.selr == 31 ? c.ccfiltr : c.selr < (u32)model->n ? c.evtyper[c.selr] : 0;
	case HOST_PMU_PMXEVCNTR:
		return c.selr < (u32)model->n ? c.evcntr[c.selr] : 0;
	case HOST_PMU_PMCCNTR:
		return c.ccntr;
	case HOST_PMU_PMCCFILTR:
		return c.ccfiltr;
	}
	return 0;
}

inline void model_write(enum host_pmu_reg reg, u64 val)
{
	cpu_regs &c = pmu_model::here();
	u32 v = (u32)val;
	switch (reg) {
	case HOST_PMU_PMCR:
		c.pmcr = v;
		break;
	case HOST_PMU_PMCNTENSET:
		c.cnten |= v;
		break;
	case HOST_PMU_PMCNTENCLR:
		c.cnten &= ~v;
		break;
	case HOST_PMU_PMINTENSET:
		c.inten |= v;
		break;
	case HOST_PMU_PMINTENCLR:
		c.inten &= ~v;
		break;
	case HOST_PMU_PMOVSCLR:
		c.ovs &= ~v;
		break;
	case HOST_PMU_PMSELR:
		c.selr = v & 31;
		break;
	case HOST_PMU_PMXEVTYPER:
		if (c.selr == 31)
			c.ccfiltr = v;
		else if (c.selr < (u32)model->n)
			c.evtyper[c.selr] = v;
		break;
	case HOST_PMU_PMXEVCNTR:
		if (c.selr < (u32)model->n)
			c.evcntr[c.selr] = v;
		break;
	case HOST_PMU_PMCCNTR:
		c.ccntr = val;
		break;
	case HOST_PMU_PMCCFILTR:
		c.ccfiltr = v;
		break;
	default:
		break;
	}
}

// Installs the model (once) as the host's PMU registers.
inline void install_model()
{
	if (model)
		return;
	model = new pmu_model;
	model->ops.read = model_read;
	model->ops.write = model_write;
	model->pattern();
	host_pmu_model = &model->ops;
}

} // namespace pmu_model_test
