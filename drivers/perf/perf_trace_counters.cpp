// The raw-counter trace events: each CPU keeps the counter values of its last switch, so
// that a switch records what the enabled counters advanced by since. A CPU that comes
// online only takes new baseline values at its first switch: what its counters held
// before it went down says nothing about the task that ran there.
#define TRACE_EVENT_CREATE
#include <trace/events/perf_trace_counters.h>

#include <ombri/cpuhotplug.h>
#include <ombri/init.h>
#include <ombri/percpu.h>
#include <ombri/smp.h>
#include <asm/arm_pmuv3.h>

namespace {

constexpr int TRACECTR_EVENT_COUNTERS = 6;
constexpr u32 TRACECTR_CYCLE_BIT = 1U << 31;

struct tracectr_cpu {
	u32 previous_ccnt;
	u32 previous_cnts[TRACECTR_EVENT_COUNTERS];
	pid_t old_pid;
	bool hotplug;
};

DEFINE_PER_CPU(struct tracectr_cpu, tracectr_state);

u32 read_event_counter(int i)
{
	write_pmselr((u32)i);
	pmu_isb();
	return read_pmxevcntr();
}

} // namespace

void tracectr_switch_deltas(u32 *ctrs)
{
	struct tracectr_cpu *s = this_cpu_ptr(&tracectr_state);
	u32 enabled = read_pmcntenset();
	bool baseline = s->hotplug;
	s->hotplug = false;
	ctrs[0] = 0;
	if (enabled & TRACECTR_CYCLE_BIT) {
		u32 now = (u32)read_pmccntr();
		ctrs[0] = baseline ? 0 : now - s->previous_ccnt;
		s->previous_ccnt = now;
	}
	for (int i = 0; i < TRACECTR_EVENT_COUNTERS; i++) {
		ctrs[i + 1] = 0;
		if (!(enabled & (1U << i)))
			continue;
		u32 now = read_event_counter(i);
		ctrs[i + 1] = baseline ? 0 : now - s->previous_cnts[i];
		s->previous_cnts[i] = now;
	}
}

void tracectr_read_values(u32 enable_mask, u32 *ctrs)
{
	ctrs[0] = (enable_mask & TRACECTR_CYCLE_BIT) ? (u32)read_pmccntr() : 0;
	for (int i = 0; i < TRACECTR_EVENT_COUNTERS; i++)
		ctrs[i + 1] = (enable_mask & (1U << i)) ? read_event_counter(i) : 0;
}

int tracectr_cpu_hotplug(unsigned int cpu)
{
	per_cpu(tracectr_state, cpu).hotplug = true;
	return 0;
}

namespace {
int tracectr_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(tracectr_state, cpu).old_pid = -1;
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "tracectr_cpu_hotplug", tracectr_cpu_hotplug, nullptr);
	return ret < 0 ? ret : 0;
}
device_initcall(tracectr_init);
} // namespace
