// Scheduling on the host: events of a two-counter PMU put on and taken off at installation,
// enable and disable, rotation by the multiplexing timer, pinned groups that do not fit,
// exclusive groups, software groups after a failed one, frequency retuning.
#include "perf_fixture.h"

#include <ombri/hrtimer.h>

using namespace perf_test;

namespace {

// Drives the perf scheduler by hand and checks where each event ends up. with_perf hands a test
// its user memory and the fake PMUs; open_event installs an event and schedules it in, and
// event_of turns the descriptor back into the kernel's event, whose state and count the tests read
// directly. Nothing counts by itself: advance moves a PMU's counters on one CPU, so the exact
// totals show which events were on at that moment. The in_use figures of the fake PMU then tell
// whether counters were given back.
int state_of(long fd) { return READ_ONCE(event_of(fd)->state); }
s64 count_of(long fd) { return local64_read(&event_of(fd)->count); }

// Plays the multiplexing timer's expiry on the CPU.
void expire_mux_timer(fake_pmu &f, int cpu)
{
	// Cancelling first keeps the real timer from expiring next to the played one. The handler's
	// return value is dropped, and the second cancel takes away a timer that the rotation itself
	// started again.
	struct perf_cpu_context *cpuctx = &f.pmu.pmu_cpu_context[cpu];
	hrtimer_cancel(&cpuctx->hrtimer);
	on_cpu(cpu, [&] { cpuctx->hrtimer.function(&cpuctx->hrtimer); });
	hrtimer_cancel(&cpuctx->hrtimer);
	// hrtimer_cancel knows nothing of this flag; left at 1, it would claim a running timer after
	// the cancel.
	cpuctx->hrtimer_active = 0;
}

TEST(PerfSched, ThreeFlexibleGroupsOnTwoCountersRotate)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		long fd[3];
		// Group descriptor -1 makes each event a group of its own, so the groups compete for the
		// two counters one by one in the order they were opened.
		for (long &f : fd) {
			f = open_event(um, a, -1, kCpu);
			ASSERT_GE(f, 0);
		}
		const int A = PERF_EVENT_STATE_ACTIVE, I = PERF_EVENT_STATE_INACTIVE;
		EXPECT_EQ(state_of(fd[0]), A);
		EXPECT_EQ(state_of(fd[1]), A);
		EXPECT_EQ(state_of(fd[2]), I) << "no counter left";
		EXPECT_EQ(p.hw.pmu.pmu_cpu_context[kCpu].ctx.rotate_necessary, 1);
		EXPECT_EQ(p.hw.pmu.pmu_cpu_context[kCpu].hrtimer_active, 1u) << "the timer runs for the skipped one";
		// These 5 reach only the first two events; the third holds no counter yet.
		advance(p.hw, kCpu, 5);
		expire_mux_timer(p.hw, kCpu);
		// The first group went to the end; the one that was skipped runs.
		EXPECT_EQ(state_of(fd[0]), I);
		EXPECT_EQ(state_of(fd[1]), A);
		EXPECT_EQ(state_of(fd[2]), A);
		advance(p.hw, kCpu, 7);
		// Off since the rotation, so only the 5 from before it. The second event was on both
		// times, 5 + 7 = 12, and the third only for the last 7.
		EXPECT_EQ(count_of(fd[0]), 5);
		EXPECT_EQ(count_of(fd[1]), 12);
		EXPECT_EQ(count_of(fd[2]), 7);
		for (long f : fd)
			close_fd(f);
		EXPECT_EQ(p.hw.in_use[kCpu], 0) << "every counter given back";
	});
}

