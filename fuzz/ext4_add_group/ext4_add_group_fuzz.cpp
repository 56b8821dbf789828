// An add-group request from the input against a volume of three full groups (1 KiB blocks,
// the resize inode, no journal) on a RAM disk with room for a fourth: the group number is
// near the group count, the three locations are offsets from the new group's first block,
// then the block and reserved counts. The request goes through the add-group path as the
// ioctl runs it (the growth lock, then `ext4_group_add`). Every answer is 0 or one of the
// growth's errors; a refusal leaves the group and block counts as they were; an accepted
// group holds its blocks, and its block bitmap agrees with its descriptor's free count and
// marks every block of its metadata.
#include <cstring>

#include "../../fs/ext4/tests/ext4_fixture.h"
#include "../../fs/ext4/ext4_internal.h"
#include "../../fs/ext4/mballoc.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/err.h>

using namespace ext4_test;

namespace {

constexpr u64 kGroupBlocks = 8192, kVolumeBlocks = 3 * kGroupBlocks + 1;
// The disk: the volume and room for a fourth group, in whole pages.
constexpr size_t kDisk = 40u << 20;
ramdisk *disk;
std::vector<uint8_t> pristine;
// The blocks of the image that are not all zero; the rest of the disk is zeroed each run.
std::vector<u64> written;
std::vector<uint8_t> zeros(kBlock, 0);

bool allowed(long e)
{
	return e == -EINVAL || e == -EPERM || e == -EIO || e == -ENOSPC || e == -ENOMEM || e == -EFBIG ||
	       e == -EFSCORRUPTED;
}

u32 take(const uint8_t *&p, const uint8_t *end, int bytes)
{
	u32 v = 0;
	for (int i = 0; i < bytes && p < end; i++)
		v |= (u32)*p++ << (8 * i);
	return v;
}

using fuzz::strict;
using fuzz::unwatched;
using fuzz::watch_mode;

bool one_input(const uint8_t *data, size_t size, watch_mode mode = strict)
{
	bool watched = mode != unwatched;
	const uint8_t *p = data, *end = data + size;
	for (size_t b = 0; b * kBlock < kDisk; b++)
		disk->io(REQ_OP_WRITE, b, zeros.data());
	for (u64 b : written)
		disk->io(REQ_OP_WRITE, b, pristine.data() + b * kBlock);
	invalidate_bdev(disk->bdev);

	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch *watch = watched ? new fuzz::heap_watch : nullptr;
	{
		mount_of m(disk->bdev, 0, "errors=continue");
		FUZZ_CHECK_MSG(m.err == 0, "mount returned %d", m.err);
		struct ext4_fs_info *fsi = EXT4_SB(m.sb);
		fsi->warning_ratelimit.interval = 0;
		u32 groups = fsi->groups_count;
		u64 blocks = ext4_blocks_count(fsi->disk_super, true);
		struct ext4_new_group in = {};
		in.group = groups - 1 + (take(p, end, 1) & 3);
		u64 start = ext4_group_first_block(m.sb, in.group);
		in.block_map = start + (s16)take(p, end, 2);
		in.inode_map = start + (s16)take(p, end, 2);
		in.inode_table = start + (s16)take(p, end, 2);
		in.block_count = take(p, end, 2) | (take(p, end, 1) & 1) << 16;
		in.reserved_count = (u16)take(p, end, 2);
		int r = ext4_resize_begin(m.sb);
		FUZZ_CHECK_MSG(r == 0, "begin returned %d", r);
		r = ext4_group_add(m.sb, &in);
		ext4_resize_finish(m.sb);
		FUZZ_CHECK_MSG(r == 0 || allowed(r), "add returned %d", r);
		u64 now = ext4_blocks_count(fsi->disk_super, true);
		if (r) {
			FUZZ_CHECK(fsi->groups_count == groups && now == blocks);
		} else {
			FUZZ_CHECK(fsi->groups_count == groups + 1 && now == blocks + in.block_count);
			FUZZ_CHECK(in.block_count <= kGroupBlocks);
			struct ext4_disk_group_desc *gdp = ext4_get_group_desc(m.sb, in.group, nullptr);
			FUZZ_CHECK(gdp != nullptr);
			struct buffer_head *bh = ext4_load_block_bitmap(m.sb, in.group);
			FUZZ_CHECK_MSG(!IS_ERR(bh), "the new group's bitmap: %ld", IS_ERR(bh) ? PTR_ERR(bh) : 0);
			u32 used = 0;
			for (u32 i = 0; i < in.block_count; i++)
				used += ext4_test_bit(i, bh->b_data);
			FUZZ_CHECK_MSG(in.block_count - used == ext4_free_group_clusters(m.sb, gdp),
				       "bitmap frees %u, descriptor %u", in.block_count - used,
				       ext4_free_group_clusters(m.sb, gdp));
			auto marked = [&](u64 b) { return ext4_test_bit((u32)(b - start), bh->b_data); };
			FUZZ_CHECK(marked(in.block_map) && marked(in.inode_map));
			for (u64 i = 0; i < fsi->itable_blocks_per_group; i++)
				FUZZ_CHECK(marked(in.inode_table + i));
			brelse(bh);
			FUZZ_CHECK(ext4_mb_prepare_group(m.sb, in.group, GFP_NOFS) == 0);
			FUZZ_CHECK(!ext4_block_bitmap_corrupt(m.sb, in.group));
		}
		m.unmount();
	}
	return fuzz::settle_block_input(disk->bdev, threads_before, watch, mode == strict);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = kDisk / 1024;
	std::string img = ext4_scratch("fuzz-add-group");
	sh("rm -f " + img + " && mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -O ^has_journal " + img + " " +
	   std::to_string(kVolumeBlocks));
	pristine = slurp(img);
	pristine.resize(kDisk);
	for (u64 b = 0; b * kBlock < pristine.size(); b++)
		if (memcmp(pristine.data() + b * kBlock, zeros.data(), kBlock))
			written.push_back(b);
	run([&] {
		disk = new ramdisk;
		// A first mount makes what lives on for the process (the memory core's queue and
		// its rescuer thread, the types, the caches); the seeds run once unwatched.
		std::vector<uint8_t> empty(14, 0);
		one_input(empty.data(), empty.size(), unwatched);
		fuzz::for_each_seed(*argc, *argv, 1, 64, [](std::vector<uint8_t> &bytes) {
			one_input(bytes.data(), bytes.size(), unwatched);
		});
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 64)
		return -1;
	fuzz::judged_block_runs(run, [&](watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
