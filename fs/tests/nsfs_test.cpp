// Namespace files: one dentry per namespace while it is held, its name, the ioctls, and the
// descriptor check of namespace-taking calls.
#include "file_fixture.h"

#include <string>

#include <ombri/cred.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/task.h>
#include <ombri/utsname.h>
#include <ombri/mnt_namespace.h>
#include <uapi/ombri/sched.h>

using namespace vfs_test;

TEST(Nsfs, MountNamespaceFileNameAndIoctls)
{
	run_in_task([] {
		static bool up;
		if (!up) {
			up = true;
			nsfs_init();
		}
		file_test::own_files files;
		struct path a, b;
		ASSERT_EQ(ns_get_path(&a, current, &mntns_operations), 0);
		ASSERT_EQ(ns_get_path(&b, current, &mntns_operations), 0);
		// Held twice, it is one file: the same dentry and inode.
		EXPECT_EQ(a.dentry, b.dentry);
		unsigned int inum = current->nsproxy->mnt_ns->ns.inum;
		EXPECT_EQ(a.dentry->d_inode->i_ino, inum);
		EXPECT_EQ(a.dentry->d_inode->i_mode, S_IFREG | 0444);

		std::string want = "mnt:[" + std::to_string(inum) + "]";
		char buf[64];
		char *name = d_path(&a, buf, sizeof(buf));
		ASSERT_FALSE(IS_ERR(name));
		EXPECT_EQ(std::string(name), want);
		EXPECT_EQ(ns_get_name(buf, sizeof(buf), current, &mntns_operations), (int)want.size());
		EXPECT_EQ(std::string(buf), want);

		struct file *f = dentry_open(&a, O_RDONLY, current_cred());
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, NS_GET_NSTYPE, 0), CLONE_NEWNS);
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, NS_GET_PARENT, 0), -EINVAL);
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, NS_GET_OWNER_UID, 0), -EINVAL);
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, NS_GET_USERNS, 0), -EPERM);
		EXPECT_EQ(f->f_op->unlocked_ioctl(f, 0xb705, 0), -ENOTTY);
		int fd = get_unused_fd_flags(0);
		fd_install(fd, f);
		struct file *got = proc_ns_fget(fd);
		ASSERT_FALSE(IS_ERR(got));
		fput(got);

		// Another kind of file is refused, and keeps no extra reference.
		file_test::pseudo_files pf;
		static const struct file_operations plain = {};
		struct file *other = pf.open(&plain);
		long count = atomic_long_read(&other->f_count);
		int ofd = get_unused_fd_flags(0);
		fd_install(ofd, other);
		EXPECT_EQ(PTR_ERR(proc_ns_fget(ofd)), -EINVAL);
		EXPECT_EQ(atomic_long_read(&other->f_count), count);
		EXPECT_EQ(PTR_ERR(proc_ns_fget(999)), -EBADF);
		path_put(&a);
		path_put(&b);
	});
}
