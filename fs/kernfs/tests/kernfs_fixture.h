// Host tests of kernfs: the simulated machine with the VFS caches and the kernfs node
// caches, a hierarchy of the test's own, and a mount of it through the kernfs super block.
#pragma once

#include "../../tests/vfs_fixture.h"
#include "../kernfs-internal.h"

#include <string>

#include <ombri/cred.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>

namespace kernfs_test {

inline void machine_up()
{
	static bool up;
	vfs_test::machine_up();
	if (!up) {
		up = true;
		kernfs_init();
	}
}

inline void run_in_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	vfs_test::run_in_task(std::move(fn), cpu);
}

// A hierarchy, removed at the end of the block.
struct hierarchy {
	struct kernfs_root *root;

	explicit hierarchy(unsigned int flags = 0, struct kernfs_syscall_ops *scops = nullptr)
	{
		root = kernfs_create_root(scops, flags, nullptr);
		EXPECT_FALSE(IS_ERR(root));
	}
	~hierarchy() { kernfs_destroy_root(root); }
	struct kernfs_node *top() const { return root->kn; }

	struct kernfs_node *dir(struct kernfs_node *parent, const char *name)
	{
		struct kernfs_node *kn = kernfs_create_dir(parent ? parent : root->kn, name, 0755, nullptr);
		EXPECT_FALSE(IS_ERR(kn)) << name << ": " << PTR_ERR(kn);
		return kn;
	}
	// A chain of directories, "a/b/c", made as needed; the last one is returned.
	struct kernfs_node *path(const std::string &p)
	{
		struct kernfs_node *kn = root->kn;
		size_t start = 0;
		while (start < p.size()) {
			size_t end = p.find('/', start);
			if (end == std::string::npos)
				end = p.size();
			std::string name = p.substr(start, end - start);
			struct kernfs_node *next = kernfs_find_and_get(kn, name.c_str());
			if (next)
				kernfs_put(next); // the tree keeps it
			else
				next = dir(kn, name.c_str());
			kn = next;
			start = end + 1;
		}
		return kn;
	}
};

constexpr unsigned long kTestMagic = 0x6b66736b;

inline int test_init_fs_context(struct fs_context *fc);

inline void test_free_fs_context(struct fs_context *fc)
{
	kernfs_free_fs_context(fc);
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
}

inline const struct fs_context_operations test_context_ops = {
	.free = test_free_fs_context,
	.get_tree = kernfs_get_tree,
};

inline struct file_system_type test_fs_type = {
	.name = "kernfstest",
	.init_fs_context = test_init_fs_context,
	.kill_sb = kernfs_kill_sb,
};

// The hierarchy (and tag) that the next mount of the test type shows.
inline struct kernfs_root *next_root;
inline void *next_tag;

inline int test_init_fs_context(struct fs_context *fc)
{
	auto *kfc = static_cast<struct kernfs_fs_context *>(kzalloc(sizeof(struct kernfs_fs_context), GFP_KERNEL));
	if (!kfc)
		return -ENOMEM;
	kfc->root = next_root;
	kfc->ns_tag = next_tag;
	kfc->magic = kTestMagic;
	fc->fs_private = kfc;
	fc->ops = &test_context_ops;
	fc->global = true;
	return 0;
}

// A mount of a hierarchy, with files opened on its nodes.
struct mounted {
	struct vfsmount *mnt = nullptr;

	explicit mounted(struct kernfs_root *root, void *tag = nullptr)
	{
		next_root = root;
		next_tag = tag;
		struct fs_context *fc = fs_context_for_mount(&test_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		mnt = fc_mount(fc);
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		// Released by its last put, not later by a worker.
		mnt->mnt_flags |= MNT_INTERNAL;
	}
	~mounted()
	{
		flush_delayed_fput();
		mntput(mnt);
		flush_delayed_fput();
	}
	struct super_block *sb() const { return mnt->mnt_sb; }

	// The open file, or the error as a pointer.
	struct file *open(struct kernfs_node *kn, int flags)
	{
		struct dentry *dentry = kernfs_node_dentry(kn, sb());
		if (IS_ERR(dentry))
			return (struct file *)dentry;
		if (d_really_is_negative(dentry)) {
			dput(dentry);
			return (struct file *)ERR_PTR(-ENOENT);
		}
		struct path path = {mnt, dentry};
		struct file *f = dentry_open(&path, flags, current_cred());
		dput(dentry);
		return f;
	}
};

} // namespace kernfs_test
