// Policies, priorities and nice values on the simulated machine: the calls as a user makes
// them, their permission rules, the reset at fork, nice changes that reschedule, the
// priority a real-time mutex lends, and the order real-time tasks run in.
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"
#include "../../tests/cred_fixture.h"
#include "sched_test_helpers.h"

#include <ombri/completion.h>
#include <ombri/errno.h>
#include <ombri/signal_struct.h>
#include <ombri/softirq.h>
#include <ombri/bottom_half.h>
#include <ombri/task.h>
#include <trace/hooks/sched.h>
#include <uapi/ombri/resource.h>
#include <uapi/ombri/sched_types.h>
#include <uapi/ombri/time_types.h>
#include "../sched.h"

// The host's headers bring their own sched_param record, of the same layout as ours, so the
// calls are declared here instead of from <ombri/sched_param.h>.
extern "C" {
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param);
long sys_sched_setparam(pid_t pid, struct sched_param *param);
long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags);
long sys_sched_getscheduler(pid_t pid);
long sys_sched_getparam(pid_t pid, struct sched_param *param);
long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int usize, unsigned int flags);
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(pid_t pid, struct __kernel_timespec *interval);
long compat_sys_nice(int increment);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_sched_setaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
long compat_sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask_ptr);
}

namespace {

using cred_test::user_memory;

// Runs fn in a task of its own on `cpu` and waits for it.
void run_in_task(unsigned int cpu, std::function<void()> fn)
{
	sim_task t;
	t.start(cpu, std::move(fn));
	ASSERT_TRUE(t.finish());
}

// A fork of the calling task: the child reports its policy and nice, then ends.
struct child_report {
	struct completion done;
	unsigned int policy = 99;
	int nice = 99;
	bool reset = true;
};
int report_child(void *arg)
{
	auto *r = static_cast<child_report *>(arg);
	r->policy = current->policy;
	r->nice = task_nice(current);
	r->reset = current->sched_reset_on_fork;
	complete(&r->done);
	return 0;
}

TEST(Policy, ResetOnForkGivesAnOrdinaryChild)
{
	user_memory um;
	run_in_task(1, [&] {
		auto param = um.alloc<struct sched_param>();
		param->sched_priority = 10;
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, param), 0);
		EXPECT_EQ(sys_sched_getscheduler(0), 0x40000001);
		param->sched_priority = 0;
		EXPECT_EQ(sys_sched_getparam(0, param), 0);
		EXPECT_EQ(param->sched_priority, 10);
		EXPECT_EQ(current->prio, 89);
		EXPECT_EQ(current->sched_class, &realtime_class);
		// The long softirqs now wait for their thread on this CPU.
		EXPECT_TRUE(cpupri_check_rt());
		child_report r;
		init_completion(&r.done);
		ASSERT_GT(kernel_thread(report_child, &r, 0), 0);
		wait_for_completion(&r.done);
		EXPECT_EQ(r.policy, (unsigned)SCHED_NORMAL);
		EXPECT_EQ(r.nice, 0);
		EXPECT_FALSE(r.reset);
		// A fair parent of nice -5 with the flag set gets a child of nice 0.
		param->sched_priority = 0;
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL | SCHED_RESET_ON_FORK, param), 0);
		set_user_nice(current, -5);
		child_report r2;
		init_completion(&r2.done);
		ASSERT_GT(kernel_thread(report_child, &r2, 0), 0);
		wait_for_completion(&r2.done);
		EXPECT_EQ(r2.nice, 0);
		EXPECT_FALSE(r2.reset);
		EXPECT_EQ(current->sched_class, &fair_class);
		EXPECT_EQ(current->prio, 115);
		EXPECT_FALSE(cpupri_check_rt());
	});
}

TEST(Policy, PriorityRangesAndIntervals)
{
	struct Case {
		int policy;
		long max, min;
	};
	const Case cases[] = {
		{ SCHED_NORMAL, 0, 0 }, { SCHED_FIFO, 99, 1 }, { SCHED_RR, 99, 1 },  { SCHED_BATCH, 0, 0 },
		{ SCHED_IDLE, 0, 0 },   { SCHED_DEADLINE, 0, 0 }, { 4, -EINVAL, -EINVAL }, { 7, -EINVAL, -EINVAL },
	};
	for (const Case &c : cases) {
		EXPECT_EQ(sys_sched_get_priority_max(c.policy), c.max) << c.policy;
		EXPECT_EQ(sys_sched_get_priority_min(c.policy), c.min) << c.policy;
	}
	user_memory um;
	run_in_task(1, [&] {
		auto param = um.alloc<struct sched_param>();
		auto ts = um.alloc<struct __kernel_timespec>();
		param->sched_priority = 5;
		ASSERT_EQ(sys_sched_setscheduler(0, SCHED_RR, param), 0);
		EXPECT_EQ(sys_sched_rr_get_interval(0, ts), 0);
		// 25 ticks of 4 ms.
		EXPECT_EQ(ts->tv_sec, 0);
		EXPECT_EQ(ts->tv_nsec, 100000000);
		ASSERT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, param), 0);
		EXPECT_EQ(sys_sched_rr_get_interval(0, ts), 0);
		EXPECT_EQ(ts->tv_nsec, 0);
		EXPECT_EQ(sys_sched_rr_get_interval(-1, ts), -EINVAL);
		EXPECT_EQ(sys_sched_rr_get_interval(0, um.end<struct __kernel_timespec>()), -EFAULT);
		param->sched_priority = 0;
		ASSERT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL, param), 0);
	});
}

