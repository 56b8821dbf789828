// Performance events on the real machine: the breakpoint program of both ABIs
// (usr/perf_calls.c) counting and sampling QEMU's watchpoint reports, a PMU of the suite's
// own whose three groups multiplex on two counters under real switches and timers, the
// sysctl and sysfs files, and the scheduler's switch and migration counts.
#include <ombri/delay.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/perf_event.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/string.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../fs/tests/kernel_mount.h"
#include "../../../usr/perf_calls_slots.h"

// Two kinds of check meet here: user programs embedded as images, whose result slots are compared
// with fixed answers, and tests that call the perf core directly from the kernel. The direct tests
// share one PMU, which pmu_up registers on first use and leaves registered, so the multiplexing
// and sysfs tests work in either order. That PMU does no counting; its value lies in refusing a
// third event on a CPU, which forces the core to rotate. Tests that change a sysfs interval, a
// sysctl or the CPU mask set a usable value again before they end.
KTEST_INCBIN(perf_calls_a64, OMBRI_USR_DIR "/perf_calls.a64.exec");
KTEST_INCBIN(perf_calls_a32, OMBRI_USR_DIR "/perf_calls.a32.exec");

namespace {

// Shared by both ABI runs and refilled by run_image, so the slots describe the latest run.
exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	exec_program::run_image(&last, aarch32 ? "/perf_calls.a32" : "/perf_calls.a64", start, end);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{PC_DONE, 1},	 {PC_COUNT, 7},	   {PC_MMAP, 0},      {PC_SAMPLES, 7},   {PC_ADDR_OK, 7},
		{PC_MISC, 2},	 {PC_READ, 7},	   {PC_CHAIN, 0},     {PC_INHERIT, 12},  {PC_MAP_BAD, -EINVAL},
		{PC_BAD_SIZE, -E2BIG}, {PC_FIRST_TID, 0},
	};
	// Each wrong slot is reported by number and the loop goes on, so one run shows every mismatch.
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
	// These two slots have no fixed answer, so just the sign is checked; a negative value would be
	// an error code.
	KTEST_EXPECT(t, last.slot(PC_OPEN) >= 0);
	KTEST_EXPECT(t, last.slot(PC_SAMPLING) >= 0);
}

void program_64(struct ktest *t) { run_program(t, perf_calls_a64, perf_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, perf_calls_a32, perf_calls_a32_end, true);
}

// The suite's PMU: two counters per CPU, counting the nanoseconds an event is on.
int ktest_pmu_used[NR_CPUS];
// Declared early because the body compares against ktest_pmu.type, and ktest_pmu is defined after
// the callbacks.
int ktest_pmu_init(struct perf_event *event);
int ktest_pmu_add(struct perf_event *event, int)
{
	int cpu = (int)smp_processor_id();
	// With two events on this CPU the third add gets -EAGAIN and has to wait for a rotation. The
	// count rises only on success, so each del must pair with a successful add.
	if (ktest_pmu_used[cpu] >= 2)
		return -EAGAIN;
	ktest_pmu_used[cpu]++;
	event->hw.state = 0;
	return 0;
}
void ktest_pmu_del(struct perf_event *event, int)
{
	ktest_pmu_used[smp_processor_id()]--;
	event->hw.state = PERF_HES_STOPPED;
}
void ktest_pmu_start(struct perf_event *event, int) { event->hw.state = 0; }
void ktest_pmu_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
// Nothing to fetch: the tests look at the enabled and running times, which the core keeps, not at
// a count.
void ktest_pmu_read(struct perf_event *) {}

struct pmu ktest_pmu = {};
bool ktest_pmu_up;

// The type is known only after registration, so it is read at each call. -ENOENT tells the core
// that the event belongs to another PMU.
int ktest_pmu_init(struct perf_event *event) { return event->attr.type == (u32)ktest_pmu.type ? 0 : -ENOENT; }

// Registers once; a failed registration leaves the flag false, so the next caller tries again.
bool pmu_up()
{
	if (ktest_pmu_up)
		return true;
	ktest_pmu.task_ctx_nr = perf_hw_context;
	// Lets this PMU use the hardware task context beside another hardware PMU.
	ktest_pmu.capabilities = PERF_PMU_CAP_HETEROGENEOUS_CPUS;
	ktest_pmu.event_init = ktest_pmu_init;
	ktest_pmu.add = ktest_pmu_add;
	ktest_pmu.del = ktest_pmu_del;
	ktest_pmu.start = ktest_pmu_start;
	ktest_pmu.stop = ktest_pmu_stop;
	ktest_pmu.read = ktest_pmu_read;
	// Passing -1 asks the core to choose a free type number.
	ktest_pmu_up = perf_pmu_register(&ktest_pmu, "ktest_pmu", -1) == 0;
	return ktest_pmu_up;
}

void three_groups_multiplex(struct ktest *t)
{
	KTEST_EXPECT(t, pmu_up());
	if (!ktest_pmu_up)
		return;
	// The fixed types end at 5, the breakpoint PMU, so a chosen number starts at 6.
	KTEST_EXPECT(t, ktest_pmu.type >= 6);
	struct perf_event_attr a = {};
	a.type = (u32)ktest_pmu.type;
	a.size = sizeof(a);
	struct perf_event *ev[3];
	for (auto &e : ev) {
		// No group leader is given, so each event is a group of its own. Binding to CPU 1 with no
		// task keeps all three competing for the same two counters.
		e = perf_event_create_kernel_counter(&a, 1, nullptr, nullptr, nullptr);
		KTEST_EXPECT(t, !IS_ERR(e));
		if (IS_ERR(e))
			return;
	}
	// Several multiplexing intervals; the timer rotates them.
	msleep(60);
	for (auto &e : ev) {
		u64 enabled, running;
		perf_event_read_value(e, &enabled, &running);
		// Three events share two counters, so each should run for about two thirds of its enabled
		// time, roughly 40 of 60 ms. Equality would mean no multiplexing, and zero a group that
		// never got its turn.
		KTEST_EXPECT(t, running < enabled);
		KTEST_EXPECT(t, running > 0);
	}
	for (auto &e : ev)
		perf_event_release_kernel(e);
	// Releasing the events must have taken each one off its counter.
	KTEST_EXPECT_EQ(t, ktest_pmu_used[1], 0);
}

