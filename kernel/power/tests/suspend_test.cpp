// System sleep on the host's machine: the "power" directory's files and their refusals, user
// wake locks, freezing with its back-off on the virtual clock, pm_suspend through a fake
// platform table and through suspend-to-idle woken by another task, PM notifiers, the
// statistics, and the wakeup reasons with their files.
#include <atomic>
#include <mutex>
#include <thread>

#include "../../../drivers/base/power/tests/pm_fixture.h"
#include "../../../lib/tests/console_text.h"
#include "../../locking/tests/sleepers.h"
#include "../../tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cpu.h>
#include <ombri/freezer.h>
#include <ombri/irqflags.h>
#include <ombri/kobject.h>
#include <ombri/kthread.h>
#include <ombri/notifier.h>
#include <ombri/pm.h>
#include <ombri/pm_wakeup.h>
#include <ombri/console.h>
#include <ombri/reboot.h>
#include <ombri/suspend.h>
#include <ombri/syscore_ops.h>
#include <ombri/wakeup_reason.h>

extern "C" int ksysfs_init(void);

namespace {

using devmodel_test::captured;
using devmodel_test::test_bus;
using pm_test::pm_device;

// ---- the virtual clock while the test's task sleeps ----
//
// Each tick posted to CPU 1 (where the bodies run) is a quarter of a millisecond: the
// clock moves and the high-resolution queue runs, so the freezer's back-off sleeps end by
// their timers. A host thread posts ticks only while the body's task is asleep.

constexpr u64 TICK_STEP_NS = 250000;
std::atomic<unsigned long> body_ticks;
std::atomic<struct task_struct *> watched;
// The ticks of each sleep of the watched task, while measuring.
std::mutex gaps_lock;
std::vector<unsigned int> gaps;
std::atomic<bool> measuring;
unsigned int ticks_this_sleep;
// A hard wake-up the tick handler reports at this tick (0: none), as an interrupt would.
std::atomic<unsigned long> wake_at_tick;

bool task_asleep(struct task_struct *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) != TASK_RUNNING &&
	       !__atomic_load_n(&t->on_rq, __ATOMIC_ACQUIRE);
}

void body_tick(void)
{
	sleepers::wheel_tick();
	struct task_struct *t = watched.load();
	if (!t || smp_processor_id() != 1)
		return;
	time_fixture::advance_ns(TICK_STEP_NS);
	hrtimer_run_queues();
	ticks_this_sleep++;
	if (!task_asleep(t)) {
		if (measuring) {
			std::lock_guard<std::mutex> g(gaps_lock);
			gaps.push_back(ticks_this_sleep);
		}
		ticks_this_sleep = 0;
	}
	body_ticks++;
	if (wake_at_tick && body_ticks == wake_at_tick) {
		wake_at_tick = 0;
		pm_system_wakeup();
	}
}

// Ticks CPU 1 from a host thread whenever the current task sleeps, for a block.
struct clock_runs {
	std::atomic<bool> stop{false};
	std::thread th;
	clock_runs()
	{
		ticks_this_sleep = 0;
		watched = current;
		host_set_tick_handler(body_tick);
		th = std::thread([this] {
			while (!stop) {
				struct task_struct *t = watched.load();
				if (t && task_asleep(t)) {
					unsigned long before = body_ticks.load();
					host_post_interrupt(1, HOST_IRQ_TICK);
					for (int i = 0; i < 100000 && body_ticks.load() == before && !stop; i++)
						std::this_thread::yield();
				} else {
					std::this_thread::yield();
				}
			}
		});
	}
	~clock_runs()
	{
		stop = true;
		th.join();
		watched = nullptr;
		host_set_tick_handler(sleepers::wheel_tick);
	}
};

// ---- start-up ----

void run(std::function<void()> fn)
{
	pm_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			if (!kernel_kobj)
				ASSERT_EQ(ksysfs_init(), 0);
			ASSERT_EQ(pm_init(), 0);
			ASSERT_EQ(wakeup_reason_init(), 0);
			// The messages of a suspend stay on the console.
			console_suspend_enabled = false;
		}
		fn();
	});
}

struct power_files : sysfs_mount {
	std::string get(const char *name) { return read(power_kobj, name); }
	ssize_t put(const char *name, const std::string &text) { return write(power_kobj, name, text); }
	std::string reason(const char *name) { return read(kernel_kobj, (std::string("wakeup_reasons/") + name).c_str()); }
};

std::string log_of(std::function<void()> fn) { return captured(std::move(fn)); }

