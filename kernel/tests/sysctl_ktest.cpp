// /proc/sys in the image: the kernel's tables are in place once the initcalls have run, with
// the architecture's "abi" and "debug" rows, read and written through a proc mount.
#include <ombri/ktest.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/mount.h>
#include <ombri/pid.h>
#include <ombri/string.h>
#include <asm/cpufeature.h>

#include "../../fs/proc/tests/proc_ktest_mount.h"

namespace {

using proc_ktest::mount_proc;
using proc_ktest::read_text;

// Exercises a few sysctl files end to end: proc is mounted, paths are opened below the mount's
// root, and text and return codes are compared. write_text opens a path, writes once from position
// 0 and drops the file, handing back either the open error or the write's own result, so a case
// can expect a byte count or a negative errno from one call. Each case takes its own mount and
// puts it at the end.
ssize_t write_text(struct vfsmount *mnt, const char *path, const char *text)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

void pid_max_reads_and_refuses_its_lower_bound(struct ktest *t)
{
	struct vfsmount *mnt = mount_proc(t);
	KTEST_EXPECT(t, mnt != NULL);
	if (!mnt)
		return;
	char buf[32];
	KTEST_EXPECT_EQ(t, read_text(mnt, "sys/kernel/pid_max", buf, sizeof(buf)), 6);
	KTEST_EXPECT(t, !strcmp(buf, "32768\n"));
	// 300 is refused and 301 is taken, so the bound is inclusive; an accepted write returns its
	// length, here 3.
	KTEST_EXPECT_EQ(t, write_text(mnt, "sys/kernel/pid_max", "300"), -EINVAL);
	KTEST_EXPECT_EQ(t, write_text(mnt, "sys/kernel/pid_max", "301"), 3);
	KTEST_EXPECT_EQ(t, pid_max, 301);
	// pid_max is live kernel state, so the value read at the start goes back.
	KTEST_EXPECT_EQ(t, write_text(mnt, "sys/kernel/pid_max", "32768"), 5);
	mntput(mnt);
}

void architecture_rows_are_in_place(struct ktest *t)
{
	struct vfsmount *mnt = mount_proc(t);
	KTEST_EXPECT(t, mnt != NULL);
	if (!mnt)
		return;
	char buf[32];
	KTEST_EXPECT_EQ(t, read_text(mnt, "sys/abi/tagged_addr_disabled", buf, sizeof(buf)), 2);
	KTEST_EXPECT(t, !strcmp(buf, "0\n"));
	KTEST_EXPECT_EQ(t, write_text(mnt, "sys/abi/tagged_addr_disabled", "2"), -EINVAL);
	KTEST_EXPECT(t, read_text(mnt, "sys/abi/swp", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, read_text(mnt, "sys/debug/exception-trace", buf, sizeof(buf)) > 0);
	// Only a CPU with SVE has this row; elsewhere the path must not exist.
	ssize_t sve = read_text(mnt, "sys/abi/sve_default_vector_length", buf, sizeof(buf));
	if (system_supports_sve())
		KTEST_EXPECT(t, sve > 0);
	else
		KTEST_EXPECT_EQ(t, sve, -ENOENT);
	mntput(mnt);
}

const struct ktest_case sysctl_cases[] = {
	KTEST_CASE(pid_max_reads_and_refuses_its_lower_bound),
	KTEST_CASE(architecture_rows_are_in_place),
	{},
};

} // namespace

KTEST_SUITE(sysctl, sysctl_cases);
