// fs-verity from real user programs of both ABIs (usr/ext4_verity.c) on a host-file disk
// holding a mkfs.ext4 -O verity volume: a sealing boot enables verity on each ABI's file,
// reads it from four CPUs and measures it; checking boots measure again and read every page.
// fs/ext4/tests/ext4_qemu_check.py compares the digests with fsverity digest and corrupts a
// block between boots. The cut suite stops an enable while its tree is built, commits what
// the volume holds then and tells the host to cut the machine; the recover suite of
// ext4_ktest.cpp mounts what the cut left.
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/fsverity.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_verity_slots.h"
#include "../ext4_extents.h"
#include "../ext4_internal.h"
#include "../ext4_verity.h"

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

// Watches inode `ino` of the volume on `dev` (mounted by the program) until a block of its
// tree is mapped past the data; then holds the inode's lock, which the enable takes before
// it ends, so nothing of the end reaches the disk, and commits the journal: the orphan entry
// and the tree's blocks are on the disk as a power cut would find them.
struct cut_watch {
	dev_t dev;
	unsigned long ino;
	struct super_block *sb;
	int outcome; // 1: cut while building, -1: the enable ended first, 0: nothing seen
};

cut_watch watch;

void find_volume(struct super_block *sb, void *arg)
{
	auto *w = (cut_watch *)arg;
	if (sb->s_dev == w->dev && !w->sb)
		w->sb = sb;
}

// One of the tree's first blocks is mapped (the top level comes first and is written last).
bool tree_mapped(struct inode *inode)
{
	const u32 start = (u32)(ext4_verity_metadata_start(inode) >> inode->i_blkbits);
	for (u32 lblk = start; lblk < start + 4; lblk++) {
		struct ext4_map_blocks map = {};
		map.m_lblk = lblk;
		map.m_len = 1;
		if (ext4_map_blocks(nullptr, inode, &map, 0) == 1)
			return true;
	}
	return false;
}

int watch_enable(void *arg)
{
	auto *w = (cut_watch *)arg;
	// Generous: a loaded host runs the guest slowly.
	for (unsigned round = 0; round < 200000 && !w->outcome; round++, msleep(1)) {
		if (!w->sb)
			iterate_supers_type(&ext4_fs_type, find_volume, w);
		struct inode *inode = w->sb ? ilookup(w->sb, w->ino) : nullptr;
		if (!inode)
			continue;
		if (IS_VERITY(inode)) {
			w->outcome = -1;
		} else if (ext4_test_inode_state(inode, EXT4_STATE_VERITY_BUILDING) && tree_mapped(inode)) {
			inode_lock(inode);
			if (!ext4_test_inode_state(inode, EXT4_STATE_VERITY_BUILDING)) {
				inode_unlock(inode);
				w->outcome = -1;
			} else {
				int err = jbd2_journal_force_commit(EXT4_SB(w->sb)->journal);
				w->outcome = 1;
				// The lock and the reference stay held until the cut.
				pr_info("ext4-verity: cut while building inode %lu (commit %d)\n", w->ino, err);
				return 0;
			}
		}
		iput(inode);
	}
	pr_info("ext4-verity: no cut while building: %d\n", w->outcome);
	return 0;
}

void enable_until_the_cut(struct ktest *t)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	watch.ino = (unsigned long)ktest_param_ull("ktest.ext4_ino", 0);
	KTEST_EXPECT(t, disk && watch.ino);
	if (!disk || !watch.ino)
		return;
	watch.dev = disk_devt(disk);
	// The program of the ABI "ktest.ext4_verity_abi" names (32 or 64), on its own file.
	const bool a32 = ktest_param_ull("ktest.ext4_verity_abi", 64) == 32;
	if (a32 && !system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	struct task_struct *task = kthread_create(watch_enable, &watch, "ext4-verity-cut");
	KTEST_EXPECT(t, !IS_ERR(task));
	if (IS_ERR(task))
		return;
	wake_up_process(task);
	const u64 mode = new_encode_dev(disk_devt(disk)) | (u64)EV_PHASE_CUT << EV_PHASE_SHIFT;
	if (a32)
		exec_program::run_image(&last, "/ext4_verity.a32", ext4_verity_a32, ext4_verity_a32_end, mode);
	else
		exec_program::run_image(&last, "/ext4_verity.a64", ext4_verity_a64, ext4_verity_a64_end, mode);
	// Only an enable that ended (or failed) before the cut comes back here.
	ktest_fail(t, __FILE__, __LINE__, "the enable returned %lld before the cut", (long long)last.slot(EV_ENABLE));
}

const struct ktest_case ext4_verity_cut_cases[] = {
	KTEST_CASE(enable_until_the_cut),
	{},
};

} // namespace

KTEST_SUITE(ext4_verity, ext4_verity_cases);
KTEST_SUITE(ext4_verity_cut, ext4_verity_cut_cases);
