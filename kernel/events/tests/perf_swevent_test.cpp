// The kernel's own counters on the host: which PMU takes which software id, sampling by
// period of a reported event, the recursion guard, the per-id keys and the per-CPU hash
// lists, and the clock PMUs' timers.
#include "perf_fixture.h"

#include <ombri/cpu.h>
#include <ombri/hrtimer.h>
#include <ombri/jump_label.h>
#include <asm/ptrace.h>
#include <ombri/rcupdate.h>
#include <ombri/timekeeping.h>

using namespace perf_test;

namespace {

struct perf_event_attr sw_attr(u64 config, u64 period = 0)
{
	struct perf_event_attr a = {};
	a.type = PERF_TYPE_SOFTWARE;
	a.size = sizeof(a);
	a.config = config;
	a.sample_period = period;
	return a;
}

// A fault taken in user mode at addr, reported on the CPU as the fault handler reports it.
void report(u32 id, int cpu, u64 addr = 0x1000)
{
	on_cpu(cpu, [&] {
		struct pt_regs regs = {};
		regs.pc = 0x400000;
		regs.pstate = 0; // EL0t
		perf_sw_event(id, 1, &regs, addr);
	});
}

int samples_in(struct perf_buffer *rb)
{
	int n = 0;
	for (auto &r : records(rb))
		n += r.type == PERF_RECORD_SAMPLE;
	return n;
}

void close_all(long fd)
{
	close_fd(fd);
	rcu_barrier();
}

TEST(PerfSwevent, WhichPmuTakesWhichId)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		// Id 0 is not the software PMU's: the search goes on and the cpu-clock PMU takes it.
		long fd = open_event(um, sw_attr(PERF_COUNT_SW_CPU_CLOCK), -1, kCpu);
		ASSERT_GE(fd, 0);
		struct pmu *clock = event_of(fd)->pmu;
		EXPECT_EQ(clock->name, nullptr);
		EXPECT_NE(clock->type, PERF_TYPE_SOFTWARE);
		close_all(fd);
		fd = open_event(um, sw_attr(PERF_COUNT_SW_TASK_CLOCK), -1, kCpu);
		ASSERT_GE(fd, 0);
		EXPECT_NE(event_of(fd)->pmu, clock) << "task-clock has a PMU of its own";
		EXPECT_EQ(event_of(fd)->pmu->name, nullptr);
		close_all(fd);
		struct {
			u64 id;
			long result;
		} cases[] = {{2, 0}, {9, 0}, {10, 0}, {11, -ENOENT}, {12, -ENOENT}, {0x100000000ULL, -ENOENT}};
		for (auto &c : cases) {
			long r = open_event(um, sw_attr(c.id), -1, kCpu);
			if (c.result == 0) {
				EXPECT_GE(r, 0) << c.id;
				if (r >= 0) {
					EXPECT_STREQ(event_of(r)->pmu->name, "software") << c.id;
					EXPECT_EQ(event_of(r)->pmu->type, PERF_TYPE_SOFTWARE);
					close_all(r);
				}
			} else {
				EXPECT_EQ(r, c.result) << c.id;
			}
		}
		// Branch stacks are not the kernel's to record, for either kind.
		for (u64 id : {(u64)PERF_COUNT_SW_PAGE_FAULTS, (u64)PERF_COUNT_SW_CPU_CLOCK}) {
			struct perf_event_attr a = sw_attr(id, 1);
			a.sample_type = PERF_SAMPLE_BRANCH_STACK;
			a.branch_sample_type = PERF_SAMPLE_BRANCH_USER | (1U << 3);
			EXPECT_EQ(open_event(um, a, -1, kCpu), -EOPNOTSUPP) << id;
		}
	});
}

TEST(PerfSwevent, PageFaultsSampleByPeriod)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS, 3);
		a.sample_type = PERF_SAMPLE_IP;
		a.exclude_kernel = 1;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		struct perf_buffer *rb = attach_buffer(e, 1);
		// Samples after each of seven faults: on the third and the sixth.
		const int expected[] = {0, 0, 1, 1, 1, 2, 2};
		for (int i = 0; i < 7; i++) {
			report(PERF_COUNT_SW_PAGE_FAULTS, kCpu);
			EXPECT_EQ(samples_in(rb), expected[i]) << "after fault " << i + 1;
		}
		EXPECT_EQ(local64_read(&e->count), 7);
		// One fault of the next period is in.
		EXPECT_EQ(local64_read(&e->hw.period_left), -2);
		// A fault on another CPU is that CPU's.
		report(PERF_COUNT_SW_PAGE_FAULTS, kCpu + 1);
		EXPECT_EQ(local64_read(&e->count), 7);
		// A kernel-mode fault is excluded.
		on_cpu(kCpu, [] {
			struct pt_regs regs = {};
			regs.pstate = 5; // EL1h
			perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, &regs, 0);
		});
		EXPECT_EQ(local64_read(&e->count), 7);
		close_all(fd);
	});
}

