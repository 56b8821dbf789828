// Descriptors 0, 1 and 2 on the console, for the first program and for the initrd's.
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/printk.h>
#include <ombri/syscalls.h>
#include <uapi/ombri/fcntl.h>

#include "do_mounts.h"

void __init console_on_fd012(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(file);
		return;
	}
	fd_install((unsigned)fd, file);
	(void)ksys_dup(0);
	(void)ksys_dup(0);
}
