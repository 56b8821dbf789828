// The "timer" trace events as a probe sees them: one event at each step of a timer's life,
// for wheel timers and high-resolution timers alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "time_fixture.h"
#include <ombri/cpumask.h>
#include <ombri/timer.h>
#include <asm/processor.h>
#include <trace/events/timer.h>

namespace {

using namespace time_fixture;

// Log shared by the probes of both tests. Each test clears it before registering its probes, so
// that the final comparison sees its own events alone.
std::vector<std::string> seen;
// A start on a bucket boundary, so that the buckets are the timeouts.
constexpr unsigned long kStart = 1000 * 64;

void add(const std::string &s) { seen.push_back(s); }
void on_timer_init(void *, struct timer_list *) { add("init"); }
void on_timer_start(void *, struct timer_list *t, unsigned long expires, unsigned int flags)
{
	// The expiry is logged relative to now, and the wheel bucket is taken from the upper bits of
	// the flags. Starting at a multiple of 64, a timeout of 3 lands in bucket 3.
	add("start " + std::to_string(expires - jiffies) + " idx=" + std::to_string(flags >> TIMER_ARRAYSHIFT) +
	    (flags & TIMER_DEFERRABLE ? " D" : ""));
	(void)t;
}
void on_timer_entry(void *, struct timer_list *, unsigned long baseclk)
{
	// Both times are relative to kStart; equal numbers show that the wheel's clock has caught up
	// with jiffies.
	add("entry at " + std::to_string(jiffies - kStart) + " base " + std::to_string(baseclk - kStart));
}
void on_timer_exit(void *, struct timer_list *) { add("exit"); }
void on_timer_cancel(void *, struct timer_list *) { add("cancel"); }

void nop(struct timer_list *) {}

TEST(TimerTrace, AWheelTimerIsTracedThroughItsLife)
{
	// Expected buckets and times are counted from kStart, so jiffies must be there before the
	// wheel is set up.
	jiffies_64 = kStart;
	host_cpu_id = 0;
	nr_cpu_ids = 1;
	init_timers();
	timers_prepare_cpu(0);
	seen.clear();
	// The probes go in before timer_setup, because the init events are part of the expected list.
	ASSERT_EQ(register_trace_timer_init(on_timer_init, nullptr), 0);
	ASSERT_EQ(register_trace_timer_start(on_timer_start, nullptr), 0);
	ASSERT_EQ(register_trace_timer_expire_entry(on_timer_entry, nullptr), 0);
	ASSERT_EQ(register_trace_timer_expire_exit(on_timer_exit, nullptr), 0);
	ASSERT_EQ(register_trace_timer_cancel(on_timer_cancel, nullptr), 0);

	struct timer_list a, b;
	timer_setup(&a, nop, 0);
	timer_setup(&b, nop, TIMER_DEFERRABLE);
	mod_timer(&a, jiffies + 3);
	mod_timer(&b, jiffies + 5);
	// The timer is still pending here, so this logs the cancel and b never gets an entry.
	del_timer(&b);
	// The third pass reaches the expiry of a and logs "entry at 3 base 3".
	for (int i = 0; i < 3; i++) {
		jiffies_advance(1);
		timer_softirq_action(nullptr);
	}
	EXPECT_EQ(del_timer(&a), 0); // already run: nothing to cancel

	// Each probe is removed with the same function and data pointer it was registered with.
	unregister_trace_timer_init(on_timer_init, nullptr);
	unregister_trace_timer_start(on_timer_start, nullptr);
	unregister_trace_timer_expire_entry(on_timer_entry, nullptr);
	unregister_trace_timer_expire_exit(on_timer_exit, nullptr);
	unregister_trace_timer_cancel(on_timer_cancel, nullptr);
	const std::vector<std::string> want = { "init", "init", "start 3 idx=3", "start 5 idx=5 D", "cancel",
						"entry at 3 base 3", "exit" };
	EXPECT_EQ(seen, want);
}

void on_hr_init(void *, struct hrtimer *, clockid_t clockid, enum hrtimer_mode mode)
{
	add("init " + std::to_string(clockid) + " " + std::to_string(mode));
}
void on_hr_start(void *, struct hrtimer *t, enum hrtimer_mode mode)
{
	// The gap between hard and soft expiry is the slack the caller allowed.
	add("start " + std::to_string(hrtimer_get_expires(t) - hrtimer_get_softexpires(t)) + " " + std::to_string(mode));
}
// A callback run before the soft expiry would log "early" and fail the comparison.
void on_hr_entry(void *, struct hrtimer *t, ktime_t now) { add(now >= hrtimer_get_softexpires(t) ? "entry" : "early"); }
void on_hr_exit(void *, struct hrtimer *) { add("exit"); }
void on_hr_cancel(void *, struct hrtimer *) { add("cancel"); }

// Not restarting keeps the log to one entry and one exit.
enum hrtimer_restart hr_nop(struct hrtimer *) { return HRTIMER_NORESTART; }

class HrtimerTrace : public TimeTest {};

TEST_F(HrtimerTrace, AnHrtimerIsTracedThroughItsLife)
{
	host_cpu_id = 0;
	nr_cpu_ids = 1;
	hrtimers_prepare_cpu(0);
	seen.clear();
	ASSERT_EQ(register_trace_hrtimer_init(on_hr_init, nullptr), 0);
	ASSERT_EQ(register_trace_hrtimer_start(on_hr_start, nullptr), 0);
	ASSERT_EQ(register_trace_hrtimer_expire_entry(on_hr_entry, nullptr), 0);
	ASSERT_EQ(register_trace_hrtimer_expire_exit(on_hr_exit, nullptr), 0);
	ASSERT_EQ(register_trace_hrtimer_cancel(on_hr_cancel, nullptr), 0);

	struct hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	t.function = hr_nop;
	// The 500 ns range shows up as "start 500"; the restart without a range logs "start 0".
	hrtimer_start_range_ns(&t, NSEC_PER_MSEC, 500, HRTIMER_MODE_REL);
	// Restarting a queued timer takes it off the queue first.
	hrtimer_start_range_ns(&t, NSEC_PER_MSEC, 0, HRTIMER_MODE_REL);
	// A tick is longer than the 1 ms timeout, so the timer is due when the queues are run by hand.
	advance_ns(TICK_NSEC);
	hrtimer_run_queues();
	// Zero means the timer was no longer active, and such a call logs no cancel.
	EXPECT_EQ(hrtimer_try_to_cancel(&t), 0);

	unregister_trace_hrtimer_init(on_hr_init, nullptr);
	unregister_trace_hrtimer_start(on_hr_start, nullptr);
	unregister_trace_hrtimer_expire_entry(on_hr_entry, nullptr);
	unregister_trace_hrtimer_expire_exit(on_hr_exit, nullptr);
	unregister_trace_hrtimer_cancel(on_hr_cancel, nullptr);
	const std::string rel = std::to_string(HRTIMER_MODE_REL);
	// The single cancel comes from the second start, which dequeues the timer, and therefore
	// stands between the two starts.
	const std::vector<std::string> want = { "init " + std::to_string(CLOCK_MONOTONIC) + " " + rel,
						"start 500 " + rel, "cancel", "start 0 " + rel, "entry", "exit" };
	EXPECT_EQ(seen, want);
}

} // namespace
