// The CPUs' PMUv3 counters on the real machine: the driver's files, a program counting and
// sampling its own loop of known length (usr/perf_counters.c), software counts of its
// faults and task clock, the overflow interrupt's row, multiplexing eight events on six
// counters and a CPU taken down and brought back. Run with and without QEMU's icount
// (ktest.icount=1 says which): only with it does QEMU count instructions.
#include <ombri/cpu.h>
#include <ombri/delay.h>
#include <ombri/kstrtox.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irqdesc.h>
#include <ombri/ktest.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/perf_event.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../fs/tests/kernel_mount.h"
#include "../../../usr/perf_counters_slots.h"

KTEST_INCBIN(perf_counters_a64, OMBRI_USR_DIR "/perf_counters.a64.exec");

namespace {

bool icount() { return ktest_param_ull("ktest.icount", 0) != 0; }

void sysfs_files(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != nullptr);
	if (!sys.mnt)
		return;
	const char *dir = "bus/event_source/devices/armv8_pmuv3/";
	struct {
		const char *file;
		const char *want; // null: a number of 6 or more
	} files[] = {
		{"type", nullptr},
		{"cpus", "0-3\n"},
		{"format/event", "config:0-15\n"},
		{"format/long", "config1:0\n"},
		{"events/cpu_cycles", "event=0x0011\n"},
		{"events/inst_retired", icount() ? "event=0x0008\n" : ""},
		{"events/sample_pop", ""},
	};
	for (auto &f : files) {
		char path[128], buf[64] = {};
		snprintf(path, sizeof(path), "%s%s", dir, f.file);
		long n = sys.read(path, buf, sizeof(buf));
		if (f.want && !*f.want) {
			if (n != -ENOENT)
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected none", f.file, n);
			continue;
		}
		if (n <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", f.file, n);
			continue;
		}
		if (f.want) {
			if (strcmp(buf, f.want))
				ktest_fail(t, __FILE__, __LINE__, "%s is \"%s\", expected \"%s\"", f.file, buf, f.want);
		} else {
			KTEST_EXPECT(t, simple_strtoull(buf, nullptr, 10) >= 6);
		}
	}
	KTEST_EXPECT(t, !strcmp(perf_pmu_name(), "armv8_pmuv3"));
	KTEST_EXPECT(t, perf_num_counters() >= 2);
}

// The interrupts the PMU took so far, on every CPU.
unsigned long pmu_interrupts()
{
	unsigned long n = 0;
	for (int irq = 0; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (desc && desc->action && desc->action->name && !strcmp(desc->action->name, "arm-pmu"))
			n += kstat_irqs((unsigned int)irq);
	}
	return n;
}