// ---- tasks that freeze and one that will not ----

struct kthread_box {
	struct task_struct *task = nullptr;
	struct completion release;
	std::atomic<bool> started{false};
};

// Parks in the freezer whenever asked, until told to stop.
int park_when_asked(void)
{
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		schedule();
		try_to_freeze();
	}
	return 0;
}

// A freezable kernel thread that freezes whenever asked.
int cooperating(void *arg)
{
	auto *box = static_cast<kthread_box *>(arg);
	set_freezable();
	box->started = true;
	return park_when_asked();
}

// A freezable kernel thread asleep where it may not be frozen, until released.
int refusing(void *arg)
{
	auto *box = static_cast<kthread_box *>(arg);
	set_freezable();
	box->started = true;
	wait_for_completion(&box->release);
	return park_when_asked();
}

struct kthread_on {
	kthread_box box;
	kthread_on(int (*fn)(void *), unsigned int cpu, const char *name)
	{
		init_completion(&box.release);
		box.task = pinned_task(fn, &box, cpu, name);
		wake_up_process(box.task);
		EXPECT_TRUE(wait_until([&] { return box.started.load() && task_asleep(box.task); }));
	}
	~kthread_on()
	{
		complete(&box.release);
		kthread_stop(box.task);
	}
};

// ---- the files ----

TEST(PowerFiles, ReadsWithoutPlatformSleep)
{
	run([] {
		power_files f;
		EXPECT_EQ(f.get("state"), "freeze mem\n");
		EXPECT_EQ(f.get("mem_sleep"), "[s2idle]\n");
		EXPECT_EQ(f.get("pm_async"), "1\n");
		EXPECT_EQ(f.get("pm_freeze_timeout"), "20000\n");
		unsigned int count;
		ASSERT_TRUE(pm_get_wakeup_count(&count, false));
		EXPECT_EQ(f.get("wakeup_count"), std::to_string(count) + "\n");
		EXPECT_EQ(f.get("suspend_stats/last_failed_step"), "\n");
	});
}

TEST(PowerFiles, BadInputGetsItsError)
{
	run([] {
		power_files f;
		unsigned int count;
		ASSERT_TRUE(pm_get_wakeup_count(&count, false));
		struct row {
			const char *file;
			std::string text;
			ssize_t result;
		} rows[] = {
			{"state", "disk", -ENOSYS},
			{"state", "disk\n", -ENOSYS},
			{"state", "diskx", -EINVAL},
			{"state", "\n", -EINVAL},
			{"state", "standby", -EINVAL},
			{"mem_sleep", "deep", -EINVAL},
			{"mem_sleep", "s2idle\n", 7},
			{"pm_async", "2", -EINVAL},
			{"pm_async", "-1", -EINVAL},
			{"pm_async", "0\n", 2},
			{"pm_async", "1", 1},
			{"wakeup_count", "abc", -EINVAL},
			{"wakeup_count", std::to_string(count + 1), -EINVAL},
			{"wake_lock", " 5", -EINVAL},
			{"wake_lock", "\n", -EINVAL},
			{"wake_lock", "x 12a", -EINVAL},
			{"wake_lock", "x -5", -EINVAL},
			{"wake_unlock", "nosuchlock", -EINVAL},
			{"wake_unlock", "\n", -EINVAL},
			{"pm_freeze_timeout", "-1", -EINVAL},
			{"pm_freeze_timeout", "10s", -EINVAL},
			{"pm_freeze_timeout", "4294967296", -EINVAL},
			{"pm_freeze_timeout", "4294967295", 10},
			{"pm_freeze_timeout", "20000\n", 6},
		};
		for (auto &r : rows)
			EXPECT_EQ(f.put(r.file, r.text), r.result) << r.file << " \"" << r.text << "\"";
		EXPECT_EQ(f.get("pm_freeze_timeout"), "20000\n");
		EXPECT_EQ(f.get("pm_async"), "1\n");
		// The current count is taken back and enables the check for the next suspend; a
		// stale one turns it off again.
		EXPECT_EQ(f.put("wakeup_count", std::to_string(count)), (ssize_t)std::to_string(count).size());
		EXPECT_FALSE(pm_wakeup_pending());
		EXPECT_FALSE(pm_save_wakeup_count(count + 1000));
		{
			cred_test::without_capability no_block(CAP_BLOCK_SUSPEND);
			EXPECT_EQ(f.put("wake_lock", "x"), -EPERM);
			EXPECT_EQ(f.put("wake_unlock", "x"), -EPERM);
		}
	});
}

