// Host tests of handle decoding over the exptest file system (exptest_fs.h): one mount
// over a table, looked up by path, and the unmount's check that nothing is left in use.
#pragma once

#include "../../tests/vfs_fixture.h"
#include "exptest_fs.h"

namespace export_test {

// One mount over a table; the unmount's log must show nothing left in use.
struct exptest_mount {
	table t;
	struct fs_context *fc = nullptr;
	struct vfsmount *mnt = nullptr;

	explicit exptest_mount(std::vector<node> nodes)
	{
		t.nodes = std::move(nodes);
		the_table = &t;
		fc = fs_context_for_mount(&exptest_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		EXPECT_EQ(vfs_get_tree(fc), 0);
		up_write(&fc->root->d_sb->s_umount);
		mnt = vfs_create_mount(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		mnt->mnt_flags |= MNT_INTERNAL;
	}
	~exptest_mount()
	{
		std::string log = vfs_test::captured([&] {
			mntput(mnt);
			put_fs_context(fc);
		});
		EXPECT_EQ(log.find("BUG: Dentry"), std::string::npos) << log;
		EXPECT_EQ(log.find("VFS: Busy inodes"), std::string::npos) << log;
		the_table = nullptr;
	}
	struct super_block *sb() const { return mnt->mnt_sb; }
	struct dentry *root() const { return mnt->mnt_root; }
	// The dentry of a path from the root, looked up (and so connected), with a reference.
	struct dentry *walk(const std::vector<std::string> &names)
	{
		struct dentry *d = dget(root());
		for (const std::string &name : names) {
			struct dentry *next = lookup_one_len_unlocked(name.c_str(), d, (int)name.size());
			dput(d);
			if (IS_ERR(next))
				return next;
			d = next;
		}
		return d;
	}
};

inline int connected_only(void *context, struct dentry *d)
{
	++*(int *)context;
	return !(d->d_flags & DCACHE_DISCONNECTED);
}

} // namespace export_test
