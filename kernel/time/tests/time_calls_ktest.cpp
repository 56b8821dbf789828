// The time calls from user space, both ABIs: usr/time_calls.c, built as a 64-bit and as a
// 32-bit program, reads every clock id, the resolutions and the wall clock and tries the
// refusals; this suite runs each build as a process and judges what it recorded.
#include <asm/cpufeature.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/hrtimer.h>
#include <ombri/ktest.h>
#include <ombri/posix-timers.h>
#include <ombri/printk.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/timex.h>

#include "../../../fs/tests/exec_bench.h"
#include "../../../usr/call_loops_modes.h"
#include "../../../fs/tests/exec_program.h"
#include "../../../usr/time_calls_slots.h"

KTEST_INCBIN(time_calls_a64, OMBRI_USR_DIR "/time_calls.a64.exec");
KTEST_INCBIN(time_calls_a32, OMBRI_USR_DIR "/time_calls.a32.exec");

// The benchmark's loops: clock_gettime(CLOCK_MONOTONIC) and the empty system call.
KTEST_INCBIN(time_call_loops, OMBRI_USR_DIR "/call_loops.a64.exec");

namespace {

exec_program::results last;


// Two reads of wall minus monotonic differ by the read's own duration at most.
constexpr s64 OFFSET_SLACK = NSEC_PER_MSEC;

bool near(s64 v, s64 want) { return v > want - OFFSET_SLACK && v < want + OFFSET_SLACK; }

s64 slot(unsigned i) { return last.slot(i); }

// first_zone: the program is the first in this boot to set a time zone (the suite runs in
// a boot of its own, the 64-bit program first), so its zone of 60 minutes warps the wall
// clock by an hour.
void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32, bool first_zone)
{
	const char *abi = aarch32 ? "32-bit" : "64-bit";
	// The boot switches to high resolution on one of its first ticks after the counter
	// became the clock; the resolutions below are those of a switched machine.
	msleep(20);
	ktime_t before = ktime_get();
	s64 offs0 = ktime_get_real() - before;
	int status = exec_program::run_image(&last, aarch32 ? "/time_calls.a32" : "/time_calls.a64", start, start + (end - start));
	KTEST_EXPECT(t, status != -1);
	ktime_t after = ktime_get();
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(R_DONE), 0x600d);

	// Monotonic time follows the counter: inside the test's own reads, never back.
	KTEST_EXPECT(t, slot(R_MONO_FIRST) >= before);
	KTEST_EXPECT(t, slot(R_MONO_LAST) > slot(R_MONO_FIRST));
	KTEST_EXPECT(t, slot(R_MONO_LAST) <= after);
	KTEST_EXPECT_EQ(t, slot(R_MONO_BACKWARDS), 0);
	KTEST_EXPECT_EQ(t, slot(R_LOOP_FAILURES), 0);
	KTEST_EXPECT_EQ(t, slot(R_REAL_MATCHES_GTOD), 1);
	KTEST_EXPECT_EQ(t, slot(R_GTOD_NULL), 0);
	KTEST_EXPECT_EQ(t, slot(R_GTOD_FAULT), -EFAULT);
	printk("ktest: %s program: %lld monotonic ns over its loop, gettimeofday %lld ns after realtime\n", abi,
	       (long long)(slot(R_MONO_LAST) - slot(R_MONO_FIRST)), (long long)slot(R_GTOD_MINUS_REAL));

	// Every id: 0-9 and 11 read, 10 and 12 do not; the hrtimer clocks resolve to the
	// nanosecond on this high-resolution machine, the coarse ones to the tick, and the
	// alarm clocks (8, 9) the high resolution too, since the PL031 is bound as their RTC.
	KTEST_EXPECT_EQ(t, hrtimer_resolution, 1);
	static const struct {
		long ret, nsec;
	} res[13] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 4000000}, {0, 4000000},
		     {0, 1}, {0, 1}, {0, 1}, {-EINVAL, -1}, {0, 1}, {-EINVAL, -1}};
	for (int id = 0; id <= 12; id++) {
		KTEST_EXPECT_EQ(t, slot(R_GETRES + 2 * id), res[id].ret);
		KTEST_EXPECT_EQ(t, slot(R_GETRES + 2 * id + 1), res[id].nsec);
		KTEST_EXPECT_EQ(t, slot(R_GETTIME + id), id == 10 || id == 12 ? -EINVAL : 0);
	}
	KTEST_EXPECT_EQ(t, slot(R_GETTIME_FAULT), -EFAULT);
	KTEST_EXPECT_EQ(t, slot(R_GETTIME64_FAULT), -EFAULT);
	KTEST_EXPECT_EQ(t, slot(R_GETRES_NULL), 0);
	KTEST_EXPECT_EQ(t, slot(R_PROF_RES_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_PROF_RES), 4000000);
	KTEST_EXPECT_EQ(t, slot(R_KIND3), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_PID_PROF_RES_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_PID_PROF_RES), 4000000);
	KTEST_EXPECT_EQ(t, slot(R_PID_SCHED_RET), 0);
	KTEST_EXPECT_EQ(t, slot(R_NO_PID_RET), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_TIME64_AGREES), 1);
	KTEST_EXPECT_EQ(t, slot(R_TIME64_RES), 4000000);

	// The process ran: its CPU clocks moved and stayed within the time it had.
	KTEST_EXPECT(t, slot(R_PROCESS_FIRST) >= 0);
	KTEST_EXPECT(t, slot(R_PROCESS_LAST) > slot(R_PROCESS_FIRST));
	KTEST_EXPECT(t, slot(R_THREAD_LAST) > slot(R_THREAD_FIRST));
	KTEST_EXPECT(t, slot(R_THREAD_LAST) <= after - before);

	KTEST_EXPECT_EQ(t, slot(R_SETTOD_USEC), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_SETTOD_ZONE), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_SETTIME_NSEC), -EINVAL);

	// Zones: the first after boot warps the wall clock once; fifteen hours either side.
	s64 warp = first_zone ? 3600 * NSEC_PER_SEC : 0;
	KTEST_EXPECT_EQ(t, slot(R_ZONE_FIRST), 0);
	KTEST_EXPECT(t, near(slot(R_ZONE_FIRST_SHIFT), warp));
	KTEST_EXPECT_EQ(t, slot(R_ZONE_AGAIN), 0);
	KTEST_EXPECT(t, near(slot(R_ZONE_AGAIN_SHIFT), 0));
	KTEST_EXPECT_EQ(t, slot(R_ZONE_901), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(R_ZONE_900), 0);
	KTEST_EXPECT_EQ(t, slot(R_ZONE_MINUS_900), 0);
	KTEST_EXPECT_EQ(t, slot(R_ZONE_RESTORE), 0);
	KTEST_EXPECT_EQ(t, slot(R_ZONE_READ), 60);
	// Without CAP_SYS_TIME: refused, clock and zone unchanged.
	KTEST_EXPECT_EQ(t, slot(R_SETRESUID), 0);
	KTEST_EXPECT_EQ(t, slot(R_UNPRIV_SETTOD), -EPERM);
	KTEST_EXPECT_EQ(t, slot(R_UNPRIV_SETTIME), -EPERM);
	KTEST_EXPECT(t, near(slot(R_UNPRIV_SHIFT), 0));
	KTEST_EXPECT_EQ(t, slot(R_UNPRIV_ZONE), 60);
	KTEST_EXPECT_EQ(t, sys_tz.tz_minuteswest, 60);
	// Nothing else moved the wall clock against monotonic time.
	KTEST_EXPECT(t, near(ktime_get_real() - ktime_get() - offs0, warp));

	// A read-only adjtimex answers the clock state; the 32-bit record's padding is zero.
	struct __kernel_timex tx = {};
	KTEST_EXPECT_EQ(t, slot(R_ADJTIMEX), do_adjtimex(&tx));
	if (aarch32)
		KTEST_EXPECT_EQ(t, slot(R_TIMEX_PADDING), 0);
}

