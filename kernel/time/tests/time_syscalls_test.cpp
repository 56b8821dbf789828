// The time system calls on the virtual counter: clocks by id, their resolutions, the wall
// clock and time zone, adjtimex, native and 32-bit, with user memory that can fault.
#include <gtest/gtest.h>

#include <cstring>

#include "../../tests/cred_fixture.h"
#include "time_fixture.h"
#include <asm/thread_info.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/posix-timers.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/timex.h>

namespace {

using namespace time_fixture;

// Adds to the virtual clock what a system call needs from its caller: credentials on the current
// task and a window of user memory. The counter moves only when a test advances it, so a test can
// compare two clock reads for exact equality.
class TimeCalls : public TimeTest {
protected:
	// alloc() hands out typed records inside the window, with k as the plain pointer to one; end()
	// gives an address whose access has to fail with -EFAULT.
	cred_test::user_memory um;
	unsigned int saved_res;
	void SetUp() override
	{
		// The base sets the counter back and starts timekeeping afresh, so time since boot is near
		// zero here. Tests that set a wall clock first advance the counter to have a known uptime.
		TimeTest::SetUp();
		cred_test::boot_once();
		// Each of the two pointers takes a reference of its own; TearDown gives them up through
		// exit_creds().
		current->real_cred = get_cred(&init_cred);
		current->cred = get_cred(&init_cred);
		// The hrtimer clocks as a high-resolution CPU has them.
		saved_res = hrtimer_resolution;
		// This is a global, so the old value is kept and put back for the tests that follow.
		hrtimer_resolution = 1;
	}
	void TearDown() override
	{
		hrtimer_resolution = saved_res;
		// The task's credentials go first, then both pointers are set to init_cred again, so that
		// the current task still has valid ones between tests.
		exit_creds(current);
		current->real_cred = current->cred = &init_cred;
		TimeTest::TearDown();
	}
	// A wall clock well after boot, and a known time since boot.
	void set_wall(time64_t sec, long nsec)
	{
		// Uses the internal call, so preparing a test does not depend on the system calls it
		// judges. The time has to lie after boot: a wall clock smaller than the monotonic time is
		// refused.
		struct timespec64 ts = {sec, nsec};
		ASSERT_EQ(do_settimeofday64(&ts), 0);
	}
	// A copy of the zone the kernel holds, read without going through gettimeofday.
	static struct timezone zone() { return sys_tz; }
};

// A block in which the calling task is a 32-bit task.
struct as_compat_task {
	as_compat_task() { set_thread_flag(TIF_32BIT); }
	// Clearing the flag in the destructor also covers a test that leaves the block early on a
	// failed ASSERT; otherwise later tests would run as a 32-bit task.
	~as_compat_task() { clear_thread_flag(TIF_32BIT); }
};

// Kept first in the file: the first zone set after boot is once per process.
TEST_F(TimeCalls, FirstZoneAfterBootWarpsTheWallClockOnce)
{
	advance_ns(NSEC_PER_SEC);
	auto tz = um.alloc<struct timezone>();
	*tz = {60, 0};
	// Sixty minutes west means local time is an hour behind UTC, so the wall clock moves forward
	// by 3600 s. Monotonic time must not notice.
	ktime_t real = ktime_get_real(), mono = ktime_get();
	EXPECT_EQ(sys_settimeofday(nullptr, tz), 0);
	EXPECT_EQ(ktime_get_real() - real, 3600 * NSEC_PER_SEC) << "local time became UTC";
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(persistent_clock_is_local, 1);
	// The shift is still measured from the first reading, so a second warp would show as 7200 s.
	EXPECT_EQ(sys_settimeofday(nullptr, tz), 0);
	EXPECT_EQ(ktime_get_real() - real, 3600 * NSEC_PER_SEC) << "only the first zone warps";
	auto got = um.alloc<struct timezone>();
	EXPECT_EQ(sys_gettimeofday(nullptr, got), 0);
	EXPECT_EQ(got->tz_minuteswest, 60);
}

// Fifteen hours either side; the rest is refused before the zone changes.
TEST_F(TimeCalls, ZoneLimits)
{
	auto tz = um.alloc<struct timezone>();
	const struct {
		int minutes;
		long ret;
	} cases[] = {{900, 0}, {901, -EINVAL}, {-900, 0}, {-901, -EINVAL}, {0, 0}};
	// Each round first stores the marker zone {7, 1}. A refused call must leave both marker
	// fields, an accepted one must replace both, so a half-stored zone fails either way.
	for (auto c : cases) {
		*tz = {7, 1};
		ASSERT_EQ(sys_settimeofday(nullptr, tz), 0);
		*tz = {c.minutes, 3};
		EXPECT_EQ(sys_settimeofday(nullptr, tz), c.ret) << c.minutes;
		EXPECT_EQ(zone().tz_minuteswest, c.ret ? 7 : c.minutes) << c.minutes;
		EXPECT_EQ(zone().tz_dsttime, c.ret ? 1 : 3) << c.minutes;
	}
}

TEST_F(TimeCalls, SettimeofdayChecksTheTimeval)
{
	advance_ns(10 * NSEC_PER_SEC);
	set_wall(1700000000, 0);
	auto tv = um.alloc<struct __kernel_old_timeval>();
	const struct {
		long sec, usec, ret;
		ktime_t real;
	} cases[] = {
		{1800000000, 999999, 0, 1800000000 * NSEC_PER_SEC + 999999000},
		{1800000000, 1000000, -EINVAL, 0},
		{1800000000, -1, -EINVAL, 0},
		{-1, 0, -EINVAL, 0},
		{8277292035L, 0, 0, 8277292035L * NSEC_PER_SEC},
		{8277292036L, 0, -EINVAL, 0},
		// Before boot: monotonic time would go negative.
		{5, 0, -EINVAL, 0},
	};
	// The cases build on one another: a refused time must leave the clock where the last accepted
	// one put it. After 8277292035 s is taken, the remaining refusals are checked against that
	// value.
	for (auto c : cases) {
		ktime_t before = ktime_get_real();
		*tv = {c.sec, c.usec};
		EXPECT_EQ(sys_settimeofday(tv, nullptr), c.ret) << c.sec << "." << c.usec;
		EXPECT_EQ(ktime_get_real(), c.ret ? before : c.real) << c.sec << "." << c.usec;
	}
	// Either pointer may be bad on its own, and each must be reported as -EFAULT.
	EXPECT_EQ(sys_settimeofday(um.end<struct __kernel_old_timeval>(), nullptr), -EFAULT);
	EXPECT_EQ(sys_settimeofday(nullptr, um.end<struct timezone>()), -EFAULT);
	EXPECT_EQ(sys_settimeofday(nullptr, nullptr), 0) << "nothing to set";
}

// A time the clock refuses takes the zone of the same call with it.
TEST_F(TimeCalls, RefusedTimeLeavesTheZone)
{
	advance_ns(10 * NSEC_PER_SEC);
	set_wall(1700000000, 0);
	auto tz = um.alloc<struct timezone>();
	*tz = {-60, 0};
	// The wall clock is expected to stay at 1700000000 s although only a zone is set here. That
	// holds because the process has already spent its single warp in the first test, which
	// therefore has to run before this one.
	ASSERT_EQ(sys_settimeofday(nullptr, tz), 0);
	auto tv = um.alloc<struct __kernel_old_timeval>();
	*tv = {5, 0};
	*tz = {120, 1};
	// Ten seconds have passed since boot, so a wall time of 5 s is refused, and the new zone {120,
	// 1} must not be stored either.
	EXPECT_EQ(sys_settimeofday(tv, tz), -EINVAL);
	EXPECT_EQ(zone().tz_minuteswest, -60);
	EXPECT_EQ(zone().tz_dsttime, 0);
	EXPECT_EQ(ktime_get_real(), 1700000000 * NSEC_PER_SEC);
	// Both accepted: both stored, and the zone does not move the clock.
	*tv = {1700000100, 5};
	EXPECT_EQ(sys_settimeofday(tv, tz), 0);
	EXPECT_EQ(zone().tz_minuteswest, 120);
	EXPECT_EQ(ktime_get_real(), 1700000100 * NSEC_PER_SEC + 5000);
}

TEST_F(TimeCalls, SettingTheClockNeedsCapSysTime)
{
	advance_ns(10 * NSEC_PER_SEC);
	set_wall(1700000000, 0);
	auto tz = um.alloc<struct timezone>();
	*tz = {30, 0};
	// Set while the capability is still held, to give the refused calls below a zone to leave
	// alone. As in the test above, the warp must already be spent for the wall clock to stay put.
	ASSERT_EQ(sys_settimeofday(nullptr, tz), 0);
	auto tv = um.alloc<struct __kernel_old_timeval>();
	auto ts = um.alloc<struct __kernel_timespec>();
	auto tx = um.alloc<struct __kernel_timex>();
	{
		// The capability is missing only inside this block. The two checks after it show that none
		// of the refused calls had a partial effect.
		cred_test::without_capability unprivileged(CAP_SYS_TIME);
		*tv = {1800000000, 0};
		*tz = {90, 0};
		EXPECT_EQ(sys_settimeofday(tv, tz), -EPERM);
		EXPECT_EQ(sys_settimeofday(nullptr, tz), -EPERM);
		EXPECT_EQ(sys_settimeofday(tv, nullptr), -EPERM);
		*ts = {1800000000, 0};
		EXPECT_EQ(sys_clock_settime(CLOCK_REALTIME, ts), -EPERM);
		// Reading the clock state needs nothing; changing it does.
		*tx = {};
		// With modes at 0 the call only reads. TIME_ERROR is a clock state here, not a failure
		// code.
		EXPECT_EQ(sys_adjtimex(tx), TIME_ERROR);
		tx->modes = ADJ_FREQUENCY;
		EXPECT_EQ(sys_adjtimex(tx), -EPERM);
		// Set again, so the second call does not depend on what the first left in the record.
		tx->modes = ADJ_FREQUENCY;
		EXPECT_EQ(sys_clock_adjtime(CLOCK_REALTIME, tx), -EPERM);
	}
	EXPECT_EQ(zone().tz_minuteswest, 30);
	EXPECT_EQ(ktime_get_real(), 1700000000 * NSEC_PER_SEC);
}

TEST_F(TimeCalls, GettimeofdayTruncatesToMicroseconds)
{
	advance_ns(10 * NSEC_PER_SEC);
	// The last 789 ns do not make a microsecond and are dropped, not rounded.
	set_wall(1700000000, 123456789);
	EXPECT_EQ(sys_gettimeofday(nullptr, nullptr), 0);
	auto tv = um.alloc<struct __kernel_old_timeval>();
	auto tz = um.alloc<struct timezone>();
	// Filled with ones so that the comparison below proves every byte of the zone was written.
	memset(tz.k, 0xff, sizeof(*tz.k));
	EXPECT_EQ(sys_gettimeofday(tv, tz), 0);
	EXPECT_EQ(tv->tv_sec, 1700000000);
	EXPECT_EQ(tv->tv_usec, 123456);
	EXPECT_EQ(memcmp(tz.k, &sys_tz, sizeof(sys_tz)), 0);
	EXPECT_EQ(sys_gettimeofday(um.end<struct __kernel_old_timeval>(), nullptr), -EFAULT);
	EXPECT_EQ(sys_gettimeofday(nullptr, um.end<struct timezone>()), -EFAULT);

	// The 32-bit record gives the same reading and has the same limit: 999999 us is taken, 1000000
	// is not.
	auto tv32 = um.alloc<struct old_timeval32>();
	EXPECT_EQ(compat_sys_gettimeofday(tv32, nullptr), 0);
	EXPECT_EQ(tv32->tv_sec, 1700000000);
	EXPECT_EQ(tv32->tv_usec, 123456);
	EXPECT_EQ(compat_sys_gettimeofday(um.end<struct old_timeval32>(), nullptr), -EFAULT);
	*tv32 = {1700000200, 1000000};
	EXPECT_EQ(compat_sys_settimeofday(tv32, nullptr), -EINVAL);
	*tv32 = {1700000200, 999999};
	EXPECT_EQ(compat_sys_settimeofday(tv32, nullptr), 0);
	EXPECT_EQ(ktime_get_real(), 1700000200 * NSEC_PER_SEC + 999999000);
}

// Every static id against the clock it names, with the counter standing still.
TEST_F(TimeCalls, ClockIdsReadTheirClocks)
{
	advance_ns(10 * NSEC_PER_SEC);
	set_wall(1700000000, 250);
	// Injected sleep moves boot time and the wall clock by 2 s but leaves monotonic time alone,
	// which lets the table tell the boot clocks from the monotonic ones.
	struct timespec64 sleep = {2, 0};
	timekeeping_inject_sleeptime64(&sleep);
	// Six whole ticks and two more cycles of 16 ns. The extra 32 ns are less than a tick, so the
	// coarse clocks lag the fine ones by exactly that much.
	advance_ns(6 * TICK_NSEC + 32);
	ktime_t mono = ktime_get();
	ktime_t real = ktime_get_real();
	const struct {
		clockid_t id;
		ktime_t want;
	} cases[] = {
		{CLOCK_REALTIME, real},
		{CLOCK_MONOTONIC, mono},
		{CLOCK_MONOTONIC_RAW, ktime_get_raw()},
		// The coarse clocks stand at the last tick.
		{CLOCK_REALTIME_COARSE, real - 32},
		{CLOCK_MONOTONIC_COARSE, mono - 32},
		{CLOCK_BOOTTIME, mono + 2 * NSEC_PER_SEC},
		{CLOCK_REALTIME_ALARM, real},
		{CLOCK_BOOTTIME_ALARM, mono + 2 * NSEC_PER_SEC},
		{CLOCK_TAI, real},
	};
	auto ts = um.alloc<struct __kernel_timespec>();
	for (auto c : cases) {
		*ts = {-1, -1};
		EXPECT_EQ(sys_clock_gettime(c.id, ts), 0) << c.id;
		EXPECT_EQ(ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec, c.want) << c.id;
	}
	// The sleep moved the wall clock with boot time.
	EXPECT_EQ(real, 1700000002 * NSEC_PER_SEC + 250 + 6 * TICK_NSEC + 32);

	// Ids that name no clock: 10, past the table, a CPU clock of kind 3, a descriptor clock.
	const clockid_t bad[] = {10, 12, 100, -1, MAKE_PROCESS_CPUCLOCK(0, CLOCKFD),
				 MAKE_PROCESS_CPUCLOCK(1, CLOCKFD)};
	// The id is judged before the buffer is written, so the -1 put there must survive both calls.
	for (clockid_t id : bad) {
		*ts = {-1, -1};
		EXPECT_EQ(sys_clock_gettime(id, ts), -EINVAL) << id;
		EXPECT_EQ(sys_clock_getres(id, ts), -EINVAL) << id;
		EXPECT_EQ(ts->tv_sec, -1) << "nothing written for " << id;
	}
	// A good id with a bad buffer is -EFAULT, as opposed to -EINVAL for a bad id.
	EXPECT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, um.end<struct __kernel_timespec>()), -EFAULT);
	EXPECT_EQ(sys_clock_getres(CLOCK_MONOTONIC, um.end<struct __kernel_timespec>()), -EFAULT);
}

