// The vDSO's data page from both sides: update_vsyscall writes a hand-made timekeeper into
// it, and the vDSO's own reads (arch/arm64/kernel/vdso/vdso_clock.h, compiled here over a
// copy of the page and a counter the test sets) turn it back into times. Every expected
// value is worked out by hand: shift 8, 10 ns per cycle.
#include <gtest/gtest.h>

#include <cstring>

#include <ombri/clocksource.h>
#include <ombri/hrtimer.h>
#include <ombri/time64.h>
#include <ombri/timekeeper_internal.h>
#include <ombri/vdso_datapage.h>

namespace {

struct vdso_data page_copy[CS_BASES];
unsigned long long fake_counter;
bool compat_reader; // read as the 32-bit image does

} // namespace

#define VDSO_DATA page_copy
static inline int vdso_counter_usable(__s32 mode)
{
	return mode == VDSO_CLOCKMODE_ARCHTIMER || (!compat_reader && mode == VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT);
}
static inline __u64 vdso_read_counter(const struct vdso_data *) { return fake_counter; }
#include "../../../arch/arm64/kernel/vdso/vdso_clock.h"

namespace {

constexpr u64 SEC = 1000000000ULL;

struct clocksource counter_source = {.name = "test_counter", .archdata = {VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT}};

// xtime 1000 s + sub_ns (shifted by 8, plus a fraction 0x7f of a shifted unit), wall to
// monotonic -900 s + 500 ns, 2.5 s asleep, TAI 37 s ahead, the raw clock at 555 s.
struct timekeeper make_tk(u64 sub_ns, u64 fraction = 0x7f)
{
	struct timekeeper tk = {};
	tk.tkr_mono.clock = &counter_source;
	tk.tkr_mono.mask = CLOCKSOURCE_MASK(56);
	tk.tkr_mono.cycle_last = 1000;
	tk.tkr_mono.mult = 10 << 8;
	tk.tkr_mono.shift = 8;
	tk.tkr_mono.xtime_nsec = (sub_ns << 8) | fraction;
	tk.tkr_raw = tk.tkr_mono;
	tk.tkr_raw.mult = 3;
	tk.tkr_raw.shift = 0;
	tk.tkr_raw.cycle_last = 2000;
	tk.tkr_raw.xtime_nsec = 123456;
	tk.xtime_sec = 1000;
	tk.wall_to_monotonic = {-900, 500};
	tk.offs_boot = (ktime_t)(2 * SEC + SEC / 2);
	tk.tai_offset = 37;
	tk.raw_sec = 555;
	return tk;
}

class Vsyscall : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Every field a pattern first, so that one the update forgets shows; the counts even.
		memset(vdso_data, 0xa5, CS_BASES * sizeof(struct vdso_data));
		vdso_data[0].seq = vdso_data[1].seq = 40;
		hrtimer_resolution = 1;
		sys_tz = {-120, 1};
		compat_reader = false;
	}
	void publish(struct timekeeper tk)
	{
		update_vsyscall(&tk);
		memcpy(page_copy, vdso_data, sizeof(page_copy));
	}
	static void expect_base(int clock, u64 sec, u64 nsec, int entry = CS_HRES_COARSE)
	{
		EXPECT_EQ(vdso_data[entry].basetime[clock].sec, sec) << "clock " << clock;
		EXPECT_EQ(vdso_data[entry].basetime[clock].nsec, nsec) << "clock " << clock;
	}
};

