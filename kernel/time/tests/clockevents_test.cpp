#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include "time_fixture.h"

#include <ombri/clockchips.h>
#include <ombri/errno.h>
#include <ombri/tick.h>
#include <ombri/tick_device.h>

namespace {

using namespace time_fixture;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct Conv {
	u32 mult, shift;
	unsigned long latch;
	u64 ns;
};

TEST(ClockeventDelta, ConversionRoundsUpWithAMicrosecondFloor)
{
	const Conv cases[] = {
		// 62.5 MHz (16 ns a tick): mult/2^shift = 1/16.
		{ 1u << 28, 32, 15, 1000 },
		{ 1u << 28, 32, 100, 1600 },
		{ 1u << 28, 32, 0, 1000 },
		// A rate with a remainder rounds up: 3 ticks at 1/3 ns... 9 ns, raised to 1 us.
		{ 3, 0, 1000, 1000 },
		{ 3, 0, 4000, 1334 },
		// latch << shift overflows: all ones divided by mult, no rounding on top.
		{ 2, 32, 1UL << 40, ~0ULL / 2 },
	};
	for (const Conv &c : cases) {
		struct clock_event_device dev = {};
		dev.mult = c.mult;
		dev.shift = c.shift;
		EXPECT_EQ(clockevent_delta2ns(c.latch, &dev), c.ns) << c.latch << " mult " << c.mult;
	}
}

TEST(ClockeventDelta, WideSlowDeviceIsConfiguredForAtMostTenMinutes)
{
	struct clock_event_device dev = {};
	dev.features = CLOCK_EVT_FEAT_ONESHOT;
	dev.min_delta_ticks = 15;
	dev.max_delta_ticks = 0xFFFFFFFFFFUL;
	clockevents_calc_deltas(&dev, 32768);
	// 2^40 ticks at 32 kHz are ~1 year; the conversion is chosen for 600 s, so 600 s of
	// nanoseconds still convert without overflow, and the ticks come out right.
	ASSERT_NE(dev.mult, 0u);
	EXPECT_LT((unsigned __int128)600 * NSEC_PER_SEC * dev.mult, (unsigned __int128)1 << 64);
	EXPECT_NEAR((double)((600ULL * NSEC_PER_SEC * dev.mult) >> dev.shift), 600.0 * 32768, 200.0);

	// A periodic-only device gets no conversion at all.
	struct clock_event_device per = {};
	per.features = CLOCK_EVT_FEAT_PERIODIC;
	per.max_delta_ticks = 1000;
	clockevents_calc_deltas(&per, 32768);
	EXPECT_EQ(per.mult, 0u);
}

// A one-shot device on the virtual 62.5 MHz clock that records what it is asked.
struct FakeDev {
	struct clock_event_device dev = {};
	std::vector<unsigned long> programmed;
	int fail_left = 0;
	int shutdowns = 0, periodic_calls = 0;
};

FakeDev *g_fake;

int fake_next(unsigned long ticks, struct clock_event_device *)
{
	g_fake->programmed.push_back(ticks);
	if (g_fake->fail_left) {
		g_fake->fail_left--;
		return -ETIME;
	}
	return 0;
}
int fake_shutdown(struct clock_event_device *) { return ++g_fake->shutdowns, 0; }
int fake_periodic(struct clock_event_device *) { return ++g_fake->periodic_calls, 0; }

class Clockevents : public TimeTest {
protected:
	FakeDev fake;
	void SetUp() override
	{
		TimeTest::SetUp();
		g_fake = &fake;
		fake.dev.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC;
		fake.dev.set_next_event = fake_next;
		fake.dev.set_state_shutdown = fake_shutdown;
		fake.dev.set_state_periodic = fake_periodic;
		fake.dev.min_delta_ticks = 15;
		fake.dev.max_delta_ticks = 0x7fffffff;
		fake.dev.name = "fake";
		clockevents_calc_deltas(&fake.dev, 62500000);
	}
};

TEST_F(Clockevents, ProgrammingConvertsClampsAndRefusesThePast)
{
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_ONESHOT);
	advance_ns(NSEC_PER_SEC);
	ktime_t now = ktime_get();

	EXPECT_EQ(clockevents_program_next(&fake.dev, now + 1000000, false), 0);
	ASSERT_EQ(fake.programmed.size(), 1u);
	EXPECT_NEAR((double)fake.programmed[0], 62500.0, 1.0);
	EXPECT_EQ(fake.dev.next_event, now + 1000000);

	// Below the minimum (15 ticks, raised to the 1 us floor): the minimum is used.
	EXPECT_EQ(fake.dev.min_delta_ns, 1000u);
	EXPECT_EQ(clockevents_program_next(&fake.dev, now + 10, false), 0);
	EXPECT_NEAR((double)fake.programmed.back(), 62.0, 1.0);