TEST_F(TimeCalls, Resolutions)
{
	// An nsec of -1 is the value the loop puts in the buffer, so in the refused rows it means
	// nothing was written. 4000000 is one tick in nanoseconds.
	const struct {
		clockid_t id;
		long ret, nsec;
	} cases[] = {
		{CLOCK_REALTIME, 0, 1},
		{CLOCK_MONOTONIC, 0, 1},
		{CLOCK_PROCESS_CPUTIME_ID, 0, 1},
		{CLOCK_THREAD_CPUTIME_ID, 0, 1},
		{CLOCK_MONOTONIC_RAW, 0, 1},
		{CLOCK_REALTIME_COARSE, 0, 4000000},
		{CLOCK_MONOTONIC_COARSE, 0, 4000000},
		{CLOCK_BOOTTIME, 0, 1},
		// No RTC is bound: the alarm clocks cannot promise a wake-up.
		{CLOCK_REALTIME_ALARM, -EINVAL, -1},
		{CLOCK_BOOTTIME_ALARM, -EINVAL, -1},
		{CLOCK_TAI, 0, 1},
		{MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0, 4000000},
		{MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_VIRT), 0, 4000000},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, 1},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_MAX), -EINVAL, -1},
	};
	auto ts = um.alloc<struct __kernel_timespec>();
	auto ts32 = um.alloc<struct old_timespec32>();
	for (auto c : cases) {
		*ts = {-1, -1};
		*ts32 = {-1, -1};
		EXPECT_EQ(sys_clock_getres(c.id, ts), c.ret) << c.id;
		EXPECT_EQ(ts->tv_sec, c.ret ? -1 : 0) << c.id;
		EXPECT_EQ(ts->tv_nsec, c.nsec) << c.id;
		EXPECT_EQ(compat_sys_clock_getres_time32(c.id, ts32), c.ret) << c.id;
		EXPECT_EQ(ts32->tv_nsec, c.nsec) << c.id;
		// The buffer is optional, but the id is still checked without one.
		EXPECT_EQ(sys_clock_getres(c.id, nullptr), c.ret) << "no buffer, " << c.id;
	}
}