TEST(PowerFiles, WakeLocksHoldUntilUnlockedOrForTheirTime)
{
	run([] {
		power_files f;
		ASSERT_EQ(f.put("wake_lock", "held"), 4);
		EXPECT_EQ(f.get("wake_lock"), "held \n");
		EXPECT_EQ(f.put("wake_unlock", "held\n"), 5);
		EXPECT_EQ(f.get("wake_lock"), "\n");
		EXPECT_EQ(f.get("wake_unlock"), "held \n");

		// 5 s in ns: active until the 5000 ms are over, inactive once the timer wheel's
		// bucket of that distance (64 jiffies wide) has run.
		u64 start = jiffies_64;
		ASSERT_EQ(f.put("wake_lock", "x 5000000000"), 12);
		EXPECT_EQ(f.get("wake_lock"), "x \n");
		jiffies_64 = start + msecs_to_jiffies(5000) - 2;
		jiffy_passes();
		EXPECT_EQ(f.get("wake_lock"), "x \n");
		jiffies_64 = start + msecs_to_jiffies(5000) + 63;
		jiffy_passes();
		EXPECT_EQ(f.get("wake_lock"), "\n");
		EXPECT_EQ(f.get("wake_unlock"), "held x \n");

		// A hold beyond the millisecond count's range is the longest it holds, not a wrap
		// to 1 ms; one nanosecond more than a whole millisecond is one millisecond more.
		for (const char *text : {"big 4294967296000001", "edge 4294967295000000", "ns 1000001"}) {
			ASSERT_EQ(f.put("wake_lock", text), (ssize_t)strlen(text)) << text;
		}
		jiffy_passes();
		jiffy_passes();
		EXPECT_EQ(f.get("wake_lock"), "big edge \n");
		for (const char *name : {"big", "edge"})
			EXPECT_EQ(f.put("wake_unlock", name), (ssize_t)strlen(name));
	});
}

TEST(PowerFiles, AHundredInactiveWakeLocksAtMost)
{
	run([] {
		power_files f;
		ASSERT_EQ(f.put("wake_lock", "keeper"), 6);
		// Made newest name first, so that the least recently changed is last by name.
		for (int i = 199; i >= 100; i--) {
			std::string name = "w" + std::to_string(i);
			ASSERT_EQ(f.put("wake_lock", name), (ssize_t)name.size());
			pm_test::pass_ms(1);
			ASSERT_EQ(f.put("wake_unlock", name), (ssize_t)name.size());
			pm_test::pass_ms(1);
		}
		std::string inactive = f.get("wake_unlock");
		// Earlier cases' inactive records count too: the oldest go first.
		EXPECT_NE(inactive.find("w100 "), std::string::npos);
		ASSERT_EQ(f.put("wake_lock", "w200"), 4);
		inactive = f.get("wake_unlock");
		EXPECT_EQ(inactive.find("w199 "), std::string::npos) << inactive;
		EXPECT_NE(inactive.find("w198 "), std::string::npos) << inactive;
		EXPECT_EQ(vfs_test::count_of(inactive, " "), 99u) << inactive;
		EXPECT_EQ(f.put("wake_unlock", "w199"), -EINVAL);
		// Active records stay, however old.
		EXPECT_NE(f.get("wake_lock").find("keeper "), std::string::npos);
		EXPECT_EQ(f.put("wake_unlock", "keeper"), 6);
		EXPECT_EQ(f.put("wake_unlock", "w200"), 4);
	});
}

// ---- freezing ----

TEST(Freezing, CooperatingTasksFreezeAndThaw)
{
	run([] {
		kthread_on a(cooperating, 2, "coop/%u"), b(cooperating, 3, "coop/%u");
		clock_runs clock;
		std::string log = log_of([&] {
			current->flags |= PF_SUSPEND_TASK;
			ASSERT_EQ(freeze_processes(), 0);
			ASSERT_EQ(freeze_kernel_threads(), 0);
			EXPECT_TRUE(frozen(a.box.task) && frozen(b.box.task));
			thaw_processes();
		});
		log = console_text::without_prefixes(log);
		EXPECT_TRUE(wait_until([&] { return !frozen(a.box.task) && !frozen(b.box.task); }));
		EXPECT_NE(log.find("Freezing user space processes ... (elapsed 0.00"), std::string::npos) << log;
		size_t user = log.find("Freezing user space processes");
		size_t oom = log.find("OOM killer disabled.");
		size_t kernel = log.find("Freezing remaining freezable tasks ... (elapsed 0.00");
		EXPECT_TRUE(user < oom && oom < kernel && kernel != std::string::npos) << log;
		EXPECT_NE(log.find("seconds) done.\nOOM killer disabled."), std::string::npos) << log;
		EXPECT_NE(log.find("Restarting tasks ... done."), std::string::npos) << log;
		EXPECT_FALSE(current->flags & PF_SUSPEND_TASK);
	});
}

