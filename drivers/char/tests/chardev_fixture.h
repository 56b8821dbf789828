// Host tests of the character devices: the simulated machine with proc, pipes and the
// driver core, the misc layer and the memory devices started once per process as their
// initcalls start them, and device nodes on a library file system opened as open(2) does.
#pragma once

#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../../fs/tests/pipe_fixture.h"

#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/miscdevice.h>
#include <ombri/tty.h>

extern "C" int mem_chrdev_init(void);

namespace chardev_test {

// Runs fn in a kernel task with its own descriptor table and user memory.
inline void run(std::function<void(cred_test::user_memory &)> fn)
{
	proc_test::machine_up();
	pipe_test::run_with_pipes([&](cred_test::user_memory &um) {
		static bool up;
		if (!up) {
			up = true;
			driver_init();
			ASSERT_EQ(misc_init(), 0);
			// The tty class of the core level, which the fixed terminal devices join.
			ASSERT_EQ(tty_class_init(), 0);
			ASSERT_EQ(mem_chrdev_init(), 0);
		}
		fn(um);
	});
}

// Character nodes on a library file system of their own.
struct nodes : file_test::pseudo_files {
	int count = 0;
	struct file *open(dev_t dev, int flags = O_RDWR)
	{
		std::string name = "n" + std::to_string(count++);
		struct dentry *d = fs.add(fs.root, name.c_str(), S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		struct path path = {mnt, d};
		return dentry_open(&path, flags, current_cred());
	}
	// The open's error, or 0 (the file is closed again).
	int open_error(dev_t dev, int flags = O_RDWR)
	{
		struct file *f = open(dev, flags);
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		fput(f);
		return 0;
	}
};

} // namespace chardev_test
