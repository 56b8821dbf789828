// Wakeup sources: events with and without timeouts, the combined counter and the
// wakeup-count protocol, the record of waking interrupts, the active-source report and the
// device wakeup settings.
#include "pm_fixture.h"

#include <ombri/jiffies.h>
#include <ombri/wakeup_reason.h>

using namespace pm_test;
using devmodel_test::captured;
using devmodel_test::test_bus;

namespace {

// The registered-event count and whether nothing is in progress.
std::pair<unsigned int, bool> counts()
{
	unsigned int cnt = 0;
	bool idle = pm_get_wakeup_count(&cnt, false);
	return {cnt, idle};
}

// Sources of the test, unregistered at the end of the block.
struct source {
	struct wakeup_source *ws;
	explicit source(const char *name, struct device *dev = nullptr) : ws(wakeup_source_register(dev, name))
	{
		EXPECT_NE(ws, nullptr);
	}
	~source() { wakeup_source_unregister(ws); }
	void expire() { ws->timer.function(&ws->timer); }
};

TEST(WakeupSource, ZeroTimeoutEventEndsAtOnce)
{
	run([] {
		source s("ws-zero");
		auto before = counts();
		EXPECT_TRUE(before.second);
		pm_wakeup_ws_event(s.ws, 0, false);
		EXPECT_EQ(s.ws->event_count, 1u);
		EXPECT_EQ(s.ws->active_count, 1u);
		EXPECT_EQ(s.ws->relax_count, 1u);
		EXPECT_FALSE(s.ws->active);
		auto after = counts();
		EXPECT_EQ(after.first, before.first + 1);
		EXPECT_TRUE(after.second);
	});
}

TEST(WakeupSource, TimedEventsKeepTheLatestEnd)
{
	run([] {
		source s("ws-timed");
		unsigned long start = jiffies;
		pm_wakeup_ws_event(s.ws, 100, false);
		EXPECT_TRUE(s.ws->active);
		EXPECT_FALSE(counts().second) << "an event is in progress";
		unsigned long end = s.ws->timer_expires;
		EXPECT_EQ(end, start + msecs_to_jiffies(100));
		// A shorter event does not shorten it; the count of events still grows.
		pm_wakeup_ws_event(s.ws, 10, false);
		EXPECT_EQ(s.ws->timer_expires, end);
		EXPECT_EQ(s.ws->timer.expires, end);
		EXPECT_EQ(s.ws->event_count, 2u);
		EXPECT_EQ(s.ws->active_count, 1u);
		// The timer's callback one jiffy early keeps it active; at the end it deactivates.
		jiffies_64 = end - 1;
		s.expire();
		EXPECT_TRUE(s.ws->active);
		EXPECT_EQ(s.ws->expire_count, 0u);
		jiffies_64 = end;
		s.expire();
		EXPECT_FALSE(s.ws->active);
		EXPECT_EQ(s.ws->expire_count, 1u);
		EXPECT_EQ(s.ws->relax_count, 1u);
		EXPECT_TRUE(counts().second);

		// A stay-awake after a timed event cancels the timer: only a relax ends it.
		pm_wakeup_ws_event(s.ws, 100, false);
		__pm_stay_awake(s.ws);
		EXPECT_EQ(s.ws->timer_expires, 0u);
		EXPECT_FALSE(timer_pending(&s.ws->timer));
		jiffies_64 += msecs_to_jiffies(200);
		s.expire();
		EXPECT_TRUE(s.ws->active);
		__pm_relax(s.ws);
		EXPECT_FALSE(s.ws->active);
		EXPECT_EQ(s.ws->expire_count, 1u);
	});
}

TEST(WakeupSource, WakeupCountProtocol)
{
	run([] {
		source s("ws-count");
		auto now = counts();
		EXPECT_FALSE(pm_save_wakeup_count(now.first - 1)) << "stale";
		EXPECT_FALSE(pm_wakeup_pending()) << "checking stays off";
		EXPECT_TRUE(pm_save_wakeup_count(now.first));
		EXPECT_FALSE(pm_wakeup_pending());
		// Still saved and checking: one event makes it pending once.
		EXPECT_TRUE(pm_save_wakeup_count(now.first));
		pm_wakeup_ws_event(s.ws, 0, false);
		EXPECT_EQ(s.ws->wakeup_count, 1u) << "signalled while checking";
		std::string log = captured([] { EXPECT_TRUE(pm_wakeup_pending()); });
		EXPECT_NE(log.find("PM: PM: Last active Wakeup Source: ws-count"), std::string::npos) << log;
		EXPECT_FALSE(pm_wakeup_pending());
		// A hard event asks for an abort, which stays pending until cleared.
		pm_wakeup_ws_event(s.ws, 0, true);
		EXPECT_EQ(s.ws->wakeup_count, 1u) << "checking is off again";
		EXPECT_TRUE(pm_wakeup_pending());
		pm_system_cancel_wakeup();
		EXPECT_FALSE(pm_wakeup_pending());
		pm_system_cancel_wakeup();
		pm_system_wakeup();
		EXPECT_TRUE(pm_wakeup_pending()) << "the count does not go below 0";
		pm_wakeup_clear(0);
		EXPECT_FALSE(pm_wakeup_pending());
	});
}

TEST(WakeupSource, InterruptRecord)
{
	run([] {
		pm_wakeup_clear(0);
		pm_system_irq_wakeup(41);
		pm_system_irq_wakeup(42);
		pm_system_irq_wakeup(43);
		EXPECT_EQ(pm_wakeup_irq(), 41u);
		EXPECT_TRUE(pm_wakeup_pending()) << "a recorded interrupt aborts";
		// Clearing the first promotes the second; the third was dropped.
		pm_wakeup_clear(41);
		EXPECT_EQ(pm_wakeup_irq(), 42u);
		EXPECT_TRUE(pm_wakeup_pending()) << "only 0 clears the abort";
		pm_wakeup_clear(42);
		EXPECT_EQ(pm_wakeup_irq(), 0u);
		pm_system_irq_wakeup(44);
		pm_system_irq_wakeup(45);
		// Another number than the first clears both.
		pm_wakeup_clear(45);
		EXPECT_EQ(pm_wakeup_irq(), 0u);
		pm_system_irq_wakeup(46);
		pm_wakeup_clear(0);
		EXPECT_EQ(pm_wakeup_irq(), 0u);
		EXPECT_FALSE(pm_wakeup_pending());
	});
}

TEST(WakeupSource, ActiveSourceReport)
{
	run([] {
		char buf[MAX_SUSPEND_ABORT_LEN];
		source x("x");
		source y("y");
		pm_wakeup_ws_event(x.ws, 0, false);
		advance_ns(NSEC_PER_MSEC);
		pm_wakeup_ws_event(y.ws, 0, false);
		advance_ns(NSEC_PER_MSEC);
		pm_wakeup_ws_event(x.ws, 0, false);
		memset(buf, 0, sizeof(buf));
		pm_get_active_wakeup_sources(buf, sizeof(buf));
		EXPECT_STREQ(buf, "Last active Wakeup Source: x");
		{
			source a("a");
			source b("b");
			__pm_stay_awake(a.ws);
			__pm_stay_awake(b.ws);
			memset(buf, 0, sizeof(buf));
			pm_get_active_wakeup_sources(buf, sizeof(buf));
			// Newest first.
			EXPECT_STREQ(buf, "Pending Wakeup Sources: b a ");
			// The text never runs past the buffer.
			char small[30];
			memset(small, 'z', sizeof(small));
			pm_get_active_wakeup_sources(small, 28);
			EXPECT_STREQ(small, "Pending Wakeup Sources: b a");
			EXPECT_EQ(small[28], 'z');
			__pm_relax(a.ws);
			__pm_relax(b.ws);
		}
	});
}

TEST(WakeupSource, DeviceSettings)
{
	run([] {
		test_bus bus("wakebus");
		pm_device d(&bus.bus, "wake-dev");
		EXPECT_EQ(device_wakeup_enable(d.dev), -EINVAL) << "not capable";
		device_set_wakeup_capable(d.dev, true);
		EXPECT_FALSE(device_may_wakeup(d.dev));
		ASSERT_EQ(device_wakeup_enable(d.dev), 0);
		struct wakeup_source *first = d.dev->power.wakeup;
		ASSERT_NE(first, nullptr);
		EXPECT_STREQ(first->name, "wake-dev");
		EXPECT_EQ(device_wakeup_enable(d.dev), -EEXIST);
		EXPECT_EQ(d.dev->power.wakeup, first);
		EXPECT_TRUE(device_may_wakeup(d.dev));
		pm_wakeup_dev_event(d.dev, 0, false);
		EXPECT_EQ(first->event_count, 1u);
		EXPECT_EQ(device_wakeup_disable(d.dev), 0);
		EXPECT_EQ(d.dev->power.wakeup, nullptr);
		// Null devices and sources are ignored.
		pm_wakeup_dev_event(d.dev, 0, false);
		pm_stay_awake(nullptr);
		pm_relax(nullptr);
		__pm_stay_awake(nullptr);
		pm_wakeup_ws_event(nullptr, 5, true);
		EXPECT_EQ(device_init_wakeup(d.dev, false), 0);
		EXPECT_FALSE(device_can_wakeup(d.dev));
	});
}

TEST(WakeupSource, RemovedSourceRefusesActivation)
{
	run([] {
		struct wakeup_source *ws = wakeup_source_create("ws-gone");
		ASSERT_NE(ws, nullptr);
		wakeup_source_add(ws);
		wakeup_source_remove(ws);
		std::string log = captured([&] { __pm_stay_awake(ws); });
		EXPECT_NE(log.find("unregistered wakeup source"), std::string::npos) << log;
		EXPECT_EQ(ws->event_count, 1u);
		EXPECT_FALSE(ws->active);
		EXPECT_TRUE(counts().second);
		wakeup_source_destroy(ws);
	});
}

} // namespace