void pmu_files(struct ktest *t)
{
	KTEST_EXPECT(t, pmu_up());
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != nullptr);
	if (!sys.mnt)
		return;
	char buf[64] = {};
	KTEST_EXPECT(t, sys.read("bus/event_source/devices/breakpoint/type", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "5\n"));
	char want[16];
	snprintf(want, sizeof(want), "%d\n", ktest_pmu.type);
	// Cleared before each reuse so that bytes of an earlier, longer answer cannot trail the new
	// one in strcmp.
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT(t, sys.read("bus/event_source/devices/ktest_pmu/type", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, want));
	const char *mux = "bus/event_source/devices/ktest_pmu/perf_event_mux_interval_ms";
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT(t, sys.read(mux, buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "4\n"));
	KTEST_EXPECT_EQ(t, sys.write(mux, "0", 1), -EINVAL);
	// The write must reach every online CPU's timer: 10 ms is stored as 10,000,000 ns.
	KTEST_EXPECT_EQ(t, sys.write(mux, "10", 2), 2);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		KTEST_EXPECT_EQ(t, ktest_pmu.pmu_cpu_context[cpu].hrtimer_interval, 10000000ULL);
	// Puts back the interval read above, since the PMU stays registered for later tests.
	KTEST_EXPECT_EQ(t, sys.write(mux, "4", 1), 1);
}

void sysctls(struct ktest *t)
{
	kernel_mount proc("proc");
	KTEST_EXPECT(t, proc.mnt != nullptr);
	if (!proc.mnt)
		return;
	char buf[32] = {};
	KTEST_EXPECT(t, proc.read("sys/kernel/perf_event_paranoid", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "2\n"));
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT(t, proc.read("sys/kernel/perf_event_mlock_kb", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "516\n"));
	// A call-chain user holds both depth limits.
	KTEST_EXPECT_EQ(t, get_callchain_buffers(127), 0);
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_event_max_stack", "100", 3), -EBUSY);
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_event_max_contexts_per_stack", "4", 1), -EBUSY);
	// Once the last user lets go, the same file that answered -EBUSY accepts a write.
	put_callchain_buffers();
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_event_max_stack", "127", 3), 3);
	// At 100 percent the sample rate cannot be set, hence the -EINVAL next; going back to 25 makes
	// it writable again.
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_cpu_time_max_percent", "100", 3), 3);
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_event_max_sample_rate", "1000", 4), -EINVAL);
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_cpu_time_max_percent", "25", 2), 2);
	KTEST_EXPECT_EQ(t, proc.write("sys/kernel/perf_event_max_sample_rate", "100000", 6), 6);
}

// The scheduler's own counts: a task that sleeps n times switches out at least n times,
// and one moved to another CPU counts the move at its first switch in there.
void switches_and_migrations(struct ktest *t)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
	// CPU -1 with a task makes the counter follow that task wherever it runs.
	struct perf_event *sw = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	attr.config = PERF_COUNT_SW_CPU_MIGRATIONS;
	struct perf_event *mig = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(sw) && !IS_ERR(mig));
	if (IS_ERR(sw) || IS_ERR(mig))
		return;
	u64 enabled, running;
	u64 sw0 = perf_event_read_value(sw, &enabled, &running);
	for (int i = 0; i < 5; i++)
		msleep(1);
	u64 sw1 = perf_event_read_value(sw, &enabled, &running);
	// A lower bound, because preemption may add switches beyond the five sleeps.
	KTEST_EXPECT(t, sw1 - sw0 >= 5);
	u64 mig0 = perf_event_read_value(mig, &enabled, &running);
	struct cpumask was;
	// Copied by value, because the calls below change the task's mask.
	cpumask_copy(&was, current->cpus_ptr);
	preempt_disable();
	unsigned int here = smp_processor_id();
	preempt_enable();
	// Picks a CPU other than the current one: 1 gives 2, while 0 or 3 gives 1.
	unsigned int there = here == 1 ? 2 : 1;
	set_cpus_allowed_ptr(current, cpumask_of(there));
	// The sleep forces a switch, so the move is counted before the next one is asked for.
	msleep(1);
	set_cpus_allowed_ptr(current, cpumask_of(here));
	msleep(1);
	set_cpus_allowed_ptr(current, &was);
	u64 mig1 = perf_event_read_value(mig, &enabled, &running);
	KTEST_EXPECT(t, mig1 - mig0 >= 2);
	// A loose ceiling against runaway counts: with exactly five switches in the sleep loop, up to
	// 15 migrations pass.
	KTEST_EXPECT(t, mig1 - mig0 <= sw1 - sw0 + 10);
	perf_event_release_kernel(mig);
	perf_event_release_kernel(sw);
}

// The empty entry ends the list.
const struct ktest_case perf_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	KTEST_CASE(three_groups_multiplex),
	KTEST_CASE(pmu_files),
	KTEST_CASE(sysctls),
	KTEST_CASE(switches_and_migrations),
	{},
};

} // namespace

KTEST_SUITE(perf_calls, perf_calls_cases);
