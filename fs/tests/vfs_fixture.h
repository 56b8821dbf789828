// Host tests of the VFS objects: the simulated machine of four CPUs with memory, workers
// and the VFS caches, and a library file system of the dentry-tree operations mounted
// through get_tree_nodev and filled by hand (d_alloc_name, new_inode, d_add).
#pragma once

#include "../../kernel/locking/tests/sleepers.h"
#include "../../mm/tests/page_alloc_fixture.h"
#include "../../lib/tests/console_text.h"

#include <functional>
#include <string>

#include <ombri/dcache.h>
#include <ombri/filelock.h>
#include <ombri/gfp.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/workqueue.h>

namespace vfs_test {

constexpr unsigned long kLibtestMagic = 0x4c494254;

// The first call sets the machine up; a suite that needs more memory than 64 MiB asks first.
inline void machine_up(unsigned long memory = 64UL << 20)
{
	static bool up;
	if (up)
		return;
	up = true;
	host_mm_init(page_alloc_test::kBase, memory);
	kmem_cache_init();
	// The machine's tasks can sleep: allocations may reclaim and do I/O from here on, as
	// they may once the boot's first thread runs. Without it a request that may not fail
	// finds no page as soon as the page cache fills memory.
	gfp_allowed_mask = (gfp_t)0x17FFFFF;
	host_security_boot();
	ASSERT_EQ(workqueue_init(), 0);
	vfs_caches_init();
	filelock_init();
}

// Runs fn in a kernel task: what sleeps (the superblock's locks, grace periods) may not
// run on the test's own thread, an idle task. A scenario may make and check volumes with
// the real tools meanwhile: the bound is ten minutes (ctest's own limit ends a true hang).
inline void run_in_task(std::function<void()> fn, unsigned int cpu = 1)
{
	machine_up();
	sim_task t;
	t.start(cpu, std::move(fn));
	ASSERT_TRUE(t.finish(600));
}

inline std::string captured(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

inline size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

// The options text a mount shows, as its show_options writes it.
inline std::string shown_options(struct super_block *sb)
{
	struct seq_file m = {};
	char buf[64] = {};
	m.buf = buf;
	m.size = sizeof(buf);
	sb->s_op->show_options(&m, sb->s_root);
	return std::string(buf, m.count);
}

inline int libtest_fill_super(struct super_block *sb, struct fs_context *fc)
{
	static const struct tree_descr files[] = {{""}};
	return simple_fill_super(sb, kLibtestMagic, files);
}
inline int libtest_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, libtest_fill_super); }
inline const struct fs_context_operations libtest_context_ops = {
	.get_tree = libtest_get_tree,
};
inline int libtest_init_fs_context(struct fs_context *fc)
{
	fc->ops = &libtest_context_ops;
	return 0;
}
inline struct file_system_type libtest_fs_type = {
	.name = "libtest",
	.init_fs_context = libtest_init_fs_context,
	.kill_sb = kill_litter_super,
};

// One mounted instance; its entries are pinned by their creation as in an in-memory file
// system, and dropped at unmount.
struct libtest {
	struct fs_context *fc = nullptr;
	struct super_block *sb = nullptr;
	struct dentry *root = nullptr;

	libtest()
	{
		fc = fs_context_for_mount(&libtest_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		EXPECT_EQ(vfs_get_tree(fc), 0);
		root = fc->root;
		sb = root->d_sb;
		up_write(&sb->s_umount);
	}
	// The unmount's log: a test that keeps an entry on purpose reads its report here.
	std::string umount_log()
	{
		std::string log = captured([&] { put_fs_context(fc); });
		fc = nullptr;
		return log;
	}
	// Every other test leaves nothing in use behind.
	void umount()
	{
		std::string log = umount_log();
		EXPECT_EQ(log.find("BUG: Dentry"), std::string::npos) << log;
		EXPECT_EQ(log.find("VFS: Busy inodes"), std::string::npos) << log;
	}
	~libtest()
	{
		if (fc)
			umount();
	}

	struct inode *make_inode(umode_t mode, const char *link = nullptr)
	{
		struct inode *inode = new_inode(sb);
		EXPECT_NE(inode, nullptr);
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		if (S_ISDIR(mode)) {
			inode->i_op = &simple_dir_inode_operations;
			set_nlink(inode, 2);
		} else if (S_ISLNK(mode)) {
			inode->i_op = &simple_symlink_inode_operations;
			inode->i_link = const_cast<char *>(link);
		}
		return inode;
	}
	struct dentry *add(struct dentry *parent, const char *name, umode_t mode, const char *link = nullptr)
	{
		struct dentry *d = d_alloc_name(parent, name);
		EXPECT_NE(d, nullptr);
		struct inode *inode = make_inode(mode, link);
		if (S_ISDIR(mode))
			inc_nlink(parent->d_inode);
		d_add(d, inode);
		return d;
	}
	struct dentry *lookup(struct dentry *parent, const char *name)
	{
		struct qstr q = QSTR_INIT(name, (unsigned)strlen(name));
		return d_hash_and_lookup(parent, &q);
	}
};

} // namespace vfs_test
