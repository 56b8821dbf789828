// The bpf file system on the host: a mount's root and its directory operations, names with
// a dot refused, and the mode option shown back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../fs/tests/vfs_fixture.h"
#include "../../../fs/tests/mount_paths.h"

#include <ombri/bpf.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/seq_file.h>

using vfs_test::run_in_task;


namespace {

struct bpf_mount : vfs_test::mount_paths {
	explicit bpf_mount(const char *options = nullptr)
	{
		static bool up;
		if (!up) {
			up = true;
			struct file_system_type *t = get_fs_type("bpf");
			if (!t)
				EXPECT_EQ(bpf_init(), 0);
			else
				put_filesystem(t);
		}
		struct file_system_type *type = get_fs_type("bpf");
		EXPECT_NE(type, nullptr);
		// The options are cut up in place, as a mount's copied page is.
		static char data[64];
		snprintf(data, sizeof(data), "%s", options ? options : "");
		mnt = vfs_kern_mount(type, 0, "bpf", options ? data : nullptr);
		put_filesystem(type);
		EXPECT_FALSE(IS_ERR(mnt));
	}
	~bpf_mount() { kern_unmount(mnt); }
	int mkdir(const char *name, umode_t mode)
	{
		struct dentry *root = mnt->mnt_root;
		inode_lock(root->d_inode);
		struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
		int err = IS_ERR(d) ? (int)PTR_ERR(d) : vfs_mkdir(root->d_inode, d, mode);
		if (!IS_ERR(d))
			dput(d);
		inode_unlock(root->d_inode);
		return err;
	}
	std::string options()
	{
		static char buf[256];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
		return std::string(buf, m.count);
	}
};

TEST(BpfInode, RootDirectoriesAndOptions)
{
	run_in_task([] {
		bpf_mount m("mode=0700");
		EXPECT_EQ(m.mnt->mnt_sb->s_magic, 0xcafe4a11u);
		struct inode *root = m.mnt->mnt_root->d_inode;
		EXPECT_EQ(root->i_mode, S_IFDIR | S_ISVTX | 0700);
		EXPECT_EQ(m.options(), ",mode=700");
		EXPECT_EQ(m.mkdir("d", 0755), 0);
		EXPECT_EQ(m.mkdir("a.b", 0755), -EPERM);
		EXPECT_EQ(m.list("."), (std::vector<std::string>{"d"}));
		bpf_mount plain;
		EXPECT_EQ(plain.options(), "");
	});
}

} // namespace