	// The past without force: -ETIME, nothing programmed, but the request is recorded.
	size_t n = fake.programmed.size();
	EXPECT_EQ(clockevents_program_next(&fake.dev, now - 5000, false), -ETIME);
	EXPECT_EQ(fake.programmed.size(), n);
	EXPECT_EQ(fake.dev.next_event, now - 5000);
}

TEST_F(Clockevents, ForcedProgrammingEscalatesAndGivesUpAfterTenAttempts)
{
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_ONESHOT);
	ktime_t now = ktime_get();

	// "Now" with force: the minimum delta, succeeding on the third try.
	fake.fail_left = 2;
	EXPECT_EQ(clockevents_program_next(&fake.dev, now, true), 0);
	EXPECT_EQ(fake.dev.retries, 3u);
	ASSERT_EQ(fake.programmed.size(), 3u);
	EXPECT_LT(fake.programmed[0], fake.programmed[1]);
	EXPECT_LT(fake.programmed[1], fake.programmed[2]);
	EXPECT_EQ(fake.dev.next_event, now + (ktime_t)(3 * fake.dev.min_delta_ns));

	// A device that rejects everything: -ETIME after ten more attempts.
	fake.fail_left = 1000;
	fake.dev.retries = 0;
	EXPECT_EQ(clockevents_program_next(&fake.dev, now, true), -ETIME);
	EXPECT_EQ(fake.dev.retries, 10u);
	EXPECT_EQ(fake.dev.min_delta_ns, clockevent_delta2ns(15, &fake.dev));

	// A shut-down device only records the expiry.
	clockevents_stop_device(&fake.dev);
	EXPECT_EQ(fake.dev.next_event, KTIME_MAX);
	size_t n = fake.programmed.size();
	EXPECT_EQ(clockevents_program_next(&fake.dev, now + 1000000, true), 0);
	EXPECT_EQ(fake.programmed.size(), n);
}

TEST_F(Clockevents, StateMachineHonoursFeaturesAndCallbacks)
{
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_TRUE(clockevent_state_periodic(&fake.dev));
	EXPECT_EQ(fake.periodic_calls, 1);
	// Same state again: no callback.
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_EQ(fake.periodic_calls, 1);

	// One-shot-stopped is reachable only from one-shot.
	CaptureStderr();
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	std::string out = console_text::without_prefixes(GetCapturedStderr());
	EXPECT_NE(out.find("Current state: 2\n"), std::string::npos) << out;
	EXPECT_TRUE(clockevent_state_periodic(&fake.dev));

	// Without a stopped callback the device stays one-shot.
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	EXPECT_TRUE(clockevent_state_oneshot(&fake.dev));

	// Periodic refused without the feature; a failing callback keeps the state.
	fake.dev.features = CLOCK_EVT_FEAT_ONESHOT;
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_TRUE(clockevent_state_oneshot(&fake.dev));
	fake.dev.set_state_shutdown = [](struct clock_event_device *) { return -EIO; };
	clockevents_set_state(&fake.dev, CLOCK_EVT_STATE_SHUTDOWN);
	EXPECT_TRUE(clockevent_state_oneshot(&fake.dev));

	// A dummy changes state with no callback at all.
	struct clock_event_device dummy = {};
	dummy.features = CLOCK_EVT_FEAT_DUMMY;
	clockevents_set_state(&dummy, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_TRUE(clockevent_state_periodic(&dummy));
}

TEST_F(Clockevents, RegistrationDefaultsTheMaskAndOffersTheDeviceToTheTick)
{
	fake.dev.state_use_accessors = CLOCK_EVT_STATE_ONESHOT;
	clockevents_config_and_register(&fake.dev, 62500000, 15, 0x7fffffff);
	ASSERT_NE(fake.dev.cpumask, nullptr);
	EXPECT_TRUE(cpumask_test_cpu(smp_processor_id(), fake.dev.cpumask));
	EXPECT_EQ(cpumask_weight(fake.dev.cpumask), 1u);
	EXPECT_EQ(fake.dev.min_delta_ns, 1000u);
	// The first device of this CPU becomes its tick device, ticking periodically.
	struct tick_device *td = tick_get_device(smp_processor_id());
	EXPECT_EQ(td->device, &fake.dev);
	EXPECT_TRUE(clockevent_state_periodic(&fake.dev));
	EXPECT_EQ(fake.dev.event_handler, tick_periodic_handler);
	td->device = nullptr;
	list_del(&fake.dev.list);
}

} // namespace