TEST(Policy, InvalidRequestsAreRefused)
{
	user_memory um;
	run_in_task(2, [&] {
		auto param = um.alloc<struct sched_param>();
		struct Case {
			int policy, prio;
			long err;
		};
		const Case cases[] = {
			{ SCHED_FIFO, 0, -EINVAL },   { SCHED_FIFO, 100, -EINVAL }, { SCHED_FIFO, -1, -EINVAL },
			{ SCHED_NORMAL, 1, -EINVAL }, { 4, 0, -EINVAL },          { SCHED_FIFO, 99, 0 },
			{ SCHED_NORMAL, 0, 0 },
		};
		for (const Case &c : cases) {
			param->sched_priority = c.prio;
			EXPECT_EQ(sys_sched_setscheduler(0, c.policy, param), c.err) << c.policy << "/" << c.prio;
		}
		EXPECT_EQ(sys_sched_setscheduler(0, -1, param), -EINVAL);
		EXPECT_EQ(sys_sched_setscheduler(-1, SCHED_NORMAL, param), -EINVAL);
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL, nullptr), -EINVAL);
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_NORMAL, um.end<struct sched_param>()), -EFAULT);
		EXPECT_EQ(sys_sched_setscheduler(999999, SCHED_NORMAL, param), -ESRCH);
		EXPECT_EQ(sys_sched_getscheduler(999999), -ESRCH);
		// setparam keeps the policy.
		param->sched_priority = 7;
		EXPECT_EQ(sys_sched_setparam(0, param), -EINVAL);
		EXPECT_EQ(current->policy, (unsigned)SCHED_NORMAL);
	});
}

TEST(Policy, AttributeRecordSizes)
{
	user_memory um;
	run_in_task(2, [&] {
		// Reading: an old caller gets the 48 bytes it knows, a newer one the 56 there are.
		struct Read {
			unsigned int size;
			long ret;
			unsigned int size_out;
		};
		const Read reads[] = { { 48, 0, 48 }, { 56, 0, 56 }, { 100, 0, 56 },
				       { 47, -EINVAL, 0 }, { 4096, 0, 56 }, { 4097, -EINVAL, 0 } };
		for (const Read &r : reads) {
			auto buf = um.alloc<unsigned char>(128);
			memset(buf.k, 0xa5, 128);
			EXPECT_EQ(sys_sched_getattr(0, (struct sched_attr *)buf.u, r.size, 0), r.ret) << r.size;
			if (r.ret)
				continue;
			u32 size;
			memcpy(&size, buf.k, 4);
			EXPECT_EQ(size, r.size_out) << r.size;
			EXPECT_EQ(buf[r.size_out], 0xa5) << r.size;
			if (r.size_out == 56) {
				u32 util_max;
				memcpy(&util_max, buf.k + 52, 4);
				EXPECT_EQ(util_max, 1024U);
			}
		}
		EXPECT_EQ(sys_sched_getattr(0, (struct sched_attr *)um.alloc<char>(64).u, 56, 1), -EINVAL);
		// Writing: unknown non-zero bytes past the record are refused with our size told back.
		struct Write {
			unsigned int size;
			int byte; // index set to 1, or -1
			long ret;
			unsigned int size_back;
		};
		const Write writes[] = {
			{ 64, 60, -E2BIG, 56 }, { 64, -1, 0, 64 }, { 47, -1, -E2BIG, 56 }, { 48, -1, 0, 48 },
			{ 0, -1, 0, 0 },        { 4096, 4095, -E2BIG, 56 }, { 4097, -1, -E2BIG, 56 },
		};
		for (const Write &w : writes) {
			auto buf = um.alloc<unsigned char>(4100);
			memcpy(buf.k, &w.size, 4);
			if (w.byte >= 0)
				buf[w.byte] = 1;
			EXPECT_EQ(sys_sched_setattr(0, (struct sched_attr *)buf.u, 0), w.ret) << w.size;
			u32 size;
			memcpy(&size, buf.k, 4);
			EXPECT_EQ(size, w.size_back) << w.size;
		}
		// A clamp needs the record that has the clamp fields.
		auto a = um.alloc<struct sched_attr>();
		a->size = 48;
		a->sched_flags = SCHED_FLAG_UTIL_CLAMP_MAX;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), -EINVAL);
		struct Clamp {
			unsigned int lo, hi;
			long ret;
		};
		const Clamp clamps[] = { { 0, 1024, 0 }, { 0, 1025, -EINVAL }, { 600, 500, -EINVAL }, { 300, 800, 0 } };
		for (const Clamp &c : clamps) {
			*a.k = {};
			a->size = 56;
			a->sched_flags = SCHED_FLAG_UTIL_CLAMP;
			a->sched_util_min = c.lo;
			a->sched_util_max = c.hi;
			EXPECT_EQ(sys_sched_setattr(0, a, 0), c.ret) << c.lo << "-" << c.hi;
		}
		EXPECT_EQ(sys_sched_getattr(0, a, 56, 0), 0);
		EXPECT_EQ(a->sched_util_min, 300U);
		EXPECT_EQ(a->sched_util_max, 800U);
		// Nice values in the record are cut to the range.
		*a.k = {};
		a->size = 56;
		a->sched_nice = 40;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), 0);
		EXPECT_EQ(task_nice(current), 19);
		a->sched_nice = 0;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), 0);
	});
}