void program(struct ktest *t)
{
	exec_program::results r;
	unsigned long irqs_before = pmu_interrupts();
	exec_program::run_image(&r, "/perf_counters.a64", perf_counters_a64, perf_counters_a64_end);
	unsigned long irqs = pmu_interrupts() - irqs_before;
	KTEST_EXPECT_EQ(t, r.slot(PK_DONE), 1);
	printk("# perf_counters: instructions %lld/%lld, cycles %lld, samples %lld (%lld in the loop, %lld user), "
	       "%lld faults, task clock %lld of %lld ns, %lu interrupts, sampled count %lld\n",
	       (long long)r.slot(PK_INSN_SHORT), (long long)r.slot(PK_INSN_LONG), (long long)r.slot(PK_CYCLES),
	       (long long)r.slot(PK_SAMPLES), (long long)r.slot(PK_IP_IN_LOOP), (long long)r.slot(PK_MISC_USER),
	       (long long)r.slot(PK_FAULTS), (long long)r.slot(PK_TASK_CLOCK), (long long)r.slot(PK_TASK_ENABLED), irqs,
	       (long long)r.slot(PK_SAMPLING_COUNT));
	KTEST_EXPECT(t, r.slot(PK_CYCLES) > 0);
	KTEST_EXPECT_EQ(t, r.slot(PK_FAULTS), 64);
	KTEST_EXPECT(t, r.slot(PK_TASK_CLOCK) > 0);
	KTEST_EXPECT(t, r.slot(PK_TASK_CLOCK) <= r.slot(PK_TASK_ENABLED));
	if (!icount()) {
		KTEST_EXPECT_EQ(t, r.slot(PK_INSN_OPEN), -ENOENT);
		KTEST_EXPECT_EQ(t, r.slot(PK_SAMPLING_OPEN), -ENOENT);
		return;
	}
	KTEST_EXPECT(t, r.slot(PK_INSN_OPEN) >= 0);
	KTEST_EXPECT(t, r.slot(PK_SAMPLING_OPEN) >= 0);
	// The short run (the least of three) is exact: 2 instructions a pass and the few around
	// the loop.
	s64 extra = r.slot(PK_INSN_SHORT) - 2000000;
	KTEST_EXPECT(t, extra >= 0 && extra < 100);
	// The long run takes a timer tick or more, and QEMU's instruction counter takes in part
	// of what runs around an interrupt taken at EL0 (more with the kernel at EL2): at most
	// 5% over. Its own few around the loop can be fewer than the short run's, the least of
	// three but not always the least possible: up to 100 under.
	s64 more = r.slot(PK_INSN_LONG) - r.slot(PK_INSN_SHORT);
	KTEST_EXPECT(t, more >= 2000000 - 100 && more <= 2100000);
	// QEMU raises an event counter's overflow when the CPU next changes exception level,
	// not when it wraps (see overflows_every_period): of the 40 periods, the samples are
	// those a tick caught, each with its own period.
	KTEST_EXPECT(t, r.slot(PK_SAMPLES) >= 1 && r.slot(PK_SAMPLES) <= 41);
	KTEST_EXPECT(t, r.slot(PK_SAMPLING_COUNT) >= 4000000);
	KTEST_EXPECT(t, irqs >= (unsigned long)r.slot(PK_SAMPLES));
}

// Passes of two instructions each.
void loop(unsigned long passes)
{
	__asm__ __volatile__("1: subs %0, %0, #1\n"
			     "	b.ne 1b\n"
			     : "+r"(passes)
			     :
			     : "cc");
}

struct perf_event *counter(u64 config, int cpu, struct task_struct *task, bool pinned)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_HARDWARE;
	attr.size = sizeof(attr);
	attr.config = config;
	attr.pinned = pinned;
	return perf_event_create_kernel_counter(&attr, cpu, task, nullptr, nullptr);
}

void multiplexing(struct ktest *t)
{
	if (!icount()) {
		ktest_skip(t, "instructions count only under icount");
		return;
	}
	// A lone event over the loop, then eight on six counters over the same loop: each one
	// runs part of the time, and its count scaled by enabled over running time is the
	// lone one's.
	constexpr unsigned long passes = 20000000; // 40 ms of instructions at one a nanosecond
	struct perf_event *lone = counter(PERF_COUNT_HW_INSTRUCTIONS, -1, current, false);
	KTEST_EXPECT(t, !IS_ERR(lone));
	if (IS_ERR(lone))
		return;
	u64 enabled, running;
	u64 before = perf_event_read_value(lone, &enabled, &running);
	loop(passes);
	u64 alone = perf_event_read_value(lone, &enabled, &running) - before;
	perf_event_release_kernel(lone);
	struct perf_event *ev[8];
	for (auto &e : ev) {
		e = counter(PERF_COUNT_HW_INSTRUCTIONS, -1, current, false);
		KTEST_EXPECT(t, !IS_ERR(e));
		if (IS_ERR(e))
			return;
	}
	loop(passes);
	for (auto &e : ev) {
		u64 count = perf_event_read_value(e, &enabled, &running);
		KTEST_EXPECT(t, running > 0 && running < enabled);
		u64 scaled = running ? count * enabled / running : 0;
		u64 diff = scaled > alone ? scaled - alone : alone - scaled;
		if (diff * 20 > alone)
			ktest_fail(t, __FILE__, __LINE__, "scaled %llu against %llu alone (running %llu of %llu)",
				   (unsigned long long)scaled, (unsigned long long)alone, (unsigned long long)running,
				   (unsigned long long)enabled);
		perf_event_release_kernel(e);
	}
}

