// Retired-instruction counting for the in-kernel benchmarks (exact under QEMU's icount).
#ifndef ARM64_KERNEL_TESTS_PMU_COUNT_H
#define ARM64_KERNEL_TESTS_PMU_COUNT_H

#include <asm/barrier.h>
#include <asm/id_fields.h>
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/perf_event.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>

// PMUVer is signed: 0xF is a PMU of the implementer's own design, without these counters.
static inline bool pmu_present() { return arm64_id::signed_field(read_sysreg(id_aa64dfr0_el1), ID_AA64DFR0_PMUVER_SHIFT) >= 1; }

// Instructions retired at EL0 and EL1 (and at EL2 when the kernel runs there) are counted
// by a pinned kernel counter on each CPU. Programming a counter here directly would race
// the PMU driver, which resets the counters when a CPU comes up and puts its own events on
// them. Without QEMU's icount the PMU offers no instruction event: nothing counts and the
// figures read 0, which the runner's checks of such runs expect.
namespace pmu_count_detail {
inline struct perf_event *counters[NR_CPUS];
inline bool made;
} // namespace pmu_count_detail

static inline void pmu_count_instructions()
{
	if (pmu_count_detail::made)
		return;
	pmu_count_detail::made = true;
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_HARDWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_HW_INSTRUCTIONS;
	attr.pinned = 1;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct perf_event *e = perf_event_create_kernel_counter(&attr, (int)cpu, nullptr, nullptr, nullptr);
		if (!IS_ERR(e))
			pmu_count_detail::counters[cpu] = e;
	}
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
	u64 value = 0;
	isb();
	preempt_disable();
	struct perf_event *e = pmu_count_detail::counters[smp_processor_id()];
	if (e)
		perf_event_read_local(e, &value, nullptr, nullptr);
	preempt_enable();
	return value;
}

#endif