int parked_fn(void *)
{
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

// The checks of the parameters, on a sleeping task: a valid request is admitted (the budget
// is off on this machine, so any bandwidth fits) and undone.
TEST(Policy, DeadlineParameters)
{
	user_memory um;
	struct task_struct *target = kthread_create(parked_fn, nullptr, "dl-target");
	ASSERT_FALSE(IS_ERR(target));
	run_in_task(3, [&] {
		auto a = um.alloc<struct sched_attr>();
		struct Case {
			u64 runtime, deadline, period;
			long ret;
		};
		const Case cases[] = {
			{ 1023, 10000000, 100000000, -EINVAL },   { 1024, 10000000, 100000000, 0 },
			{ 10000000, 20000000, 10000000, -EINVAL }, { 10000000, 10000000, 10000000, 0 },
			{ 20000000, 10000000, 100000000, -EINVAL }, { 1024, 0, 0, -EINVAL },
			{ 1024, 1024, 0, 0 },
		};
		for (const Case &c : cases) {
			*a.k = {};
			a->size = 56;
			a->sched_policy = SCHED_DEADLINE;
			a->sched_runtime = c.runtime;
			a->sched_deadline = c.deadline;
			a->sched_period = c.period;
			EXPECT_EQ(sys_sched_setattr(target->pid, a, 0), c.ret) << c.runtime << "/" << c.deadline << "/" << c.period;
			if (c.ret)
				continue;
			EXPECT_EQ(target->policy, (unsigned)SCHED_DEADLINE);
			// Period 0 means the deadline; what was set reads back.
			*a.k = {};
			ASSERT_EQ(sys_sched_getattr(target->pid, a, 56, 0), 0);
			EXPECT_EQ(a->sched_policy, (u32)SCHED_DEADLINE);
			EXPECT_EQ(a->sched_runtime, c.runtime);
			EXPECT_EQ(a->sched_deadline, c.deadline);
			EXPECT_EQ(a->sched_period, c.period ? c.period : c.deadline);
			*a.k = {};
			a->size = 56;
			a->sched_policy = SCHED_NORMAL;
			ASSERT_EQ(sys_sched_setattr(target->pid, a, 0), 0);
		}
		EXPECT_EQ(target->policy, (unsigned)SCHED_NORMAL);
	});
	kthread_stop(target);
}

TEST(Policy, AnOrdinaryUserWithinItsLimits)
{
	user_memory um;
	cred_test::boot_once();
	run_in_task(3, [&] {
		cred_test::become(1000, 1000);
		struct rlimit saved_rt = current->signal->rlim[RLIMIT_RTPRIO];
		struct rlimit saved_nice = current->signal->rlim[RLIMIT_NICE];
		current->signal->rlim[RLIMIT_RTPRIO] = { 0, 0 };
		current->signal->rlim[RLIMIT_NICE] = { 0, 0 };
		auto param = um.alloc<struct sched_param>();
		param->sched_priority = 1;
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, param), -EPERM);
		auto a = um.alloc<struct sched_attr>();
		a->size = 56;
		a->sched_policy = SCHED_DEADLINE;
		a->sched_runtime = 10000000;
		a->sched_deadline = a->sched_period = 100000000;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), -EPERM);
		*a.k = {};
		a->size = 56;
		a->sched_nice = -1;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), -EPERM);
		a->sched_nice = 5;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), 0);
		EXPECT_EQ(task_nice(current), 5);
		// Back down is allowed only as far as RLIMIT_NICE reaches: 20 - nice <= limit.
		current->signal->rlim[RLIMIT_NICE] = { 17, 17 };
		a->sched_nice = 2;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), -EPERM);
		a->sched_nice = 3;
		EXPECT_EQ(sys_sched_setattr(0, a, 0), 0);
		EXPECT_EQ(compat_sys_nice(-1), -EPERM);
		EXPECT_EQ(compat_sys_nice(100), 0);
		EXPECT_EQ(task_nice(current), 19);
		// With RLIMIT_RTPRIO 20: up to 20, not 21; from there down, not up again past it.
		current->signal->rlim[RLIMIT_RTPRIO] = { 20, 20 };
		struct Step {
			int policy, prio;
			long ret;
		};
		const Step steps[] = { { SCHED_FIFO, 21, -EPERM }, { SCHED_FIFO, 20, 0 }, { SCHED_FIFO, 10, 0 },
				       { SCHED_RR, 20, 0 }, { SCHED_RR, 21, -EPERM } };
		for (const Step &s : steps) {
			param->sched_priority = s.prio;
			EXPECT_EQ(sys_sched_setscheduler(0, s.policy, param), s.ret) << s.policy << "/" << s.prio;
		}
		// A caller may not clear its own reset-on-fork.
		param->sched_priority = 5;
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, param), 0);
		EXPECT_EQ(sys_sched_setscheduler(0, SCHED_FIFO, param), -EPERM);
		current->signal->rlim[RLIMIT_RTPRIO] = saved_rt;
		current->signal->rlim[RLIMIT_NICE] = saved_nice;
	});
}

