// ext4's file ioctls from real user programs of both ABIs (usr/ext4_ioctls.c) on a host-file
// disk: the flag commands (the 32-bit program's through the 32-bit entry), the attribute
// record, a fragmented file moved into a preallocated donor and the boot-loader swap done
// twice (refused to the 32-bit program, whose entry does not pass it on), and FITRIM, whose
// count of bytes must be what the disk was asked to discard. fs/ext4/tests/ext4_qemu_check.py holds the volume to debugfs ex and dump and to
// e2fsck -fn afterwards.
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_ioctls_slots.h"

KTEST_INCBIN(ext4_ioctls_a64, OMBRI_USR_DIR "/ext4_ioctls.a64.exec");
KTEST_INCBIN(ext4_ioctls_a32, OMBRI_USR_DIR "/ext4_ioctls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	const char *abi = aarch32 ? "a32" : "a64";
	u64 discarded = hostdisk::discarded(hostdisk::disks[0]);
	int status = exec_program::run_image(&last, aarch32 ? "/ext4_ioctls.a32" : "/ext4_ioctls.a64", start, end,
					     new_encode_dev(disk_devt(disk)));
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(EI_MOUNT), 0);
	KTEST_EXPECT(t, last.slot(EI_GETFLAGS) >= 0 && (last.slot(EI_GETFLAGS) & 0x80000));
	KTEST_EXPECT_EQ(t, last.slot(EI_SETFLAGS), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_FLAGS_AFTER), last.slot(EI_GETFLAGS) | 0x80);
	KTEST_EXPECT_EQ(t, last.slot(EI_XATTR), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_XFLAGS) & 0x40, 0x40);
	KTEST_EXPECT_EQ(t, last.slot(EI_WRITES), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_FALLOCATE), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_MOVE), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_MOVED), EI_PAGES);
	KTEST_EXPECT_EQ(t, last.slot(EI_FRAG_WRONG), 0);
	if (aarch32) {
		// The swap is not among the commands the 32-bit entry passes on: the file stays.
		KTEST_EXPECT_EQ(t, last.slot(EI_SWAP1), -ENOTTY);
		KTEST_EXPECT_EQ(t, last.slot(EI_SIZE_SWAPPED), EI_BOOT_PAGES * 4096);
		KTEST_EXPECT_EQ(t, last.slot(EI_SWAP2), -ENOTTY);
	} else {
		KTEST_EXPECT_EQ(t, last.slot(EI_SWAP1), 0);
		KTEST_EXPECT_EQ(t, last.slot(EI_SIZE_SWAPPED), 0);
		KTEST_EXPECT_EQ(t, last.slot(EI_SWAP2), 0);
	}
	KTEST_EXPECT_EQ(t, last.slot(EI_BOOT_WRONG), 0);
	KTEST_EXPECT_EQ(t, last.slot(EI_TRIM), 0);
	discarded = hostdisk::discarded(hostdisk::disks[0]) - discarded;
	KTEST_EXPECT(t, last.slot(EI_TRIMMED) > 0);
	KTEST_EXPECT_EQ(t, (u64)last.slot(EI_TRIMMED), discarded);
	KTEST_EXPECT_EQ(t, last.slot(EI_UMOUNT), 0);
	pr_info("ext4-ioctls: %s trimmed %lld bytes, the disk discarded %llu\n", abi, (long long)last.slot(EI_TRIMMED),
		(unsigned long long)discarded);
	pr_info("ext4-ioctls: %s flags %llx moved %lld\n", abi, (unsigned long long)last.slot(EI_FLAGS_AFTER),
		(long long)last.slot(EI_MOVED));
	pr_info("ext4-ioctls: %s done\n", abi);
}

void program_64(struct ktest *t) { run_program(t, ext4_ioctls_a64, ext4_ioctls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ext4_ioctls_a32, ext4_ioctls_a32_end, true);
}

const struct ktest_case ext4_ioctls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(ext4_ioctls, ext4_ioctls_cases);
