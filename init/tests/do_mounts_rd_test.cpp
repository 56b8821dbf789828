// What the RAM-disk load makes of an image's first blocks: each file system by its magic
// with its size in 1 KiB blocks (rounded up, scaled by the block size it records), the
// compressed images by their method, a cramfs image behind a 512-byte pad, and the
// messages for images no method or file system claims.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../block/tests/memdisk_fixture.h"
#include "../do_mounts.h"

#include <ombri/unaligned.h>

namespace {

// Three 512-byte blocks of filler, into which a case writes a magic and a size. The filler matches
// no magic, as the "nothing" case shows, so whatever is found comes from the bytes written.
struct image {
	std::vector<unsigned char> b = std::vector<unsigned char>(1536, 0xe5);
	unsigned char *at(size_t off) { return b.data() + off; }
};

struct identified {
	// A positive value is the size in 1 KiB blocks, 0 stands for a compressed image, and -1 for
	// nothing that can be loaded.
	int blocks;
	bool decompressor;
	std::string log;
};

// The image is passed as separate pointers to offsets 0, 512 and 1024: its start, the place behind
// a pad, and the minix or ext2 superblock. The start argument is the block number that the
// messages name; the bytes examined do not move with it.
identified identify(image &img, int start = 0)
{
	identified r{};
	r.log = block_test::captured([&] {
		// Starts null, so that a non-null pointer afterwards must have been set by the call.
		decompress_fn *d = nullptr;
		r.blocks = ramdisk_identify_blocks(img.at(0), img.at(512), img.at(1024), start, &d);
		r.decompressor = d != nullptr;
	});
	return r;
}

TEST(RamdiskImage, FileSystemsByTheirMagicAndSize)
{
	block_test::run([] {
		struct {
			const char *what;
			std::function<void(image &)> make;
			// Byte counts round up: 4097 bytes make 5 blocks, 4096 make 4. Minix and ext2 counts
			// are shifted by a recorded exponent: 100 << 1 = 200 and 512 << 2 = 2048. An ext2
			// exponent of 7 would mean blocks of 1 KiB << 7 = 128 KiB, so that image is refused.
			int blocks;
			const char *message;
		} cases[] = {
			{"romfs 4097 bytes", [](image &i) { memcpy(i.at(0), "-rom1fs-", 8); put_unaligned_be32(4097, i.at(8)); },
			 5, "RAMDISK: romfs filesystem found at block 0\n"},
			{"romfs 4096 bytes", [](image &i) { memcpy(i.at(0), "-rom1fs-", 8); put_unaligned_be32(4096, i.at(8)); },
			 4, "RAMDISK: romfs filesystem found at block 0\n"},
			{"cramfs", [](image &i) { put_unaligned_le32(0x28cd3d45, i.at(0)); put_unaligned_le32(10240, i.at(4)); },
			 10, "RAMDISK: cramfs filesystem found at block 0\n"},
			{"cramfs behind a pad",
			 [](image &i) { put_unaligned_le32(0x28cd3d45, i.at(512)); put_unaligned_le32(10241, i.at(516)); }, 11,
			 "RAMDISK: cramfs filesystem found at block 0\n"},
			{"squashfs", [](image &i) { memcpy(i.at(0), "hsqs", 4); put_unaligned_le64(3 * 1024 + 1, i.at(40)); }, 4,
			 "RAMDISK: squashfs filesystem found at block 0\n"},
			{"minix", [](image &i) { put_unaligned_le16(0x137f, i.at(1024 + 16)); put_unaligned_le16(100, i.at(1026)); put_unaligned_le16(1, i.at(1034)); },
			 200, "RAMDISK: Minix filesystem found at block 0\n"},
			{"minix, 30-character names",
			 [](image &i) { put_unaligned_le16(0x138f, i.at(1024 + 16)); put_unaligned_le16(64, i.at(1026)); put_unaligned_le16(0, i.at(1034)); },
			 64, "RAMDISK: Minix filesystem found at block 0\n"},
			{"ext2 of 1 KiB blocks",
			 [](image &i) { put_unaligned_le16(0xef53, i.at(1024 + 56)); put_unaligned_le32(2048, i.at(1028)); put_unaligned_le32(0, i.at(1048)); },
			 2048, "RAMDISK: ext2 filesystem found at block 0\n"},
			{"ext2 of 4 KiB blocks",
			 [](image &i) { put_unaligned_le16(0xef53, i.at(1024 + 56)); put_unaligned_le32(512, i.at(1028)); put_unaligned_le32(2, i.at(1048)); },
			 2048, "RAMDISK: ext2 filesystem found at block 0\n"},
			{"ext2 with a block size past 64 KiB",
			 [](image &i) { put_unaligned_le16(0xef53, i.at(1024 + 56)); put_unaligned_le32(512, i.at(1028)); put_unaligned_le32(7, i.at(1048)); },
			 -1, "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
			// A recorded size of 0 is nothing to load, not a compressed image.
			{"romfs of 0 bytes", [](image &i) { memcpy(i.at(0), "-rom1fs-", 8); put_unaligned_be32(0, i.at(8)); },
			 -1, "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
			{"squashfs of 0 bytes", [](image &i) { memcpy(i.at(0), "hsqs", 4); put_unaligned_le64(0, i.at(40)); }, -1,
			 "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
			{"minix of 0 zones", [](image &i) { put_unaligned_le16(0x137f, i.at(1024 + 16)); put_unaligned_le16(0, i.at(1026)); },
			 -1, "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
			{"nothing", [](image &) {}, -1, "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n"},
		};
		for (auto &c : cases) {
			// Each case gets a fresh image, since the magic of an earlier one could otherwise
			// still be found.
			image img;
			c.make(img);
			identified r = identify(img);
			EXPECT_EQ(r.blocks, c.blocks) << c.what;
			// A plain file system needs no unpacking, so no method may be set, and none may be set
			// after a failure either.
			EXPECT_FALSE(r.decompressor) << c.what;
			EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what << ": " << r.log;
		}
	});
}

TEST(RamdiskImage, CompressedImagesByTheirMethod)
{
	block_test::run([] {
		image gz;
		// The two gzip magic bytes, then method 8, which is deflate.
		gz.b[0] = 0x1f, gz.b[1] = 0x8b, gz.b[2] = 8;
		identified r = identify(gz, 3);
		EXPECT_EQ(r.blocks, 0);
		EXPECT_TRUE(r.decompressor);
		EXPECT_NE(r.log.find("RAMDISK: gzip image found at block 3\n"), std::string::npos) << r.log;
		// A method this kernel does not build: named, and given up.
		image bz;
		// Copies the seven characters without a terminating zero. The magic is recognised, but
		// without a decompressor the result is -1 and not the 0 of a usable compressed image.
		memcpy(bz.at(0), "BZh91AY", 7);
		r = identify(bz);
		EXPECT_EQ(r.blocks, -1);
		EXPECT_FALSE(r.decompressor);
		EXPECT_NE(r.log.find("RAMDISK: bzip2 decompressor not configured!\n"), std::string::npos) << r.log;
	});
}

} // namespace
