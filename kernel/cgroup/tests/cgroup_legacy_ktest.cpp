// A legacy hierarchy from a real program (usr/cgroup_legacy.c): "cgroup" mounted by name
// with a release agent, a child alone in both pid lists of its group and in its
// per-process "cgroup" file, the agent (usr/cgroup_agent.c) run once with the group's path
// and its fixed environment after the child exited, and the option checks' refusals; then
// the legacy freezer on a hierarchy of its own freezing a spinning child that SIGKILL ends once thawed.
#include <ombri/errno.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/cgroup_legacy_slots.h"

KTEST_INCBIN(cgroup_legacy_a64, OMBRI_USR_DIR "/cgroup_legacy.a64.exec");
KTEST_INCBIN(cgroup_agent_a64, OMBRI_USR_DIR "/cgroup_agent.a64.exec");

namespace {

exec_program::results last;

void named_hierarchy_with_agent(struct ktest *t)
{
	int installed = exec_program::install("/cgroup_agent", cgroup_agent_a64,
					      (size_t)(cgroup_agent_a64_end - cgroup_agent_a64));
	KTEST_EXPECT_EQ(t, installed, 0);
	if (installed)
		return;
	int status = exec_program::run_image(&last, "/cgroup_legacy.a64", cgroup_legacy_a64, cgroup_legacy_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(LG_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{LG_MOUNT, 0},
		{LG_BAD_NONE, -EINVAL},
		{LG_BAD_NOPREFIX, -EINVAL},
		{LG_OPTIONS, 1},
		{LG_MKDIR, 0},
		{LG_NOTIFY, 1},
		{LG_CHILD, 0},
		{LG_CHILD_PROCS, 1},
		{LG_CHILD_TASKS, 1},
		{LG_RMDIR, 0},
		{LG_UMOUNT, 0},
		{LG_FZ_MOUNT, 0},
		{LG_FZ_MKDIR, 0},
		{LG_FZ_TASK, 1},
		{LG_FZ_FREEZE, 6},
		{LG_FZ_FROZEN, 1},
		{LG_FZ_BAD, -EINVAL},
		{LG_FZ_PROC, 1},
		{LG_FZ_THAW, 6},
		{LG_FZ_KILL, 9},
		{LG_FZ_RMDIR, 0},
		{LG_FZ_UMOUNT, 0},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	const char *cg = reinterpret_cast<const char *>(last.bytes) + LG_PROC_CGROUP * 8;
	KTEST_EXPECT(t, strstr(cg, ":name=rel:/g\n") != nullptr);
	pr_info("cgroup_legacy: the child's cgroup file:\n%s", cg);
	KTEST_EXPECT(t, last.slot(LG_AGENT_MS) >= 0);
	const char *agent = reinterpret_cast<const char *>(last.bytes) + LG_AGENT_OUT * 8;
	pr_info("cgroup_legacy: the agent wrote:\n%s", agent);
	KTEST_EXPECT(t, strcmp(agent, "2\n/cgroup_agent\n/g\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n") == 0);
}

const struct ktest_case cgroup_legacy_cases[] = {
	KTEST_CASE(named_hierarchy_with_agent),
	{},
};

} // namespace

KTEST_SUITE(cgroup_legacy, cgroup_legacy_cases);