TEST(Freezing, ARefusingTaskFailsAfterTheTimeoutWithTheBackOff)
{
	run([] {
		kthread_on stuck(refusing, 2, "stuck/%u");
		unsigned int saved = freeze_timeout_msecs;
		freeze_timeout_msecs = 1000;
		std::string log;
		{
			clock_runs clock;
			{
				std::lock_guard<std::mutex> g(gaps_lock);
				gaps.clear();
			}
			log = log_of([&] {
				ASSERT_EQ(freeze_processes(), 0);
				measuring = true;
				EXPECT_EQ(freeze_kernel_threads(), -EBUSY);
				measuring = false;
				thaw_processes();
			});
		}
		freeze_timeout_msecs = saved;
		log = console_text::without_prefixes(log);
		EXPECT_NE(log.find("Freezing of tasks failed after 1.00"), std::string::npos) << log;
		EXPECT_NE(log.find("seconds (1 tasks refusing to freeze, wq_busy=0):\n"), std::string::npos) << log;
		EXPECT_NE(log.find("Restarting kernel threads ... done."), std::string::npos) << log;
		EXPECT_NE(log.find("Restarting tasks ... done."), std::string::npos) << log;
		EXPECT_FALSE(frozen(stuck.box.task));
		// Half to all of 1, 2, 4, 8, 8 ms, in quarter-millisecond ticks.
		std::lock_guard<std::mutex> g(gaps_lock);
		ASSERT_GE(gaps.size(), 5u);
		unsigned int interval_ticks[] = {4, 8, 16, 32, 32};
		for (unsigned int i = 0; i < 5; i++) {
			EXPECT_GE(gaps[i], interval_ticks[i] / 2) << i;
			EXPECT_LE(gaps[i], interval_ticks[i]) << i;
		}
	});
}

TEST(Freezing, AWakeupAbortsWithinOneInterval)
{
	run([] {
		kthread_on stuck(refusing, 2, "stuck/%u");
		unsigned long woken_at = 0, aborted_at = 0;
		std::string log;
		{
			clock_runs clock;
			log = log_of([&] {
				ASSERT_EQ(freeze_processes(), 0);
				// A hard wake-up 10 ms into the kernel threads' freezing.
				woken_at = body_ticks.load() + 40;
				wake_at_tick = woken_at;
				EXPECT_EQ(freeze_kernel_threads(), -EBUSY);
				aborted_at = body_ticks.load();
				thaw_processes();
			});
		}
		pm_wakeup_clear(0);
		log = console_text::without_prefixes(log);
		EXPECT_NE(log.find("Freezing of tasks aborted after 0.0"), std::string::npos) << log;
		EXPECT_EQ(log.find("failed after"), std::string::npos) << log;
		// At most one back-off interval (8 ms, 32 ticks) after the event.
		EXPECT_GE(aborted_at, woken_at);
		EXPECT_LE(aborted_at - woken_at, 32u);
	});
}

// ---- the transition ----

std::mutex journal_lock;
std::vector<std::string> journal;
void note(const std::string &what)
{
	std::lock_guard<std::mutex> g(journal_lock);
	journal.push_back(what);
}
std::string journal_text()
{
	std::lock_guard<std::mutex> g(journal_lock);
	std::string s;
	for (auto &e : journal)
		s += (s.empty() ? "" : ", ") + e;
	return s;
}
void journal_clear()
{
	std::lock_guard<std::mutex> g(journal_lock);
	journal.clear();
}

