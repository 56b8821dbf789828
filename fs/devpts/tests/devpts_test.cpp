// Devpts instances: their options as mounted, shown and remounted, the numbers under the
// system-wide and per-instance limits, the nodes of an instance, and kernel/pty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../drivers/tty/tests/pty_fixture.h"

#include <ombri/kdev_t.h>
#include <ombri/namei.h>

using pty_test::devpts_mount;
using pty_test::run;

namespace {

TEST(Devpts, MountOptions)
{
	run([](cred_test::user_memory &) {
		// Both modes are always shown, uid and gid only once set, max only below
		// NR_UNIX98_PTY_MAX. So max=1048576 mounts but leaves no trace, and 1048577 is one past
		// the range. mode=14644 is octal and masked to its low twelve bits, giving 4644; the empty
		// piece in "uid=5,,gid=7" is skipped.
		struct {
			const char *options;
			int error;
			const char *shown;
		} cases[] = {
			{nullptr, 0, ",mode=600,ptmxmode=000"},
			{"newinstance", 0, ",mode=600,ptmxmode=000"},
			{"mode=14644", 0, ",mode=4644,ptmxmode=000"},
			{"uid=5,,gid=7,ptmxmode=0666", 0, ",uid=5,gid=7,mode=600,ptmxmode=666"},
			{"max=0", 0, ",mode=600,ptmxmode=000,max=0"},
			{"max=1048575", 0, ",mode=600,ptmxmode=000,max=1048575"},
			{"max=1048576", 0, ",mode=600,ptmxmode=000"},
			{"max=1048577", -EINVAL, nullptr},
			{"max=-1", -EINVAL, nullptr},
			{"mode=9", -EINVAL, nullptr},
			{"uid=-1", -EINVAL, nullptr},
		};
		for (auto &c : cases) {
			devpts_mount m(c.options);
			EXPECT_EQ(m.error, c.error) << (c.options ? c.options : "(none)");
			if (m.mnt && c.shown)
				EXPECT_EQ(m.options(), c.shown) << (c.options ? c.options : "(none)");
		}
		// Only an option nobody knows is reported.
		std::string log = vfs_test::captured([] {
			// "mode=600" parses, then "bogus" matches neither a token nor a known key, so it alone
			// reaches the message.
			devpts_mount bad("mode=600,bogus");
			EXPECT_EQ(bad.error, -EINVAL);
			// "mode=x" matches no token either, but its "mode=" prefix makes the parser return
			// before the message.
			devpts_mount badvalue("mode=x");
			EXPECT_EQ(badvalue.error, -EINVAL);
		});
		EXPECT_EQ(vfs_test::count_of(log, "devpts: called with bogus options\n"), 1u) << log;
	});
}

TEST(Devpts, RootPtmxAndSlaveNodes)
{
	run([](cred_test::user_memory &) {
		devpts_mount m("ptmxmode=620");
		ASSERT_NE(m.mnt, nullptr);
		EXPECT_EQ(m.mnt->mnt_sb->s_magic, 0x1cd1u);
		struct inode *root = m.mnt->mnt_root->d_inode;
		EXPECT_EQ(root->i_ino, 1u);
		// 040000 is the directory type; the rest is read and search for everybody and write for
		// the owner.
		EXPECT_EQ(root->i_mode, 040755);

		struct path p;
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "ptmx", 0, &p), 0);
		EXPECT_EQ(p.dentry->d_inode->i_ino, 2u);
		EXPECT_EQ(p.dentry->d_inode->i_mode, S_IFCHR | 0620);
		EXPECT_EQ(p.dentry->d_inode->i_rdev, MKDEV(5, 2));
		path_put(&p);

		int priv;
		// Inode numbers 1 and 2 belong to the root and ptmx, so pty 7 gets 7 + 3 = 10 and the name
		// "7".
		struct dentry *d = devpts_pty_new(m.fsi(), 7, &priv);
		ASSERT_FALSE(IS_ERR(d));
		ASSERT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "7", 0, &p), 0);
		EXPECT_EQ(p.dentry, d);
		EXPECT_EQ(d->d_inode->i_ino, 10u);
		EXPECT_EQ(d->d_inode->i_rdev, MKDEV(136, 7));
		// The mount set only ptmxmode, so slaves keep the default mode.
		EXPECT_EQ(d->d_inode->i_mode, S_IFCHR | 0600);
		EXPECT_EQ(devpts_get_priv(d), &priv);
		EXPECT_EQ(devpts_get_priv(m.mnt->mnt_root), nullptr) << "the root holds no pty";
		// The lookup took references of its own, apart from the one devpts_pty_kill drops.
		path_put(&p);
		devpts_pty_kill(d);
		EXPECT_EQ(vfs_path_lookup(m.mnt->mnt_root, m.mnt, "7", 0, &p), -ENOENT);
	});
}

