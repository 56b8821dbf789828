// The "cgroup" trace events on the host: a fresh hierarchy's mkdir, rmdir and populated
// records as the trace file shows them, and no path printed while every event is off.
#include "cgroup_fixture.h"
#include "../cgroup_trace.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

extern "C" struct trace_event_call event_cgroup_mkdir, event_cgroup_rmdir, event_cgroup_notify_populated,
	event_cgroup_attach_task;

namespace {

using namespace cgroup_test;

struct CgroupTrace : testing::Test {
	void SetUp() override { boot(); }
};

// First in this program: the groups get the first ids after the root's.
TEST_F(CgroupTrace, MkdirRecordsTheNewGroupsPathAndLevel)
{
	proc_test::run_in_task([] {
		movable();
		cgroup_mount m;
		std::vector<std::string> lines;
		{
			trace_test::event_recorder rec(
				{&event_cgroup_mkdir, &event_cgroup_rmdir, &event_cgroup_notify_populated, &event_cgroup_attach_task});
			for (const char *p : {"a", "a/b", "a/b/c"})
				ASSERT_EQ(cg_mkdir(p), 0);
			ASSERT_EQ(m.write("a/b/c/cgroup.procs", "0"), 1);
			ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
			ASSERT_EQ(cg_rmdir("a/b/c"), 0);
			lines = rec.lines();
		}
		std::string pid = std::to_string(current->pid);
		std::vector<std::string> want = {
			"cgroup_mkdir: root=0 id=2 level=1 path=/a\n",
			"cgroup_mkdir: root=0 id=3 level=2 path=/a/b\n",
			"cgroup_mkdir: root=0 id=4 level=3 path=/a/b/c\n",
			"cgroup_notify_populated: root=0 id=4 level=3 path=/a/b/c val=1\n",
			"cgroup_notify_populated: root=0 id=3 level=2 path=/a/b val=1\n",
			"cgroup_notify_populated: root=0 id=2 level=1 path=/a val=1\n",
			"cgroup_attach_task: dst_root=0 dst_id=4 dst_level=3 dst_path=/a/b/c pid=" + pid + " comm=" +
				current->comm + "\n",
			"cgroup_notify_populated: root=0 id=4 level=3 path=/a/b/c val=0\n",
			"cgroup_notify_populated: root=0 id=3 level=2 path=/a/b val=0\n",
			"cgroup_notify_populated: root=0 id=2 level=1 path=/a val=0\n",
			"cgroup_attach_task: dst_root=0 dst_id=1 dst_level=0 dst_path=/ pid=" + pid + " comm=" + current->comm +
				"\n",
			"cgroup_rmdir: root=0 id=4 level=3 path=/a/b/c\n",
		};
		// The ring is read CPU by CPU: order the lines as they were made only within this
		// task's CPU, which made all of them.
		EXPECT_EQ(lines, want);
		remove_all({"a", "a/b"});
	});
}

TEST_F(CgroupTrace, NoPathIsPrintedWhileTheEventsAreOff)
{
	proc_test::run_in_task([] {
		movable();
		cgroup_mount m;
		unsigned long before = trace_cgroup_paths_made;
		ASSERT_EQ(cg_mkdir("q"), 0);
		ASSERT_EQ(m.write("q/cgroup.procs", "0"), 1);
		ASSERT_EQ(m.write("cgroup.procs", "0"), 1);
		remove_all({"q"});
		EXPECT_EQ(trace_cgroup_paths_made, before);
	});
}

} // namespace