void native_program(struct ktest *t)
{
	run_and_judge(t, time_calls_a64, time_calls_a64_end, false, true);
}

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_and_judge(t, time_calls_a32, time_calls_a32_end, true, false);
}

const struct ktest_case time_calls_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

// Instructions of one clock read as a system call against the empty call; the vDSO read,
// the third figure, comes with the vDSO.
void clock_gettime_cost(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	const char *path = "/call_loops.a64", *start = time_call_loops, *end = time_call_loops_end;
	u64 gettime = exec_bench::per_op(path, start, end, L_GETTIME, 2000);
	u64 empty = exec_bench::per_op(path, start, end, L_EMPTY, 2000);
	printk("# clock_gettime(CLOCK_MONOTONIC) system call %llu instructions, empty system call %llu, ratio %llu.%02llu\n",
	       (unsigned long long)gettime, (unsigned long long)empty, (unsigned long long)(empty ? gettime / empty : 0),
	       (unsigned long long)(empty ? gettime * 100 / empty % 100 : 0));
	KTEST_EXPECT(t, empty > 0 && gettime > empty);
}

const struct ktest_case time_calls_bench_cases[] = {KTEST_CASE(clock_gettime_cost), {}};

} // namespace

KTEST_SUITE(time_calls, time_calls_cases);
KTEST_SUITE(time_calls_bench, time_calls_bench_cases);
