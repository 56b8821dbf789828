// A reaped process's directory leaves the dentry cache of its namespace's proc at once,
// rather than lingering until a lookup finds the process gone.
#include <gtest/gtest.h>

#include "proc_fixture.h"

#include <ombri/pid_namespace.h>
#include <ombri/proc_fs.h>

namespace {

using proc_test::other_process;
using proc_test::proc_mount;
using proc_test::run_in_task;

bool cached(struct dentry *dir, const std::string &name)
{
	struct qstr q = QSTR_INIT(name.c_str(), (unsigned int)name.size());
	struct dentry *d = d_hash_and_lookup(dir, &q);
	if (d)
		dput(d);
	return d != nullptr;
}

TEST(ProcFlush, AReapedProcessLeavesTheCache)
{
	run_in_task([] {
		// The namespace's own mount, which the flush walks; a mount of ours shares its tree.
		ASSERT_EQ(init_pid_ns.proc_mnt, nullptr);
		ASSERT_EQ(pid_ns_prepare_proc(&init_pid_ns), 0);
		struct dentry *root = init_pid_ns.proc_mnt->mnt_root;
		std::string dir;
		{
			proc_mount m;
			other_process target;
			dir = target.dir();
			EXPECT_NE(m.read(dir + "/status").rfind("Name:", 0), std::string::npos);
			EXPECT_TRUE(cached(root, dir));
			flush_delayed_fput();
		}
		EXPECT_FALSE(cached(root, dir));
		pid_ns_release_proc(&init_pid_ns);
	});
}

} // namespace
