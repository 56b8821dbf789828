// The block-device ioctls from a real user program of both ABIs (usr/blkdev_calls.c) on a
// host-file disk of 8 MiB that holds no partition table, and the sizes of two sparse disks
// of about 2 TiB: sizes and limits in the widths of
// the caller's ABI, read-ahead, zero-out ranges (the host then finds exactly them zeroed,
// partitions_check.py), discard's refusals, a command only a driver knows, and the
// privileged commands without privilege.
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../drivers/block/tests/hostdisk.h"
#include "../../fs/tests/exec_program.h"
#include "../../usr/blkdev_calls_slots.h"

KTEST_INCBIN(blkdev_calls_a64, OMBRI_USR_DIR "/blkdev_calls.a64.exec");
KTEST_INCBIN(blkdev_calls_a32, OMBRI_USR_DIR "/blkdev_calls.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	int status = exec_program::run_image(&last, aarch32 ? "/blkdev_calls.a32" : "/blkdev_calls.a64", start, end,
					     new_encode_dev(disk_devt(disk)));
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(BD_DONE), 0x600d);
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{BD_MKNOD, 0},
		{BD_OPEN, 0},
		{BD_SIZE64, 8388608},
		{BD_SIZE, 16384},
		{BD_SIZE_HIGH, 0x5a5a5a5a}, // an unsigned long of the caller's width
		{BD_SSZ, 512},
		{BD_PBSZ, 512},
		{BD_IOMIN, 512},
		{BD_IOOPT, 0},
		{BD_ALIGNOFF, 0},
		{BD_ROTATIONAL, 1 | 77 << 16}, // two bytes stored
		{BD_DZEROES, 0},
		{BD_NRZONES, 0},
		{BD_RASET, 0},
		{BD_RAGET, 256},
		{BD_RAGET_NULL, -EINVAL},
		{BD_BSZGET, 4096},
		{BD_ZERO, 0},
		{BD_ZERO_LEN0, -EINVAL},
		{BD_ZERO_LAST, 0},
		{BD_ZERO_PAST, -EINVAL},
		{BD_OPEN_RO, 0},
		{BD_DISCARD_RO, -EBADF},
		{BD_DISCARD_BAD, -EFAULT},
		{BD_1270, -ENOTTY},
		{BD_PR_ROOT, -EOPNOTSUPP},
		{BD_SETUID, 0},
		{BD_ROSET_USER, -EACCES},
		{BD_RRPART_USER, -EACCES},
		{BD_PR_USER, -EPERM},
		{BD_RAGET_USER, 256},
		{BD_PG_ADD, 0},
		{BD_PG_PAST, -EINVAL},
		{BD_PG_RESIZE, 0},
		{BD_PG_DEL, 0},
		{BD_PG_DEL2, -ENXIO},
		{BD_GEO, 0},
		{BD_GEO_CHS, 64 | 32 << 8 | 8 << 16},
		{BD_GEO_START, 0},
		{BD_GEO_TAIL, 0x5a5a5a5a},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", aarch32 ? "a32" : "a64",
				   a.slot, (long long)last.slot(a.slot), (long long)a.want);
}

void program_64(struct ktest *t) { run_program(t, blkdev_calls_a64, blkdev_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, blkdev_calls_a32, blkdev_calls_a32_end, true);
}

// The sizes of disks of 4,294,967,295 and 2^32 sectors (sparse host files): a 32-bit
// unsigned long holds the first and not the second.
void sizes_past_32_bits(struct ktest *t, bool aarch32)
{
	const struct {
		int disk;
		s64 size, sectors_64, sectors_32;
	} disks[] = {
		{1, 4294967295LL * 512, 4294967295LL, 4294967295LL},
		{2, 4294967296LL * 512, 4294967296LL, -EFBIG},
	};
	for (const auto &d : disks) {
		struct gendisk *disk = hostdisk::disks[d.disk] ? hostdisk::disks[d.disk]->disk : nullptr;
		KTEST_EXPECT(t, disk);
		if (!disk)
			return;
		int status = exec_program::run_image(
			&last, aarch32 ? "/blkdev_calls.a32" : "/blkdev_calls.a64", aarch32 ? blkdev_calls_a32 : blkdev_calls_a64,
			aarch32 ? blkdev_calls_a32_end : blkdev_calls_a64_end, new_encode_dev(disk_devt(disk)) | 0x80000000u);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, last.slot(BD_DONE), 0x600d);
		KTEST_EXPECT_EQ(t, last.slot(BD_SIZE64), d.size);
		KTEST_EXPECT_EQ(t, last.slot(BD_SIZE), aarch32 ? d.sectors_32 : d.sectors_64);
	}
}

void sizes_64(struct ktest *t) { sizes_past_32_bits(t, false); }

void sizes_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	sizes_past_32_bits(t, true);
}

const struct ktest_case blkdev_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	KTEST_CASE(sizes_64),
	KTEST_CASE(sizes_32),
	{},
};

} // namespace

KTEST_SUITE(blkdev_calls, blkdev_calls_cases);
