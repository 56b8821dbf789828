// ext4 files and directories from real user programs of both ABIs (usr/ext4_calls.c) on a
// host-file disk that holds a mkfs.ext4 volume: each program mounts it, works in a
// directory of its ABI's name and unmounts; fs/ext4/tests/ext4_qemu_check.py then holds
// the volume to e2fsck -fn and every file to debugfs. The cut suite runs the seeded
// workload of usr/ext4_cut.c until the host kills the machine.
#include <ombri/errno.h>
#include <ombri/genhd.h>
#include <ombri/kdev_t.h>
#include <ombri/ktest.h>

#include <asm/cpufeature.h>

#include "../../../drivers/block/tests/hostdisk.h"
#include "../../tests/exec_program.h"
#include "../../../usr/ext4_calls_slots.h"

KTEST_INCBIN(ext4_calls_a64, OMBRI_USR_DIR "/ext4_calls.a64.exec");
KTEST_INCBIN(ext4_calls_a32, OMBRI_USR_DIR "/ext4_calls.a32.exec");
KTEST_INCBIN(ext4_cut_a64, OMBRI_USR_DIR "/ext4_cut.a64.exec");
KTEST_INCBIN(ext4_tree_a64, OMBRI_USR_DIR "/ext4_tree.a64.exec");

namespace {

exec_program::results last;

// The volume's disk, as the programs' mode names it; 0 (a failure) when the runner gave none.
u64 volume_dev(struct ktest *t)
{
	struct gendisk *disk = hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr;
	KTEST_EXPECT(t, disk);
	return disk ? new_encode_dev(disk_devt(disk)) : 0;
}

void run_program(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	u64 dev = volume_dev(t);
	if (!dev)
		return;
	const char *abi = aarch32 ? "a32" : "a64";
	int status = exec_program::run_image(&last, aarch32 ? "/ext4_calls.a32" : "/ext4_calls.a64", start, end, dev);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(EC_DONE), 0x600d);
	// A 32-bit caller gets 31-bit cookies of the major hash, a 64-bit one both hashes.
	const s64 end_cookie = aarch32 ? 0x7FFFFFFFLL : 0x7FFFFFFFFFFFFFFFLL;
	const struct {
		unsigned slot;
		s64 want;
	} answers[] = {
		{EC_MOUNT, 0},
		{EC_MKDIR, 0},
		{EC_WRITE, 15000},
		{EC_FSYNC, 0},
		{EC_READ, 0},
		{EC_MAP, 0},
		{EC_MSYNC, 0},
		{EC_NOREPLACE, -EEXIST},
		{EC_EXCHANGE, 0},
		{EC_EXCHANGED, 0},
		{EC_UNLINK, 0},
		{EC_UNLINKED_READ, 0},
		{EC_UNLINKED_OPEN, -ENOENT},
		{EC_SEEK_DATA, 1 << 20},
		{EC_SEEK_HOLE, (1 << 20) + 4096},
		{EC_DIRECT, 4096},
		{EC_DIRECT_SAME, 0},
		{EC_CREATED, EC_BIG_FILES},
		{EC_LISTED, EC_BIG_FILES},
		{EC_END_COOKIE, end_cookie},
		{EC_DIRSYNC, 0},
		{EC_UMOUNT, 0},
		{EC_FOUR, 0},
		{EC_AIO_SETUP, 0},
		{EC_AIO_SUBMIT, 1},
		{EC_AIO_RES, 4096},
		{EC_AIO_SAME, 0},
		{EC_HASHED, EC_HASH_NAMES},
	};
	for (const auto &a : answers)
		if (last.slot(a.slot) != a.want)
			ktest_fail(t, __FILE__, __LINE__, "%s slot %u is %lld, expected %lld", abi, a.slot,
				   (long long)last.slot(a.slot), (long long)a.want);
	// Every cookie before the end lies below it, and 32-bit ones fit 31 bits.
	KTEST_EXPECT(t, last.slot(EC_MAX_COOKIE) > 0 && last.slot(EC_MAX_COOKIE) < end_cookie);
	// Where the hashed listing put n0..n99: the host compares them with debugfs's hashes.
	for (unsigned k = 0; k < EC_HASH_NAMES; k++)
		pr_info("ext4-calls: %s n%u at %llx\n", abi, k, (unsigned long long)last.slot(EC_HASH0 + k));
	pr_info("ext4-calls: %s done\n", abi);
}

void program_64(struct ktest *t) { run_program(t, ext4_calls_a64, ext4_calls_a64_end, false); }

void program_32(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	run_program(t, ext4_calls_a32, ext4_calls_a32_end, true);
}

const struct ktest_case ext4_calls_cases[] = {
	KTEST_CASE(program_64),
	KTEST_CASE(program_32),
	{},
};

// The workload never ends by itself: the case returns only if the program fails early.
void workload_until_the_cut(struct ktest *t)
{
	u64 dev = volume_dev(t);
	if (!dev)
		return;
	u64 seed = ktest_param_ull("ktest.ext4_seed", 1) & 0xFFFF, data = ktest_param_ull("ktest.ext4_data", 0) & 3;
	int status = exec_program::run_image(&last, "/ext4_cut.a64", ext4_cut_a64, ext4_cut_a64_end,
					     dev | seed << 32 | data << 48);
	ktest_fail(t, __FILE__, __LINE__, "the workload ended: status %d, mount %lld", status,
		   (long long)last.slot(1));
}

// A mke2fs -d volume read back and half removed by usr/ext4_tree.c; the host compares its
// manifest with the tree and the free counts it names with dumpe2fs.
void tree_read_back(struct ktest *t)
{
	u64 dev = volume_dev(t);
	if (!dev)
		return;
	int status = exec_program::run_image(&last, "/ext4_tree.a64", ext4_tree_a64, ext4_tree_a64_end, dev);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, last.slot(0), 0x600d);
	KTEST_EXPECT_EQ(t, last.slot(1), 0);
	KTEST_EXPECT_EQ(t, last.slot(6), 0);
	KTEST_EXPECT_EQ(t, last.slot(7), 0);
	pr_info("ext4-tree: entries %lld removed %lld bfree %lld ffree %lld\n", (long long)last.slot(2),
		(long long)last.slot(3), (long long)last.slot(4), (long long)last.slot(5));
}

const struct ktest_case ext4_tree_cases[] = {
	KTEST_CASE(tree_read_back),
	{},
};

const struct ktest_case ext4_cut_calls_cases[] = {
	KTEST_CASE(workload_until_the_cut),
	{},
};

} // namespace

KTEST_SUITE(ext4_calls, ext4_calls_cases);
KTEST_SUITE(ext4_cut_calls, ext4_cut_calls_cases);
KTEST_SUITE(ext4_tree, ext4_tree_cases);