// setpriority: the kinds of target, the clamp, ownership and the limit on raising priority.
TEST(Policy, SetpriorityNamesItsTargetsAndChecksEachOne)
{
	cred_test::boot_once();
	// A root-owned task of another process, asleep until let go.
	static std::atomic<bool> release;
	release = false;
	sim_task other;
	other.start(2, [] {
		while (!release.load())
			schedule_timeout_uninterruptible(1);
	});
	static pid_t other_pid;
	other_pid = task_pid_vnr(other.task());
	run_in_task(3, [] {
		EXPECT_EQ(sys_setpriority(PRIO_USER + 1, 0, 0), -EINVAL);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS - 1, 0, 0), -EINVAL);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 99999, 0), -ESRCH);
		// Clamped to -20..19 at both ends, not refused.
		const struct {
			int asked, got;
		} clamps[] = { { 100, 19 }, { 19, 19 }, { -20, -20 }, { -21, -20 }, { 3, 3 } };
		for (const auto &c : clamps) {
			EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, c.asked), 0) << c.asked;
			EXPECT_EQ(task_nice(current), c.got) << c.asked;
			EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 20 - c.got);
		}
		// (The caller's own group is every kernel thread's here: only a missing one is asked.)
		EXPECT_EQ(sys_setpriority(PRIO_PGRP, 99999, 4), -ESRCH);

		cred_test::become(1000, 1000);
		struct rlimit saved_nice = current->signal->rlim[RLIMIT_NICE];
		current->signal->rlim[RLIMIT_NICE] = { 0, 0 };
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 5), 0);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 4), -EACCES) << "raised past RLIMIT_NICE";
		EXPECT_EQ(task_nice(current), 5);
		// 20 - nice <= limit: 16 lets nice 4 through, not 3.
		current->signal->rlim[RLIMIT_NICE] = { 16, 16 };
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 3), -EACCES);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 4), 0);
		EXPECT_EQ(sys_setpriority(PRIO_PROCESS, other_pid, 10), -EPERM) << "a task of another user";
		// Its own user's threads: itself.
		EXPECT_EQ(sys_setpriority(PRIO_USER, 0, 6), 0);
		EXPECT_EQ(task_nice(current), 6);
		EXPECT_EQ(sys_setpriority(PRIO_USER, 4242, 6), -ESRCH);
		current->signal->rlim[RLIMIT_NICE] = saved_nice;
	});
	EXPECT_EQ(task_nice(other.task()), 0) << "changed by a caller of another user";
	release = true;
	EXPECT_TRUE(other.finish_ticking());
}

