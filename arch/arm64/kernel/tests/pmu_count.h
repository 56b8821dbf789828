// Retired-instruction counting for the in-kernel benchmarks (exact under QEMU's icount).
#ifndef ARM64_KERNEL_TESTS_PMU_COUNT_H
#define ARM64_KERNEL_TESTS_PMU_COUNT_H

#include <asm/barrier.h>
#include <asm/id_fields.h>
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/sched.h>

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

// The counter is the running CPU's: a measured task that moved would read another CPU's
// count, and the processes it makes (which take its CPU mask) would run where nothing
// counts. A measurement holds its task on one CPU for as long as this lives.
struct pmu_cpu_pin {
	struct cpumask was;
	pmu_cpu_pin()
	{
		cpumask_copy(&was, current->cpus_ptr);
		set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	}
	~pmu_cpu_pin() { set_cpus_allowed_ptr(current, &was); }
	pmu_cpu_pin(const pmu_cpu_pin &) = delete;
	pmu_cpu_pin &operator=(const pmu_cpu_pin &) = delete;
};

static inline u64 pmu_instructions()
{
	isb();
	return read_sysreg(pmevcntr0_el0);
}

#endif
