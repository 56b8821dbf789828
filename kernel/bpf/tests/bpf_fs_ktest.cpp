// The bpf file system from a real user program (usr/bpf_fs.c): the mount point made at
// boot, a mount with its mode in the mounts file and its magic in statfs, pins with their
// modes, refused names and places, read-only opens, a pin that outlives its process and an
// object that goes with its last name, a pinned program that works when got back, and map
// contents printed through their types.
#include <ombri/errno.h>
#include <ombri/ktest.h>

#include "../../../fs/tests/exec_program.h"
#include "../../../usr/bpf_fs_slots.h"

KTEST_INCBIN(bpf_fs_a64, OMBRI_USR_DIR "/bpf_fs.a64.exec");

namespace {

exec_program::results last;

void program_64(struct ktest *t)
{
	int status = exec_program::run_image(&last, "/bpf_fs.a64", bpf_fs_a64, bpf_fs_a64_end);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(BF_DONE), 0x600d);
	static const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{BF_MOUNT_POINT, 1},	 {BF_MOUNT, 0},		{BF_MOUNTS_MODE, 1},	{BF_MOUNTS_PLAIN, 1},
		{BF_STATFS, 0xcafe4a11}, {BF_BTF_FD, 1},	{BF_HASH_FD, 1},	{BF_PIN, 0},
		{BF_PIN_MODE, 0600},	 {BF_PIN_UMASK, 0400},	{BF_DOT, -EPERM},	{BF_TMPFS, -EPERM},
		{BF_DUMP, 1},		 {BF_RDONLY_UPDATE, -EPERM}, {BF_RDONLY_LOOKUP, 0}, {BF_CHILD, 0},
		{BF_CHILD_VALUE, 77},	 {BF_NO_PRINT, -EIO},	{BF_UNLINK_FREES, -ENOENT}, {BF_PERCPU_DUMP, 1},
		{BF_GET_DIR, -EACCES},	 {BF_RDWR_FLAGS, -EINVAL},
		{BF_PROG_CHILD, 0},	 {BF_PROG_MODE, 0400},	{BF_PROG_GET, 1},	{BF_PROG_ATTACH, 0},
		{BF_PROG_QUERY, 1},	 {BF_PROG_DENIES, -EPERM}, {BF_PROG_OUTSIDE, 1}, {BF_PROG_DETACH, 0},
		{BF_PROG_READ, -EIO},	 {BF_PROG_PIN2_MODE, 0600}, {BF_PROG_ONE_NAME, 1}, {BF_PROG_FREED, 1},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "slot %u is %lld, expected %lld", a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
}

const struct ktest_case bpf_fs_cases[] = {
	KTEST_CASE(program_64),
	{},
};

} // namespace

KTEST_SUITE(bpf_fs, bpf_fs_cases);