// Nice changes under a task on CPU 2 that keeps the CPU (preemption off) so that the
// reschedule requests stay visible.
int idle_fn(void *)
{
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

void clear_resched()
{
	clear_ti_thread_flag(&current->thread_info, TIF_NEED_RESCHED);
	clear_preempt_need_resched();
}

TEST(Policy, NiceChangesRescheduleWhenTheOrderMayChange)
{
	struct task_struct *other = pinned_task(idle_fn, nullptr, 2, "queued");
	ASSERT_NE(other, nullptr);
	run_in_task(2, [&] {
		preempt_disable();
		wake_up_process(other);
		clear_resched();
		ASSERT_TRUE(task_on_rq_queued(other));
		struct Case {
			struct task_struct *p;
			long nice;
			bool resched;
		};
		const Case cases[] = {
			{ other, -5, true },     // a queued task gains priority
			{ other, 5, false },     // a queued, not running one loses it
			{ current, 5, true },    // the running one loses it
			{ current, 5, false },   // no change at all
		};
		for (const Case &c : cases) {
			set_user_nice(c.p, c.nice);
			EXPECT_EQ(task_nice(c.p), c.nice);
			EXPECT_EQ(test_tsk_need_resched(current), c.resched) << (c.p == current) << " " << c.nice;
			clear_resched();
		}
		// Out of range is ignored.
		set_user_nice(current, 20);
		set_user_nice(current, -21);
		EXPECT_EQ(task_nice(current), 5);
		preempt_enable();
	});
	kthread_stop(other);
}

// A vendor probe that waives the "unchanged" shortcut and, when asked, offers a value
// outside the range.
std::atomic<long> offered_nice{0};
std::atomic<int> hook_calls{0};
void nice_probe(void *, struct task_struct *, long *nice, bool *allowed)
{
	hook_calls++;
	if (offered_nice.load()) {
		*nice = offered_nice.load();
		*allowed = true;
	}
}
void other_probe(void *, struct task_struct *, long *, bool *) {}

TEST(Policy, TheNiceHookIsAttachableOnceAndCannotLeaveTheRange)
{
	ASSERT_EQ(register_trace_virelan_rvh_set_user_nice(nice_probe, nullptr), 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(register_trace_virelan_rvh_set_user_nice(other_probe, nullptr), -EBUSY);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("WARNING: CPU:"), std::string::npos) << log;
	run_in_task(1, [&] {
		hook_calls = 0;
		set_user_nice(current, 3);
		EXPECT_EQ(hook_calls.load(), 1);
		EXPECT_EQ(task_nice(current), 3);
		// The probe's "allowed" does not let 25 or -30 through to the weight tables.
		for (long bad : { 25L, -30L, 20L, -21L }) {
			offered_nice = bad;
			set_user_nice(current, 0);
			EXPECT_EQ(task_nice(current), 3) << bad;
			EXPECT_EQ(current->se.load.weight, 526UL << SCHED_FIXEDPOINT_SHIFT) << bad;
		}
		offered_nice = 19;
		set_user_nice(current, 0);
		EXPECT_EQ(task_nice(current), 19);
		offered_nice = 0;
		set_user_nice(current, 0);
	});
}

TEST(Policy, AMutexLendsItsWaitersPriorityAndTakesItBack)
{
	struct task_struct *p = pinned_task(idle_fn, nullptr, 3, "lender");
	ASSERT_NE(p, nullptr);
	struct task_struct waiter = {};
	waiter.prio = 49;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, &waiter);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	EXPECT_EQ(p->prio, 49);
	EXPECT_EQ(p->sched_class, &realtime_class);
	EXPECT_EQ(p->normal_prio, DEFAULT_PRIO);
	EXPECT_EQ(p->pi_top_task, &waiter);
	// A policy change meanwhile keeps the boost while it is better.
	struct sched_param param = { 10 };
	EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &param), 0);
	EXPECT_EQ(p->prio, 49);
	EXPECT_EQ(p->normal_prio, 89);
	param.sched_priority = 0;
	EXPECT_EQ(sched_setscheduler_nocheck(p, SCHED_NORMAL, &param), 0);
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	rt_mutex_setprio(p, nullptr);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	EXPECT_EQ(p->prio, DEFAULT_PRIO);
	EXPECT_EQ(p->sched_class, &fair_class);
	EXPECT_EQ(p->pi_top_task, nullptr);
	kthread_stop(p);
}

// Real-time tasks queued behind a more urgent one on CPU 1 run by priority when it sleeps.
std::string run_order;
raw_spinlock_t order_lock = __RAW_SPIN_LOCK_UNLOCKED(order_lock);
int record_fn(void *arg)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&order_lock, flags);
	run_order += *static_cast<const char *>(arg);
	raw_spin_unlock_irqrestore(&order_lock, flags);
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

