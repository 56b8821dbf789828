// The raw-counter trace events over the PMU register model: a switch records what each
// enabled counter advanced by since the CPU's last switch (0 for the others, and 0 for all
// at the first switch after the CPU came online); a user marker records the values.
#include <string>
#include <vector>

#include "../../../kernel/events/tests/perf_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"
#include "pmu_model.h"

#include <trace/events/perf_trace_counters.h>

extern "C" struct trace_event_call event_sched_switch_with_ctrs, event_perf_trace_user;

using namespace perf_test;
using namespace pmu_model_test;

namespace {

TEST(TraceCounters, SwitchesRecordDifferencesAndMarkersValues)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		install_model();
		trace_test::event_recorder rec({&event_sched_switch_with_ctrs, &event_perf_trace_user});
		cpu_regs &r = model->cpu[kCpu];
		on_cpu(kCpu, [&] {
			model->pattern();
			// The CPU comes online: its first switch takes the baseline only.
			tracectr_cpu_hotplug(kCpu);
			r.cnten = (1U << 31) | (1U << 0) | (1U << 2) | (1U << 5);
			r.ccntr = 1000;
			r.evcntr[0] = 50;
			r.evcntr[2] = 7;
			r.evcntr[5] = 0xfffffff0;
			trace_sched_switch_with_ctrs(10, 11);
			// What ran since: the cycle counter 500, counter 0 30, counter 2 3, counter 5
			// wrapped by 0x20; counter 1 moved but is not enabled.
			r.ccntr = 1500;
			r.evcntr[0] = 80;
			r.evcntr[1] = 999;
			r.evcntr[2] = 10;
			r.evcntr[5] = 0x10;
			trace_sched_switch_with_ctrs(11, 12);
			// Counter 0 disabled: 0, and no baseline taken for it.
			r.cnten &= ~1U;
			r.ccntr = 1501;
			r.evcntr[0] = 90;
			trace_sched_switch_with_ctrs(12, 10);
			trace_perf_trace_user("hello", (1U << 31) | (1U << 1) | (1U << 4));
			trace_perf_trace_user(nullptr, 1U << 0);
		});
		std::vector<std::string> lines = rec.lines();
		const char *want[] = {
			"sched_switch_with_ctrs: prev_pid=10, next_pid=11, CCNTR: 0, CTR0: 0, CTR1: 0, CTR2: 0, CTR3: 0, "
			"CTR4: 0, CTR5: 0",
			"sched_switch_with_ctrs: prev_pid=11, next_pid=12, CCNTR: 500, CTR0: 30, CTR1: 0, CTR2: 3, CTR3: 0, "
			"CTR4: 0, CTR5: 32",
			"sched_switch_with_ctrs: prev_pid=12, next_pid=10, CCNTR: 1, CTR0: 0, CTR1: 0, CTR2: 0, CTR3: 0, "
			"CTR4: 0, CTR5: 0",
			"perf_trace_user: CCNTR: 1501, CTR0: 0, CTR1: 999, CTR2: 0, CTR3: 0, CTR4: 1515870810, CTR5: 0, "
			"MSG=hello",
			"perf_trace_user: CCNTR: 0, CTR0: 90, CTR1: 0, CTR2: 0, CTR3: 0, CTR4: 0, CTR5: 0, MSG=(null)",
		};
		ASSERT_EQ(lines.size(), 5u);
		for (size_t i = 0; i < 5; i++)
			EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
	});
}

} // namespace