TEST_F(TimeCalls, CpuClocksReadTheTaskAndTheGroup)
{
	struct task_struct *me = current;
	// The test overwrites the accounting of the very task it runs in, so the old values have to go
	// back at the end.
	u64 saved[3] = {me->utime, me->stime, me->se.sum_exec_runtime};
	// VIRT reads user time alone, PROF adds system time for 5 s and 8 ns, and SCHED reads the run
	// time. The three values differ so that a mix-up shows.
	me->utime = 3 * NSEC_PER_SEC;
	me->stime = 2 * NSEC_PER_SEC + 8;
	me->se.sum_exec_runtime = 123456789;
	pid_t pid = task_pid_vnr(me);
	const struct {
		clockid_t id;
		long ret;
		s64 ns;
	} cases[] = {
		{CLOCK_THREAD_CPUTIME_ID, 0, 123456789},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), 0, 5 * NSEC_PER_SEC + 8},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_VIRT), 0, 3 * NSEC_PER_SEC},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, 123456789},
		{MAKE_THREAD_CPUCLOCK(pid, CPUCLOCK_VIRT), 0, 3 * NSEC_PER_SEC},
		// The group adds what its dead threads left behind.
		{CLOCK_PROCESS_CPUTIME_ID, 0, 123456789},
		{MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0, 5 * NSEC_PER_SEC + 8 + 4000000},
		{MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_VIRT), 0, 3 * NSEC_PER_SEC + 4000000},
		// No such task.
		{MAKE_PROCESS_CPUCLOCK(99999, CPUCLOCK_PROF), -EINVAL, 0},
		{MAKE_THREAD_CPUCLOCK(99999, CPUCLOCK_SCHED), -EINVAL, 0},
		{MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_MAX), -EINVAL, 0},
	};
	u64 saved_sig = me->signal->utime;
	// Stands for user time left by threads that have exited. It adds 4 ms to the process-wide PROF
	// and VIRT rows only; the per-thread rows and the run time stay as they are.
	me->signal->utime = 4000000;
	auto ts = um.alloc<struct __kernel_timespec>();
	for (auto c : cases) {
		*ts = {-1, -1};
		EXPECT_EQ(sys_clock_gettime(c.id, ts), c.ret) << c.id;
		if (!c.ret)
			EXPECT_EQ(ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec, c.ns) << c.id;
	}
	// CPU time cannot be set.
	*ts = {1, 0};
	EXPECT_EQ(sys_clock_settime(CLOCK_PROCESS_CPUTIME_ID, ts), -EINVAL);
	me->signal->utime = saved_sig;
	me->utime = saved[0];
	me->stime = saved[1];
	me->se.sum_exec_runtime = saved[2];
}

