// The cpu controller and "cpu.stat" from a real program (usr/cpu_cgroup.c) on the default
// hierarchy: the controller's files below a group that enables it and none at the root, the
// controller in a thread root, two spinners whose run time adds up in their parent and
// splits into user and system time, the debug listing naming the spinner's group, a removal
// that keeps the parent's total, and refused clamp texts that change nothing.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cpu_cgroup_slots.h"

KTEST_INCBIN(cpu_cgroup_a64, OMBRI_USR_DIR "/cpu_cgroup.a64.exec");

namespace {

exec_program::results last;

void two_spinners(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/cpu_cgroup.a64", cpu_cgroup_a64, cpu_cgroup_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CC_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{CC_MOUNT, 0},
		{CC_ENABLE, 4},
		{CC_ROOT_NONE, 5},
		{CC_CHILD_FILES, 3},
		{CC_THREAD_ROOT, 4},
		{CC_SPINNERS, 2},
		{CC_DEBUG_PATH, 1},
		{CC_SUM, 1},
		{CC_SPLIT, 3},
		{CC_RMDIR, 0},
		{CC_RMDIR_KEPT, 1},
		{CC_BAD + 0, -ERANGE},
		{CC_BAD + 1, -ERANGE},
		{CC_BAD + 2, -EINVAL},
		{CC_BAD + 3, -EINVAL},
		{CC_BAD + 4, -ERANGE},
		{CC_BAD + 5, -ERANGE},
		{CC_BAD + 6, -EINVAL},
		{CC_BAD + 7, -EINVAL},
		{CC_BAD_KEPT, 2},
		{CC_SET, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	pr_info("cpu_cgroup: usage_usec a %lld b %lld c %lld\n", (long long)last.slot(CC_USAGE_A),
		(long long)last.slot(CC_USAGE_B), (long long)last.slot(CC_USAGE_C));
	// Each spinner ran for a second of its own CPU time.
	KTEST_EXPECT(t, last.slot(CC_USAGE_B) >= 1000000 && last.slot(CC_USAGE_C) >= 1000000);
}

const struct ktest_case cpu_cgroup_cases[] = {
	KTEST_CASE(two_spinners),
	{},
};

} // namespace

KTEST_SUITE(cpu_cgroup, cpu_cgroup_cases);
