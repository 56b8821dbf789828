// Host tests of the journal: the simulated machine with proc (for /proc/fs/jbd2), the
// crypto API (crc32c), the block core and the RAM disks, the journal's start-up once per
// process; a RAM disk per test read and written as raw 4 KiB blocks below the page cache
// (what reached the device), and builders of journal blocks laid out byte by byte.
#pragma once

#include "../../../crypto/tests/crypto_fixture.h"
#include "../../../drivers/block/brd_internal.h"
#include "../../tests/bdev_fixture.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ombri/bio.h>
#include <ombri/blkdev.h>
#include <ombri/crc32.h>
#include <ombri/jbd2.h>
#include <ombri/kdev_t.h>

namespace jbd2_test {

using block = std::vector<uint8_t>;
constexpr unsigned kBlock = 4096;

// The RAM disks' size in KiB, fixed at the first run (the fuzz target wants small ones).
inline unsigned long ramdisk_kib = 256 * 1024;

// Every test body runs in a kernel task with the journal code started.
inline void run(std::function<void()> fn)
{
	crypto_test::machine_up();
	bdev_test::run([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			// Sixteen disks (256 MiB unless a suite asks otherwise): pages are made only
			// where a test writes.
			rd_nr = 16;
			rd_size = ramdisk_kib;
			ASSERT_EQ(brd_init(), 0);
			ASSERT_EQ(journal_init(), 0);
		}
		fn();
	});
}

inline void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}
inline void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}
inline uint32_t get_be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t get_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// One RAM disk of its own per test (the disks keep their pages for the whole process), its
// buffers of the given size; raw reads and writes move 4 KiB blocks whatever that size.
struct ramdisk {
	int index;
	struct block_device *bdev = nullptr;
	// Disks given back, wiped, for the next test to take.
	static inline std::vector<int> returned;
	explicit ramdisk(unsigned blocksize = kBlock)
	{
		static int next;
		if (!returned.empty()) {
			index = returned.back();
			returned.pop_back();
		} else {
			index = next++;
		}
		EXPECT_LT(index, 16);
		struct block_device *b = blkdev_get_by_dev(MKDEV(RAMDISK_MAJOR, index), FMODE_READ | FMODE_WRITE, nullptr);
		EXPECT_FALSE(IS_ERR(b));
		bdev = IS_ERR(b) ? nullptr : b;
		if (bdev)
			EXPECT_EQ(set_blocksize(bdev, (int)blocksize), 0);
	}
	~ramdisk()
	{
		if (!bdev)
			return;
		// Every page the disk holds reads as never written again.
		sync_blockdev(bdev);
		invalidate_bdev(bdev);
		struct brd_device *brd = (struct brd_device *)bdev->bd_disk->private_data;
		void *found[64];
		unsigned long pos = 0;
		for (unsigned got; (got = radix_tree_gang_lookup(&brd->brd_pages, found, pos, 64)) != 0;) {
			for (unsigned i = 0; i < got; i++) {
				struct page *pg = (struct page *)found[i];
				memset(page_address(pg), 0, PAGE_SIZE);
				pos = pg->index + 1;
			}
		}
		blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
		returned.push_back(index);
	}
	std::string name() const { return "ram" + std::to_string(index); }

	void io(unsigned op, uint64_t blocknr, void *buf)
	{
		struct page *pg = alloc_page(GFP_KERNEL);
		if (op == REQ_OP_WRITE)
			memcpy(page_address(pg), buf, kBlock);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio_set_dev(bio, bdev);
		bio->bi_iter.bi_sector = blocknr * (kBlock / 512);
		bio->bi_opf = op;
		bio_add_page(bio, pg, kBlock, 0);
		EXPECT_EQ(submit_bio_wait(bio), 0);
		bio_put(bio);
		if (op == REQ_OP_READ)
			memcpy(buf, page_address(pg), kBlock);
		__free_page(pg);
	}
	// Raw writes skip the page cache, which is dropped so that later reads see them.
	void write(uint64_t blocknr, const block &b)
	{
		block copy = b;
		copy.resize(kBlock);
		io(REQ_OP_WRITE, blocknr, copy.data());
		invalidate_bdev(bdev);
	}
	block read(uint64_t blocknr)
	{
		block b(kBlock);
		io(REQ_OP_READ, blocknr, b.data());
		return b;
	}
};

// A block filled with one byte, tagged in its first 8 bytes with a name of the content.
inline block pattern(uint32_t tag, uint8_t fill)
{
	block b(kBlock, fill);
	put_be32(&b[0], 0x50415454); // "PATT"
	put_be32(&b[4], tag);
	return b;
}