TEST_F(TimeCalls, ClockSettimeAndAdjtime)
{
	advance_ns(10 * NSEC_PER_SEC);
	auto ts = um.alloc<struct __kernel_timespec>();
	// Only CLOCK_REALTIME can be set. The rows for other clocks carry a valid time, so their
	// refusal can come only from the id.
	const struct {
		clockid_t id;
		s64 sec, nsec;
		long ret;
	} cases[] = {
		{CLOCK_REALTIME, 1700000000, 999999999, 0},
		{CLOCK_REALTIME, 1700000000, 1000000000, -EINVAL},
		{CLOCK_REALTIME, 1700000000, -1, -EINVAL},
		{CLOCK_REALTIME, -1, 0, -EINVAL},
		{CLOCK_MONOTONIC, 1700000000, 0, -EINVAL},
		{CLOCK_BOOTTIME, 1700000000, 0, -EINVAL},
		{CLOCK_REALTIME_ALARM, 1700000000, 0, -EINVAL},
		{10, 1700000000, 0, -EINVAL},
	};
	for (auto c : cases) {
		// Every case starts from the same wall clock, so a refusal must show 1600000000 s whatever
		// the case before it did.
		set_wall(1600000000, 0);
		*ts = {c.sec, c.nsec};
		EXPECT_EQ(sys_clock_settime(c.id, ts), c.ret) << c.id << " " << c.sec << "." << c.nsec;
		EXPECT_EQ(ktime_get_real(), c.ret ? 1600000000 * NSEC_PER_SEC : c.sec * NSEC_PER_SEC + c.nsec);
	}
	EXPECT_EQ(sys_clock_settime(CLOCK_REALTIME, um.end<struct __kernel_timespec>()), -EFAULT);

	auto tx = um.alloc<struct __kernel_timex>();
	*tx = {};
	EXPECT_EQ(sys_clock_adjtime(CLOCK_REALTIME, tx), TIME_ERROR);
	// The record was zeroed before the call, so a tick of 10000 shows that a plain read fills in
	// the clock's values.
	EXPECT_EQ(tx->tick, 10000);
	EXPECT_EQ(sys_clock_adjtime(CLOCK_MONOTONIC, tx), -EINVAL);
	EXPECT_EQ(sys_clock_adjtime(CLOCK_REALTIME, um.end<struct __kernel_timex>()), -EFAULT);
	EXPECT_EQ(sys_adjtimex(um.end<struct __kernel_timex>()), -EFAULT);
}