TEST(PerfSwevent, WithThePeriodInTheSampleEveryFaultIsOne)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		struct perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS_MIN, 3);
		a.sample_type = PERF_SAMPLE_PERIOD;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_buffer *rb = attach_buffer(event_of(fd), 1);
		for (int i = 0; i < 7; i++)
			report(PERF_COUNT_SW_PAGE_FAULTS_MIN, kCpu);
		auto recs = records(rb);
		int n = 0;
		for (auto &r : recs) {
			if (r.type != PERF_RECORD_SAMPLE)
				continue;
			u64 period;
			memcpy(&period, r.body, 8);
			EXPECT_EQ(period, 1U);
			n++;
		}
		EXPECT_EQ(n, 7);
		close_all(fd);
	});
}

int nested_raised;
int handler_calls;

// An overflow handler that reports another fault at its own level.
void raise_again(struct perf_event *, struct perf_sample_data *, struct pt_regs *regs)
{
	handler_calls++;
	if (nested_raised++)
		return;
	__perf_sw_event(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1, regs, 0);
}

TEST(PerfSwevent, AnEventRaisedFromItsOverflowIsDropped)
{
	with_perf([](cred_test::user_memory &, pmus &) {
		struct perf_event_attr a = sw_attr(PERF_COUNT_SW_ALIGNMENT_FAULTS, 1);
		struct perf_event *e = perf_event_create_kernel_counter(&a, kCpu, nullptr, raise_again, nullptr);
		ASSERT_FALSE(IS_ERR(e));
		nested_raised = handler_calls = 0;
		report(PERF_COUNT_SW_ALIGNMENT_FAULTS, kCpu);
		EXPECT_EQ(nested_raised, 1);
		EXPECT_EQ(handler_calls, 1);
		EXPECT_EQ(local64_read(&e->count), 1) << "the inner report never counted";
		// Outside a handler the guard is free again.
		report(PERF_COUNT_SW_ALIGNMENT_FAULTS, kCpu);
		EXPECT_EQ(local64_read(&e->count), 2);
		perf_event_release_kernel(e);
		rcu_barrier();
	});
}

TEST(PerfSwevent, AnIdsKeyIsOnWhileAnEventOfItExists)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		for (u64 id = 2; id < PERF_COUNT_SW_MAX; id++) {
			EXPECT_EQ(static_key_count(&perf_swevent_enabled[id]), 0) << id;
			long fd = open_event(um, sw_attr(id), -1, kCpu);
			ASSERT_GE(fd, 0);
			long fd2 = open_event(um, sw_attr(id), -1, kCpu + 1);
			ASSERT_GE(fd2, 0);
			EXPECT_EQ(static_key_count(&perf_swevent_enabled[id]), 2) << id;
			for (u64 other = 0; other < PERF_COUNT_SW_MAX; other++)
				if (other != id)
					EXPECT_EQ(static_key_count(&perf_swevent_enabled[other]), 0) << id << " " << other;
			close_all(fd);
			EXPECT_EQ(static_key_count(&perf_swevent_enabled[id]), 1) << id;
			close_all(fd2);
			EXPECT_EQ(static_key_count(&perf_swevent_enabled[id]), 0) << id;
		}
		// The clocks are no software-PMU events: their keys stay off.
		long fd = open_event(um, sw_attr(PERF_COUNT_SW_CPU_CLOCK), -1, kCpu);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(static_key_count(&perf_swevent_enabled[PERF_COUNT_SW_CPU_CLOCK]), 0);
		close_all(fd);
	});
}

TEST(PerfSwevent, ACpuBroughtUpGetsItsHashList)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_FALSE(perf_swevent_cpu_has_hlist(cpu)) << "no software event, no lists";
		ASSERT_EQ(cpu_down(3), 0);
		long fd = open_event(um, sw_attr(PERF_COUNT_SW_PAGE_FAULTS), -1, kCpu);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(perf_swevent_cpu_has_hlist(kCpu));
		EXPECT_FALSE(perf_swevent_cpu_has_hlist(3)) << "an offline CPU gets none at open";
		ASSERT_EQ(cpu_up(3), 0);
		EXPECT_TRUE(perf_swevent_cpu_has_hlist(3));
		// A CPU going down keeps its list while users remain.
		ASSERT_EQ(cpu_down(3), 0);
		EXPECT_TRUE(perf_swevent_cpu_has_hlist(3));
		ASSERT_EQ(cpu_up(3), 0);
		long on3 = open_event(um, sw_attr(PERF_COUNT_SW_PAGE_FAULTS), -1, 3);
		ASSERT_GE(on3, 0);
		report(PERF_COUNT_SW_PAGE_FAULTS, 3);
		EXPECT_EQ(local64_read(&event_of(on3)->count), 1);
		close_all(on3);
		close_all(fd);
		for (unsigned int cpu = 0; cpu < 4; cpu++)
			EXPECT_FALSE(perf_swevent_cpu_has_hlist(cpu)) << "the last user frees them";
	});
}