TEST(Policy, RealTimeTasksRunByPriority)
{
	run_order.clear();
	static const char names[] = "abcd";
	const int prios[] = { 10, 30, 20, 30 };
	struct task_struct *t[4];
	for (int i = 0; i < 4; i++) {
		t[i] = pinned_task(record_fn, (void *)&names[i], 1, "rt");
		ASSERT_NE(t[i], nullptr);
		struct sched_param param = { prios[i] };
		ASSERT_EQ(sched_setscheduler_nocheck(t[i], SCHED_FIFO, &param), 0);
	}
	run_in_task(1, [&] {
		struct sched_param param = { 50 };
		ASSERT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &param), 0);
		for (struct task_struct *p : t)
			wake_up_process(p);
		// None of them preempts FIFO 50.
		EXPECT_EQ(run_order, "");
	});
	ASSERT_TRUE(wait_until([] { return run_order.size() == 4; }));
	// Equal priorities in the order they woke.
	EXPECT_EQ(run_order, "bdca");
	for (struct task_struct *p : t)
		kthread_stop(p);
}

TEST(Policy, AffinityCalls)
{
	user_memory um;
	run_in_task(1, [&] {
		auto mask = um.alloc<unsigned long>(2);
		struct Len {
			bool compat;
			unsigned int len;
			long ret;
		};
		// 32 CPU ids: at least 4 bytes, in whole words of the caller's ABI.
		const Len lens[] = { { false, 4, -EINVAL }, { false, 8, 8 }, { false, 16, 8 }, { false, 12, -EINVAL },
				     { true, 2, -EINVAL },  { true, 4, 4 },   { true, 6, -EINVAL }, { true, 16, 8 } };
		for (const Len &l : lens) {
			mask[0] = mask[1] = ~0UL;
			long ret = l.compat ? compat_sys_sched_getaffinity(0, l.len, mask) : sys_sched_getaffinity(0, l.len, mask);
			EXPECT_EQ(ret, l.ret) << l.compat << "/" << l.len;
			if (ret > 0)
				EXPECT_EQ((u32)mask[0], 1U << 1) << l.len;
		}
		EXPECT_EQ(sys_sched_getaffinity(0, 8, um.end<unsigned long>()), -EFAULT);
		EXPECT_EQ(sys_sched_getaffinity(999999, 8, mask), -ESRCH);
		// A bound kernel thread keeps its CPU.
		mask[0] = 1UL << 3;
		EXPECT_EQ(sys_sched_setaffinity(0, 8, mask), -EINVAL);
		current->flags &= ~PF_NO_SETAFFINITY;
		// No active CPU in the mask.
		mask[0] = 1UL << 20;
		EXPECT_EQ(sys_sched_setaffinity(0, 8, mask), -EINVAL);
		// The same mask moves nothing; a mask of CPU 3 alone moves the running caller there.
		mask[0] = 1UL << 1;
		EXPECT_EQ(sys_sched_setaffinity(0, 8, mask), 0);
		EXPECT_EQ(raw_smp_processor_id(), 1U);
		mask[0] = 1UL << 3;
		EXPECT_EQ(sys_sched_setaffinity(0, 1, mask), 0);
		EXPECT_EQ(raw_smp_processor_id(), 3U);
		EXPECT_EQ(sys_sched_getaffinity(0, 8, mask), 8);
		EXPECT_EQ(mask[0], 1UL << 3);
	});
}

