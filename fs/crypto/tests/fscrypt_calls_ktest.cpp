// File-based encryption from real user programs of both ABIs (usr/fscrypt_calls.c) on a
// host-file disk holding a mkfs.ext4 -O encrypt volume: keys, a policy, files, links and
// no-key names through the raw ioctls and calls, the 64-bit program once more on an
// "inlinecrypt" mount (the disk has no engine: the block layer's fallback encrypts); fs/crypto/tests/fscrypt_qemu_check.py
// holds the volume to e2fsck -fn afterwards.
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/fscrypt_calls_slots.h"

KTEST_INCBIN(fscrypt_calls_a64, OMBRI_USR_DIR "/fscrypt_calls.a64.exec");
KTEST_INCBIN(fscrypt_calls_a32, OMBRI_USR_DIR "/fscrypt_calls.a32.exec");

namespace {

exec_program::results last;

// The program's mode bit for an "inlinecrypt" mount.
constexpr u64 inline_mode = 1ull << 31;

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32, bool inline_crypt = false)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	const char *abi = aarch32 ? "a32" : inline_crypt ? "a64i" : "a64";
	int status = exec_program::run_image(&last, aarch32 ? "/fscrypt_calls.a32" : "/fscrypt_calls.a64", start, end,
					     new_encode_dev(disk_devt(disk)) | (inline_crypt ? inline_mode : 0));
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(FC_MOUNT), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_ADD), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_POLICY), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_MADE), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_WRONG), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_EXDEV), -EXDEV);
	KTEST_EXPECT_EQ(t, last.slot(FC_REMOVE), 0);
	// one, page, big, sub, fast, slow.
	KTEST_EXPECT_EQ(t, last.slot(FC_LISTED), 6);
	KTEST_EXPECT_EQ(t, last.slot(FC_PLAIN_SHOWN), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_OPEN_NOKEY), -ENOKEY);
	KTEST_EXPECT_EQ(t, last.slot(FC_CREATE_NOKEY), -ENOKEY);
	KTEST_EXPECT_EQ(t, last.slot(FC_UNLINK_NOKEY), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_READD), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_WRONG_AFTER), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_FOUR), 0);
	KTEST_EXPECT_EQ(t, last.slot(FC_UMOUNT), 0);
	pr_info("fscrypt-calls: %s done\n", abi);
}

void program_64(struct ktest *t) { run_program(t, fscrypt_calls_a64, fscrypt_calls_a64_end, false); }

void program_64_inline(struct ktest *t) { run_program(t, fscrypt_calls_a64, fscrypt_calls_a64_end, false, true); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, fscrypt_calls_a32, fscrypt_calls_a32_end, true);
}

const struct ktest_case fscrypt_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	KTEST_CASE(program_64_inline),
	{},
};

} // namespace

KTEST_SUITE(fscrypt_calls, fscrypt_calls_cases);