TEST(PerfSwevent, ClockPeriods)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		// A frequency becomes a fixed period.
		struct perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
		a.freq = 1;
		a.sample_freq = 1000;
		long fd = open_event(um, a, -1, kCpu);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		EXPECT_EQ(e->attr.freq, 0U);
		EXPECT_EQ(e->hw.sample_period, 1000000U);
		EXPECT_EQ(e->attr.sample_period, 1000000U);
		EXPECT_EQ(e->hw.last_period, 1000000U);
		close_all(fd);

		// The timer runs at the period, and never more often than every 10 us.
		struct {
			u64 period;
			s64 interval;
		} cases[] = {{100, 10000}, {9999, 10000}, {10000, 10000}, {10001, 10001}, {50000, 50000}};
		for (auto &c : cases) {
			struct perf_event_attr p = sw_attr(PERF_COUNT_SW_CPU_CLOCK, c.period);
			ktime_t before = ktime_get();
			long f = open_event(um, p, -1, kCpu);
			ktime_t after = ktime_get();
			ASSERT_GE(f, 0);
			struct perf_event *ev = event_of(f);
			ASSERT_EQ(ev->state, PERF_EVENT_STATE_ACTIVE);
			// The first run is the period itself, from the start.
			ktime_t expires = hrtimer_get_expires(&ev->hw.hrtimer);
			EXPECT_GE(expires - before, (s64)c.period) << c.period;
			EXPECT_LE(expires - after, (s64)c.period) << c.period;
			EXPECT_EQ(local64_read(&ev->hw.period_left), 0) << "taken by the start";
			// An expiry, played on the CPU, restarts the timer in the future.
			hrtimer_cancel(&ev->hw.hrtimer);
			ktime_t played = ktime_get();
			hrtimer_set_expires(&ev->hw.hrtimer, played - 1);
			enum hrtimer_restart restart = HRTIMER_NORESTART;
			on_cpu(kCpu, [&] { restart = ev->hw.hrtimer.function(&ev->hw.hrtimer); });
			EXPECT_EQ(restart, HRTIMER_RESTART);
			EXPECT_GT(hrtimer_get_expires(&ev->hw.hrtimer), played) << c.period;
			// A start without time left runs for the period, at least 10 us; a negative
			// time left counts as 10 us.
			for (s64 left : {(s64)0, (s64)-5, (s64)777}) {
				EXPECT_EQ(sys_ioctl((unsigned int)f, PERF_EVENT_IOC_DISABLE, 0), 0);
				local64_set(&ev->hw.period_left, left);
				ktime_t t0 = ktime_get();
				EXPECT_EQ(sys_ioctl((unsigned int)f, PERF_EVENT_IOC_ENABLE, 0), 0);
				ktime_t t1 = ktime_get();
				s64 want = left > 0 ? left : left < 0 ? 10000 : c.interval;
				ktime_t at = hrtimer_get_expires(&ev->hw.hrtimer);
				EXPECT_GE(at - t0, want) << c.period << " left " << left;
				EXPECT_LE(at - t1, want) << c.period << " left " << left;
				EXPECT_EQ(local64_read(&ev->hw.period_left), 0);
			}
			// Stopped, the timer's remaining time is kept for the next start.
			hrtimer_start(&ev->hw.hrtimer, (ktime_t)1000000, HRTIMER_MODE_REL_PINNED_HARD);
			expires = hrtimer_get_expires(&ev->hw.hrtimer);
			ktime_t stop_before = ktime_get();
			EXPECT_EQ(sys_ioctl((unsigned int)f, PERF_EVENT_IOC_DISABLE, 0), 0);
			ktime_t stop_after = ktime_get();
			s64 left = local64_read(&ev->hw.period_left);
			EXPECT_LE(left, expires - stop_before) << c.period;
			EXPECT_GE(left, expires - stop_after) << c.period;
			EXPECT_FALSE(hrtimer_active(&ev->hw.hrtimer));
			close_all(f);
		}
	});
}

extern "C" u64 placeholder_clock_ns;

TEST(PerfSwevent, TheCpuClockCounts)
{
	with_perf([](cred_test::user_memory &um, pmus &) {
		long cpu_fd = open_event(um, sw_attr(PERF_COUNT_SW_CPU_CLOCK), -1, kCpu);
		ASSERT_GE(cpu_fd, 0);
		// The CPU's clock counts the time that passed there, whatever ran.
		const u64 steps[] = {2000000, 1, 0, 123456789};
		auto buf = um.alloc<u64>(1);
		ASSERT_EQ(sys_read((unsigned int)cpu_fd, (char *)buf.u, 8), 8);
		u64 before = *buf.k;
		for (u64 step : steps) {
			WRITE_ONCE(placeholder_clock_ns, placeholder_clock_ns + step);
			ASSERT_EQ(sys_read((unsigned int)cpu_fd, (char *)buf.u, 8), 8);
			EXPECT_EQ(*buf.k - before, step);
			before = *buf.k;
		}
		close_all(cpu_fd);
	});
}

} // namespace