// The device phases' part of the journal.
std::map<std::string, int> dev_answers;
int dev_note(const char *phase, struct device *dev)
{
	std::string key = std::string(phase) + " " + dev_name(dev);
	note(key);
	auto a = dev_answers.find(key);
	return a == dev_answers.end() ? 0 : a->second;
}
const struct dev_pm_ops journal_ops = {
	.prepare = [](struct device *d) { return dev_note("prepare", d); },
	.complete = [](struct device *d) { (void)dev_note("complete", d); },
	.suspend = [](struct device *d) { return dev_note("suspend", d); },
	.resume = [](struct device *d) { return dev_note("resume", d); },
	.suspend_late = [](struct device *d) { return dev_note("suspend_late", d); },
	.resume_early = [](struct device *d) { return dev_note("resume_early", d); },
	.suspend_noirq = [](struct device *d) { return dev_note("suspend_noirq", d); },
	.resume_noirq = [](struct device *d) { return dev_note("resume_noirq", d); },
};
struct device_type journal_type = {.name = "suspendtest", .pm = &journal_ops};

std::atomic<int> enter_result;
std::atomic<bool> again_once;
const struct platform_suspend_ops fake_ops = {
	.valid = [](suspend_state_t s) { note("valid " + std::to_string(s)); return (int)(s == PM_SUSPEND_STANDBY || s == PM_SUSPEND_MEM); },
	.begin = [](suspend_state_t s) { note("begin " + std::to_string(s)); return 0; },
	.prepare = [] { note("prepare"); return 0; },
	.prepare_late = [] { note("prepare_late"); return 0; },
	.enter =
		[](suspend_state_t s) {
			note("enter " + std::to_string(s) + " cpus " + std::to_string(num_online_cpus()) +
			     (irqs_disabled() ? " irqs off" : " irqs on") +
			     (system_state == SYSTEM_SUSPEND ? " suspend" : ""));
			return enter_result.load();
		},
	.wake = [] { note("wake"); },
	.finish = [] { note("finish"); },
	.suspend_again = [] { note("suspend_again"); return again_once.exchange(false); },
	.end = [] { note("end"); },
	.recover = [] { note("recover"); },
};

struct syscore_ops journal_syscore = {
	.suspend = [] { note("syscore_suspend"); return 0; },
	.resume = [] { note("syscore_resume"); },
};

// Platform sleep is offered for a block; its labels are taken back afterwards.
struct platform_sleep {
	platform_sleep(const char *default_label)
	{
		char label[16];
		snprintf(label, sizeof(label), "%s", default_label);
		mem_sleep_default_setup(label);
		suspend_set_ops(&fake_ops);
		register_syscore_ops(&journal_syscore);
		journal_clear();
	}
	~platform_sleep()
	{
		unregister_syscore_ops(&journal_syscore);
		suspend_set_ops(nullptr);
		state_labels[PM_SUSPEND_STANDBY] = nullptr;
		mem_sleep_labels[PM_SUSPEND_STANDBY] = mem_sleep_labels[PM_SUSPEND_MEM] = nullptr;
		mem_sleep_current = PM_SUSPEND_TO_IDLE;
		mem_sleep_default = PM_SUSPEND_MAX;
	}
};

// The platform path takes the secondary CPUs down: the suspending task runs on CPU 0.
void run_on_cpu0(std::function<void()> fn)
{
	run([] {});
	kernfs_test::run_in_task(std::move(fn), 0);
}

