// Files from user space, both ABIs: usr/vfs_calls.c mounts a tmpfs through a context file
// and a detached mount, then creates, writes, reads, renames, links, truncates and sets an
// extended attribute on it, and reads its statfs record; this suite runs each build as a
// process and judges what it found.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "exec_program.h"
#include "../../usr/vfs_calls_slots.h"

KTEST_INCBIN(vfs_calls_a64, OMBRI_USR_DIR "/vfs_calls.a64.exec");
KTEST_INCBIN(vfs_calls_a32, OMBRI_USR_DIR "/vfs_calls.a32.exec");

namespace {

exec_program::results last;

void run_and_judge(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	int status = exec_program::run_image(&last, aarch32 ? "/vfs_calls.a32" : "/vfs_calls.a64", start, end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(V_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{V_CREATE, 0},
		{V_FSMOUNT_AGAIN, -EBUSY},
		{V_MKDIR, 0},
		{V_MOVE, 0},
		{V_OPEN_EXCL_AGAIN, -EEXIST},
		{V_WRITE, 5000},
		{V_PREAD, 5000},
		{V_PREAD_SAME, 1},
		{V_FSTAT, 0},
		{V_FSTAT_SIZE, 5000},
		{V_RENAME_NOREPLACE, -EEXIST},
		{V_SYMLINK, 0},
		{V_READLINK, 10},
		{V_READLINK_SAME, 1},
		{V_UNLINK, 0},
		{V_READLINK_GONE, -ENOENT},
		{V_FTRUNCATE, 0},
		{V_STAT, aarch32 ? -EOVERFLOW : 0},
		{V_STAT64, 0},
		{V_STAT64_SIZE, 3ll << 30},
		{V_OPEN_TREE, 0},
		{V_SETXATTR, 0},
		{V_GETXATTR, 2},
		{V_GETXATTR_SAME, 1},
		{V_LISTXATTR, 10}, // "trusted.k" and its NUL
		{V_SETXATTR_USER, -EOPNOTSUPP},
		{V_STATFS, 0},
		{V_STATFS_TYPE, 0x01021994}, // tmpfs
		{V_FSTATFS, 0},
		{V_STATFS_84, 0},
		{V_STATFS_85, aarch32 ? -EINVAL : 0},
		{V_STATFS_87, aarch32 ? -EINVAL : 0},
		{V_STATFS_89, aarch32 ? -EINVAL : 0},
	};
	static const unsigned descriptors[] = {V_FSOPEN, V_FSMOUNT, V_OPEN_EXCL};
	for (unsigned s : descriptors)
		if (last.slot(s) < 0)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected a descriptor", s,
				   (long long)last.slot(s));
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
}

void native_program(struct ktest *t) { run_and_judge(t, vfs_calls_a64, vfs_calls_a64_end, false); }

void compat_program(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_and_judge(t, vfs_calls_a32, vfs_calls_a32_end, true);
}

const struct ktest_case vfs_calls_cases[] = {
	KTEST_CASE(native_program),
	KTEST_CASE(compat_program),
	{},
};

} // namespace

KTEST_SUITE(vfs_calls, vfs_calls_cases);