// FIFO spinners on CPUs 1 to 3 (CPU 0 is the test's own): the three most urgent run, and
// when one of them sleeps its CPU takes the one left waiting.
std::atomic<bool> spin_stop[4];
int fifo_spinner(void *arg)
{
	std::atomic<bool> *stop = static_cast<std::atomic<bool> *>(arg);
	while (!stop->load()) {
		local_irq_disable();
		local_irq_enable();
	}
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

// The host's CPUs have no interrupt of their own for interrupt-context work: the push
// chain's item waits on its CPU until that CPU takes the single-call interrupt, which the
// image sends with it and which here the waiting test sends.
void deliver_irq_work(void)
{
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		host_post_interrupt(cpu, HOST_IRQ_CALL);
}

// With either pull: the chain that visits each overloaded CPU, whose own push moves the
// waiting task, or the direct pull by the CPU that frees up.
TEST(Policy, RealTimeTasksSpreadAndArePulledWhenOneSleeps)
{
	for (bool chain : { true, false }) {
		SCOPED_TRACE(chain ? "push chain" : "direct pull");
		sched_feat_rt_push_ipi = chain;
		const int prios[] = { 10, 20, 30, 40 };
		struct task_struct *t[4];
		struct cpumask cpus;
		cpumask_clear(&cpus);
		for (unsigned int cpu = 1; cpu < 4; cpu++)
			cpumask_set_cpu(cpu, &cpus);
		for (int i = 0; i < 4; i++) {
			spin_stop[i] = false;
			t[i] = kthread_create(fifo_spinner, &spin_stop[i], "fifo%d", prios[i]);
			ASSERT_FALSE(IS_ERR(t[i]));
			ASSERT_EQ(set_cpus_allowed_ptr(t[i], &cpus), 0);
			struct sched_param param = { prios[i] };
			ASSERT_EQ(sched_setscheduler_nocheck(t[i], SCHED_FIFO, &param), 0);
		}
		auto running = [&](int i) { return __atomic_load_n(&t[i]->on_cpu, __ATOMIC_ACQUIRE) != 0; };
		for (int i = 0; i < 4; i++)
			wake_up_process(t[i]);
		// 20, 30 and 40 on three different CPUs; 10 waits, and its CPU is the one marked
		// overloaded.
		// A task being pushed or preempted is briefly still on its CPU while another runs
		// there, so the spread is waited for rather than read once.
		auto spread = [&] {
			unsigned int seen = 0;
			for (int i = 1; i < 4; i++)
				seen |= 1U << task_cpu(t[i]);
			return seen;
		};
		EXPECT_TRUE(wait_until([&] {
			return running(1) && running(2) && running(3) && spread() == 0xeU && !running(0);
		})) << "CPUs of 20, 30 and 40: " << spread() << ", 10 running: " << running(0);
		EXPECT_TRUE(wait_until([&] {
			return cpumask_bits(&cpu_rq(0)->rd->rt_overload_mask)[0] == 1UL << task_cpu(t[0]);
		}));
		EXPECT_EQ(cpu_rq(0)->rd->rt_overload_count, 1);
		// One running on another CPU than the one 10 waits on sleeps: 10 has to move to run.
		int sleeper = 1;
		while (sleeper < 3 && task_cpu(t[sleeper]) == task_cpu(t[0]))
			sleeper++;
		unsigned int freed = task_cpu(t[sleeper]);
		ASSERT_NE(freed, task_cpu(t[0]));
		spin_stop[sleeper] = true;
		EXPECT_TRUE(wait_until([&] {
			deliver_irq_work();
			return running(0);
		}));
		EXPECT_EQ(task_cpu(t[0]), freed);
		// Nothing waits any more; the chain has ended and let its root domain go.
		EXPECT_TRUE(wait_until([&] {
			deliver_irq_work();
			return cpu_rq(0)->rd->push_ipi_cpu < 0 && !cpu_rq(0)->rd->rt_overload_count;
		}));
		for (int i = 0; i < 4; i++)
			spin_stop[i] = true;
		for (struct task_struct *p : t)
			kthread_stop(p);
		EXPECT_EQ(cpumask_bits(&cpu_rq(0)->rd->rt_overload_mask)[0], 0UL);
	}
	sched_feat_rt_push_ipi = true;
}

// The CPU that keeps another CPU's work: on CPU 2, a FIFO 50 spinner that may go elsewhere,
// one that may not, a FIFO 30 one, an ordinary task with or without long softirq work
// pending under it (it runs with bottom halves off, as softirq processing does).
struct holder_setup {
	int fifo;
	bool pinned;
	bool softirq;
};
const holder_setup *holder_now;
std::atomic<bool> holder_ready, holder_stop;
int holder_fn(void *)
{
	const holder_setup *h = holder_now;
	if (h->softirq) {
		local_bh_disable();
		local_irq_disable();
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
		local_irq_enable();
	}
	holder_ready = true;
	while (!holder_stop) {
		local_irq_disable();
		local_irq_enable();
	}
	if (h->softirq) {
		// Taken back unrun: no receive handler exists here.
		local_irq_disable();
		set_softirq_pending(local_softirq_pending() & ~(1U << NET_RX_SOFTIRQ));
		local_irq_enable();
		local_bh_enable();
	}
	return sleep_until_stopped(TASK_INTERRUPTIBLE);
}

// Where a woken FIFO 40 task that last ran on CPU 2 (it may use CPUs 1 to 3) is placed.
TEST(Policy, AWokenRealTimeTaskAvoidsACpuItWouldWaitOn)
{
	const struct {
		holder_setup holder;
		bool moves;
	} cases[] = {
		{ { 50, false, false }, true },	 // more urgent there
		{ { 40, false, false }, true },	 // as urgent there
		{ { 30, false, false }, false }, // less urgent and may go elsewhere: preempted
		{ { 30, true, false }, true },	 // less urgent, but it could not go elsewhere
		{ { 0, false, false }, false },	 // an ordinary task is preempted
		{ { 0, false, true }, true },	 // unless long softirq work waits under it
	};
	struct task_struct *p = kthread_create(idle_fn, nullptr, "fifo40");
	ASSERT_FALSE(IS_ERR(p));
	struct sched_param param = { 40 };
	ASSERT_EQ(sched_setscheduler_nocheck(p, SCHED_FIFO, &param), 0);
	struct cpumask cpus;
	cpumask_clear(&cpus);
	for (unsigned int cpu = 1; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &cpus);
	ASSERT_EQ(set_cpus_allowed_ptr(p, &cpus), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "FIFO " << c.holder.fifo << (c.holder.pinned ? " pinned" : "")
						<< (c.holder.softirq ? " softirq" : ""));
		holder_now = &c.holder;
		holder_ready = holder_stop = false;
		struct task_struct *h = pinned_task(holder_fn, nullptr, 2, "holder");
		ASSERT_NE(h, nullptr);
		if (c.holder.fifo) {
			struct sched_param hp = { c.holder.fifo };
			ASSERT_EQ(sched_setscheduler_nocheck(h, SCHED_FIFO, &hp), 0);
		}
		// Woken while CPU 2 is free, it runs there; one that may go elsewhere gets its wider
		// mask while it runs.
		wake_up_process(h);
		ASSERT_TRUE(wait_until([&] { return holder_ready.load() && cpu_curr(2) == h; }))
			<< holder_ready.load() << " " << task_cpu(h) << " " << h->on_cpu << " " << h->on_rq << " " << h->state << " " << cpu_curr(2)->comm;
		if (!c.holder.pinned)
			ASSERT_EQ(set_cpus_allowed_ptr(h, &cpus), 0);
		int cpu = realtime_class.select_cpu(p, 2, SD_BALANCE_WAKE, 0, 1);
		if (c.moves)
			EXPECT_TRUE(cpu == 1 || cpu == 3) << cpu;
		else
			EXPECT_EQ(cpu, 2);
		// Only wake-ups and forks are placed.
		EXPECT_EQ(realtime_class.select_cpu(p, 2, 0x04, 0, 1), 2);
		holder_stop = true;
		kthread_stop(h);
	}
	kthread_stop(p);
}