TEST(Suspend, ThePlatformTableSeesItsOperationsInOrder)
{
	run_on_cpu0([] {
		test_bus bus("suspendbus");
		pm_device d(&bus.bus, "sus-dev", nullptr, &journal_type);
		platform_sleep deep("deep");
		power_files f;
		EXPECT_EQ(f.get("state"), "freeze standby mem\n");
		EXPECT_EQ(f.get("mem_sleep"), "s2idle shallow [deep]\n");
		journal_clear();
		enter_result = 0;
		again_once = false;
		int success = suspend_stats.success;
		std::string log = log_of([&] { EXPECT_EQ(f.put("state", "mem\n"), 4); });
		EXPECT_EQ(journal_text(),
			  "valid 3, begin 3, prepare sus-dev, suspend sus-dev, prepare, suspend_late sus-dev, "
			  "suspend_noirq sus-dev, prepare_late, syscore_suspend, enter 3 cpus 1 irqs off suspend, "
			  "syscore_resume, wake, resume_noirq sus-dev, resume_early sus-dev, finish, suspend_again, "
			  "resume sus-dev, complete sus-dev, end");
		EXPECT_EQ(suspend_stats.success, success + 1);
		EXPECT_EQ(num_online_cpus(), 4u);
		EXPECT_EQ(system_state, SYSTEM_RUNNING);
		EXPECT_EQ(pm_suspend_target_state, PM_SUSPEND_ON);
		EXPECT_NE(log.find("PM: suspend entry (deep)"), std::string::npos) << log;
		EXPECT_NE(log.find("PM: suspend exit"), std::string::npos) << log;

		// Asked again once, the platform enters twice.
		journal_clear();
		again_once = true;
		EXPECT_EQ(pm_suspend(PM_SUSPEND_STANDBY), 0);
		EXPECT_EQ(vfs_test::count_of(journal_text(), "enter 2"), 2u) << journal_text();

		// A wake-up during the noirq phase: the platform is not entered.
		journal_clear();
		dev_answers.clear();
		struct wakeup_source *ws = wakeup_source_register(nullptr, "sus-waker");
		unsigned int count;
		ASSERT_TRUE(pm_get_wakeup_count(&count, false));
		ASSERT_TRUE(pm_save_wakeup_count(count));
		static struct wakeup_source *waker;
		waker = ws;
		static const struct dev_pm_ops waking_ops = {
			.suspend_noirq = [](struct device *d) { pm_wakeup_ws_event(waker, 0, false); return 0; },
		};
		static struct device_type waking_type = {.name = "suspendwake", .pm = &waking_ops};
		pm_device w(&bus.bus, "sus-wake", nullptr, &waking_type);
		int fail = suspend_stats.fail;
		EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EBUSY);
		EXPECT_EQ(journal_text().find("enter"), std::string::npos) << journal_text();
		EXPECT_NE(journal_text().find("wake, "), std::string::npos) << journal_text();
		EXPECT_EQ(suspend_stats.fail, fail + 1);
		wakeup_source_unregister(ws);
	});
}

// A PM notifier that refuses the preparation.
std::vector<std::string> notified;
int nb_call(const char *who, unsigned long event, int answer)
{
	notified.push_back(std::string(who) + (event == PM_SUSPEND_PREPARE ? " prepare" : " post"));
	return event == PM_SUSPEND_PREPARE ? answer : NOTIFY_DONE;
}
struct notifier_block nb_first = {
	.notifier_call = [](struct notifier_block *, unsigned long e, void *) { return nb_call("first", e, NOTIFY_OK); },
	.next = nullptr,
	.priority = 30,
};
struct notifier_block nb_refuses = {
	.notifier_call = [](struct notifier_block *, unsigned long e, void *) {
		return nb_call("refuses", e, notifier_from_errno(-EIO));
	},
	.next = nullptr,
	.priority = 20,
};
struct notifier_block nb_last = {
	.notifier_call = [](struct notifier_block *, unsigned long e, void *) { return nb_call("last", e, NOTIFY_OK); },
	.next = nullptr,
	.priority = 10,
};

