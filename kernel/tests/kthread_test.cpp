// Kernel threads on the host's machine of four CPUs, made through kthreadd as at boot:
// stopping before and after the function ran, parking, binding and a creator killed while
// kthreadd cannot serve it.
#include <gtest/gtest.h>
#include <atomic>

#include "../locking/tests/sleepers.h"

#include <asm/host.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/preempt.h>
#include <ombri/task.h>
#include <asm/thread_info.h>
#include <trace/events/sched.h>

namespace {

struct cpumask one_cpu(unsigned int cpu)
{
	struct cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu(cpu, &m);
	return m;
}

unsigned int nr_children(struct task_struct *p)
{
	unsigned int n = 0;
	read_lock(&tasklist_lock);
	struct task_struct *c;
	list_for_each_entry(c, &p->children, sibling) n++;
	read_unlock(&tasklist_lock);
	return n;
}

std::atomic<int> calls;

int count_call(void *)
{
	calls++;
	return 7;
}

// Runs until stopped, parking whenever asked; returns how often it parked.
int park_loop(void *arg)
{
	auto *parks = static_cast<std::atomic<int> *>(arg);
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			(*parks)++;
			kthread_parkme();
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 100 + parks->load();
}

TEST(Kthread, KthreaddIsPidTwoAndTheParentOfEveryThread)
{
	ASSERT_NE(kthreadd_task, nullptr);
	EXPECT_EQ(find_task_by_vpid(2), kthreadd_task);
	EXPECT_STREQ(kthreadd_task->comm, "kthreadd");
	// A name longer than the task's is cut to it.
	struct task_struct *t = kthread_create(count_call, nullptr, "a-rather-long-name/%d", 12345);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(t->real_parent, kthreadd_task);
	EXPECT_TRUE(t->flags & PF_KTHREAD);
	EXPECT_STREQ(t->comm, "a-rather-long-n");
	EXPECT_TRUE(cpumask_equal(&t->cpus_mask, cpu_possible_mask));
	EXPECT_EQ(kthread_data(t), nullptr);
	EXPECT_EQ(kthread_stop(t), -EINTR);
}

TEST(Kthread, StopBeforeAndAfterTheFunctionRan)
{
	// Never woken: the function never runs.
	calls = 0;
	struct task_struct *t = kthread_create(count_call, &calls, "never");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(kthread_data(t), &calls);
	EXPECT_EQ(kthread_probe_data(t), &calls);
	EXPECT_EQ(kthread_stop(t), -EINTR);
	EXPECT_EQ(calls.load(), 0);

	// Woken: the function's result, even when it returned before the stop.
	t = kthread_create(count_call, nullptr, "once");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([] { return calls.load() == 1; }));
	EXPECT_EQ(kthread_stop(t), 7);
	EXPECT_EQ(calls.load(), 1);
	// Other tasks have no kernel-thread record to probe.
	EXPECT_EQ(kthread_probe_data(current), nullptr);
}

TEST(Kthread, ParkUnparkAndStopAParkedThread)
{
	std::atomic<int> parks{0};
	struct task_struct *t = kthread_create_on_cpu(park_loop, &parks, 2, "parker/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	// In its loop, asleep.
	ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE && !t->on_cpu; }));
	EXPECT_EQ(kthread_park(t), 0);
	EXPECT_EQ(t->state, TASK_PARKED);
	EXPECT_FALSE(t->on_cpu);
	EXPECT_EQ(parks.load(), 1);
	EXPECT_TRUE(__kthread_should_park(t));
	// An ordinary wake-up leaves it parked.
	wake_up_process(t);
	settle();
	EXPECT_EQ(t->state, TASK_PARKED);
	// Asked twice without an unpark.
	EXPECT_EQ(kthread_park(t), -EBUSY);
	kthread_unpark(t);
	ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE && !t->on_cpu; }));
	EXPECT_FALSE(__kthread_should_park(t));
	EXPECT_EQ(kthread_park(t), 0);
	EXPECT_EQ(parks.load(), 2);
	// Stopped while parked: unparked first, then its function returns.
	EXPECT_EQ(kthread_stop(t), 102);
}

// Parks itself: the park returns at once, the thread parks at its next kthread_parkme.
int park_self(void *arg)
{
	auto *ret = static_cast<std::atomic<int> *>(arg);
	ret->store(kthread_park(current));
	kthread_parkme();
	return 5;
}

TEST(Kthread, AThreadParksItselfWithoutWaiting)
{
	std::atomic<int> ret{-1};
	struct task_struct *t = kthread_create(park_self, &ret, "self");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return t->state == TASK_PARKED && !t->on_cpu; }));
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(kthread_stop(t), 5);
}