// Tasks asleep in each kind of wait, for the dump.
std::atomic<int> dump_sleepers{0};
int sleep_in_state(void *arg)
{
	long state = (long)arg;
	set_current_state(state);
	dump_sleepers++;
	return sleep_until_stopped(state);
}

TEST(Policy, TaskDumpsNameTheWait)
{
	struct Case {
		long state;
		const char *name;
		char letter;
	};
	const Case cases[] = { { TASK_INTERRUPTIBLE, "dump-s", 'S' },
			       { TASK_UNINTERRUPTIBLE, "dump-d", 'D' },
			       { TASK_IDLE, "dump-i", 'I' } };
	struct task_struct *t[3];
	dump_sleepers = 0;
	for (int i = 0; i < 3; i++) {
		t[i] = pinned_task(sleep_in_state, (void *)cases[i].state, 2, cases[i].name);
		ASSERT_NE(t[i], nullptr);
		wake_up_process(t[i]);
	}
	ASSERT_TRUE(wait_until([] { return dump_sleepers.load() == 3; }));
	for (struct task_struct *p : t)
		ASSERT_TRUE(wait_until([p] { return !__atomic_load_n(&p->on_rq, __ATOMIC_ACQUIRE); }));
	testing::internal::CaptureStderr();
	for (struct task_struct *p : t)
		sched_show_task(p);
	// A blocked-task report leaves the idle wait out.
	show_state_filter(TASK_UNINTERRUPTIBLE);
	std::string log = console_text::without_prefixes(testing::internal::GetCapturedStderr());
	for (int i = 0; i < 3; i++) {
		char head[32];
		snprintf(head, sizeof(head), "%-15.15s %c", cases[i].name, cases[i].letter);
		// No free-stack count in this build, the pid, kthreadd (2) as the parent, no flags.
		char full[96];
		snprintf(full, sizeof(full), "%s%5d %5d %6d 0x%08x\n", head, 0, t[i]->pid, 2, 0);
		std::string line = full;
		size_t first = log.find(line);
		EXPECT_NE(first, std::string::npos) << line << "\n" << log;
		bool listed_again = first != std::string::npos && log.find(head, first + 1) != std::string::npos;
		EXPECT_EQ(listed_again, cases[i].letter == 'D') << cases[i].name;
	}
	for (struct task_struct *p : t)
		kthread_stop(p);
}

} // namespace