TEST(PerfSched, APinnedGroupThatDoesNotFitIsInError)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.pinned = 1;
		long first = open_event(um, a, -1, kCpu);
		ASSERT_GE(first, 0);
		// Alone this leader still fits beside the first event. Adding the sibling makes its group
		// need two counters where one is left, and a pinned group may not simply wait its turn.
		long leader = open_event(um, a, -1, kCpu);
		ASSERT_GE(leader, 0);
		struct perf_event_attr s = attr_of(p.hw);
		long sibling = open_event(um, s, -1, kCpu, (int)leader);
		ASSERT_GE(sibling, 0);
		EXPECT_EQ(state_of(first), PERF_EVENT_STATE_ACTIVE);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_ERROR) << "three events, two counters";
		auto buf = um.alloc<u64>(4);
		EXPECT_EQ(sys_read((unsigned int)leader, (char *)buf.u, 32), 0) << "an event in error reads nothing";
		// Now both counters are free and the group would fit, yet an event in error is not picked
		// up by itself.
		close_fd(first);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_ERROR) << "until it is enabled again";
		EXPECT_EQ(sys_ioctl((unsigned int)leader, PERF_EVENT_IOC_ENABLE, 0), 0);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_ACTIVE) << "enabled again, it fits now";
		EXPECT_EQ(state_of(sibling), PERF_EVENT_STATE_ACTIVE);
		close_fd(sibling);
		close_fd(leader);
	});
}

TEST(PerfSched, AnExclusiveGroupKeepsOthersOff)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr x = attr_of(p.hw);
		x.exclusive = 1;
		long excl = open_event(um, x, -1, kCpu);
		ASSERT_GE(excl, 0);
		long other = open_event(um, attr_of(p.hw), -1, kCpu);
		ASSERT_GE(other, 0);
		// Only one of the two counters is taken, so what keeps the other event off is the
		// exclusive flag and not a shortage.
		EXPECT_EQ(state_of(excl), PERF_EVENT_STATE_ACTIVE);
		EXPECT_EQ(state_of(other), PERF_EVENT_STATE_INACTIVE) << "a free counter, but an exclusive group is on";
		close_fd(excl);
		close_fd(other);
	});
}

TEST(PerfSched, SoftwareGroupsGoOnAfterAFailedOne)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.sw);
		// Lowered before the events are opened, so that the second software group has no room and
		// fails.
		p.sw.counters = 1;
		long first = open_event(um, a, -1, kCpu);
		long second = open_event(um, a, -1, kCpu);
		ASSERT_GE(first, 0);
		ASSERT_GE(second, 0);
		EXPECT_EQ(state_of(first), PERF_EVENT_STATE_ACTIVE);
		EXPECT_EQ(state_of(second), PERF_EVENT_STATE_INACTIVE);
		p.sw.counters = 1000;
		// A later software group is not held back by the failure before it.
		long third = open_event(um, a, -1, kCpu);
		ASSERT_GE(third, 0);
		EXPECT_EQ(state_of(third), PERF_EVENT_STATE_ACTIVE);
		close_fd(first);
		close_fd(second);
		close_fd(third);
	});
}

TEST(PerfSched, EnableAndDisable)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.disabled = 1;
		long leader = open_event(um, a, -1, kCpu);
		// The sibling is disabled too, and each event has to be enabled on its own, since the
		// ioctls that enable them carry no group flag.
		long sibling = open_event(um, a, -1, kCpu, (int)leader);
		ASSERT_GE(leader, 0);
		ASSERT_GE(sibling, 0);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_OFF);
		EXPECT_EQ(sys_ioctl((unsigned int)sibling, PERF_EVENT_IOC_ENABLE, 0), 0);
		EXPECT_EQ(state_of(sibling), PERF_EVENT_STATE_INACTIVE) << "enabled, but its leader is off";
		advance(p.hw, kCpu, 3);
		EXPECT_EQ(count_of(sibling), 0);
		EXPECT_EQ(sys_ioctl((unsigned int)leader, PERF_EVENT_IOC_ENABLE, 0), 0);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_ACTIVE);
		EXPECT_EQ(state_of(sibling), PERF_EVENT_STATE_ACTIVE);
		advance(p.hw, kCpu, 3);
		// Only the second advance counts; the 3 from before the leader was enabled are not made up
		// for.
		EXPECT_EQ(count_of(sibling), 3);
		// With the group flag, one call on the leader turns the sibling off as well; the reset
		// below clears the sibling's 3 the same way.
		EXPECT_EQ(sys_ioctl((unsigned int)leader, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP), 0);
		EXPECT_EQ(state_of(leader), PERF_EVENT_STATE_OFF);
		EXPECT_EQ(state_of(sibling), PERF_EVENT_STATE_OFF);
		EXPECT_EQ(p.hw.in_use[kCpu], 0);
		EXPECT_EQ(sys_ioctl((unsigned int)leader, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP), 0);
		EXPECT_EQ(count_of(sibling), 0);
		close_fd(sibling);
		close_fd(leader);
	});
}

