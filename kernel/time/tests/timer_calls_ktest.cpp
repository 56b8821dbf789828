// Sleeps and timers from user space, both ABIs: usr/timer_calls.c run through exec in four
// modes (sleeps, POSIX timers, CPU-time interval timers, the CPU-time limit); this suite
// judges what each run recorded.
#include <asm/cpufeature.h>
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/time64.h>
#include <uapi/ombri/signal.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/timer_calls_slots.h"

KTEST_INCBIN(timer_calls_a64, OMBRI_USR_DIR "/timer_calls.a64.exec");
KTEST_INCBIN(timer_calls_a32, OMBRI_USR_DIR "/timer_calls.a32.exec");

namespace {

constexpr s64 MS = NSEC_PER_MSEC;

exec_program::results last;
s64 slot(unsigned i) { return last.slot(i); }

bool run(struct ktest *t, bool aarch32, unsigned mode)
{
	if (aarch32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return false;
	}
	int status = aarch32 ? exec_program::run_image(&last, "/timer_calls.a32", timer_calls_a32, timer_calls_a32_end, mode)
			     : exec_program::run_image(&last, "/timer_calls.a64", timer_calls_a64, timer_calls_a64_end, mode);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(S_DONE), 1);
	return status == 0;
}

void sleeps(struct ktest *t, bool aarch32)
{
	if (!run(t, aarch32, MODE_SLEEPS))
		return;
	KTEST_EXPECT_EQ(t, slot(S_SLEEP_RET), 0);
	KTEST_EXPECT(t, slot(S_SLEEP_NS) >= 20 * MS);
	KTEST_EXPECT_EQ(t, slot(S_SLEEP_BAD_NSEC), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(S_SLEEP_NEG_NSEC), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(S_SLEEP_FAULT), -EFAULT);
	// A caught signal ends a sleep with -EINTR and the rest of it, in the caller's layout.
	KTEST_EXPECT_EQ(t, slot(S_INTR_RET), -EINTR);
	KTEST_EXPECT(t, slot(S_INTR_REM_NS) > 500 * MS && slot(S_INTR_REM_NS) < 1000 * MS);
	KTEST_EXPECT_EQ(t, slot(S_CLOCK_INTR_RET), -EINTR);
	KTEST_EXPECT(t, slot(S_CLOCK_INTR_REM_NS) > 500 * MS && slot(S_CLOCK_INTR_REM_NS) < 1000 * MS);
	KTEST_EXPECT_EQ(t, slot(S_ALARMS), 2);
	// The PL031 is bound as the alarm clocks' RTC, so they take a sleeper; a thread cannot
	// sleep on its own CPU time.
	KTEST_EXPECT_EQ(t, slot(S_ALARM_SLEEP), 0);
	KTEST_EXPECT_EQ(t, slot(S_THREAD_CLOCK_SLEEP), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, slot(S_ABS_SLEEP_RET), 0);
	KTEST_EXPECT(t, slot(S_ABS_SLEEP_LATE_NS) >= 0);
	KTEST_EXPECT_EQ(t, slot(S_SETITIMER_NULL), 0);
	KTEST_EXPECT(t, slot(S_SETITIMER_NULL_OLD_US) > 4000000 && slot(S_SETITIMER_NULL_OLD_US) <= 5000000);
	// Stopped for 30 ms and continued, the sleep resumed through its restart and lasted
	// at least what was asked.
	KTEST_EXPECT_EQ(t, slot(S_STOPPED_RET), 0);
	KTEST_EXPECT(t, slot(S_STOPPED_NS) >= 100 * MS);
	KTEST_EXPECT_EQ(t, slot(S_STOPPED_STATUS), 0);
}

