// The arithmetic of the timers: an alarm's forward, a CPU timer's overrun catch-up and the
// per-tick collection limit, and ITIMER_REAL as getitimer reports it between its expiry and
// its callback.
#include <gtest/gtest.h>

#include "../../tests/cred_fixture.h"
#include "../posix_cpu_timers_internal.h"
#include "time_fixture.h"
#include <ombri/alarmtimer.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/posix-timers.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>

namespace {

using namespace time_fixture;

size_t list_count_nodes(struct list_head *head)
{
	size_t n = 0;
	for (struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

TEST(AlarmForward, MovesPastNowByWholeIntervals)
{
	const struct {
		ktime_t now;
		u64 overruns;
		ktime_t expires;
	} rows[] = {
		{999, 0, 1000},	 // not due: untouched
		{1000, 1, 1100}, // due at its expiry
		{1050, 1, 1100},
		{1099, 1, 1100},
		{1100, 2, 1200}, // exactly one interval later
		{1200, 3, 1300}, // expiry + 2 intervals: three, and one interval past now
		{1250, 3, 1300},
		{1299, 3, 1300},
	};
	for (const auto &r : rows) {
		struct alarm a = {};
		a.node.expires = 1000;
		EXPECT_EQ(alarm_forward(&a, r.now, 100), r.overruns) << "now " << r.now;
		EXPECT_EQ(a.node.expires, r.expires) << "now " << r.now;
	}
}

struct k_itimer cpu_timer_at(u64 expires, u64 interval)
{
	struct k_itimer t = {};
	t.it.cpu.node.expires = (ktime_t)expires;
	t.it_interval = (ktime_t)interval;
	t.it_overrun = 0;
	return t;
}

// Every boundary up to now is accounted for exactly once: counted as an overrun, or (when now
// sits exactly on the second boundary) left due so that the next tick fires it.
TEST(CpuTimerCatchUp, AccountsForEveryBoundaryUpToNowOnce)
{
	const struct {
		u64 expires, interval, now, want;
	} rows[] = {
		{1000, 100, 1000, 1100},		     // due at its expiry
		{1000, 100, 1099, 1100},
		{1000, 100, 1100, 1100},		     // one interval late: that boundary stays due
		{1000, 100, 1200, 1300},
		{1000, 100, 2001, 2100},		     // ten and a bit
		{1000, 3, 1000000007, 1000000009},	     // many doublings
		{5, 1, 5, 6},
		{1, 0x10000000, 0x7fffffffffffULL, 0x800000000001ULL},
	};
	for (const auto &r : rows) {
		struct k_itimer t = cpu_timer_at(r.expires, r.interval);
		u64 got = bump_cpu_timer(&t, r.now);
		EXPECT_EQ(got, r.want) << r.expires << "+" << r.interval << " at " << r.now;
		EXPECT_GE(got, r.now);
		EXPECT_LE(got - r.interval, r.now);
		EXPECT_EQ((u64)t.it_overrun, (got - r.expires) / r.interval) << "every step is counted";
		EXPECT_EQ((u64)t.it.cpu.node.expires, got);
	}
}

TEST(CpuTimerCatchUp, LeavesOneShotAndNotYetDueTimersAlone)
{
	struct k_itimer one_shot = cpu_timer_at(1000, 0);
	EXPECT_EQ(bump_cpu_timer(&one_shot, 5000), 1000u);
	EXPECT_EQ(one_shot.it_overrun, 0);
	struct k_itimer early = cpu_timer_at(1000, 100);
	EXPECT_EQ(bump_cpu_timer(&early, 999), 1000u);
	EXPECT_EQ(early.it_overrun, 0);
}

// 25 due timers on one base: a tick takes 19 and reports the base as still due, the next
// takes the other 6 and reports the first future expiry.
TEST(CpuTimerCollect, TakesNineteenDueTimersATick)
{
	constexpr int DUE = 25;
	struct timerqueue_head head;
	timerqueue_init_head(&head);
	static struct k_itimer timers[DUE + 1];
	for (int i = 0; i <= DUE; i++) {
		timers[i] = {};
		timerqueue_init(&timers[i].it.cpu.node);
		// The last one is in the future.
		timers[i].it.cpu.node.expires = i < DUE ? 100 + i : 10000;
		timers[i].it.cpu.head = &head;
		timerqueue_add(&head, &timers[i].it.cpu.node);
	}
	LIST_HEAD(firing);
	u64 next = collect_timerqueue(&head, &firing, 1000);
	EXPECT_EQ(list_count_nodes(&firing), (size_t)MAX_COLLECTED - 1);
	EXPECT_EQ(next, 100u + MAX_COLLECTED - 1) << "the base is still due";
	for (int i = 0; i < MAX_COLLECTED - 1; i++) {
		EXPECT_EQ(timers[i].it.cpu.firing, 1);
		EXPECT_EQ(timers[i].it.cpu.head, nullptr);
	}
	INIT_LIST_HEAD(&firing);
	next = collect_timerqueue(&head, &firing, 1000);
	EXPECT_EQ(list_count_nodes(&firing), (size_t)(DUE - (MAX_COLLECTED - 1)));
	EXPECT_EQ(next, 10000u);
	INIT_LIST_HEAD(&firing);
	timerqueue_del(&head, &timers[DUE].it.cpu.node);
	EXPECT_EQ(collect_timerqueue(&head, &firing, 1000), CPU_TIMER_NONE);
}

class RealITimer : public TimeTest {
protected:
	cred_test::user_memory um;
	void SetUp() override
	{
		TimeTest::SetUp();
		hrtimer_init(&current->signal->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		current->signal->real_timer.function = it_real_fn;
	}
	void TearDown() override
	{
		hrtimer_cancel(&current->signal->real_timer);
		current->signal->it_real_incr = 0;
		TimeTest::TearDown();
	}
	cred_test::uptr<struct __kernel_old_itimerval> itv(long value_sec, long value_usec, long interval_sec = 0, long interval_usec = 0)
	{
		auto v = um.alloc<struct __kernel_old_itimerval>();
		*v = {{interval_sec, interval_usec}, {value_sec, value_usec}};
		return v;
	}
};

TEST_F(RealITimer, DueButNotYetHandledReadsOneMicrosecond)
{
	ASSERT_EQ(sys_setitimer(ITIMER_REAL, itv(0, 1000, 0, 500), nullptr), 0);
	auto got = um.alloc<struct __kernel_old_itimerval>();
	advance_ns(400 * NSEC_PER_USEC);
	ASSERT_EQ(sys_getitimer(ITIMER_REAL, got), 0);
	EXPECT_EQ(got->it_value.tv_sec, 0);
	EXPECT_GT(got->it_value.tv_usec, 500);
	EXPECT_LE(got->it_value.tv_usec, 600);
	EXPECT_EQ(got->it_interval.tv_usec, 500);
	// Past its expiry; nothing has run the hrtimer queues, so the callback has not run.
	advance_ns(2 * NSEC_PER_MSEC);
	ASSERT_EQ(sys_getitimer(ITIMER_REAL, got), 0);
	EXPECT_EQ(got->it_value.tv_sec, 0);
	EXPECT_EQ(got->it_value.tv_usec, 1);
	// Disarmed: zero.
	auto old = um.alloc<struct __kernel_old_itimerval>();
	ASSERT_EQ(sys_setitimer(ITIMER_REAL, itv(0, 0), old), 0);
	EXPECT_EQ(old->it_value.tv_usec, 1);
	ASSERT_EQ(sys_getitimer(ITIMER_REAL, got), 0);
	EXPECT_EQ(got->it_value.tv_usec, 0);
	EXPECT_EQ(got->it_interval.tv_usec, 0);
}

TEST_F(RealITimer, RefusesBadValuesAndKinds)
{
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, itv(0, 1000000), nullptr), -EINVAL);
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, itv(0, -1), nullptr), -EINVAL);
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, itv(-1, 0), nullptr), -EINVAL);
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, itv(0, 0, 0, 1000000), nullptr), -EINVAL);
	EXPECT_EQ(sys_setitimer(3, itv(0, 1000), nullptr), -EINVAL);
	EXPECT_EQ(sys_getitimer(3, um.alloc<struct __kernel_old_itimerval>()), -EINVAL);
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, (struct __kernel_old_itimerval *)8, nullptr), -EFAULT);
	EXPECT_FALSE(hrtimer_active(&current->signal->real_timer));
	EXPECT_EQ(sys_setitimer(ITIMER_REAL, itv(0, 999999), nullptr), 0);
	EXPECT_TRUE(hrtimer_active(&current->signal->real_timer));
}

} // namespace