int where_am_i(void *arg)
{
	static_cast<std::atomic<int> *>(arg)->store((int)smp_processor_id());
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			kthread_parkme();
			static_cast<std::atomic<int> *>(arg)->store((int)smp_processor_id());
			continue;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

TEST(Kthread, BoundThreadsRunWhereTheyAreBoundAndPerCpuOnesAreBoundAgainOnUnpark)
{
	std::atomic<int> cpu{-1};
	struct task_struct *t = kthread_create_on_cpu(where_am_i, &cpu, 3, "bound/%u");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->comm, "bound/3");
	EXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
	struct cpumask three = one_cpu(3);
	EXPECT_TRUE(cpumask_equal(&t->cpus_mask, &three));
	// Bound, not per-CPU until asked.
	EXPECT_FALSE(kthread_is_per_cpu(t));
	kthread_set_per_cpu(t, 3);
	EXPECT_TRUE(kthread_is_per_cpu(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return cpu.load() == 3; }));

	ASSERT_EQ(kthread_park(t), 0);
	// The binding is lost while the CPU is away.
	struct cpumask one = one_cpu(1);
	ASSERT_EQ(set_cpus_allowed_ptr(t, &one), 0);
	cpu = -1;
	kthread_unpark(t);
	ASSERT_TRUE(wait_until([&] { return cpu.load() != -1; }));
	EXPECT_EQ(cpu.load(), 3);
	EXPECT_TRUE(cpumask_equal(&t->cpus_mask, &three));

	// No longer per-CPU: an unpark keeps whatever binding it has.
	kthread_set_per_cpu(t, -1);
	EXPECT_FALSE(kthread_is_per_cpu(t));
	ASSERT_EQ(kthread_park(t), 0);
	ASSERT_EQ(set_cpus_allowed_ptr(t, &one), 0);
	cpu = -1;
	kthread_unpark(t);
	ASSERT_TRUE(wait_until([&] { return cpu.load() != -1; }));
	EXPECT_EQ(cpu.load(), 1);
	EXPECT_EQ(kthread_stop(t), 0);

	// A bound mask of several CPUs.
	t = kthread_create(where_am_i, &cpu, "mask");
	ASSERT_FALSE(IS_ERR(t));
	struct cpumask two_three = one_cpu(2);
	cpumask_set_cpu(3, &two_three);
	kthread_bind_mask(t, &two_three);
	EXPECT_TRUE(cpumask_equal(&t->cpus_mask, &two_three));
	EXPECT_TRUE(t->flags & PF_NO_SETAFFINITY);
	cpu = -1;
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return cpu.load() != -1; }));
	EXPECT_TRUE(cpu.load() == 2 || cpu.load() == 3) << cpu.load();
	EXPECT_EQ(kthread_stop(t), 0);
}

struct kill_run {
	std::atomic<bool> spinning{false};
	std::atomic<bool> release{false};
	std::atomic<long> result{0};
};

// Holds its CPU with preemption off, so kthreadd, bound there, cannot run.
int hold_cpu(void *arg)
{
	auto *run = static_cast<kill_run *>(arg);
	preempt_disable();
	run->spinning = true;
	while (!run->release)
		cpu_relax();
	preempt_enable();
	return 0;
}

int create_one(void *arg)
{
	auto *run = static_cast<kill_run *>(arg);
	struct task_struct *t = kthread_create(count_call, nullptr, "unwanted");
	run->result = IS_ERR(t) ? PTR_ERR(t) : 0;
	return 0;
}

