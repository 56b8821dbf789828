// CPU sets from a real program (usr/cgroup_cpuset.c) on four CPUs: a set of CPUs 2-3 on the
// default hierarchy holding four spinning threads there, its per-process files, an
// affinity outside it refused, the set as a partition through CPU hotplug; the old
// "cpuset" file system; a legacy hierarchy of cpuset and freezer with a group refusing a
// task for want of CPUs, a frozen group, and a task handed up when its group's CPUs went.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cgroup_cpuset_slots.h"

KTEST_INCBIN(cgroup_cpuset_a64, OMBRI_USR_DIR "/cgroup_cpuset.a64.exec");

namespace {

exec_program::results last;

void sets_partitions_and_legacy_mounts(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/cgroup_cpuset.a64", cgroup_cpuset_a64, cgroup_cpuset_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CS_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{CS_ENABLE, 7},
		{CS_PIN_CPUS, 3},
		{CS_PIN_EFFECTIVE, 1},
		{CS_ROOT_EFFECTIVE, 1},
		{CS_MOVE, -1}, // the pid's length, checked below
		{CS_AFFINITY_OK, 4},
		{CS_ONLY_2_3, 4},
		{CS_SEEN, 0xc},
		{CS_PROC_CPUSET, 1},
		{CS_MEMS_LIST, 1},
		{CS_SETAFF_0, -EINVAL},
		{CS_PARTITION, 4},
		{CS_ROOT_AFTER, 1},
		{CS_OFF3, 1},
		{CS_PIN_2, 1},
		{CS_OFF2, 1},
		{CS_INVALID, 1},
		{CS_ON2, 1},
		{CS_ON3, 1},
		{CS_ROOT_AGAIN, 1},
		{CS_PIN_AGAIN, 1},
		{CS_ROOT_KEPT, 1},
		{CS_V2_CLEAN, 1},
		{CS_OLD_MOUNT, 0},
		{CS_OLD_FILES, 1},
		{CS_OLD_AGENT, 1},
		{CS_LG_MOUNT, 0},
		{CS_LG_PROC, 1},
		{CS_LG_SETUP, 1},
		{CS_LG_EMPTY, -ENOSPC},
		{CS_LG_MOVE, -1},
		{CS_LG_CGROUP, 1},
		{CS_LG_FROZEN, 1},
		{CS_LG_THAWED, 6},
		{CS_LG_MOVE_Y, -1},
		{CS_LG_EVACUATED, 1},
		{CS_LG_CLEAN, 1},
	};
	pr_info("cgroup_cpuset: /proc/cgroups read:\n%s", reinterpret_cast<const char *>(last.bytes) + CS_PROC_CGROUPS * 8);
	pr_info("cgroup_cpuset: the child's cgroup file read:\n%s",
		reinterpret_cast<const char *>(last.bytes) + CS_CHILD_CGROUP * 8);
	for (const auto &a : answers) {
		s64 got = last.slot(a.slot);
		// A move writes the pid's digits: any length from 1 on.
		bool ok = a.want == -1 ? got > 0 : got == a.want;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot, (long long)got,
				   (long long)a.want);
	}
}

const struct ktest_case cgroup_cpuset_cases[] = {
	KTEST_CASE(sets_partitions_and_legacy_mounts),
	{},
};

} // namespace

KTEST_SUITE(cgroup_cpuset, cgroup_cpuset_cases);