// A 32-bit task: its old timespecs are 8 bytes, its 64-bit ones carry only the low half of
// the nanoseconds, and its timex is the 128-byte layout with zeroed padding.
TEST_F(TimeCalls, ThirtyTwoBitForms)
{
	advance_ns(10 * NSEC_PER_SEC);
	set_wall(1700000000, 0);
	as_compat_task compat;

	auto ts = um.alloc<struct __kernel_timespec>();
	ts->tv_sec = 1700000300;
	// Only the low half, 5, counts for a 32-bit task. If the upper half were kept, the value would
	// be negative and the call refused.
	ts->tv_nsec = (s64)0xFFFFFFFF00000005ULL;
	EXPECT_EQ(compat_sys_clock_settime64(CLOCK_REALTIME, ts), 0);
	EXPECT_EQ(ktime_get_real(), 1700000300 * NSEC_PER_SEC + 5);
	EXPECT_EQ(compat_sys_clock_gettime64(CLOCK_REALTIME, ts), 0);
	EXPECT_EQ(ts->tv_nsec, 5);
	EXPECT_EQ(compat_sys_clock_getres_time64(CLOCK_MONOTONIC_COARSE, ts), 0);
	EXPECT_EQ(ts->tv_nsec, 4000000);

	auto ts32 = um.alloc<struct old_timespec32>();
	EXPECT_EQ(compat_sys_clock_gettime32(CLOCK_REALTIME, ts32), 0);
	EXPECT_EQ(ts32->tv_sec, 1700000300);
	EXPECT_EQ(ts32->tv_nsec, 5);
	EXPECT_EQ(compat_sys_clock_gettime32(10, ts32), -EINVAL);
	EXPECT_EQ(compat_sys_clock_gettime32(CLOCK_REALTIME, um.end<struct old_timespec32>()), -EFAULT);
	*ts32 = {1700000400, -2};
	EXPECT_EQ(compat_sys_clock_settime32(CLOCK_REALTIME, ts32), -EINVAL) << "sign-extended nanoseconds";
	*ts32 = {1700000400, 7};
	EXPECT_EQ(compat_sys_clock_settime32(CLOCK_REALTIME, ts32), 0);
	EXPECT_EQ(ktime_get_real(), 1700000400 * NSEC_PER_SEC + 7);
	EXPECT_EQ(compat_sys_clock_settime32(CLOCK_MONOTONIC, ts32), -EINVAL);

	auto native = um.alloc<struct __kernel_timex>();
	*native = {};
	// The native record is the reference: the 32-bit calls below must return the same state and
	// the same field values.
	long state = sys_adjtimex(native);
	auto tx32 = um.alloc<struct old_timex32>();
	// Filled with ones so that zero padding can only come from the kernel. modes must then be
	// cleared, or the call would be taken as a request to change the clock.
	memset(tx32.k, 0xff, sizeof(*tx32.k));
	tx32->modes = 0;
	EXPECT_EQ(compat_sys_adjtimex(tx32), state);
	EXPECT_EQ(tx32->tick, native->tick);
	EXPECT_EQ(tx32->tolerance, (s32)native->tolerance);
	EXPECT_EQ(tx32->status, native->status);
	const u32 *words = (const u32 *)tx32.k;
	// The fields take the first 21 words, 84 of the 128 bytes; the other 11 words are padding.
	for (int i = 21; i < 32; i++)
		EXPECT_EQ(words[i], 0u) << "padding word " << i - 21;
	// The same record is filled again, so words still points at it and the last check sees what
	// the second call wrote.
	memset(tx32.k, 0xff, sizeof(*tx32.k));
	tx32->modes = 0;
	EXPECT_EQ(compat_sys_clock_adjtime32(CLOCK_REALTIME, tx32), state);
	EXPECT_EQ(words[31], 0u);
	EXPECT_EQ(compat_sys_clock_adjtime32(CLOCK_BOOTTIME, tx32), -EINVAL);
	EXPECT_EQ(compat_sys_adjtimex(um.end<struct old_timex32>()), -EFAULT);
}