TEST(Kthread, AParkRightAfterAnUnparkWaitsForTheThreadToParkAgain)
{
	std::atomic<int> cpu{-1};
	struct task_struct *t = kthread_create_on_cpu(where_am_i, &cpu, 1, "reparker/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	// Asleep in its function, so that no park is taken before the function runs.
	ASSERT_TRUE(wait_until([t] { return t->state == TASK_INTERRUPTIBLE && !t->on_cpu; }));
	int warns = atomic_read(&warn_count);
	// Parking again the moment the thread is back catches it between reading its park
	// flag and sleeping, with the park's wake-up in flight. That wake-up used to turn the
	// parked state back to running: the thread reported itself parked twice, and the
	// next park returned at once on the spare report while the thread ran on.
	for (int i = 0; i < 5000; i++) {
		ASSERT_EQ(kthread_park(t), 0);
		ASSERT_EQ(t->state, TASK_PARKED) << "round " << i;
		cpu = -1;
		kthread_unpark(t);
		ASSERT_TRUE(wait_until([&] { return cpu.load() != -1; })) << "round " << i;
	}
	EXPECT_EQ(atomic_read(&warn_count), warns);
	EXPECT_EQ(kthread_stop(t), 0);
}

TEST(Kthread, ACreatorKilledWhileKthreaddIsBusyGetsEintrAndNothingLeaks)
{
	kill_run run;
	calls = 0;
	struct task_struct *holder = kthread_create_on_cpu(hold_cpu, &run, 3, "hold/%u");
	struct task_struct *creator = kthread_create_on_cpu(create_one, &run, 1, "creator/%u");
	ASSERT_FALSE(IS_ERR(holder));
	ASSERT_FALSE(IS_ERR(creator));
	unsigned int children = nr_children(kthreadd_task);
	struct cpumask three = one_cpu(3);
	ASSERT_EQ(set_cpus_allowed_ptr(kthreadd_task, &three), 0);
	wake_up_process(holder);
	ASSERT_TRUE(wait_until([&] { return run.spinning.load(); }));

	wake_up_process(creator);
	// Queued its request and waits killably for kthreadd, which cannot run.
	ASSERT_TRUE(wait_until([&] { return creator->state == TASK_KILLABLE && !creator->on_cpu; }));
	__atomic_or_fetch(&creator->pending.signal.sig[0], 1UL << (9 - 1), __ATOMIC_RELAXED);
	set_ti_thread_flag(&creator->thread_info, TIF_SIGPENDING);
	wake_up_state(creator, TASK_WAKEKILL);
	ASSERT_TRUE(wait_until([&] { return run.result.load() != 0; }));
	EXPECT_EQ(run.result.load(), -EINTR);

	// kthreadd now forks for the abandoned request; the new thread frees it and ends
	// without running its function, and kthreadd reaps it.
	run.release = true;
	EXPECT_EQ(kthread_stop(holder), 0);
	EXPECT_EQ(kthread_stop(creator), 0);
	ASSERT_TRUE(wait_until([&] { return nr_children(kthreadd_task) == children - 2; }));
	EXPECT_EQ(calls.load(), 0);
	ASSERT_EQ(set_cpus_allowed_ptr(kthreadd_task, cpu_possible_mask), 0);
	// kthreadd still serves requests.
	struct task_struct *t = kthread_create(count_call, nullptr, "after");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(kthread_stop(t), -EINTR);
}

// Fails the next kernel allocation of the task that pick() chooses.
std::atomic<struct task_struct *(*)(void)> fail_pick{nullptr};
bool fail_picked(size_t)
{
	auto pick = fail_pick.load();
	if (!pick || !current || pick() != current)
		return false;
	return fail_pick.compare_exchange_strong(pick, nullptr);
}
struct task_struct *the_creator_itself() { return current; }
// A new thread before it has its record: kthreadd's child, on its first allocation.
struct task_struct *a_new_thread()
{
	return current->real_parent == kthreadd_task && current != kthreadd_task && !current->kthread ? current
												       : nullptr;
}

TEST(Kthread, CreationWithoutMemoryFailsWithEnomemAndLeavesNoThread)
{
	struct row {
		const char *what;
		struct task_struct *(*pick)(void);
	} rows[] = {
		{"the request", the_creator_itself},
		{"the new thread's record", a_new_thread},
	};
	bool (*saved)(size_t) = host_heap_fail;
	host_heap_fail = fail_picked;
	for (const row &r : rows) {
		calls = 0;
		unsigned int children = nr_children(kthreadd_task);
		fail_pick = r.pick;
		struct task_struct *t = kthread_create(count_call, nullptr, "nomem");
		EXPECT_EQ(fail_pick.load(), nullptr) << r.what;
		EXPECT_EQ(t, ERR_PTR(-ENOMEM)) << r.what;
		// A thread that failed to start ends at once and kthreadd reaps it (threads of
		// earlier cases may still be on their way out).
		EXPECT_TRUE(wait_until([&] { return nr_children(kthreadd_task) <= children; })) << r.what;
		EXPECT_EQ(calls.load(), 0) << r.what;
	}
	host_heap_fail = saved;
}

std::atomic<int> stops_seen, stop_results;
void on_stop(void *, struct task_struct *t)
{
	if (!strcmp(t->comm, "traced"))
		stops_seen++;
}
void on_stop_ret(void *, int ret) { stop_results = stop_results * 1000 + ret; }

TEST(Kthread, StoppingFiresTheStopEventsWithTheThreadAndItsResult)
{
	stops_seen = 0;
	stop_results = 0;
	ASSERT_EQ(register_trace_sched_kthread_stop(on_stop, nullptr), 0);
	ASSERT_EQ(register_trace_sched_kthread_stop_ret(on_stop_ret, nullptr), 0);
	calls = 0;
	struct task_struct *t = kthread_create(count_call, nullptr, "traced");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([] { return calls.load() == 1; }));
	EXPECT_EQ(kthread_stop(t), 7);
	t = kthread_create(count_call, nullptr, "traced");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(kthread_stop(t), -EINTR);
	unregister_trace_sched_kthread_stop(on_stop, nullptr);
	unregister_trace_sched_kthread_stop_ret(on_stop_ret, nullptr);
	EXPECT_EQ(stops_seen.load(), 2);
	EXPECT_EQ(stop_results.load(), 7 * 1000 - EINTR);
}

} // namespace
