// A journal area of 64 blocks of 4 KiB on a RAM disk of 1 MiB, loaded (which runs the three
// recovery passes) and destroyed. The input is the area: the first byte chooses a valid
// superblock built from the next bytes (features, sequence, start) or an arbitrary one (the
// next 1024 bytes as they are); then records of [block][length in 16-byte units][bytes]
// fill log blocks from their start, the rest of each block zero. Whatever the area holds,
// the load answers 0 or one of its errors, frees everything it took, and writes nothing
// outside the device.
#include <cstring>

#include "../../fs/jbd2/tests/jbd2_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/swap.h>
#include <ombri/workqueue.h>

using namespace jbd2_test;

namespace {

constexpr uint32_t kArea = 64;
constexpr uint64_t kDiskBlocks = 1024 * 1024 / kBlock;
ramdisk *disk;

uint32_t word(const uint8_t *&p, size_t &left)
{
	uint32_t v = 0;
	for (int i = 0; i < 4; i++) {
		v = v << 8 | (left ? *p : 0);
		if (left) {
			p++;
			left--;
		}
	}
	return v;
}

// Pages of the RAM disk at or past its end: none may exist, whatever recovery replayed.
unsigned long pages_past_end(struct brd_device *brd)
{
	void *found[16];
	unsigned long n = radix_tree_gang_lookup(&brd->brd_pages, found, kDiskBlocks, 16);
	return n;
}

void one_input(const uint8_t *data, size_t size)
{
	const uint8_t *p = data + 1;
	size_t left = size - 1;
	std::vector<block> area(kArea, block(kBlock, 0));
	if (data[0] & 1) {
		size_t n = left < 1024 ? left : 1024;
		memcpy(area[0].data(), p, n);
		p += n;
		left -= n;
	} else {
		sb_params sb;
		sb.maxlen = kArea;
		uint32_t features = word(p, left);
		sb.compat = features & JBD2_KNOWN_COMPAT_FEATURES;
		sb.incompat = (features >> 8) & JBD2_KNOWN_INCOMPAT_FEATURES;
		sb.sequence = word(p, left);
		sb.start = 1 + word(p, left) % (kArea - 1);
		if (data[0] & 2)
			sb.blocktype = JBD2_SUPERBLOCK_V1;
		area[0] = superblock(sb);
	}
	while (left >= 2) {
		uint32_t blk = 1 + p[0] % (kArea - 1);
		size_t n = (size_t)p[1] * 16;
		p += 2;
		left -= 2;
		if (n > left)
			n = left;
		memcpy(area[blk].data(), p, n);
		p += n;
		left -= n;
	}
	for (uint32_t i = 0; i < kArea; i++)
		disk->io(REQ_OP_WRITE, i, area[i].data());
	invalidate_bdev(disk->bdev);

	fuzz::heap_watch watch;
	journal_t *j = open_journal(*disk, 0, kArea);
	FUZZ_CHECK(j != nullptr);
	int err = jbd2_journal_load(j);
	// The area is shorter than a journal may be: a load that gets through recovery stops
	// at the length check.
	FUZZ_CHECK_MSG(err == -EINVAL || err == -EIO || err == -EUCLEAN || err == -EBADMSG || err == -ENOMEM ||
			       err == -ENOENT,
		       "load returned %d", err);
	jbd2_journal_destroy(j);
	sync_blockdev(disk->bdev);
	// The first pass frees the pages' buffers; their pages, still on the CPUs' LRU
	// vectors then, go with the second.
	invalidate_bdev(disk->bdev);
	lru_add_drain_all();
	invalidate_bdev(disk->bdev);
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
	struct brd_device *brd = (struct brd_device *)disk->bdev->bd_disk->private_data;
	FUZZ_CHECK_MSG(pages_past_end(brd) == 0, "a page past the end of the disk");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	ramdisk_kib = 1024;
	run([] {
		disk = new ramdisk;
		// What the first load makes for good: the proc entries' and caches' first slabs;
		// and every page of the disk, so that a replay's first write to a block makes none.
		for (uint64_t i = 0; i < kDiskBlocks; i++)
			disk->write(i, block(kBlock, 0));
		journal_t *j = open_journal(*disk, 0, kArea);
		jbd2_journal_load(j);
		jbd2_journal_destroy(j);
		invalidate_bdev(disk->bdev);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 64 * 1024)
		return -1;
	run([&] { one_input(data, size); });
	return 0;
}
