// Retired-instruction counting for the in-kernel benchmarks (exact under QEMU's icount).
#ifndef ARM64_KERNEL_TESTS_PMU_COUNT_H
#define ARM64_KERNEL_TESTS_PMU_COUNT_H

#include <asm/barrier.h>
#include <asm/id_fields.h>
#include <asm/sysreg.h>

// PMUVer is signed: 0xF is a PMU of the implementer's own design, without these counters.
static inline bool pmu_present() { return arm64_id::signed_field(read_sysreg(id_aa64dfr0_el1), ID_AA64DFR0_PMUVER_SHIFT) >= 1; }

// Counter 0 counts instructions retired at EL0 and EL1, and at EL2 when the kernel runs there.
static inline void pmu_count_instructions()
{
	write_sysreg(0x08UL | (1UL << 27), pmevtyper0_el0);
	write_sysreg(1UL, pmcntenset_el0);
	write_sysreg(read_sysreg(pmcr_el0) | 1, pmcr_el0);
	isb();
}

static inline u64 pmu_instructions()
{
	isb();
	return read_sysreg(pmevcntr0_el0);
}

#endif