TEST(PerfSched, FrequencyEventsRetuneAtTheTick)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		a.freq = 1;
		a.sample_freq = 1000;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		// A frequency event starts with the smallest period and is tuned from there.
		EXPECT_EQ(e->hw.sample_period, 1u);
		on_cpu(kCpu, [] { perf_event_task_tick(); });
		EXPECT_EQ(e->hw.sample_period, 1u) << "a counter that did not move keeps its period";
		advance(p.hw, kCpu, 4000);
		on_cpu(kCpu, [] { perf_event_task_tick(); });
		// 4000 in one 4 ms tick at 1000 a second wants 1000; an eighth of the way there.
		EXPECT_EQ(e->hw.sample_period, 126u);
		close_fd(fd);
	});
}

TEST(PerfSched, PerTaskEventsFollowTheirTask)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		struct perf_event_attr a = attr_of(p.hw);
		// Pid 0 with CPU -1 means the calling task on whichever CPU it runs.
		long fd = open_event(um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		EXPECT_EQ(e->state, PERF_EVENT_STATE_ACTIVE) << "the caller runs";
		EXPECT_EQ(e->oncpu, (int)raw_smp_processor_id());
		u64 enabled, running;
		perf_event_read_value(e, &enabled, &running);
		// The time an event runs is part of the time it is enabled, so it can never be the larger
		// one.
		EXPECT_LE(running, enabled);
		close_fd(fd);
		// The task may have moved between CPUs, so the counters are summed over all of them.
		int busy = 0;
		for (int cpu = 0; cpu < (int)NR_CPUS; cpu++)
			busy += p.hw.in_use[cpu];
		EXPECT_EQ(busy, 0);
	});
}

} // namespace

namespace {

// A PMU moving its events from one CPU to another (a driver whose counters follow an
// uncore device): the events leave the first CPU's counters and count on the second's.
TEST(PerfSched, MigratingAContextMovesItsEvents)
{
	with_perf([](cred_test::user_memory &um, pmus &p) {
		long a = open_event(um, attr_of(p.hw), -1, 1);
		long b = open_event(um, attr_of(p.hw), -1, 1);
		ASSERT_GE(a, 0);
		ASSERT_GE(b, 0);
		advance(p.hw, 1, 5);
		EXPECT_EQ(p.hw.in_use[1], 2);
		EXPECT_EQ(p.hw.in_use[3], 0);
		perf_pmu_migrate_context(&p.hw.pmu, 1, 3);
		EXPECT_EQ(p.hw.in_use[1], 0);
		EXPECT_EQ(p.hw.in_use[3], 2);
		for (long fd : {a, b}) {
			EXPECT_EQ(event_of(fd)->cpu, 3);
			EXPECT_EQ(state_of(fd), PERF_EVENT_STATE_ACTIVE);
		}
		// Nobody may count these 100 any more: both events end at 5 + 7 = 12, and a leftover on
		// CPU 1 would show as 112.
		advance(p.hw, 1, 100);
		advance(p.hw, 3, 7);
		EXPECT_EQ(count_of(a), 12) << "the count goes on from where it was";
		EXPECT_EQ(count_of(b), 12);
		EXPECT_TRUE(list_empty(&p.hw.pmu.pmu_cpu_context[1].ctx.event_list));
		close_fd(b);
		close_fd(a);
	});
}

} // namespace