TEST(Suspend, RefusalsAndTheStatisticsTheyLeave)
{
	run([] {
		power_files f;
		// Out-of-range states: refused without a word.
		for (int state : {PM_SUSPEND_ON, PM_SUSPEND_MAX, -1}) {
			std::string log = log_of([&] { EXPECT_EQ(pm_suspend(state), -EINVAL) << state; });
			EXPECT_EQ(log.find("PM: "), std::string::npos) << log;
		}
		// Without the platform's table only suspend-to-idle is there.
		EXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EINVAL);

		// A notifier's refusal: only those already called hear the end.
		ASSERT_EQ(register_pm_notifier(&nb_first), 0);
		ASSERT_EQ(register_pm_notifier(&nb_refuses), 0);
		ASSERT_EQ(register_pm_notifier(&nb_last), 0);
		notified.clear();
		EXPECT_EQ(f.put("state", "freeze"), -EIO);
		EXPECT_EQ(notified, (std::vector<std::string>{"first prepare", "refuses prepare", "first post"}));
		unregister_pm_notifier(&nb_first);
		unregister_pm_notifier(&nb_refuses);
		unregister_pm_notifier(&nb_last);
		EXPECT_EQ(f.get("suspend_stats/last_failed_errno"), "-5\n");

		// Two device failures: the second error and step are the last ones.
		test_bus bus("suspendfail");
		pm_device d(&bus.bus, "sus-fail", nullptr, &journal_type);
		dev_answers = {{"suspend sus-fail", -EIO}};
		int failed_suspend = suspend_stats.failed_suspend;
		EXPECT_EQ(pm_suspend(PM_SUSPEND_TO_IDLE), -EIO);
		EXPECT_EQ(f.get("suspend_stats/last_failed_step"), "suspend\n");
		EXPECT_EQ(suspend_stats.failed_suspend, failed_suspend + 1);
		dev_answers = {{"suspend_noirq sus-fail", -ENODEV}};
		EXPECT_EQ(pm_suspend(PM_SUSPEND_TO_IDLE), -ENODEV);
		dev_answers.clear();
		EXPECT_EQ(f.get("suspend_stats/last_failed_errno"), "-19\n");
		EXPECT_EQ(f.get("suspend_stats/last_failed_step"), "suspend_noirq\n");
		EXPECT_EQ(f.get("suspend_stats/last_failed_dev"), "sus-fail\n");
		// The first reason of the suspend is the callback's.
		std::string reason = f.reason("last_resume_reason");
		EXPECT_EQ(reason.rfind("Abort: Callback failed on sus-fail in ", 0), 0u) << reason;
		EXPECT_NE(reason.find(" returned -19"), std::string::npos) << reason;

		// The count written back, then a wake lock: freezing is aborted, and says why.
		kthread_on stuck(refusing, 2, "stuck/%u");
		clock_runs clock;
		unsigned int count;
		ASSERT_TRUE(pm_get_wakeup_count(&count, false));
		ASSERT_EQ(f.put("wakeup_count", std::to_string(count)), (ssize_t)std::to_string(count).size());
		ASSERT_EQ(f.put("wake_lock", "blocker"), 7);
		int failed_freeze = suspend_stats.failed_freeze;
		std::string log = log_of([&] { EXPECT_EQ(f.put("state", "freeze"), -EBUSY); });
		EXPECT_EQ(f.put("wake_unlock", "blocker"), 7);
		EXPECT_NE(log.find("Freezing of tasks aborted after"), std::string::npos) << log;
		EXPECT_EQ(suspend_stats.failed_freeze, failed_freeze + 1);
		EXPECT_EQ(f.get("suspend_stats/last_failed_step"), "freeze\n");
		EXPECT_EQ(f.get("suspend_stats/last_failed_errno"), "-16\n");
		EXPECT_EQ(f.reason("last_resume_reason"), "Abort: Pending Wakeup Sources: blocker ");
		EXPECT_NE(log.find("Abort: Pending Wakeup Sources: blocker"), std::string::npos) << log;
	});
}

TEST(Suspend, TheSleepLockHolderMakesSuspendFailAtOnceButDoesNotStopFreezing)
{
	run([] {
		std::atomic<bool> held{false}, release{false};
		sim_task holder;
		holder.start(2, [&] {
			lock_system_sleep();
			held = true;
			while (!release)
				yield();
			unlock_system_sleep();
		});
		ASSERT_TRUE(wait_until([&] { return held.load(); }));
		std::string log = log_of([&] { EXPECT_EQ(pm_suspend(PM_SUSPEND_TO_IDLE), -EBUSY); });
		release = true;
		ASSERT_TRUE(holder.finish());
		EXPECT_EQ(log.find("Freezing"), std::string::npos) << log;

		// A freezable task that waits for the lock while tasks freeze counts as frozen.
		mutex_lock(&system_transition_mutex);
		std::atomic<bool> got{false};
		sim_task waiter;
		waiter.start(3, [&] {
			set_freezable();
			lock_system_sleep();
			got = true;
			unlock_system_sleep();
		});
		// It may spin on the lock for a while before it sleeps: either way it waits.
		bool waiting = wait_until([&] { return (READ_ONCE(waiter.task()->flags) & PF_FREEZER_SKIP) != 0; });
		if (!waiting)
			mutex_unlock(&system_transition_mutex);
		ASSERT_TRUE(waiting);
		{
			clock_runs clock;
			current->flags |= PF_SUSPEND_TASK;
			EXPECT_EQ(freeze_processes(), 0);
			EXPECT_EQ(freeze_kernel_threads(), 0);
			thaw_processes();
		}
		EXPECT_FALSE(got.load());
		mutex_unlock(&system_transition_mutex);
		ASSERT_TRUE(waiter.finish());
		EXPECT_TRUE(got.load());
	});
}

