/*
 * Checks a timekeeping core and its NTP steering against a simulated counter, virt_cycles, that
 * moves only when a test moves it, so two clock reads in a row give the same value and exact
 * equality can be asserted. Tests let time pass with advance_ns, or bump virt_cycles directly and
 * call tk_tick_update to choose the moment of accumulation. The Timekeeping tests compare the
 * monotonic, wall, boot, raw and fast readers after clock sets, sleeps, long idles and device
 * stamps. The Ntp tests send timex requests, mostly past the permission check, and watch the tick
 * length, the returned fields or the clocks themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "../../tests/cred_fixture.h"
#include "time_fixture.h"
#include <ombri/errno.h>
#include <ombri/timex.h>

namespace {

using namespace time_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class Timekeeping : public TimeTest {};

TEST_F(Timekeeping, ClocksFollowTheCounter)
{
	ktime_t m0 = ktime_get();
	advance_ns(3 * NSEC_PER_SEC + 500);
	// 500 ns is 31.25 cycles, and only the 31 whole ones count: 31 * 16 = 496.
	EXPECT_EQ(ktime_get() - m0, 3 * NSEC_PER_SEC + 496); // 16 ns a cycle
	EXPECT_EQ((ktime_t)ktime_get_mono_fast_ns(), ktime_get());
	EXPECT_EQ(ktime_get_raw(), (ktime_t)ktime_get_raw_fast_ns());
	EXPECT_EQ((ktime_t)ktime_get_real_fast_ns(), ktime_get_real());
	struct timespec64 ts;
	ktime_get_ts64(&ts);
	EXPECT_EQ(timespec64_to_ns(&ts), ktime_get());
	EXPECT_EQ(ktime_get_resolution_ns(), 16U);
	// Converting monotonic zero yields the bare offset between the two clocks.
	EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_REAL), ktime_get_real() - ktime_get());
}

TEST_F(Timekeeping, TickWithLessThanAnIntervalChangesNothing)
{
	advance_ns(TICK_NSEC);
	struct timespec64 before, after;
	ktime_get_coarse_real_ts64(&before);
	// The coarse clock shows only accumulated time, so it reveals whether the update took an
	// interval in. One cycle short of a tick it must stand still; the next single cycle completes
	// the interval and moves it by a full TICK_NSEC.
	virt_cycles += TICK_NSEC / 16 - 1;
	tk_tick_update();
	ktime_get_coarse_real_ts64(&after);
	EXPECT_TRUE(timespec64_equal(&before, &after));
	virt_cycles += 1;
	tk_tick_update();
	ktime_get_coarse_real_ts64(&after);
	EXPECT_EQ(timespec64_to_ns(&after) - timespec64_to_ns(&before), TICK_NSEC);
}

TEST_F(Timekeeping, SettingTheTimeMovesOnlyTheWallClock)
{
	advance_ns(10 * NSEC_PER_SEC);
	struct system_time_snapshot s0, s1;
	ktime_get_snapshot(&s0);
	ktime_t mono = ktime_get(), real = ktime_get_real();

	struct timespec64 ts = { 1700000000, 250 };
	EXPECT_EQ(do_settimeofday64(&ts), 0);
	ktime_get_snapshot(&s1);
	EXPECT_EQ(ktime_get(), mono);
	// The 250 ns survive although they are no multiple of the 16 ns cycle: the set changes the
	// base of the clock, and the counter has not moved since.
	EXPECT_EQ(ktime_get_real(), 1700000000 * NSEC_PER_SEC + 250);
	EXPECT_NE(ktime_get_real(), real);
	// The sequence number lets the holder of an older snapshot notice that the wall clock was set
	// in between.
	EXPECT_GT(s1.clock_was_set_seq, s0.clock_was_set_seq);
	EXPECT_EQ(ktime_get_real_seconds(), 1700000000);
	struct timespec64 boot;
	getboottime64(&boot);
	// Boot lies ten seconds of uptime before the new wall time, so it moves along with the set.
	EXPECT_EQ(boot.tv_sec, 1700000000 - 10);

	// The upper bound is exclusive: this second is refused, and the one just below it is accepted.
	struct timespec64 limit = { 8277292036LL, 0 };
	EXPECT_EQ(do_settimeofday64(&limit), -EINVAL);
	limit.tv_sec = 8277292035LL;
	EXPECT_EQ(do_settimeofday64(&limit), 0);
	struct timespec64 bad_ns = { 5, NSEC_PER_SEC };
	EXPECT_EQ(do_settimeofday64(&bad_ns), -EINVAL);
	// Before boot: monotonic time would have to go negative.
	struct timespec64 early = { 5, 0 };
	// Uptime is 10 s, so a wall time of 5 s would put boot before the epoch.
	EXPECT_EQ(do_settimeofday64(&early), -EINVAL);
	// The refused requests left the last accepted time in place.
	EXPECT_EQ(ktime_get_real_seconds(), 8277292035LL);
	EXPECT_EQ(ktime_get(), mono);
}

TEST_F(Timekeeping, SleepTimeGoesToBootTimeOnly)
{
	advance_ns(NSEC_PER_SEC);
	ktime_t mono = ktime_get(), real = ktime_get_real(), boot = ktime_get_boottime();
	struct timespec64 delta = { 7, 5 };
	timekeeping_inject_sleeptime64(&delta);
	EXPECT_EQ(ktime_get(), mono);
	// The wall clock has to cover the time asleep as well, so it moves by the same amount as boot
	// time; only monotonic time stands still.
	EXPECT_EQ(ktime_get_real() - real, 7 * NSEC_PER_SEC + 5);
	EXPECT_EQ(ktime_get_boottime() - boot, 7 * NSEC_PER_SEC + 5);
	EXPECT_EQ((ktime_t)ktime_get_boot_fast_ns(), ktime_get_boottime());

	CaptureStderr();
	// Nanoseconds must stay below NSEC_PER_SEC. The bad delta is reported on the console and
	// dropped, so boot time keeps just the first injection.
	struct timespec64 bad = { 0, NSEC_PER_SEC };
	timekeeping_inject_sleeptime64(&bad);
	printk(KERN_INFO "flush\n"); // the deferred text reaches the console with the next line
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n"), std::string::npos) << out;
	EXPECT_EQ(ktime_get_boottime() - boot, 7 * NSEC_PER_SEC + 5);
}

TEST_F(Timekeeping, SuspendFreezesFastReadersAndResumeInjectsTheSleep)
{
	advance_ns(NSEC_PER_SEC);
	ktime_t mono = ktime_get(), boot = ktime_get_boottime();
	tk_suspend();
	virt_cycles += 62500000ULL * 5; // five seconds asleep
	EXPECT_EQ((ktime_t)ktime_get_mono_fast_ns(), mono);
	// The fallback yields zero during suspend and the plain counter value again after resume.
	EXPECT_EQ(random_get_entropy_fallback(), 0U);
	tk_tick_update(); // ignored while suspended
	tk_resume();
	// The non-stop counter measured the sleep: boot time has it, monotonic does not.
	EXPECT_EQ(ktime_get(), mono);
	EXPECT_EQ(ktime_get_boottime() - boot, 5 * NSEC_PER_SEC);
	EXPECT_EQ(random_get_entropy_fallback(), virt_cycles);
	advance_ns(TICK_NSEC);
	// Exactly one tick passes after resume, so none of the sleep leaks into monotonic time later
	// on.
	EXPECT_EQ(ktime_get() - mono, TICK_NSEC);
}

TEST_F(Timekeeping, LongIdleAccumulatesInChunks)
{
	ktime_t m0 = ktime_get();
	struct timespec64 r0, r1;
	ktime_get_coarse_real_ts64(&r0);
	// This is 6.25 billion cycles, more than 32 bits can hold, taken in by a single update. The
	// coarse clock proves that all of it was accumulated, since it adds nothing for cycles still
	// pending.
	virt_cycles += 62500000ULL * 100; // 100 s without a tick
	tk_tick_update();
	ktime_get_coarse_real_ts64(&r1);
	EXPECT_EQ(ktime_get() - m0, 100 * NSEC_PER_SEC);
	EXPECT_EQ(timespec64_to_ns(&r1) - timespec64_to_ns(&r0), 100 * NSEC_PER_SEC);
}

TEST_F(Timekeeping, CrossTimestamps)
{
	advance_ns(NSEC_PER_SEC);
	struct system_time_snapshot history;
	ktime_get_snapshot(&history);
	advance_ns(NSEC_PER_SEC);

	// The stamp is fixed at 5 cycles ahead before the counter moves on by 15, so it ends up 10
	// cycles, or 160 ns, in the past.
	struct ctx { u64 cycles; struct clocksource *cs; } c = { virt_cycles + 5, &virt_counter };
	auto fn = [](ktime_t *dev, struct system_counterval_t *sc, void *p) {
		auto *x = static_cast<ctx *>(p);
		*dev = 42;
		sc->cycles = x->cycles;
		sc->cs = x->cs;
		return 0;
	};
	struct system_device_crosststamp xt;
	virt_cycles += 15; // the stamp lies inside the current interval
	EXPECT_EQ(get_device_system_crosststamp(fn, &c, nullptr, &xt), 0);
	EXPECT_EQ(xt.device, 42);
	EXPECT_EQ(xt.sys_realtime, ktime_get_real() - 10 * 16);

	// Before the current interval: needs the history to interpolate.
	c.cycles = history.cycles + 62500000ULL / 2;
	// The stamp is now half a second after the history snapshot and half a second before the
	// present. Without a snapshot there is no earlier point to interpolate from.
	EXPECT_EQ(get_device_system_crosststamp(fn, &c, nullptr, &xt), -EINVAL);
	EXPECT_EQ(get_device_system_crosststamp(fn, &c, &history, &xt), 0);
	// Interpolation may round, so one 16 ns cycle of error is allowed.
	EXPECT_NEAR((double)(xt.sys_realtime - history.real), 0.5e9, 16);
	EXPECT_NEAR((double)(xt.sys_monoraw - history.raw), 0.5e9, 16);

	// A stamp taken from a counter other than the timekeeper's current one cannot be converted.
	c.cs = clocksource_default_clock();
	EXPECT_EQ(get_device_system_crosststamp(fn, &c, &history, &xt), -ENODEV);
}

class Ntp : public TimeTest {};

TEST_F(Ntp, UnprivilegedRequests)
{
	cred_test::without_capability unprivileged(CAP_SYS_TIME);
	struct __kernel_timex tx = {};
	EXPECT_EQ(do_adjtimex(&tx), TIME_ERROR); // unsynchronised after boot
	EXPECT_EQ(tx.status & STA_UNSYNC, STA_UNSYNC);
	EXPECT_EQ(tx.tick, 10000);
	// Frequencies are in ppm with 16 fractional bits: 500 * 65536 = 32768000.
	EXPECT_EQ(tx.tolerance, 32768000);
	tx = {};
	// Reading what is left of an adjtime() slew needs no privilege; starting one, as below, does.
	tx.modes = ADJ_OFFSET_SS_READ;
	EXPECT_EQ(do_adjtimex(&tx), TIME_ERROR);
	EXPECT_EQ(tx.offset, 0);
	tx = {};
	tx.modes = ADJ_FREQUENCY;
	EXPECT_EQ(do_adjtimex(&tx), -EPERM);
	tx.modes = ADJ_OFFSET_SINGLESHOT;
	EXPECT_EQ(do_adjtimex(&tx), -EPERM);
	// The adjtime() flag with any other mode bit is malformed.
	tx.modes = ADJ_ADJTIME | ADJ_STATUS;
	// The answer is -EINVAL and not -EPERM even for this caller, so the form of the request is
	// checked before the privilege.
	EXPECT_EQ(do_adjtimex(&tx), -EINVAL);
}

// What a privileged daemon's request does, past the capability check.
int adjtimex_locked(struct __kernel_timex *tx, s32 *tai)
{
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	return ntp_adjtimex_locked(tx, &now, tai);
}

TEST_F(Ntp, AdjtimeSlewsFiveHundredMicrosecondsPerSecond)
{
	s32 tai = 0;
	u64 base = ntp_tick_length_read();
	struct __kernel_timex tx = {};
	tx.modes = ADJ_OFFSET_SINGLESHOT;
	tx.offset = 1000000;
	adjtimex_locked(&tx, &tai);
	for (int s = 0; s < 2000; s++) {
		ntp_second_tick(1000 + s);
		// The tick length is in nanoseconds with 32 fractional bits. 2000 ns more on each of 250
		// ticks is 500 us a second, so the requested 1000000 us take 2000 seconds.
		ASSERT_EQ(ntp_tick_length_read(), base + (2000ULL << 32)) << s;
	}
	ntp_second_tick(3000);
	EXPECT_EQ(ntp_tick_length_read(), base);
	tx = {};
	tx.modes = ADJ_OFFSET_SS_READ;
	adjtimex_locked(&tx, &tai);
	EXPECT_EQ(tx.offset, 0);
}

TEST_F(Ntp, ValidationAndClamping)
{
	struct __kernel_timex tx = {};
	tx.modes = ADJ_TICK;
	for (s64 tick : { 8999, 11001 }) {
		tx.tick = tick;
		EXPECT_NE(ntp_validate_timex(&tx), 0);
	}
	s32 tai = 37;
	tx = {};
	tx.modes = ADJ_TAI;
	tx.constant = 100001;
	// An out-of-range TAI offset is ignored without an error, so the caller's value stays at 37.
	EXPECT_GE(adjtimex_locked(&tx, &tai), 0);
	EXPECT_EQ(tai, 37);
	tx.constant = 38;
	adjtimex_locked(&tx, &tai);
	EXPECT_EQ(tai, 38);
	tx = {};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 600LL << 16; // 600 ppm, beyond the 500 ppm limit
	adjtimex_locked(&tx, &tai);
	// The request is clamped, not refused, and the value in force is written back to the caller.
	EXPECT_EQ(tx.freq, 500LL << 16);
	tx = {};
	tx.modes = ADJ_TIMECONST;
	tx.constant = 20;
	adjtimex_locked(&tx, &tai);
	EXPECT_EQ(tx.constant, 10);
}

TEST_F(Ntp, FrequencySteersTheClock)
{
	s32 tai = 0;
	struct __kernel_timex tx = {};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 100LL << 16; // +100 ppm
	adjtimex_locked(&tx, &tai);
	ktime_t m0 = ktime_get(), raw0 = ktime_get_raw();
	advance_ns(100 * NSEC_PER_SEC);
	double mono = (double)(ktime_get() - m0), raw = (double)(ktime_get_raw() - raw0);
	// The raw clock is not steered; monotonic runs 100 ppm fast, to within steering error.
	EXPECT_EQ(raw, 100e9);
	// 100 ppm of 100 s is 10 ms; the tolerance of 2 ppm is 0.2 ms.
	EXPECT_NEAR(mono - raw, 100e9 * 100e-6, 100e9 * 2e-6);
}

TEST_F(Ntp, InsertedLeapSecondRepeatsTheLastSecondOfTheDay)
{
	const time64_t midnight = 86400LL * 20000;
	// Setting the clock resets NTP, so the daemon arms the leap second afterwards.
	struct timespec64 ts = { midnight - 3, 0 };
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	s32 tai = 0;
	struct __kernel_timex tx = {};
	tx.modes = ADJ_STATUS | ADJ_MAXERROR;
	// Writing STA_INS alone also drops STA_UNSYNC. An unsynchronised clock answers TIME_ERROR,
	// which would hide the TIME_OOP counted below.
	tx.status = STA_INS;
	tx.maxerror = 0;
	adjtimex_locked(&tx, &tai);

	ktime_t mono0 = ktime_get(), tai0 = ktime_get_clocktai() - ktime_get_real();
	std::vector<time64_t> seconds;
	int oop_seen = 0;
	CaptureStderr();
	for (int i = 0; i < 6; i++) {
		advance_ns(NSEC_PER_SEC);
		seconds.push_back(ktime_get_real_seconds());
		// With no mode bits set the request only reads, so sampling does not disturb the armed
		// leap second.
		struct __kernel_timex q = {};
		if (do_adjtimex(&q) == TIME_OOP)
			oop_seen++;
	}
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos) << out;
	// Six seconds pass but the wall clock gains five: when it would reach midnight it is put back,
	// and midnight - 1 shows twice.
	EXPECT_EQ(seconds, (std::vector<time64_t>{ midnight - 2, midnight - 1, midnight - 1, midnight,
						   midnight + 1, midnight + 2 }));
	EXPECT_EQ(oop_seen, 1);
	EXPECT_EQ(ktime_get() - mono0, 6 * NSEC_PER_SEC); // monotonic time is untouched
	// TAI does not repeat the second, so its lead over the wall clock grows by one.
	EXPECT_EQ(ktime_get_clocktai() - ktime_get_real() - tai0, NSEC_PER_SEC);
}

} // namespace
