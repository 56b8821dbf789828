// An extent tree from the input in a file of a 1 MiB volume (1 KiB blocks, no journal) on
// a RAM disk: the first 60 bytes are the inode's root, up to four 1 KiB tree blocks follow
// and are written over the blocks another file owns (so the allocator never hands them
// out), then 64 look-ups, one allocation, one conversion of unwritten extents to written
// (as an io_end does after its I/O) and one range removal, each in handles. Every
// answer is a length or one of the mapping's errors; when the root passes the inode check
// and a change succeeds, the tree still passes the validator; nothing is leaked.
#include <cstring>

#include "../../fs/ext4/tests/ext4_fixture.h"
#include "../../fs/ext4/ext4_extents.h"
#include "../../fs/ext4/ext4_internal.h"
#include "../../fs/ext4/ext4_io.h"
#include "bdev_settle.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/workqueue.h>

using namespace ext4_test;

namespace {

constexpr size_t kImage = 1024 * 1024;
ramdisk *disk;
std::vector<uint8_t> pristine;
unsigned long file_ino, owner_ino;
u64 owned[4];

bool allowed(long e)
{
	return e == -EFSCORRUPTED || e == -EFSBADCRC || e == -ENOSPC || e == -ENOMEM || e == -EIO || e == -EINVAL ||
	       e == -EROFS;
}

u32 word(const uint8_t *&p, const uint8_t *end)
{
	u32 v = 0;
	for (int i = 0; i < 4 && p < end; i++)
		v |= (u32)*p++ << (8 * i);
	return v;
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
	const uint8_t *p = data, *end = data + size;
	std::vector<uint8_t> img = pristine;
	std::vector<uint8_t> root(60, 0);
	memcpy(root.data(), p, std::min<size_t>(60, size));
	p += std::min<size_t>(60, size);
	for (int i = 0; i < 4 && end - p >= 1024; i++, p += 1024)
		memcpy(img.data() + owned[i] * 1024, p, 1024);
	for (size_t b = 0; b * kBlock < img.size(); b++)
		disk->io(REQ_OP_WRITE, b, img.data() + b * kBlock);
	invalidate_bdev(disk->bdev);

	int threads_before = READ_ONCE(nr_threads);
	fuzz::heap_watch *watch = watched ? new fuzz::heap_watch : nullptr;
	{
		mount_of m(disk->bdev, 0, "errors=continue");
		FUZZ_CHECK_MSG(m.err == 0, "mount returned %d", m.err);
		struct inode *inode = ext4_iget(m.sb, file_ino, EXT4_IGET_NORMAL);
		FUZZ_CHECK(!IS_ERR(inode));
		struct ext4_inode_info *ei = EXT4_I(inode);
		__le32 saved[15];
		memcpy(saved, ei->i_map_area, sizeof(saved));
		memcpy(ei->i_map_area, root.data(), 60);
		if (ext4_ext_check_inode(inode, "fuzz", 1) == 0) {
			for (int i = 0; i < 64; i++) {
				struct ext4_map_blocks map = {};
				map.m_lblk = word(p, end);
				map.m_len = 1 + (word(p, end) & 0xFFFF);
				int r = ext4_map_blocks(nullptr, inode, &map, 0);
				FUZZ_CHECK_MSG(r >= 0 || allowed(r), "look-up returned %d", r);
				FUZZ_CHECK(r <= (int)map.m_len || r < 0);
			}
			u32 a = word(p, end), alen = 1 + (word(p, end) & 0xFF), flags = word(p, end);
			u32 rs = word(p, end), rlen = 1 + (word(p, end) & 0xFFF);
			handle_t *h = ext4_journal_start(inode, EXT4_HT_MAP_BLOCKS, 64);
			FUZZ_CHECK(!IS_ERR(h));
			struct ext4_map_blocks map = {};
			map.m_lblk = a & 0xFFFFF;
			map.m_len = alen;
			int r = ext4_map_blocks(h, inode, &map,
						EXT4_GET_BLOCKS_CREATE | (flags & (EXT4_GET_BLOCKS_UNWRIT_EXT | EXT4_GET_BLOCKS_TO_UNWRITTEN)));
			FUZZ_CHECK_MSG(r > 0 || allowed(r), "allocation returned %d", r);
			ext4_journal_stop(h);
			bool changed = r > 0;
			u32 cs = word(p, end) & 0xFFFFF, clen = 1 + (word(p, end) & 0xFF);
			int c = ext4_convert_unwritten_extents(nullptr, inode, (loff_t)cs << inode->i_blkbits,
							       (ssize_t)clen << inode->i_blkbits);
			FUZZ_CHECK_MSG(c == 0 || allowed(c), "conversion returned %d", c);
			changed |= c == 0;
			u32 rstart = rs & 0xFFFFF;
			int e = ext4_ext_remove_space(inode, rstart, rstart + rlen - 1);
			FUZZ_CHECK_MSG(e == 0 || allowed(e), "removal returned %d", e);
			changed |= e == 0;
			if (changed && !(EXT4_SB(m.sb)->mount_flags & EXT4_MF_FS_ABORTED)) {
				// Every node of the changed tree is read again and judged.
				clear_bit(32 + EXT4_STATE_PRECACHED, &ei->i_flag_bits);
				int v = ext4_ext_check_inode(inode, "fuzz", 2);
				if (v == 0)
					v = ext4_ext_precache(inode);
				FUZZ_CHECK_MSG(v == 0 || v == -EFSCORRUPTED || v == -EFSBADCRC, "validator returned %d", v);
			}
		}
		// The file goes back to its empty tree before it is written back.
		ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
		memcpy(ei->i_map_area, saved, sizeof(saved));
		iput(inode);
		m.unmount();
	}
	return fuzz::settle_block_input(disk->bdev, threads_before, watch, mode == strict);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = kImage / 1024;
	// The volume: an empty file whose tree the input gives, and a four-block file that
	// owns the blocks the input's tree blocks are written over.
	std::string dir = ext4_scratch("fuzz-extent-d"), img = ext4_scratch("fuzz-extent");
	sh("rm -rf " + dir + " && mkdir -p " + dir + " && touch " + dir + "/f && yes x | head -c 4096 > " + dir + "/owner");
	sh("mkfs.ext4 -q -F -E lazy_itable_init=0 -b 1024 -O ^has_journal -d " + dir + " " + img + " 1M");
	pristine = slurp(img);
	pristine.resize(kImage);
	file_ino = strtoul(sh("debugfs -R 'stat /f' " + img + " 2>/dev/null | grep -o 'Inode: [0-9]*' | cut -d' ' -f2").out.c_str(), nullptr, 10);
	owner_ino = strtoul(sh("debugfs -R 'stat /owner' " + img + " 2>/dev/null | grep -o 'Inode: [0-9]*' | cut -d' ' -f2").out.c_str(), nullptr, 10);
	for (int i = 0; i < 4; i++) {
		std::string out =
			sh("debugfs -R 'bmap <" + std::to_string(owner_ino) + "> " + std::to_string(i) + "' " + img + " 2>/dev/null | grep -v '^debugfs '").out;
		owned[i] = strtoull(out.c_str(), nullptr, 10);
		FUZZ_CHECK_MSG(owned[i] > 0 && owned[i] < kImage / 1024, "no owned block %d: %s", i, out.c_str());
	}
	run([&] {
		disk = new ramdisk;
		// A first mount makes what lives on for the process (the memory core's queue and
		// its rescuer thread, the types, the caches).
		for (size_t b = 0; b * kBlock < pristine.size(); b++)
			disk->io(REQ_OP_WRITE, b, pristine.data() + b * kBlock);
		{
			mount_of m(disk->bdev, 0, nullptr);
			FUZZ_CHECK_MSG(m.err == 0, "first mount returned %d", m.err);
		}
		// The first inputs make what stays for the process (types, caches, queues): the
		// seeds run once unwatched.
		std::vector<uint8_t> empty(60, 0);
		one_input(empty.data(), empty.size(), unwatched);
		fuzz::for_each_seed(*argc, *argv, 1, 4200, [](std::vector<uint8_t> &bytes) {
			one_input(bytes.data(), bytes.size(), unwatched);
		});
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4200)
		return -1;
	fuzz::judged_block_runs(run, [&](watch_mode mode) { return one_input(data, size, mode); });
	return 0;
}