TEST(Suspend, SuspendToIdleUntilAHardWakeupEvent)
{
	run([] {
		power_files f;
		struct wakeup_source *ws = wakeup_source_register(nullptr, "s2idle-waker");
		std::atomic<bool> woke{false};
		sim_task waker;
		waker.start(2, [&] {
			while (!s2idle_entering())
				yield();
			pm_wakeup_ws_event(ws, 0, true);
			woke = true;
		});
		int success = suspend_stats.success;
		std::string log;
		{
			clock_runs clock;
			log = log_of([&] { EXPECT_EQ(f.put("state", "mem"), 3); });
		}
		ASSERT_TRUE(waker.finish());
		EXPECT_TRUE(woke.load());
		pm_wakeup_clear(0);
		wakeup_source_unregister(ws);
		log = console_text::without_prefixes(log);
		const char *in_order[] = {"PM: suspend entry (s2idle)", "Filesystems sync: ", "Freezing user space processes",
					  "OOM killer disabled.", "Freezing remaining freezable tasks", "OOM killer enabled.",
					  "Restarting tasks ... done.", "Resume cause unknown", "PM: suspend exit"};
		size_t at = 0;
		for (const char *line : in_order) {
			size_t found = log.find(line, at);
			EXPECT_NE(found, std::string::npos) << line << "\n" << log;
			if (found != std::string::npos)
				at = found;
		}
		EXPECT_EQ(suspend_stats.success, success + 1);
		EXPECT_EQ(f.get("suspend_stats/success"), std::to_string(suspend_stats.success) + "\n");
		// Time runs on through suspend-to-idle: none of it was spent asleep.
		std::string times = f.reason("last_suspend_time");
		EXPECT_EQ(times.substr(times.find(' ')), " 0.000000000\n") << times;
		EXPECT_EQ(times.find('.'), 1u) << times;
		EXPECT_EQ(times.size(), strlen("0.000000000 0.000000000\n")) << times;
	});
}

// ---- wakeup reasons ----

TEST(WakeupReasons, LeavesParentsAbortsAndDuplicates)
{
	run([] {
		power_files f;
		ASSERT_EQ(pm_notify(PM_SUSPEND_PREPARE), 0);
		// The controller woke the system, then its leaf came through it: the leaf is the reason.
		log_irq_wakeup_reason(40);
		log_threaded_irq_wakeup_reason(41, 40);
		log_threaded_irq_wakeup_reason(42, 40);
		log_irq_wakeup_reason(7);
		log_irq_wakeup_reason(7);
		log_irq_wakeup_reason(40);
		std::string log = log_of([] { pm_notify(PM_POST_SUSPEND); });
		EXPECT_EQ(f.reason("last_resume_reason"), "7 (unnamed)\n41 (unnamed)\n42 (unnamed)\n");
		EXPECT_NE(log.find("Resume caused by IRQ 7, (unnamed)\n"), std::string::npos) << log;
		EXPECT_NE(log.find("Resume caused by IRQ 41, (unnamed)\n"), std::string::npos) << log;
		EXPECT_EQ(log.find("IRQ 40"), std::string::npos) << log;
		// After the resume nothing is captured.
		log_irq_wakeup_reason(9);
		EXPECT_EQ(f.reason("last_resume_reason").find("9 "), std::string::npos);

		// An abort keeps its first text and later interrupts are ignored.
		ASSERT_EQ(pm_notify(PM_SUSPEND_PREPARE), 0);
		log_suspend_abort_reason("first %d", 1);
		log_suspend_abort_reason("second");
		log_irq_wakeup_reason(12);
		log_abnormal_wakeup_reason("odd");
		pm_notify(PM_POST_SUSPEND);
		EXPECT_EQ(f.reason("last_resume_reason"), "Abort: first 1");

		// An abnormal wake-up.
		ASSERT_EQ(pm_notify(PM_SUSPEND_PREPARE), 0);
		log_abnormal_wakeup_reason("unexpected HW IRQ %u", 100u);
		log = log_of([] { pm_notify(PM_POST_SUSPEND); });
		EXPECT_EQ(f.reason("last_resume_reason"), "-1 unexpected HW IRQ 100");
		EXPECT_NE(log.find("Resume caused by unexpected HW IRQ 100\n"), std::string::npos) << log;

		// No reason at all.
		ASSERT_EQ(pm_notify(PM_SUSPEND_PREPARE), 0);
		log = log_of([] { pm_notify(PM_POST_SUSPEND); });
		EXPECT_EQ(f.reason("last_resume_reason"), "");
		EXPECT_NE(log.find("Resume cause unknown\n"), std::string::npos) << log;
		// The two times of the last suspend, nanoseconds to nine places.
		ASSERT_EQ(pm_notify(PM_SUSPEND_PREPARE), 0);
		pm_test::pass_ms(1500);
		pm_notify(PM_POST_SUSPEND);
		EXPECT_EQ(f.reason("last_suspend_time"), "1.500000000 0.000000000\n");
	});
}

} // namespace
