// Suspend-to-idle on the machine: the files say what PSCI's probe offered, and a suspend to
// idle is woken by a 500 ms timer that reports a hard event on a wakeup source of its own;
// the runner checks the suspend's lines on the console.
#include "../../../fs/tests/kernel_mount.h"

#include <ombri/hrtimer.h>
#include <ombri/ktest.h>
#include <ombri/pm_wakeup.h>
#include <ombri/printk.h>
#include <ombri/string.h>
#include <ombri/suspend.h>

namespace {

struct wakeup_source *timer_ws;
struct hrtimer wake_timer;
bool fired;

enum hrtimer_restart wake_fn(struct hrtimer *)
{
	fired = true;
	pm_wakeup_ws_event(timer_ws, 0, true);
	return HRTIMER_NORESTART;
}

void files_say_what_was_offered(struct ktest *t)
{
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	if (!sys.mnt)
		return;
	char buf[128];
	KTEST_EXPECT(t, sys.read("power/state", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strcmp(buf, "freeze mem\n"));
	KTEST_EXPECT(t, sys.read("power/mem_sleep", buf, sizeof(buf)) > 0);
	// Without SYSTEM_SUSPEND only suspend-to-idle; with it "deep", chosen when the command
	// line names no default.
	KTEST_EXPECT(t, !strcmp(buf, suspend_ops ? "s2idle [deep]\n" : "[s2idle]\n"));
	pr_info("ktest: PSCI SYSTEM_SUSPEND %s\n", suspend_ops ? "offered" : "absent");
	KTEST_EXPECT(t, sys.read("power/pm_async", buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
	KTEST_EXPECT(t, sys.read("power/pm_freeze_timeout", buf, sizeof(buf)) > 0 && !strcmp(buf, "20000\n"));
	KTEST_EXPECT_EQ(t, sys.write("power/state", "disk", 4), -ENOSYS);
	KTEST_EXPECT_EQ(t, sys.write("power/state", "diskx", 5), -EINVAL);
	KTEST_EXPECT_EQ(t, sys.write("power/mem_sleep", "shallow", 7), -EINVAL);
}

void a_timer_wakes_suspend_to_idle(struct ktest *t)
{
	timer_ws = wakeup_source_register(nullptr, "ktest-s2idle");
	KTEST_EXPECT(t, timer_ws != NULL);
	if (!timer_ws)
		return;
	int success = suspend_stats.success;
	hrtimer_init(&wake_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	wake_timer.function = wake_fn;
	hrtimer_start(&wake_timer, ns_to_ktime(500 * NSEC_PER_MSEC), HRTIMER_MODE_REL);
	KTEST_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_TO_IDLE), 0);
	hrtimer_cancel(&wake_timer);
	KTEST_EXPECT(t, fired);
	KTEST_EXPECT_EQ(t, suspend_stats.success, success + 1);
	kernel_mount sys("sysfs");
	char buf[128];
	KTEST_EXPECT(t, sys.mnt && sys.read("power/suspend_stats/success", buf, sizeof(buf)) > 0);
	if (sys.mnt) {
		KTEST_EXPECT(t, !strcmp(buf, "1\n"));
		KTEST_EXPECT(t, sys.read("kernel/wakeup_reasons/last_suspend_time", buf, sizeof(buf)) > 0);
		pr_info("ktest: last_suspend_time %s", buf);
		// Time runs on through suspend-to-idle: none of it counts as asleep.
		const char *asleep = strchr(buf, ' ');
		KTEST_EXPECT(t, asleep && !strcmp(asleep, " 0.000000000\n"));
	}
	wakeup_source_unregister(timer_ws);
}

const struct ktest_case s2idle_cases[] = {
	KTEST_CASE(files_say_what_was_offered),
	KTEST_CASE(a_timer_wakes_suspend_to_idle),
	{},
};

} // namespace

KTEST_SUITE(s2idle, s2idle_cases);
