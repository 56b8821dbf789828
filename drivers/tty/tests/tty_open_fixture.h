// Host tests that open terminal lines through device nodes as open(2) does: the tty class
// and the fixed devices up once per process, nodes on a small file system, and the wait for
// released lines' deferred destruction.
#pragma once

#include "../../base/tests/devmodel_fixture.h"
#include "../../../fs/tests/file_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/fcntl.h>
#include <ombri/init.h>
#include <ombri/tty.h>
#include <uapi/ombri/fcntl.h>

namespace tty_open_test {

// The fixed devices and the class exist once per process, as after start-up.
inline void tty_core_up()
{
	static bool up;
	if (up)
		return;
	up = true;
	// N_TTY, which every line gets, without the image's console initcalls.
	console_initcall_start = console_initcall_end = nullptr;
	console_init();
	fcntl_init(); // the notification lists' cache, made by an initcall in the image
	ASSERT_EQ(tty_class_init(), 0);
	ASSERT_EQ(tty_init(), 0);
}

// Device nodes on a small file system, opened by path.
struct nodes : file_test::pseudo_files {
	struct file *open(const char *name, dev_t dev, int flags = O_RDWR)
	{
		struct dentry *d = fs.add(fs.root, name, S_IFCHR | 0600);
		init_special_inode(d->d_inode, S_IFCHR | 0600, dev);
		struct path path = {mnt, d};
		return dentry_open(&path, flags, current_cred());
	}
};

// Destruction of released lines runs on a worker: wait for it before looking.
inline void settle_lines()
{
	flush_delayed_fput();
	flush_workqueue(system_wq);
}

} // namespace tty_open_test
