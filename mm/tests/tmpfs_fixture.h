// Host tests of tmpfs: the simulated machine with the page cache and the internal mount up
// once per process, user mounts made through mount contexts with options as strings (their
// messages kept in a context log, as fsopen keeps them), and files opened on a mount as the
// kernel's own users open them.
#pragma once

#include "../../fs/tests/vfs_fixture.h"

#include <string>

#include <ombri/backing-dev.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/mman.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/mount.h>
#include <ombri/pgtable.h>
#include <ombri/rmap.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/vmacache.h>
#include <ombri/uaccess.h>
#include <ombri/pagemap.h>
#include <ombri/shmem_fs.h>

namespace tmpfs_test {

using vfs_test::run_in_task;

constexpr unsigned long kPg = 4096;

// Run from a task: mounting sleeps.
inline void tmpfs_up()
{
	vfs_test::machine_up();
	static bool up;
	if (up)
		return;
	up = true;
	// The commit charge of files and pages, as the boot sets it up for mappings.
	mmap_init();
	pagecache_init();
	EXPECT_EQ(default_bdi_init(), 0);
	// The mount start-up brought tmpfs up.
	EXPECT_FALSE(IS_ERR_OR_NULL(shm_mnt));
}

// The oldest message of a context's log, "" when there is none.
inline std::string take_message(struct fs_context *fc)
{
	struct fc_log *log = fc->log;
	if (log->head == log->tail)
		return "";
	unsigned int i = log->tail & 7;
	std::string text = log->buffer[i];
	if (log->need_free & (1 << i))
		kfree(log->buffer[i]);
	log->buffer[i] = nullptr;
	log->need_free &= (u8) ~(1 << i);
	log->tail++;
	return text;
}

inline void give_log(struct fs_context *fc)
{
	fc->log = (struct fc_log *)kzalloc(sizeof(struct fc_log), GFP_KERNEL);
	ASSERT_NE(fc->log, nullptr);
	fc->log->usage = 1;
}

// Feeds "key=value,key,..." to a context as one option string.
inline int parse_options(struct fs_context *fc, const std::string &options)
{
	std::string copy = options;
	return parse_monolithic_data(fc, copy.data());
}

// A user mount of tmpfs with the given options.
struct tmpfs_mount {
	struct fs_context *fc = nullptr;
	struct super_block *sb = nullptr;
	struct vfsmount *mnt = nullptr;
	int error = 0;
	std::string message;

	explicit tmpfs_mount(const std::string &options = "")
	{
		tmpfs_up();
		fc = fs_context_for_mount(&shmem_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		give_log(fc);
		error = parse_options(fc, options);
		if (!error)
			error = vfs_get_tree(fc);
		message = take_message(fc);
		if (error)
			return;
		sb = fc->root->d_sb;
		up_write(&sb->s_umount);
		mnt = vfs_create_mount(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		// Released at once when put, as the kernel's own mounts are.
		mnt->mnt_flags |= MNT_INTERNAL;
	}
	~tmpfs_mount()
	{
		flush_delayed_fput();
		if (mnt)
			mntput(mnt);
		put_fs_context(fc);
	}
	struct shmem_sb_info *info() const { return SHMEM_SB(sb); }
	struct dentry *root() const { return fc->root; }

	// Remounts with options; 0 or the error, with the message in `message`.
	int remount(const std::string &options)
	{
		struct fs_context *rc = fs_context_for_reconfigure(root(), 0, 0);
		EXPECT_FALSE(IS_ERR(rc));
		give_log(rc);
		int err = parse_options(rc, options);
		if (!err)
			err = rc->ops->reconfigure(rc);
		message = take_message(rc);
		put_fs_context(rc);
		return err;
	}
};

// A new entry under parent, hashed as a lookup that found nothing leaves it.
inline struct dentry *new_entry(struct dentry *parent, const char *name)
{
	struct dentry *d = d_alloc_name(parent, name);
	EXPECT_NE(d, nullptr);
	d_rehash(d);
	return d;
}

// A file of a mount as the kernel's own users get one: unlinked, open read-write.
struct tmpfs_file {
	struct file *f;
	explicit tmpfs_file(struct vfsmount *mnt, loff_t size = 0)
		: f(shmem_file_setup_with_mnt(mnt, "test", size, VM_NORESERVE))
	{
		EXPECT_FALSE(IS_ERR(f));
		// Seekable and positional, as memfd_create makes its files.
		f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	}
	~tmpfs_file() { fput(f); }
	struct inode *inode() const { return file_inode(f); }
	struct address_space *mapping() const { return f->f_mapping; }
	struct shmem_inode_info *info() const { return SHMEM_I(inode()); }

	ssize_t write(loff_t pos, const std::string &data)
	{
		return kernel_write(f, data.data(), data.size(), &pos);
	}
	std::string read(loff_t pos, size_t len)
	{
		std::string s(len, '\0');
		ssize_t n = kernel_read(f, s.data(), len, &pos);
		s.resize(n < 0 ? 0 : (size_t)n);
		return s;
	}
};

// Runs fn with a fresh address space as the task's own; user copies go through it.
template <typename Fn> void with_address_space(Fn fn)
{
	static bool once;
	if (!once) {
		anon_vma_init();
		ASSERT_EQ(mm_zero_page_init(), 0);
		once = true;
	}
	struct mm_struct *mm = mm_alloc();
	ASSERT_NE(mm, nullptr);
	mm->task_size = 1UL << 39;
	struct mm_struct *lazy = current->active_mm;
	current->flags &= ~PF_KTHREAD;
	current->mm = current->active_mm = mm;
	host_user_window(0, nullptr, 0);
	fn(mm);
	current->mm = nullptr;
	current->active_mm = lazy;
	current->flags |= PF_KTHREAD;
	mmput(mm);
}

// Runs fn with mm as the task's address space for a while (a child's, say), then the old one.
template <typename Fn> void in_address_space(struct mm_struct *mm, Fn fn)
{
	struct mm_struct *saved = current->mm;
	// The task's cache of areas belongs to the space it last looked in: a fault in the other
	// space must not find an area of this one.
	vmacache_flush(current);
	current->mm = current->active_mm = mm;
	fn();
	vmacache_flush(current);
	current->mm = current->active_mm = saved;
}

// Runs fn in a task with an address space of its own, on the machine with tmpfs up.
template <typename Fn> void in_process(Fn fn, unsigned int cpu = 1)
{
	run_in_task(
		[&] {
			tmpfs_up();
			with_address_space([&](struct mm_struct *mm) { fn(mm); });
		},
		cpu);
}

// Anonymous memory at a fixed address of the current address space.
inline long map_anon(unsigned long addr, unsigned long len, unsigned long flags = MAP_PRIVATE,
		     unsigned long prot = PROT_READ | PROT_WRITE)
{
	return ksys_mmap_pgoff(addr, len, prot, flags | MAP_ANONYMOUS | MAP_FIXED, (unsigned long)-1, 0);
}

inline bool user_write(unsigned long addr, const std::string &s)
{
	return copy_to_user((void __user *)addr, s.data(), s.size()) == 0;
}

inline std::string user_read(unsigned long addr, size_t len, bool *ok = nullptr)
{
	std::string s(len, '\0');
	bool done = copy_from_user(s.data(), (const void __user *)addr, len) == 0;
	if (ok)
		*ok = done;
	return s;
}

} // namespace tmpfs_test