TEST_F(Vsyscall, CopiesEveryFieldUnderAnEvenCount)
{
	publish(make_tk(123456789));
	for (int i = 0; i < CS_BASES; i++) {
		EXPECT_EQ(vdso_data[i].seq, 42u);
		EXPECT_EQ(vdso_data[i].clock_mode, VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT);
		EXPECT_EQ(vdso_data[i].mask, 0xffffffffffffffULL);
	}
	EXPECT_EQ(vdso_data[0].cycle_last, 1000u);
	EXPECT_EQ(vdso_data[0].mult, 2560u);
	EXPECT_EQ(vdso_data[0].shift, 8u);
	EXPECT_EQ(vdso_data[1].cycle_last, 2000u);
	EXPECT_EQ(vdso_data[1].mult, 3u);
	EXPECT_EQ(vdso_data[1].shift, 0u);
	u64 x = (123456789ULL << 8) | 0x7f;
	expect_base(CLOCK_REALTIME, 1000, x);
	expect_base(CLOCK_MONOTONIC, 100, x + (500 << 8));
	expect_base(CLOCK_BOOTTIME, 102, x + (500 << 8) + (500000000ULL << 8));
	expect_base(CLOCK_TAI, 1037, x);
	expect_base(CLOCK_REALTIME_COARSE, 1000, 123456789);
	expect_base(CLOCK_MONOTONIC_COARSE, 100, 123457289);
	expect_base(CLOCK_MONOTONIC_RAW, 555, 123456, CS_RAW);
	EXPECT_EQ(vdso_data[0].hrtimer_res, 1u);
	EXPECT_EQ(vdso_data[0].tz_minuteswest, -120);
	EXPECT_EQ(vdso_data[0].tz_dsttime, 1);

	// No clock yet: nothing may read the counter. The zone alone moves the counts too.
	struct timekeeper tk = make_tk(0);
	tk.tkr_mono.clock = nullptr;
	publish(tk);
	EXPECT_EQ(vdso_data[0].clock_mode, VDSO_CLOCKMODE_NONE);
	EXPECT_EQ(vdso_data[1].clock_mode, VDSO_CLOCKMODE_NONE);
	sys_tz = {300, 0};
	update_vsyscall_tz();
	EXPECT_EQ(vdso_data[0].tz_minuteswest, 300);
	EXPECT_EQ(vdso_data[0].tz_dsttime, 0);
	EXPECT_EQ(vdso_data[0].seq, 46u);
	EXPECT_EQ(vdso_data[1].seq, 46u);
}

// Nanoseconds that reach a second carry into the seconds, one short of it do not: for the
// shifted bases and for the coarse ones.
TEST_F(Vsyscall, BasesCarryAtTheSecond)
{
	static const struct {
		u64 sub_ns, fraction;
		u64 mono_sec, mono_nsec, boot_sec, boot_nsec, coarse_sec, coarse_nsec;
	} cases[] = {
		// 999,999,499 + 500 ns and a fraction: just below the second.
		{999999499, 0xff, 100, (999999999ULL << 8) | 0xff, 103, (499999999ULL << 8) | 0xff, 100, 999999999},
		// 999,999,500 + 500 ns: exactly the second.
		{999999500, 0, 101, 0, 103, 500000000ULL << 8, 101, 0},
	};
	for (const auto &c : cases) {
		publish(make_tk(c.sub_ns, c.fraction));
		expect_base(CLOCK_MONOTONIC, c.mono_sec, c.mono_nsec);
		expect_base(CLOCK_BOOTTIME, c.boot_sec, c.boot_nsec);
		expect_base(CLOCK_MONOTONIC_COARSE, c.coarse_sec, c.coarse_nsec);
	}
}

// The vDSO's reads over that page: 500 cycles after cycle_last are 5,000 ns.
TEST_F(Vsyscall, ReadsTurnThePageIntoTimes)
{
	publish(make_tk(999999499, 0xff));
	static const struct {
		u64 counter;
		u32 clock;
		int fast;
		u64 sec, nsec;
	} cases[] = {
		{1500, CLOCK_MONOTONIC, 1, 101, 4999},          // crosses the second
		{1000, CLOCK_MONOTONIC, 1, 100, 999999999},     // no cycles since the update
		{1500, CLOCK_REALTIME, 1, 1001, 4499},
		{1500, CLOCK_TAI, 1, 1038, 4499},
		{1500, CLOCK_BOOTTIME, 1, 103, 500004999},
		{(1ULL << 63) | 1500, CLOCK_MONOTONIC, 0, 0, 0}, // a bad counter read
		{1500, CLOCK_REALTIME_COARSE, 1, 1000, 999999499},
		{1500, CLOCK_MONOTONIC_COARSE, 1, 100, 999999999},
		{1500, CLOCK_PROCESS_CPUTIME_ID, 0, 0, 0},
		{1500, CLOCK_REALTIME_ALARM, 0, 0, 0},
		{1500, 15, 0, 0, 0},
		{1500, 16, 0, 0, 0},
		{1500, (u32)-6, 0, 0, 0},
	};
	for (const auto &c : cases) {
		fake_counter = c.counter;
		__u64 sec = 0, ns = 0;
		ASSERT_EQ(vdso_clock_gettime_common(c.clock, &sec, &ns), c.fast) << "clock " << c.clock;
		if (!c.fast)
			continue;
		EXPECT_EQ(sec, c.sec) << "clock " << c.clock;
		EXPECT_EQ(ns, c.nsec) << "clock " << c.clock;
	}
}