// The user copies: native timespecs whole, the 32-bit task's nanoseconds cut to 32 bits,
// interval before value in an itimerspec, every copy a clean -EFAULT at the window's end.
TEST_F(TimeCalls, TimespecCopies)
{
	auto u = um.alloc<struct __kernel_timespec>();
	*u = {-3, (s64)0xFFFFFFFF00000005ULL};
	struct timespec64 ts;
	// The copy does not judge the value: outside a 32-bit task the out-of-range nanoseconds come
	// through unchanged, and refusing them is left to the caller.
	ASSERT_EQ(get_timespec64(&ts, u), 0);
	EXPECT_EQ(ts.tv_sec, -3);
	EXPECT_EQ(ts.tv_nsec, (long)0xFFFFFFFF00000005ULL) << "a 64-bit task's value as it is";
	{
		as_compat_task compat;
		ASSERT_EQ(get_timespec64(&ts, u), 0);
		EXPECT_EQ(ts.tv_nsec, 5);
	}
	ts = {0x123456789LL, 999999999};
	ASSERT_EQ(put_timespec64(&ts, u), 0);
	EXPECT_EQ(u->tv_sec, 0x123456789LL);
	EXPECT_EQ(u->tv_nsec, 999999999);

	// Four different numbers, so that swapping interval and value, or seconds and nanoseconds,
	// would be noticed.
	auto it = um.alloc<struct __kernel_itimerspec>();
	*it = {{1, 2}, {3, 4}};
	struct itimerspec64 k;
	ASSERT_EQ(get_itimerspec64(&k, it), 0);
	EXPECT_EQ(k.it_interval.tv_sec, 1);
	EXPECT_EQ(k.it_value.tv_nsec, 4);
	k = {{5, 6}, {7, 8}};
	ASSERT_EQ(put_itimerspec64(&k, it), 0);
	EXPECT_EQ(it->it_interval.tv_nsec, 6);
	EXPECT_EQ(it->it_value.tv_sec, 7);

	// A record whose last bytes lie past the window.
	auto *edge = um.end<char>() - 8;
	// The record is 16 bytes and only its first 8 lie inside the window, so a copy that checked
	// just the start would miss the fault.
	EXPECT_EQ(get_timespec64(&ts, (struct __kernel_timespec *)edge), -EFAULT);
	EXPECT_EQ(put_timespec64(&ts, (struct __kernel_timespec *)edge), -EFAULT);
	// Here 24 of the 32 bytes are inside: the whole interval and the seconds of the value. The
	// fault lies in the second timespec and must still be reported.
	EXPECT_EQ(get_itimerspec64(&k, (struct __kernel_itimerspec *)(edge - 16)), -EFAULT);
	EXPECT_EQ(put_itimerspec64(&k, (struct __kernel_itimerspec *)(edge - 16)), -EFAULT);
}

} // namespace
