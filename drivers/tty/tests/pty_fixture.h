// Host tests of pseudo-terminals and devpts: the character-device machine with the terminal
// core, devpts and the pty drivers started once per process as their initcalls start them,
// devpts instances mounted by the kernel, and files opened by path inside them.
#pragma once

#include "../../char/tests/chardev_fixture.h"

#include <string>

#include <ombri/console.h>
#include <ombri/devpts_fs.h>
#include <ombri/fcntl.h>
#include <ombri/mount.h>
#include <ombri/pty.h>
#include <ombri/seq_file.h>
#include <ombri/tty.h>
#include <ombri/workqueue.h>

namespace pty_test {

inline void run(std::function<void(cred_test::user_memory &)> fn)
{
	chardev_test::run([&](cred_test::user_memory &um) {
		static bool up;
		if (!up) {
			up = true;
			console_initcall_start = console_initcall_end = nullptr;
			console_init();
			fcntl_init();
			// The tty class and tty_init came with the memory devices' start-up.
			ASSERT_EQ(devpts_fs_init(), 0);
			ASSERT_EQ(pty_init(), 0);
		}
		fn(um);
	});
}

// A devpts instance of its own; a refused mount leaves mnt null and the error in `error`.
struct devpts_mount {
	struct vfsmount *mnt = nullptr;
	int error = 0;
	explicit devpts_mount(const char *options = nullptr)
	{
		struct file_system_type *type = get_fs_type("devpts");
		EXPECT_NE(type, nullptr);
		std::string copy = options ? options : "";
		struct vfsmount *m = vfs_kern_mount(type, 0, "devpts", options ? copy.data() : nullptr);
		put_filesystem(type);
		if (IS_ERR(m))
			error = (int)PTR_ERR(m);
		else
			mnt = m;
	}
	~devpts_mount()
	{
		if (mnt)
			kern_unmount(mnt);
	}
	struct pts_fs_info *fsi() const { return (struct pts_fs_info *)mnt->mnt_sb->s_fs_info; }
	struct file *open(const std::string &path, int flags = O_RDWR | O_NOCTTY)
	{
		return file_open_root(mnt->mnt_root, mnt, path.c_str(), flags, 0);
	}
	int open_error(const std::string &path, int flags = O_RDWR | O_NOCTTY)
	{
		struct file *f = open(path, flags);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		fput(f);
		return 0;
	}
	std::string options() const
	{
		static char buf[256];
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
		return std::string(buf, m.count);
	}
};

// Released lines are destroyed on a worker, and the last fput of a file is deferred.
inline void settle()
{
	flush_delayed_fput();
	flush_workqueue(system_wq);
}

} // namespace pty_test