struct sb_params {
	uint32_t maxlen = 1024 + 1;
	uint32_t first = 1;
	uint32_t sequence = 1;
	uint32_t start = 0;
	uint32_t blocktype = JBD2_SUPERBLOCK_V2;
	uint32_t compat = 0, incompat = 0, ro_compat = 0;
	int32_t errno_ = 0;
};

// The kernel's crc32c over bytes laid out by the test (the register, seeded, no inversion).
inline uint32_t crc32c_of(uint32_t seed, const void *p, size_t n) { return __crc32c_le(seed, (const unsigned char *)p, n); }

inline const uint8_t kUuid[16] = {0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71, 0x82,
				  0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a};

inline block superblock(const sb_params &p)
{
	block b(kBlock, 0);
	put_be32(&b[0], JBD2_MAGIC_NUMBER);
	put_be32(&b[4], p.blocktype);
	put_be32(&b[12], kBlock);
	put_be32(&b[16], p.maxlen);
	put_be32(&b[20], p.first);
	put_be32(&b[24], p.sequence);
	put_be32(&b[28], p.start);
	put_be32(&b[32], (uint32_t)p.errno_);
	put_be32(&b[36], p.compat);
	put_be32(&b[40], p.incompat);
	put_be32(&b[44], p.ro_compat);
	memcpy(&b[48], kUuid, 16);
	put_be32(&b[64], 1);
	if (p.incompat & (JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3)) {
		b[80] = JBD2_CRC32C_CHKSUM;
		put_be32(&b[252], crc32c_of(~0U, b.data(), 1024));
	}
	return b;
}

struct tag_spec {
	uint64_t blocknr;
	uint16_t flags = 0;
};

// A descriptor block of 8-byte tags (no 64BIT, no checksums): the first tag carries the
// UUID, every later one SAME_UUID, the last LAST_TAG, as the writer lays them out.
inline block descriptor(uint32_t seq, const std::vector<tag_spec> &tags)
{
	block b(kBlock, 0);
	put_be32(&b[0], JBD2_MAGIC_NUMBER);
	put_be32(&b[4], JBD2_DESCRIPTOR_BLOCK);
	put_be32(&b[8], seq);
	size_t off = 12;
	for (size_t i = 0; i < tags.size(); i++) {
		uint16_t flags = tags[i].flags;
		if (i)
			flags |= JBD2_FLAG_SAME_UUID;
		if (i + 1 == tags.size())
			flags |= JBD2_FLAG_LAST_TAG;
		put_be32(&b[off], (uint32_t)tags[i].blocknr);
		put_be16(&b[off + 6], flags);
		off += 8;
		if (!i) {
			memcpy(&b[off], kUuid, 16);
			off += 16;
		}
	}
	return b;
}

inline block commit_block(uint32_t seq)
{
	block b(kBlock, 0);
	put_be32(&b[0], JBD2_MAGIC_NUMBER);
	put_be32(&b[4], JBD2_COMMIT_BLOCK);
	put_be32(&b[8], seq);
	return b;
}

// A revoke block of 4-byte records (no 64BIT).
inline block revoke_block(uint32_t seq, const std::vector<uint32_t> &blocks)
{
	block b(kBlock, 0);
	put_be32(&b[0], JBD2_MAGIC_NUMBER);
	put_be32(&b[4], JBD2_REVOKE_BLOCK);
	put_be32(&b[8], seq);
	size_t off = 16;
	for (uint32_t blk : blocks) {
		put_be32(&b[off], blk);
		off += 4;
	}
	put_be32(&b[12], (uint32_t)off);
	return b;
}

// A journal on the disk from block `base` on, with the log's blocks written after its
// superblock from s_first on.
struct log_image {
	ramdisk &disk;
	uint64_t base;
	sb_params sb;
	std::vector<block> log;
	void write()
	{
		disk.write(base, superblock(sb));
		for (size_t i = 0; i < log.size(); i++)
			disk.write(base + sb.first + i, log[i]);
	}
};

inline journal_t *open_journal(ramdisk &disk, uint64_t base, uint32_t len)
{
	return jbd2_journal_init_dev(disk.bdev, disk.bdev, base, (int)len, (int)kBlock);
}

// Runs fn in a second kernel task on another CPU and waits for it.
inline void on_other_cpu(std::function<void()> fn, unsigned cpu = 2)
{
	sim_task t;
	t.start(cpu, std::move(fn));
	EXPECT_TRUE(t.finish());
}

inline std::string captured(std::function<void()> fn) { return vfs_test::captured(std::move(fn)); }
using vfs_test::count_of;

// The journal block of the home block `b` through the buffer cache: a handle's buffer.
inline struct buffer_head *home_bh(ramdisk &disk, uint64_t b, bool read = true)
{
	return read ? __bread(disk.bdev, b, kBlock) : __getblk(disk.bdev, b, kBlock);
}

} // namespace jbd2_test
