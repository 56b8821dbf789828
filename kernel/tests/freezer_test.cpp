// The freezer's per-task side on the host's machine of four CPUs: who freezes, kernel
// threads that opted in and ones that did not, the refrigerator's exits (thaw, a stop),
// and sleeps that count as frozen.
#include <gtest/gtest.h>
#include <atomic>

#include "../locking/tests/sleepers.h"

#include <ombri/freezer.h>
#include <ombri/kthread.h>
#include <ombri/wait.h>
#include <asm/thread_info.h>

namespace {

// A system freeze for one block: user tasks only, or kernel threads too. On its way out
// it lifts the freeze and thaws the threads it names.
class system_freeze {
public:
	explicit system_freeze(bool kernel_threads_too)
	{
		atomic_inc(&system_freezing_cnt);
		pm_freezing = true;
		pm_nosig_freezing = kernel_threads_too;
	}
	~system_freeze() { end(); }
	void end()
	{
		if (ended_)
			return;
		ended_ = true;
		pm_freezing = false;
		pm_nosig_freezing = false;
		atomic_dec(&system_freezing_cnt);
		for (struct task_struct *t : thaw_)
			if (t)
				__thaw_task(t);
	}
	void thaw_on_end(struct task_struct *t) { thaw_[n_++] = t; }

private:
	bool ended_ = false;
	struct task_struct *thaw_[4] = {};
	int n_ = 0;
};

bool asleep(struct task_struct *t, long state) { return t->state == state && !t->on_cpu; }

int never_runs(void *) { return 0; }

TEST(Freezer, WhoShouldFreeze)
{
	// A kernel thread that is never woken: only its flags matter here.
	struct task_struct *t = kthread_create(never_runs, nullptr, "flags");
	ASSERT_FALSE(IS_ERR(t));
	const unsigned int saved = t->flags;
	struct row {
		const char *what;
		bool kthread;
		unsigned int flags;
		bool memdie;
		bool users, kthreads;
		bool expected;
	} rows[] = {
		{"user task, user freeze", false, 0, false, true, false, true},
		{"user task, full freeze", false, 0, false, true, true, true},
		{"user task, no freeze flag raised", false, 0, false, false, false, false},
		{"kernel thread, user freeze", true, 0, false, true, false, false},
		{"kernel thread, full freeze", true, 0, false, true, true, true},
		{"never-freeze task, full freeze", true, PF_NOFREEZE, false, true, true, false},
		{"never-freeze user task", false, PF_NOFREEZE, false, true, true, false},
		{"the suspending task", false, PF_SUSPEND_TASK, false, true, true, false},
		{"out-of-memory victim", false, 0, true, true, true, false},
		{"out-of-memory kernel thread", true, 0, true, true, true, false},
	};
	for (const row &r : rows) {
		t->flags = (saved & ~(PF_KTHREAD | PF_NOFREEZE)) | (r.kthread ? PF_KTHREAD : 0) | r.flags;
		if (r.memdie)
			set_ti_thread_flag(&t->thread_info, TIF_MEMDIE);
		pm_freezing = r.users;
		pm_nosig_freezing = r.kthreads;
		// Nothing freezes while no freeze is counted, whatever the flags say.
		EXPECT_FALSE(freezing(t)) << r.what;
		atomic_inc(&system_freezing_cnt);
		EXPECT_EQ(freezing(t), r.expected) << r.what;
		atomic_dec(&system_freezing_cnt);
		clear_ti_thread_flag(&t->thread_info, TIF_MEMDIE);
	}
	pm_freezing = pm_nosig_freezing = false;
	t->flags = saved;
	EXPECT_EQ(kthread_stop(t), -EINTR);
}

struct waiter {
	bool freezable;
	std::atomic<bool> ready{false};
	std::atomic<bool> go{false};
	std::atomic<int> woke{0};
	struct wait_queue_head wq;
	waiter(bool f) : freezable(f) { init_waitqueue_head(&wq); }
};

// Waits freezably for go, once; counts its wake-ups.
int freezable_waiter(void *arg)
{
	auto *w = static_cast<waiter *>(arg);
	if (w->freezable)
		set_freezable();
	w->ready = true;
	int ret = wait_event_freezable(w->wq, w->go.load());
	w->woke++;
	return ret;
}

TEST(Freezer, OnlyThreadsThatOptedInFreezeAndAThawLetsThemGoOn)
{
	for (bool freezable : {false, true}) {
		SCOPED_TRACE(freezable ? "freezable" : "not freezable");
		waiter w(freezable);
		struct task_struct *t = kthread_create_on_cpu(freezable_waiter, &w, 2, "waiter/%u");
		ASSERT_FALSE(IS_ERR(t));
		wake_up_process(t);
		ASSERT_TRUE(wait_until([&] { return w.ready.load() && asleep(t, TASK_INTERRUPTIBLE); }));
		{
			system_freeze freeze(true);
			freeze.thaw_on_end(t);
			EXPECT_EQ(freeze_task(t), freezable);
			if (freezable) {
				ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
				// Asked again: it is frozen already.
				EXPECT_FALSE(freeze_task(t));
				// Its condition comes true while it is frozen: it stays frozen.
				w.go = true;
				wake_up(&w.wq);
				settle();
				EXPECT_TRUE(frozen(t));
				EXPECT_EQ(w.woke.load(), 0);
			} else {
				settle();
				EXPECT_FALSE(frozen(t));
				EXPECT_TRUE(asleep(t, TASK_INTERRUPTIBLE));
			}
		}
		// Thawed, it goes back to its wait or finds it over.
		w.go = true;
		wake_up(&w.wq);
		ASSERT_TRUE(wait_until([&] { return w.woke.load() == 1; }));
		EXPECT_FALSE(frozen(t));
		EXPECT_EQ(kthread_stop(t), 0);
	}
}

// A freezable thread's loop, as kthread workers and the like have it.
int freezable_loop(void *arg)
{
	auto *frozen_times = static_cast<std::atomic<int> *>(arg);
	set_freezable();
	bool was_frozen = false;
	while (!kthread_freezable_should_stop(&was_frozen)) {
		if (was_frozen)
			(*frozen_times)++;
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 40 + frozen_times->load();
}

TEST(Freezer, AFrozenThreadLeavesTheRefrigeratorWhenStopped)
{
	std::atomic<int> frozen_times{0};
	struct task_struct *t = kthread_create_on_cpu(freezable_loop, &frozen_times, 3, "loop/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return asleep(t, TASK_INTERRUPTIBLE); }));

	// Frozen and thawed: the loop is told it was frozen.
	{
		system_freeze freeze(true);
		freeze.thaw_on_end(t);
		ASSERT_TRUE(freeze_task(t));
		ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
	}
	ASSERT_TRUE(wait_until([&] { return frozen_times.load() == 1 && asleep(t, TASK_INTERRUPTIBLE); }));

	// Stopped while frozen, with the freeze still on: it leaves to see the stop.
	system_freeze freeze(true);
	ASSERT_TRUE(freeze_task(t));
	ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
	EXPECT_EQ(kthread_stop(t), 41);
}

struct skipper {
	std::atomic<bool> asleep{false};
	std::atomic<bool> woke{false};
	std::atomic<bool> was_frozen_after{false};
};

// Sleeps counted as frozen; freezes for real when its sleep ends during a freeze.
int skip_sleeper(void *arg)
{
	auto *s = static_cast<skipper *>(arg);
	set_freezable();
	set_current_state(TASK_INTERRUPTIBLE);
	s->asleep = true;
	freezable_schedule();
	s->woke = true;
	return 0;
}

TEST(Freezer, ASleepCountedAsFrozenFreezesWhenItEnds)
{
	skipper s;
	struct task_struct *t = kthread_create_on_cpu(skip_sleeper, &s, 1, "skip/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return s.asleep.load() && asleep(t, TASK_INTERRUPTIBLE); }));
	EXPECT_TRUE(freezer_should_skip(t));
	system_freeze freeze(true);
	freeze.thaw_on_end(t);
	// Not woken by the freezer: it counts as frozen as it sleeps.
	EXPECT_FALSE(freeze_task(t));
	settle();
	EXPECT_TRUE(asleep(t, TASK_INTERRUPTIBLE));
	// Its own wake-up ends the sleep, and it freezes on the way out.
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
	EXPECT_FALSE(s.woke.load());
	EXPECT_FALSE(freezer_should_skip(t));
	freeze.end();
	ASSERT_TRUE(wait_until([&] { return s.woke.load(); }));
	EXPECT_EQ(kthread_stop(t), 0);
}

// Opts in while a freeze is on: frozen at once.
int late_opt_in(void *arg)
{
	static_cast<std::atomic<int> *>(arg)->store(set_freezable() ? 1 : 2);
	return 0;
}

TEST(Freezer, OptingInDuringAFreezeFreezesAtOnce)
{
	std::atomic<int> result{0};
	struct task_struct *t = kthread_create_on_cpu(late_opt_in, &result, 2, "late/%u");
	ASSERT_FALSE(IS_ERR(t));
	{
		system_freeze freeze(true);
		freeze.thaw_on_end(t);
		wake_up_process(t);
		ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
		EXPECT_EQ(result.load(), 0);
	}
	ASSERT_TRUE(wait_until([&] { return result.load() != 0; }));
	EXPECT_EQ(result.load(), 1);
	EXPECT_EQ(kthread_stop(t), 0);
}

struct sleeper_run {
	std::atomic<bool> asleep{false};
	std::atomic<bool> go{false};
	std::atomic<bool> resume{false};
	std::atomic<long> ret{99};
	// Times the sleeper looked at its condition: once per wake-up.
	std::atomic<int> looks{0};
	struct wait_queue_head wq;
	sleeper_run() { init_waitqueue_head(&wq); }
};

// A freezable thread in an uninterruptible sleep, which it must not leave for the freezer;
// it freezes at its next safe point.
int uninterruptible_sleeper(void *arg)
{
	auto *r = static_cast<sleeper_run *>(arg);
	set_freezable();
	r->asleep = true;
	wait_event(r->wq, (r->looks++, r->go.load()));
	r->ret = try_to_freeze();
	return 0;
}

TEST(Freezer, AnUninterruptibleSleepIsNotCutShort)
{
	sleeper_run r;
	struct task_struct *t = kthread_create_on_cpu(uninterruptible_sleeper, &r, 2, "unint/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return r.asleep.load() && asleep(t, TASK_UNINTERRUPTIBLE); }));
	int looks = r.looks.load();
	{
		system_freeze freeze(true);
		freeze.thaw_on_end(t);
		// It has to freeze, but is not woken for it.
		EXPECT_TRUE(freeze_task(t));
		settle();
		EXPECT_EQ(r.looks.load(), looks);
		EXPECT_FALSE(frozen(t));
		EXPECT_TRUE(asleep(t, TASK_UNINTERRUPTIBLE));
		r.go = true;
		wake_up(&r.wq);
		ASSERT_TRUE(wait_until([&] { return frozen(t) && asleep(t, TASK_UNINTERRUPTIBLE); }));
	}
	ASSERT_TRUE(wait_until([&] { return r.ret.load() != 99; }));
	// Frozen at that point, and thawed.
	EXPECT_EQ(r.ret.load(), 1);
	EXPECT_EQ(kthread_stop(t), 0);
}

// Plays a user task asleep in a system call: the freezer's wake-up looks like a signal.
int interruptible_sleeper(void *arg)
{
	auto *r = static_cast<sleeper_run *>(arg);
	r->asleep = true;
	r->ret = wait_event_interruptible(r->wq, r->go.load());
	while (!r->resume)
		cpu_relax();
	clear_thread_flag(TIF_SIGPENDING);
	return 0;
}

TEST(Freezer, AUserTaskIsSentTowardsUserSpaceAsBySignal)
{
	sleeper_run r;
	struct task_struct *t = kthread_create_on_cpu(interruptible_sleeper, &r, 3, "user/%u");
	ASSERT_FALSE(IS_ERR(t));
	wake_up_process(t);
	ASSERT_TRUE(wait_until([&] { return r.asleep.load() && asleep(t, TASK_INTERRUPTIBLE); }));
	// Not a kernel thread for the freezer's purposes while it sleeps; the user freeze
	// alone asks for it.
	t->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
	{
		system_freeze freeze(false);
		EXPECT_TRUE(freeze_task(t));
		ASSERT_TRUE(wait_until([&] { return r.ret.load() != 99; }));
	}
	EXPECT_EQ(r.ret.load(), -ERESTARTSYS);
	EXPECT_TRUE(test_ti_thread_flag(&t->thread_info, TIF_SIGPENDING));
	t->flags |= PF_KTHREAD | PF_NOFREEZE;
	r.resume = true;
	EXPECT_EQ(kthread_stop(t), 0);
}

} // namespace
