// The default hierarchy's freezer from a real program (usr/cgroup_freeze.c): a process of 16
// threads spinning in user space, and one sleeping in a loop, freezes within a second of "1"
// in "cgroup.freeze", spends no CPU time while frozen, runs again on "0" (the sleeper's
// interrupted sleep restarting), and dies of SIGKILL while frozen; the file
// refuses what is not 0 or 1.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cgroup_freeze_slots.h"

KTEST_INCBIN(cgroup_freeze_a64, OMBRI_USR_DIR "/cgroup_freeze.a64.exec");

namespace {

exec_program::results last;

void spinning_threads(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/cgroup_freeze.a64", cgroup_freeze_a64, cgroup_freeze_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(FZ_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{FZ_MOUNT, 0},
		{FZ_MKDIR, 0},
		{FZ_RUNNING, FZ_NR_THREADS},
		{FZ_FREEZE, 1},
		{FZ_FROZEN, 1},
		{FZ_TIMES_KEPT, 1},
		{FZ_TURNS_KEPT, 1},
		{FZ_SLEEPER_KEPT, 1},
		{FZ_SLEEPER_AGAIN, 1},
		{FZ_BAD_RANGE, -ERANGE},
		{FZ_BAD_WORD, -EINVAL},
		{FZ_BAD_KEPT, 1},
		{FZ_THAW, 1},
		{FZ_THAWED, 1},
		{FZ_TURNS_AGAIN, FZ_NR_THREADS},
		{FZ_KILL, 0},
		{FZ_KILL_STATUS, 9},
		{FZ_EMPTY, 1},
		{FZ_RMDIR, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	s64 ms = last.slot(FZ_FROZEN_MS);
	pr_info("cgroup_freeze: frozen after %lld ms\n", (long long)ms);
	KTEST_EXPECT(t, ms >= 0 && ms <= 1000);
}

const struct ktest_case cgroup_freeze_cases[] = {
	KTEST_CASE(spinning_threads),
	{},
};

} // namespace

KTEST_SUITE(cgroup_freeze, cgroup_freeze_cases);
