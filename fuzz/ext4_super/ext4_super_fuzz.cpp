// A 1 MiB ext4 volume on a RAM disk, its first bytes from the input, read read-only with
// every check, every group descriptor fetched through the accessors, released. The first
// input byte chooses repairs: bit 0 recomputes the superblock checksum, bit 1 every
// descriptor checksum, so that the search gets past the checksums to the geometry. The
// rest of the input is the image from byte 1024 (the superblock) on. Whatever the disk
// holds, the reader answers 0 or one of its errors, and frees everything it took.
#include <cstring>

#include "../../fs/ext4/tests/ext4_fixture.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <ombri/rcupdate.h>
#include <ombri/swap.h>
#include <ombri/workqueue.h>

using namespace ext4_test;

namespace {

constexpr size_t kImage = 1024 * 1024;
constexpr size_t kWritten = 16384 + 1024;
ramdisk *disk;

// The descriptor checksums the way the volume would store them, over the 1 KiB-block
// layout (descriptors in block 2) the seeds are made with.
void repair_descriptors(std::vector<uint8_t> &img)
{
	auto *es = (struct ext4_disk_super *)(img.data() + 1024);
	struct ext4_fs_info fsi {};
	struct super_block sb {};
	fsi.disk_super = es;
	sb.s_fs_info = &fsi;
	fsi.desc_size = EXT4_MIN_DESC_SIZE;
	u16 size = le16_to_cpu(es->s_group_desc_size);
	if (ext4_has_incompat(&sb, EXT4_FEATURE_INCOMPAT_64BIT) && size >= 64 && size <= 1024 && !(size & (size - 1)))
		fsi.desc_size = size;
	fsi.csum_seed = ext4_volume_csum_seed(es);
	for (size_t at = 2048, g = 0; at + fsi.desc_size <= 3072; at += fsi.desc_size, g++)
		ext4_gd_csum_store(&sb, (u32)g, (struct ext4_disk_group_desc *)(img.data() + at));
}

void mount_and_read_group0()
{
	mount_of m(disk->bdev, SB_RDONLY, "noload");
	FUZZ_CHECK_MSG(m.err == 0 || m.err == -EINVAL || m.err == -EFSBADCRC || m.err == -EFSCORRUPTED ||
			       m.err == -ENOMEM || m.err == -EOPNOTSUPP || m.err == -EIO || m.err == -ESTALE,
		       "mount returned %d", m.err);
	if (!m.sb)
		return;
	u32 per_group = (u32)m.fsi()->inodes_per_group;
	for (u32 ino = 1; ino <= per_group; ino++) {
		struct inode *inode = ext4_iget(m.sb, ino, EXT4_IGET_SPECIAL);
		if (IS_ERR(inode)) {
			long e = PTR_ERR(inode);
			FUZZ_CHECK_MSG(e == -EFSCORRUPTED || e == -EFSBADCRC || e == -ESTALE || e == -EIO || e == -ENOMEM,
				       "iget %u returned %ld", ino, e);
			continue;
		}
		iput(inode);
	}
	m.unmount();
}

using fuzz::lenient;
using fuzz::strict;
using fuzz::unwatched;
using fuzz::watch_mode;

// Whether the input gave back all it took (always true unwatched or strict: a strict watch
// fails the run otherwise).
bool one_input(const uint8_t *data, size_t size, watch_mode mode = strict)
{
	bool watched = mode != unwatched;
	std::vector<uint8_t> img(kWritten, 0);
	memcpy(img.data() + 1024, data + 1, size - 1);
	if (data[0] & 2)
		repair_descriptors(img);
	if (data[0] & 1) {
		auto *es = (struct ext4_disk_super *)(img.data() + 1024);
		es->s_checksum = cpu_to_le32(ext4_superblock_csum(es));
	}
	img.resize((kWritten + kBlock - 1) / kBlock * kBlock);
	for (size_t b = 0; b * kBlock < img.size(); b++)
		disk->io(REQ_OP_WRITE, b, img.data() + b * kBlock);
	invalidate_bdev(disk->bdev);

	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch *watch = watched ? new fuzz::heap_watch : nullptr;
	{
		struct super_block *sb = new_volume_sb(disk->bdev, true, "ram0");
		struct ext4_fs_info *fsi = EXT4_SB(sb);
		int err = ext4_load_volume(sb, 1, 0);
		FUZZ_CHECK_MSG(err == 0 || err == -EINVAL || err == -EFSBADCRC || err == -EFSCORRUPTED || err == -ENOMEM,
			       "load returned %d", err);
		if (err == 0) {
			FUZZ_CHECK(fsi->groups_count > 0);
			u64 sum = 0;
			for (u32 g = 0; g < fsi->groups_count; g++) {
				struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
				FUZZ_CHECK(gdp != nullptr);
				sum += ext4_block_bitmap(sb, gdp) + ext4_inode_table(sb, gdp) + ext4_free_inodes_count(sb, gdp) +
				       ext4_group_has_backup(sb, g) + ext4_group_desc_blocks(sb, g);
			}
			(void)sum;
			ext4_release_volume(sb);
		}
		FUZZ_CHECK(fsi->super_bh == nullptr && fsi->desc_bh == nullptr);
		free_volume_sb(sb);
		// A volume the reader took is mounted as a user would, read-only without the
		// journal, and every inode of group 0 is loaded: each load gives an inode or one
		// of the loader's errors.
		if (err == 0)
			mount_and_read_group0();
	}
	return fuzz::settle_block_input(disk->bdev, threads_before, watch, mode == strict);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = kImage / 1024;
	run([&] {
		disk = new ramdisk;
		for (uint64_t i = 0; i < kImage / kBlock; i++)
			disk->write(i, block(kBlock, 0));
		FUZZ_CHECK(mount_of::first_mount_setup() == 0);
		// What the first read makes for good: the buffer heads' and pages' first slabs.
		struct super_block *sb = new_volume_sb(disk->bdev, true, "ram0");
		ext4_load_volume(sb, 1, 1);
		free_volume_sb(sb);
		invalidate_bdev(disk->bdev);
		// And what the first mount makes (the file-system types, the inode cache, the
		// memory core's queue, the per-CPU counters' first chunk): the seed inputs run
		// once unwatched.
		fuzz::for_each_seed(*argc, *argv, 1, 16384, [](std::vector<uint8_t> &bytes) {
			one_input(bytes.data(), bytes.size(), unwatched);
		});
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return -1;
	fuzz::judged_block_runs(run, [&](watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
