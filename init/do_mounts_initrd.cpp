// The old initrd handover: the RAM disk holding the loaded image is mounted as a first
// root, its program "/ombrirc" runs there (and may name the real root through
// real_root_dev), and then the real root is mounted over it, the old root moved to
// /initrd or, when that directory is missing, unmounted and the RAM disk's memory freed.
#include <ombri/err.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/stat.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/umh.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/fs.h>
#include <uapi/ombri/mount.h>
#include <uapi/ombri/sched.h>

#include "do_mounts.h"
#include <ombri/kernel_names.h>

extern const char *init_envp[];

unsigned long real_root_dev;

namespace {

struct ctl_table real_root_table[] = {
	{.procname = "real-root-dev",
	 .data = &real_root_dev,
	 .maxlen = sizeof(unsigned long),
	 .mode = 0644,
	 .proc_handler = proc_doulongvec_minmax},
	{},
};

int real_root_sysctl_init(void)
{
	register_sysctl("kernel", real_root_table);
	return 0;
}
fs_initcall(real_root_sysctl_init);

// In the helper before its program starts: a root and descriptors of its own, the RAM
// disk (mounted on /root) as its root, a session of its own.
int ombrirc_prepare(struct subprocess_info *, struct cred *)
{
	kernel_names kn;
	ksys_unshare(CLONE_FS | CLONE_FILES);
	console_on_fd012();
	ksys_chdir("/root");
	do_mount(".", "/", nullptr, MS_MOVE, nullptr);
	ksys_chroot(".");
	sys_setsid();
	return 0;
}

} // namespace

void initrd_handover(void)
{
	kernel_names kn;
	real_root_dev = new_encode_dev(ROOT_DEV);
	create_dev("/dev/root.old", Root_RAM0);
	root_mount_block("/dev/root.old", root_mountflags & ~MS_RDONLY);
	do_mkdirat(AT_FDCWD, "/old", 0700);
	ksys_chdir("/old");

	static char name[] = "ombrirc";
	char *argv[] = {name, nullptr};
	struct subprocess_info *info = call_usermodehelper_setup("/ombrirc", argv, (char **)init_envp, GFP_KERNEL,
								  ombrirc_prepare, nullptr, nullptr);
	if (info)
		call_usermodehelper_exec(info, UMH_WAIT_PROC);

	// Back to the first root, the RAM disk's mount below it.
	do_mount("..", ".", nullptr, MS_MOVE, nullptr);
	ksys_chroot("..");

	if (new_decode_dev((u32)real_root_dev) == Root_RAM0) {
		ksys_chdir("/old");
		return;
	}
	ksys_chdir("/");
	ROOT_DEV = new_decode_dev((u32)real_root_dev);
	root_mount_device();

	printk(KERN_NOTICE "Trying to move old root to /initrd ... ");
	long error = do_mount("/old", "/root/initrd", nullptr, MS_MOVE, nullptr);
	if (!error) {
		printk("okay\n");
		return;
	}
	if (error == -ENOENT)
		printk("/initrd does not exist. Ignored.\n");
	else
		printk("failed\n");
	printk(KERN_NOTICE "Unmounting old root\n");
	ksys_umount("/old", MNT_DETACH);
	printk(KERN_NOTICE "Trying to free ramdisk memory ... ");
	long fd = do_sys_open(AT_FDCWD, "/dev/root.old", O_RDWR, 0);
	if (fd < 0) {
		error = fd;
	} else {
		error = ksys_ioctl((unsigned)fd, BLKFLSBUF, 0);
		__close_fd(current->files, (unsigned)fd);
	}
	printk(!error ? "okay\n" : "failed\n");
}