void timers(struct ktest *t, bool aarch32)
{
	if (!run(t, aarch32, MODE_TIMERS))
		return;
	KTEST_EXPECT_EQ(t, slot(T_CREATE_10), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(T_CREATE_RAW), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, slot(T_CREATE_ALARM), 0); // an RTC is bound
	KTEST_EXPECT_EQ(t, slot(T_CREATE), 0);
	KTEST_EXPECT(t, slot(T_ID) >= 0);
	KTEST_EXPECT_EQ(t, slot(T_SETTIME_BAD), -EINVAL);
	// Without a sigevent: SIGALRM, SI_TIMER, the timer id as the signal's value.
	KTEST_EXPECT_EQ(t, slot(T_HANDLED), 1);
	KTEST_EXPECT_EQ(t, slot(T_SIGNO), SIGALRM);
	KTEST_EXPECT_EQ(t, slot(T_CODE), -2);
	KTEST_EXPECT_EQ(t, slot(T_VALUE), slot(T_ID));
	KTEST_EXPECT_EQ(t, slot(T_TID), slot(T_ID));
	KTEST_EXPECT_EQ(t, slot(T_FIRED_GETTIME), 0);
	KTEST_EXPECT_EQ(t, slot(T_DELETE), 0);
	KTEST_EXPECT_EQ(t, slot(T_DELETE_AGAIN), -EINVAL);
	KTEST_EXPECT_EQ(t, slot(T_OTHER_PROCESS_TID), -EINVAL);
	// Ignored for 40 ms, a 1 ms timer went on by itself every tick (4 ms), counting
	// the periods in between: the first delivered signal carries them.
	printk("ktest: %s ignored 1 ms timer: overrun %lld, timer_getoverrun %lld\n", aarch32 ? "32-bit" : "64-bit",
	       (long long)slot(T_IGNORED_OVERRUN), (long long)slot(T_GETOVERRUN));
	KTEST_EXPECT(t, slot(T_IGNORED_OVERRUN) >= 30);
	KTEST_EXPECT_EQ(t, slot(T_GETOVERRUN), slot(T_IGNORED_OVERRUN));
}

void cpu_time(struct ktest *t, bool aarch32)
{
	if (!run(t, aarch32, MODE_CPU))
		return;
	// 10 ms of user time, plus the tick in progress.
	KTEST_EXPECT(t, slot(C_VIRT_LEFT_US) > 10000 && slot(C_VIRT_LEFT_US) <= 14000);
	KTEST_EXPECT_EQ(t, slot(C_VIRT_SIGNALS), 1);
	KTEST_EXPECT(t, slot(C_VIRT_AT_SIGNAL) >= 14 * MS);
	printk("ktest: %s ITIMER_VIRTUAL of 10 ms fired at %lld us of user time\n", aarch32 ? "32-bit" : "64-bit",
	       (long long)(slot(C_VIRT_AT_SIGNAL) / 1000));
}

void native_sleeps(struct ktest *t) { sleeps(t, false); }
void compat_sleeps(struct ktest *t) { sleeps(t, true); }
void native_timers(struct ktest *t) { timers(t, false); }
void compat_timers(struct ktest *t) { timers(t, true); }
void native_cpu_time(struct ktest *t) { cpu_time(t, false); }
void compat_cpu_time(struct ktest *t) { cpu_time(t, true); }

// RLIMIT_CPU soft 1 s, hard 3 s: SIGXCPU at 1 s and 2 s of CPU time, SIGKILL at 3 s.
void cpu_limit(struct ktest *t)
{
	if (!run(t, false, MODE_RLIMIT))
		return;
	KTEST_EXPECT_EQ(t, slot(L_STATUS), SIGKILL);
	KTEST_EXPECT_EQ(t, slot(L_XCPU), 2);
	KTEST_EXPECT(t, slot(L_XCPU_PROF_NS) >= 1000 * MS && slot(L_XCPU_PROF_NS) < 1100 * MS);
	KTEST_EXPECT(t, slot(L_XCPU_PROF_NS + 1) >= 2000 * MS && slot(L_XCPU_PROF_NS + 1) < 2100 * MS);
	KTEST_EXPECT(t, slot(L_LAST_PROF_NS) < 3000 * MS && slot(L_LAST_PROF_NS) > 2900 * MS);
}

const struct ktest_case timer_calls_cases[] = {
	KTEST_CASE(native_sleeps), KTEST_CASE(compat_sleeps),	KTEST_CASE(native_timers),
	KTEST_CASE(compat_timers), KTEST_CASE(native_cpu_time), KTEST_CASE(compat_cpu_time),
	KTEST_CASE(cpu_limit),	   {},
};

} // namespace

KTEST_SUITE(timer_calls, timer_calls_cases);