TEST(Devpts, RemountResetsWhatItDoesNotName)
{
	run([](cred_test::user_memory &) {
		devpts_mount m("mode=620,gid=5");
		ASSERT_NE(m.mnt, nullptr);
		struct fs_context *fc = fs_context_for_reconfigure(m.mnt->mnt_root, 0, 0);
		ASSERT_FALSE(IS_ERR(fc));
		ASSERT_EQ(vfs_parse_fs_string(fc, "ptmxmode", "666", 3), 0);
		struct super_block *sb = m.mnt->mnt_sb;
		// super_reconfigure has to be called with s_umount held for writing.
		down_write(&sb->s_umount);
		EXPECT_EQ(super_reconfigure(fc), 0);
		up_write(&sb->s_umount);
		put_fs_context(fc);
		// The parse starts from the defaults: mode falls from 620 back to 600 and gid=5 vanishes
		// because setgid is cleared.
		EXPECT_EQ(m.options(), ",mode=600,ptmxmode=666");
		EXPECT_EQ(m.fsi()->ptmx_dentry->d_inode->i_mode, S_IFCHR | 0666) << "ptmx follows at once";
	});
}

// The system-wide count is compared after it is raised: without the reserve an instance
// stops where the count would reach max - reserve, with it where it would reach max.
TEST(Devpts, IndexLimits)
{
	run([](cred_test::user_memory &) {
		ASSERT_EQ(pty_limit, 4096);
		ASSERT_EQ(pty_reserve, 1024);
		devpts_mount m;
		ASSERT_NE(m.mnt, nullptr);
		struct pts_fs_info *fsi = m.fsi();
		EXPECT_EQ(fsi->mount_opts.reserve, 1) << "mounted from the first mount namespace";
		// Without the reserve right the bound is 4096 - 1024 = 3072, and the count has to stay
		// below it.
		fsi->mount_opts.reserve = 0;
		std::vector<int> taken;
		for (int i = 0; i < 3071; i++) {
			int idx = devpts_new_index(fsi);
			ASSERT_EQ(idx, i);
			taken.push_back(idx);
		}
		// The refused call takes its increment back, so the count stays at 3071.
		EXPECT_EQ(devpts_new_index(fsi), -ENOSPC) << "the count would be 3072";
		fsi->mount_opts.reserve = 1;
		for (int i = 3071; i < 4095; i++)
			taken.push_back(devpts_new_index(fsi));
		EXPECT_EQ(taken.back(), 4094);
		EXPECT_EQ(devpts_new_index(fsi), -ENOSPC) << "the count would be 4096";
		// The count drops from 4095 to 4094, which leaves room for exactly one more number.
		devpts_kill_index(fsi, 17);
		EXPECT_EQ(devpts_new_index(fsi), 17) << "the lowest free number";
		// 17 was freed and taken again, so each number in the list is still held once.
		for (int idx : taken)
			devpts_kill_index(fsi, idx);

		devpts_mount two("max=2");
		ASSERT_NE(two.mnt, nullptr);
		EXPECT_EQ(devpts_new_index(two.fsi()), 0);
		EXPECT_EQ(devpts_new_index(two.fsi()), 1);
		// Here the instance's own bound refuses: max=2 lets the allocator hand out 0 and 1, while
		// the system-wide count is nowhere near its limit.
		EXPECT_EQ(devpts_new_index(two.fsi()), -ENOSPC);
		devpts_kill_index(two.fsi(), 0);
		devpts_kill_index(two.fsi(), 1);
		devpts_mount none("max=0");
		ASSERT_NE(none.mnt, nullptr);
		EXPECT_EQ(devpts_new_index(none.fsi()), -ENOSPC);

		// kernel/pty counts numbers of every instance.
		proc_test::proc_mount proc;
		ASSERT_NE(proc.mnt, nullptr);
		EXPECT_EQ(proc.read("sys/kernel/pty/max"), "4096\n");
		EXPECT_EQ(proc.read("sys/kernel/pty/reserve"), "1024\n");
		// Zero also shows that every refused call above gave its increment back.
		EXPECT_EQ(proc.read("sys/kernel/pty/nr"), "0\n");
		EXPECT_EQ(devpts_new_index(fsi), 0);
		EXPECT_EQ(proc.read("sys/kernel/pty/nr"), "1\n");
		devpts_kill_index(fsi, 0);
		// The table's lower bound for max is zero.
		EXPECT_EQ(proc.write("sys/kernel/pty/max", "-1\n"), -EINVAL);
	});
}

} // namespace