int overflows;
void count_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) { overflows++; }

// A sampling counter interrupts once a period, every period: the cycle counter, and an
// event counter (instructions, under icount).
void overflows_every_period(struct ktest *t)
{
	static const u64 configs[] = {PERF_COUNT_HW_CPU_CYCLES, PERF_COUNT_HW_INSTRUCTIONS};
	for (u64 config : configs) {
		if (config == PERF_COUNT_HW_INSTRUCTIONS && !icount())
			continue;
		struct perf_event_attr attr = {};
		attr.type = PERF_TYPE_HARDWARE;
		attr.size = sizeof(attr);
		attr.config = config;
		attr.sample_period = 1000000;
		attr.pinned = 1;
		preempt_disable();
		int cpu = (int)smp_processor_id();
		preempt_enable();
		set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu));
		struct perf_event *e = perf_event_create_kernel_counter(&attr, cpu, nullptr, count_overflow, nullptr);
		KTEST_EXPECT(t, !IS_ERR(e));
		if (IS_ERR(e))
			return;
		overflows = 0;
		unsigned long irqs_before = pmu_interrupts();
		loop(20000000);
		u64 enabled, running;
		u64 count = perf_event_read_value(e, &enabled, &running);
		unsigned long irqs = pmu_interrupts() - irqs_before;
		printk("# %s: %llu counted, %d overflows, %lu interrupts\n", config ? "instructions" : "cycles",
		       (unsigned long long)count, overflows, irqs);
		KTEST_EXPECT(t, overflows > 0);
		KTEST_EXPECT(t, count >= 40000000 || config == PERF_COUNT_HW_CPU_CYCLES);
		// Under icount the cycle counter interrupts at its wraps (nine in ten periods: the
		// clock may run a little ahead of the timer that raises the overflow); without it
		// QEMU's cycles follow a host-driven clock that a loaded host stretches. QEMU raises
		// an event counter's overflow only at the CPU's next change of exception level (here,
		// the timer ticks), so an instructions event gets fewer.
		if (config == PERF_COUNT_HW_CPU_CYCLES && icount())
			KTEST_EXPECT(t, (u64)overflows * 10 >= count / 1000000 * 9);
		perf_event_release_kernel(e);
		set_cpus_allowed_ptr(current, cpu_possible_mask);
	}
}

void cpu_back_counts(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, cpu_down(1), 0);
	struct perf_event *off = counter(PERF_COUNT_HW_CPU_CYCLES, 1, nullptr, true);
	KTEST_EXPECT(t, IS_ERR(off) && PTR_ERR(off) == -ENODEV);
	KTEST_EXPECT_EQ(t, cpu_up(1), 0);
	struct perf_event *e = counter(PERF_COUNT_HW_CPU_CYCLES, 1, nullptr, true);
	KTEST_EXPECT(t, !IS_ERR(e));
	if (IS_ERR(e))
		return;
	u64 enabled, running;
	u64 first = perf_event_read_value(e, &enabled, &running);
	msleep(20);
	u64 second = perf_event_read_value(e, &enabled, &running);
	KTEST_EXPECT(t, second > first);
	KTEST_EXPECT(t, e->state == PERF_EVENT_STATE_ACTIVE);
	perf_event_release_kernel(e);
}

const struct ktest_case armv8_pmu_cases[] = {
	KTEST_CASE(sysfs_files),
	KTEST_CASE(program),
	KTEST_CASE(multiplexing),
	KTEST_CASE(overflows_every_period),
	KTEST_CASE(cpu_back_counts),
	{},
};

} // namespace

KTEST_SUITE(armv8_pmu, armv8_pmu_cases);
