// fs-verity from real user programs of both ABIs (usr/ext4_verity.c) on a host-file disk
// holding a mkfs.ext4 -O verity volume: a sealing boot enables verity on each ABI's file,
// reads it from four CPUs and measures it; checking boots measure again and read every page.
// fs/ext4/tests/ext4_qemu_check.py compares the digests with fsverity digest and corrupts a
// block between boots.
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_verity_slots.h"

KTEST_INCBIN(ext4_verity_a64, OMBRI_USR_DIR "/ext4_verity.a64.exec");
KTEST_INCBIN(ext4_verity_a32, OMBRI_USR_DIR "/ext4_verity.a32.exec");

namespace {

exec_program::results last;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	const u64 phase = ktest_param_ull("ktest.ext4_verity_phase", EV_PHASE_SEAL) & 1;
	const char *abi = aarch32 ? "a32" : "a64";
	int status = exec_program::run_image(&last, aarch32 ? "/ext4_verity.a32" : "/ext4_verity.a64", start, end,
					     new_encode_dev(disk_devt(disk)) | phase << EV_PHASE_SHIFT);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(EV_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(EV_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(EV_OPEN), 0);
	KTEST_EXPECT_EQ(t, last.slot(EV_MEASURE), 0);
	KTEST_EXPECT_EQ(t, last.slot(EV_ALG), 1);
	KTEST_EXPECT_EQ(t, last.slot(EV_SIZE), 32);
	KTEST_EXPECT_EQ(t, last.slot(EV_WRITE_OPEN), -EPERM);
	KTEST_EXPECT_EQ(t, last.slot(EV_UMOUNT), 0);
	if (phase == EV_PHASE_SEAL) {
		KTEST_EXPECT_EQ(t, last.slot(EV_ENABLE), 0);
		KTEST_EXPECT_EQ(t, last.slot(EV_FOUR), 0);
	}
	char hex[65];
	for (int w = 0; w < 4; w++) {
		u64 v = (u64)last.slot(EV_DIGEST + w);
		for (int b = 0; b < 8; b++) {
			static const char digits[] = "0123456789abcdef";
			u8 byte = (u8)(v >> (8 * b));
			hex[(w * 8 + b) * 2] = digits[byte >> 4];
			hex[(w * 8 + b) * 2 + 1] = digits[byte & 15];
		}
	}
	hex[64] = 0;
	pr_info("ext4-verity: %s digest sha256:%s\n", abi, hex);
	if (phase == EV_PHASE_CHECK)
		pr_info("ext4-verity: %s bad %lld first %lld wrong %lld\n", abi, (long long)last.slot(EV_BAD_PAGES),
			(long long)last.slot(EV_FIRST_BAD), (long long)last.slot(EV_WRONG));
	pr_info("ext4-verity: %s done\n", abi);
}

void program_64(struct ktest *t) { run_program(t, ext4_verity_a64, ext4_verity_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ext4_verity_a32, ext4_verity_a32_end, true);
}

const struct ktest_case ext4_verity_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

} // namespace

KTEST_SUITE(ext4_verity, ext4_verity_cases);
