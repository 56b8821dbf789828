// Ramfs mounts: its options, the root's mode, directory link counts and symlink sizes,
// through the directory operations the VFS calls.
#include <gtest/gtest.h>

#include <string>

#include "../../tests/vfs_fixture.h"

#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/ramfs.h>
#include <ombri/seq_file.h>

using vfs_test::run_in_task;
using vfs_test::shown_options;

namespace {

// Mounts ramfs through the ordinary context calls and checks what a mount option does to the root
// and to the option listing, then creates a directory, a symlink and a file by calling the
// directory's operations directly. The instance helper carries the mount from context to tree and
// records the first error, so a test must see error == 0 before it uses the root.
struct file_system_type test_ramfs = {
	.name = "ramfs_test",
	.init_fs_context = ramfs_init_fs_context,
	.parameters = &ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

struct instance {
	struct fs_context *fc;
	int error = 0;

	explicit instance(std::initializer_list<std::pair<const char *, const char *>> options)
	{
		fc = fs_context_for_mount(&test_ramfs, 0);
		EXPECT_FALSE(IS_ERR(fc));
		// Options after the first failure are not parsed, so error keeps its cause.
		for (auto &o : options)
			if (!error)
				error = vfs_parse_fs_string(fc, o.first, o.second, strlen(o.second));
		if (!error)
			error = vfs_get_tree(fc);
		// vfs_get_tree returns with s_umount held for writing; it must be let go before the tree
		// is used or torn down.
		if (!error)
			up_write(&fc->root->d_sb->s_umount);
	}
	~instance() { put_fs_context(fc); }
	struct dentry *root() const { return fc->root; }
};

TEST(Ramfs, OptionsAndTheRootsMode)
{
	run_in_task([] {
		struct {
			std::initializer_list<std::pair<const char *, const char *>> options;
			umode_t mode;
			const char *shown;
		} cases[] = {
			{{}, S_IFDIR | 0755, ""},
			{{{"size", "1G"}}, S_IFDIR | 0755, ""}, // another file system's option, passed over
			{{{"mode", "1777"}}, S_IFDIR | 01777, ",mode=1777"},
			{{{"mode", "17777"}}, S_IFDIR | 07777, ",mode=7777"}, // only the twelve mode bits
			{{{"mode", "0755"}}, S_IFDIR | 0755, ""},
		};
		for (auto &c : cases) {
			instance fs(c.options);
			ASSERT_EQ(fs.error, 0);
			EXPECT_EQ(fs.root()->d_inode->i_mode, c.mode);
			EXPECT_EQ(fs.root()->d_sb->s_magic, 0x858458f6u);
			EXPECT_EQ(shown_options(fs.root()->d_sb), c.shown);
		}
		instance bad({{"mode", "9"}});
		EXPECT_EQ(bad.error, -EINVAL) << "not an octal number";
	});
}

TEST(Ramfs, DirectoriesAndSymlinks)
{
	run_in_task([] {
		instance fs({});
		ASSERT_EQ(fs.error, 0);
		struct inode *dir = fs.root()->d_inode;
		EXPECT_EQ(dir->i_nlink, 2u);

		struct dentry *sub = d_alloc_name(fs.root(), "sub");
		// The operations expect the directory's inode lock, which the VFS would otherwise take.
		inode_lock(dir);
		ASSERT_EQ(dir->i_op->mkdir(dir, sub, 0755), 0);
		inode_unlock(dir);
		EXPECT_EQ(sub->d_inode->i_nlink, 2u);
		EXPECT_EQ(dir->i_nlink, 3u) << "the parent gains the child's \"..\"";

		struct dentry *link = d_alloc_name(fs.root(), "link");
		inode_lock(dir);
		ASSERT_EQ(dir->i_op->symlink(dir, link, "sub/target"), 0);
		inode_unlock(dir);
		struct inode *inode = link->d_inode;
		EXPECT_EQ(inode->i_mode, S_IFLNK | 0777);
		EXPECT_EQ(inode->i_size, 10) << "the terminator is not stored";
		// The text may live in a page that get_link keeps referenced, so done runs after the last
		// use of it.
		DEFINE_DELAYED_CALL(done);
		const char *text = inode->i_op->get_link(link, inode, &done);
		ASSERT_FALSE(IS_ERR(text));
		EXPECT_STREQ(text, "sub/target");
		do_delayed_call(&done);

		struct dentry *file = d_alloc_name(fs.root(), "file");
		inode_lock(dir);
		ASSERT_EQ(dir->i_op->create(dir, file, 0600, false), 0);
		inode_unlock(dir);
		EXPECT_EQ(file->d_inode->i_mode, S_IFREG | 0600);
		EXPECT_EQ(file->d_inode->i_fop, &ramfs_file_operations);
		// These drop the references from d_alloc_name; the pins taken at creation still hold the
		// entries until the mount goes.
		dput(sub);
		dput(link);
		dput(file);
	});
}

} // namespace
