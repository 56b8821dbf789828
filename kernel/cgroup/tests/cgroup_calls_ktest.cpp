// Control groups from a real user program of both ABIs (usr/cgroup_calls.c): the per-process
// "cgroup" file around the first mount of "cgroup2", groups entered, polled and removed, the
// listings of /sys/kernel/cgroup and /proc/cgroups, refused writes, threaded subtrees, cgroup
// namespaces with setns and their limit, and a delegated subtree under "nsdelegate".
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cgroup_calls_slots.h"

KTEST_INCBIN(cgroup_threads_a64, OMBRI_USR_DIR "/cgroup_threads.a64.exec");
KTEST_INCBIN(cgroup_threads_a32, OMBRI_USR_DIR "/cgroup_threads.a32.exec");
KTEST_INCBIN(cgroup_calls_a64, OMBRI_USR_DIR "/cgroup_calls.a64.exec");
KTEST_INCBIN(cgroup_calls_a32, OMBRI_USR_DIR "/cgroup_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/cgroup_calls.a32" : "/cgroup_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CG_DONE), 0x600d);

	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{CG_SYSFS, 0},
		{CG_BEFORE_EMPTY, 1},
		{CG_MOUNT, 0},
		{CG_AFTER_ROOT, 1},
		{CG_ROOT_LISTS, 1},
		{CG_MKDIR, 0},
		{CG_MOVE, 1},
		{CG_SELF_AB, 1},
		{CG_EVENTS_1, 1},
		{CG_ROOT_STAT, 1},
		{CG_RMDIR_BUSY, -EBUSY},
		{CG_POLL, 0x2},
		{CG_EVENTS_0, 1},
		{CG_ZOMBIE, 1},
		{CG_FEATURES, 1},
		{CG_DELEGATE, 1},
		{CG_PROC_CGROUPS, 1},
		{CG_BAD_PROCS, 3},
		{CG_BAD_PID, -ESRCH},
		{CG_BAD_KTHREAD, -EINVAL},
		{CG_BAD_SUBTREE, -EINVAL},
		{CG_BAD_TYPE, -EINVAL},
		{CG_BAD_DEPTH, 2},
		{CG_BAD_NAME, -EINVAL},
		{CG_BAD_KEPT, 1},
		{CG_THREADED, 8},
		{CG_TYPES, 1},
		{CG_INVALID_MOVE, -EOPNOTSUPP},
		{CG_THREADED_PROCS, -EOPNOTSUPP},
		{CG_NS_LIMIT, -ENOSPC},
		{CG_SETNS, 0},
		{CG_SETNS_PATH, 1},
		{CG_DELEG_IN, 1},
		{CG_DELEG_OUT, -EACCES},
		{CG_NS_DEPTH, -EPERM},
		{CG_NS_OUTSIDE, -ENOENT},
		{CG_CHILD_STATUS, 0},

	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

// One thread of a process moves alone into a threaded child.
void run_threads(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/cgroup_threads.a32" : "/cgroup_threads.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(CG_DONE), 0x600d);
	s64 tid = last.slot(CG_TID), digits = 0;
	for (s64 v = tid; v > 0; v /= 10)
		digits++;
	KTEST_EXPECT(t, tid > 0);
	KTEST_EXPECT_EQ(t, last.slot(CG_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(CG_THREADED), 8);
	KTEST_EXPECT_EQ(t, last.slot(CG_MOVE), 1);
	KTEST_EXPECT_EQ(t, last.slot(CG_TID_MOVE), digits);
	KTEST_EXPECT_EQ(t, last.slot(CG_TID_PATH), 1);
	KTEST_EXPECT_EQ(t, last.slot(CG_LEADER_PATH), 1);
	KTEST_EXPECT_EQ(t, last.slot(CG_THREADED_PROCS), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, last.slot(CG_DEAD_LEADER), 1);
	KTEST_EXPECT_EQ(t, last.slot(CG_ALL_GONE), 1);
	KTEST_EXPECT_EQ(t, last.slot(CG_FSCONFIG), -EINVAL);
	KTEST_EXPECT_EQ(t, last.slot(CG_FSCONFIG_LOG), 1);
}

void threads_64(struct ktest *t) { run_threads(t, cgroup_threads_a64, cgroup_threads_a64_end, false); }

void threads_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_threads(t, cgroup_threads_a32, cgroup_threads_a32_end, true);
}

void program_64(struct ktest *t) { run_program(t, cgroup_calls_a64, cgroup_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, cgroup_calls_a32, cgroup_calls_a32_end, true);
}

// Each ABI boots on its own: the first mount and the groups a run leaves are the machine's.
const struct ktest_case cgroup_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(threads_64),
	{},
};
const struct ktest_case cgroup_calls32_cases[] = {
	KTEST_CASE(program_32),
	KTEST_CASE(threads_32),
	{},
};

} // namespace

KTEST_SUITE(cgroup_calls, cgroup_calls_cases);
KTEST_SUITE(cgroup_calls32, cgroup_calls32_cases);