// A read that reaches the second exactly carries; the last nanosecond before it does not.
TEST_F(Vsyscall, ReadCarriesAtTheSecond)
{
	publish(make_tk(999999490, 0xff)); // monotonic base 100 s + 999,999,990.996 ns
	static const struct {
		u64 counter, sec, nsec;
	} cases[] = {{1000, 100, 999999990}, {1001, 101, 0}, {1101, 101, 1000}};
	for (const auto &c : cases) {
		fake_counter = c.counter;
		__u64 sec = 0, ns = 0;
		ASSERT_TRUE(vdso_read_hres(CLOCK_MONOTONIC, &sec, &ns));
		EXPECT_EQ(sec, c.sec) << c.counter;
		EXPECT_EQ(ns, c.nsec) << c.counter;
	}
}

// The counter wraps at 56 bits: a read just past the wrap is still 500 cycles on.
TEST_F(Vsyscall, CounterWrapsAtItsMask)
{
	struct timekeeper tk = make_tk(0, 0);
	tk.tkr_mono.cycle_last = (1ULL << 56) - 100;
	publish(tk);
	fake_counter = 400;
	__u64 sec = 0, ns = 0;
	ASSERT_TRUE(vdso_read_hres(CLOCK_MONOTONIC, &sec, &ns));
	EXPECT_EQ(sec, 100u);
	EXPECT_EQ(ns, 5500u);
	// The raw entry keeps its own multiplier and base: 3 ns a cycle from cycle 2000.
	fake_counter = 2010;
	ASSERT_TRUE(vdso_read_hres(CLOCK_MONOTONIC_RAW, &sec, &ns));
	EXPECT_EQ(sec, 555u);
	EXPECT_EQ(ns, 123486u);
}

// Which clock modes let each image read the counter.
TEST_F(Vsyscall, ClockModesDecideTheCounterRead)
{
	static const struct {
		int mode;
		bool native, compat;
	} cases[] = {
		{VDSO_CLOCKMODE_NONE, false, false},
		{VDSO_CLOCKMODE_ARCHTIMER, true, true},
		{VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT, true, false},
		{3, false, false},
	};
	fake_counter = 1500;
	for (const auto &c : cases) {
		counter_source.archdata.clock_mode = c.mode;
		publish(make_tk(0));
		__u64 sec, ns;
		compat_reader = false;
		EXPECT_EQ(vdso_read_hres(CLOCK_MONOTONIC, &sec, &ns), c.native) << "mode " << c.mode;
		compat_reader = true;
		EXPECT_EQ(vdso_read_hres(CLOCK_MONOTONIC, &sec, &ns), c.compat) << "mode " << c.mode;
		// The coarse clocks never need the counter.
		EXPECT_TRUE(vdso_clock_gettime_common(CLOCK_MONOTONIC_COARSE, &sec, &ns));
	}
	counter_source.archdata.clock_mode = VDSO_CLOCKMODE_ARCHTIMER_NOCOMPAT;
}

TEST_F(Vsyscall, ResolutionsAndSeconds)
{
	hrtimer_resolution = 4000000; // before the switch to high resolution
	publish(make_tk(999999499));
	static const struct {
		u32 clock, res;
	} cases[] = {
		{CLOCK_REALTIME, 4000000}, {CLOCK_MONOTONIC, 4000000},        {CLOCK_MONOTONIC_RAW, 4000000},
		{CLOCK_BOOTTIME, 4000000}, {CLOCK_TAI, 4000000},              {CLOCK_REALTIME_COARSE, 4000000},
		{CLOCK_MONOTONIC_COARSE, 4000000}, {CLOCK_THREAD_CPUTIME_ID, 0}, {CLOCK_BOOTTIME_ALARM, 0},
		{10, 0}, {16, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vdso_clock_getres_common(c.clock), c.res) << "clock " << c.clock;
	hrtimer_resolution = 1;
	publish(make_tk(999999499));
	EXPECT_EQ(vdso_clock_getres_common(CLOCK_MONOTONIC), 1u);
	EXPECT_EQ(vdso_clock_getres_common(CLOCK_MONOTONIC_COARSE), 4000000u);
	EXPECT_EQ(vdso_time_seconds(), 1000u);
}

} // namespace
