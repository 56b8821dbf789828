// Online growth from real user programs of both ABIs (usr/ext4_grow.c) on a host-file disk
// larger than its mkfs.ext4 volume: the 64-bit program grows the mounted volume to half
// the disk and the 32-bit one to all of it, each while four processes write on four CPUs.
// fs/ext4/tests/ext4_qemu_check.py holds the volume to e2fsck -fn, dumpe2fs and debugfs
// dump afterwards.
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_grow_slots.h"

KTEST_INCBIN(ext4_grow_a64, OMBRI_USR_DIR "/ext4_grow.a64.exec");
KTEST_INCBIN(ext4_grow_a32, OMBRI_USR_DIR "/ext4_grow.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	const char *abi = aarch32 ? "a32" : "a64";
	unsigned long half = aarch32 ? 0 : 1;
	int status = exec_program::run_image(&last, aarch32 ? "/ext4_grow.a32" : "/ext4_grow.a64", start, end,
					     new_encode_dev(disk_devt(disk)) | half << EG_HALF_SHIFT);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(EG_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(EG_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(EG_DISK), 0);
	KTEST_EXPECT_EQ(t, last.slot(EG_RESIZE), 0);
	KTEST_EXPECT_EQ(t, last.slot(EG_WRITERS), 0);
	KTEST_EXPECT_EQ(t, last.slot(EG_UMOUNT), 0);
	pr_info("ext4-grow: %s target %lld statfs blocks %lld\n", abi, (long long)last.slot(EG_TARGET),
		(long long)last.slot(EG_BLOCKS));
	pr_info("ext4-grow: %s done\n", abi);
}

void program_64(struct ktest *t) { run_program(t, ext4_grow_a64, ext4_grow_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ext4_grow_a32, ext4_grow_a32_end, true);
}

const struct ktest_case ext4_grow_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(ext4_grow, ext4_grow_cases);
