// Inode records against debugfs: every inode a populated mkfs.ext4 image lists has, read
// raw from its table block, the mode, owner, size, links, generation, raw times and
// checksum that `debugfs stat` prints, and our crc32c over the record is the stored one;
// the time and device encodings by number, and a record changed and re-summed is one
// e2fsck accepts and debugfs reads back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "ext4_fixture.h"

#include <ombri/kdev_t.h>

using namespace ext4_test;

namespace {

// A directory tree with one of each kind, and the image mkfs.ext4 -d makes from it; a few
// times given nanoseconds (and one an epoch past 2038) by debugfs afterwards.
std::string populated_image(const std::string &name, const std::string &opts)
{
	std::string dir = ext4_scratch(name + "-tree");
	std::string img = ext4_scratch(name);
	// The tree covers the cases the record checks tell apart: 4:64 fits the old device form and
	// 300:5 needs the new one, the 80-byte link target is too long to sit inside the inode, and
	// mode 4711 puts a set-user-id bit above the ordinary permissions.
	EXPECT_EQ(sh("rm -rf " + dir + " && mkdir -p " + dir + "/sub && echo hello > " + dir + "/a && touch " + dir +
		     "/empty && ln -s a " + dir + "/ln && ln -s " + std::string(80, 'x') + " " + dir +
		     "/longlink && mkfifo " + dir + "/fifo && mknod " + dir + "/c4 c 4 64 && mknod " + dir +
		     "/c300 c 300 5 && head -c 70000 /dev/zero > " + dir + "/big && chmod 4711 " + dir + "/big")
			  .status,
		  0);
	EXPECT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0 " + opts + " -d " + dir + " " + img + " 16M").status, 0);
	sh("rm -rf " + dir);
	// The low two bits of an extra word are the epoch and the rest nanoseconds: 0x12345679 is
	// epoch 1 with 76354974 ns, and the 2 written to mtime_extra is epoch 2 with none.
	sh("debugfs -w -R 'sif /a ctime_extra 0x12345679' " + img);
	sh("debugfs -w -R 'sif /a mtime_extra 0x00000002' " + img);
	sh("debugfs -w -R 'sif /empty generation 0xdeadbeef' " + img);
	return img;
}

struct listed {
	u32 ino;
	std::string stat;
};

// Takes inode numbers from the listings of the root and /sub, then runs debugfs once per number
// for its stat text.
std::vector<listed> list_inodes(const std::string &img)
{
	std::vector<listed> out;
	shell_result ls = sh("debugfs -R 'ls -l /' " + img + " 2>/dev/null; debugfs -R 'ls -l /sub' " + img + " 2>/dev/null");
	std::regex row(R"(^\s*(\d+)\s+\d+ \()");
	std::istringstream in(ls.out);
	std::vector<u32> seen;
	for (std::string line; std::getline(in, line);) {
		std::smatch m;
		if (std::regex_search(line, m, row)) {
			u32 ino = (u32)std::stoul(m[1]);
			// Directories come up more than once, for instance the root as its own "." and ".."
			// and as the ".." of /sub, so each number is kept only the first time.
			if (std::find(seen.begin(), seen.end(), ino) == seen.end()) {
				seen.push_back(ino);
				out.push_back({ino, sh("debugfs -R 'stat <" + std::to_string(ino) + ">' " + img + " 2>/dev/null").out});
			}
		}
	}
	return out;
}

// Returns the first number after the label. Any base but 16 lets the prefix decide, so 0x means
// hex and a leading 0 octal; base 16 also reads bare digits as hex. A missing label fails the test
// and yields 0.
unsigned long stat_number(const std::string &stat, const std::string &label, int base = 10)
{
	std::regex r(label + R"(\s*(0x[0-9a-fA-F]+|\d+))");
	std::smatch m;
	EXPECT_TRUE(std::regex_search(stat, m, r)) << label;
	return m.size() > 1 ? std::stoul(m[1], nullptr, base == 16 ? 16 : 0) : 0;
}

} // namespace

TEST(Ext4InodeRecord, EveryListedInodeMatchesDebugfs)
{
	// The third set has 128-byte records and no checksums, so it skips the extra-time and checksum
	// blocks below.
	for (const char *opts : {"-b 1024", "-b 4096", "-b 4096 -I 128 -O ^metadata_csum"}) {
		SCOPED_TRACE(opts);
		std::string img = populated_image("ino", opts);
		std::vector<listed> inodes = list_inodes(img);
		ASSERT_GE(inodes.size(), 10u);
		run([&] {
			volume vol(img, true);
			ASSERT_EQ(vol.load(), 0);
			for (const listed &l : inodes) {
				SCOPED_TRACE(l.ino);
				struct buffer_head *bh = nullptr;
				struct ext4_disk_inode *raw = ext4_raw_inode(vol.sb, l.ino, &bh);
				ASSERT_NE(raw, nullptr);
				// The type bits are masked off because debugfs prints them as a word, not in the
				// octal mode. stat_number only tells zero from nonzero here; the digits are then
				// cut out of the whole text and parsed as octal.
				EXPECT_EQ(le16_to_cpu(raw->di_mode) & 07777, stat_number(l.stat, "Mode:", 8) == 0 ? 0u : (unsigned)std::stoul(std::regex_replace(l.stat, std::regex(R"([\s\S]*Mode:\s*([0-7]+)[\s\S]*)"), "$1"), nullptr, 8));
				EXPECT_EQ(le16_to_cpu(raw->di_links), stat_number(l.stat, "Links:"));
				EXPECT_EQ(le32_to_cpu(raw->di_generation), stat_number(l.stat, "Generation:"));
				EXPECT_EQ(le16_to_cpu(raw->di_uid_lo) | (u32)le16_to_cpu(raw->di_uid_hi) << 16, stat_number(l.stat, "User:"));
				EXPECT_EQ(le32_to_cpu(raw->di_size_lo) | (u64)le32_to_cpu(raw->di_size_hi) << 32,
					  stat_number(l.stat, "Size:"));
				std::smatch m;
				// A 128-byte record ends before the extra time words, so reading them there would
				// run into the next inode.
				if (vol.fsi->inode_size > 128) {
					ASSERT_TRUE(std::regex_search(l.stat, m, std::regex(R"( ctime: 0x([0-9a-f]{8}):([0-9a-f]{8}))")));
					EXPECT_EQ(le32_to_cpu(raw->di_ctime), std::stoul(m[1], nullptr, 16));
					EXPECT_EQ(le32_to_cpu(raw->di_ctime_extra), std::stoul(m[2], nullptr, 16));
				}
				if (ext4_has_metadata_csum(vol.sb)) {
					u32 want = (u32)stat_number(l.stat, "Inode checksum:", 16);
					u32 crc = ext4_inode_checksum(vol.sb, raw, ext4_inode_csum_seed(vol.sb, l.ino, raw->di_generation));
					EXPECT_EQ(crc, want);
					EXPECT_TRUE(ext4_inode_csum_verify(vol.sb, raw, l.ino));
					EXPECT_FALSE(ext4_inode_csum_verify(vol.sb, raw, l.ino + 1)) << "the number is in the sum";
				}
				if (S_ISCHR(le16_to_cpu(raw->di_mode))) {
					std::regex dev(R"(Device major/minor number: (\d+):(\d+))");
					ASSERT_TRUE(std::regex_search(l.stat, m, dev));
					dev_t d = ext4_decode_dev(raw->di_block_area);
					EXPECT_EQ(MAJOR(d), std::stoul(m[1]));
					EXPECT_EQ(MINOR(d), std::stoul(m[2]));
				}
				brelse(bh);
			}
			struct buffer_head *bh = nullptr;
			// Inode numbers run from 1 to the total, so the numbers just outside both ends must
			// give no record.
			EXPECT_EQ(ext4_raw_inode(vol.sb, 0, &bh), nullptr);
			EXPECT_EQ(ext4_raw_inode(vol.sb, le32_to_cpu(vol.fsi->disk_super->s_inode_total) + 1, &bh), nullptr);
		});
	}
}

TEST(Ext4InodeRecord, ChangedRecordResummedIsCleanForE2fsck)
{
	std::string img = populated_image("inow", "-b 4096");
	std::vector<uint8_t> after;
	run([&] {
		volume vol(img);
		ASSERT_EQ(vol.load(), 0);
		struct buffer_head *bh = nullptr;
		struct ext4_disk_inode *raw = ext4_raw_inode(vol.sb, 12, &bh);
		ASSERT_NE(raw, nullptr);
		raw->di_generation = cpu_to_le32(0x600DF00D);
		// 0x2345678AB splits into base 0x345678AB and epoch 2; the extra word is 999999999 << 2 |
		// 2 = 0xEE6B27FE, which debugfs must print below.
		struct timespec64 t = {0x2345678AB, 999999999};
		ext4_encode_time(t, &raw->di_mtime, &raw->di_mtime_extra);
		// The sum covers the generation and times, so it is stored after the last field changes
		// and before the buffer is written.
		ext4_inode_csum_store(vol.sb, raw, 12);
		mark_buffer_dirty(bh);
		EXPECT_EQ(sync_dirty_buffer(bh), 0);
		brelse(bh);
		// The disk's contents are collected while the volume still exists; the image file receives
		// them only after run() returns.
		after = disk_to_image(slurp(img), vol.disk);
	});
	spill(img, after);
	shell_result st = sh("debugfs -R 'stat <12>' " + img + " 2>&1");
	EXPECT_NE(st.out.find("Generation: 1611526157"), std::string::npos) << st.out;
	EXPECT_NE(st.out.find(" mtime: 0x345678ab:ee6b27fe"), std::string::npos) << st.out;
	EXPECT_EQ(st.out.find("checksum does not match"), std::string::npos) << st.out;
	shell_result fsck = sh("e2fsck -fn " + img);
	EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST(Ext4InodeRecord, TimeEncodingByNumber)
{
	// The base is read back as signed, so the epoch counts from there: 0x180000000 has base
	// 0x80000000, which is -2^31, and needs epoch 2 to return to the same second.
	const struct {
		time64_t sec;
		long nsec;
		u32 base, extra;
	} cases[] = {
		{0, 0, 0, 0},
		{1, 5, 1, 5 << 2},
		{0x7FFFFFFF, 999999999, 0x7FFFFFFF, 999999999u << 2},
		{0x80000000, 0, 0x80000000, 1},
		{0xFFFFFFFF, 0, 0xFFFFFFFF, 1},
		{0x100000000, 0, 0, 1},
		{0x17FFFFFFF, 0, 0x7FFFFFFF, 1},
		{0x180000000, 0, 0x80000000, 2},
		{0x37FFFFFFF, 1, 0x7FFFFFFF, 3 | 1 << 2},
		// Before 1970: the sign-extended base carries it, epoch bits 0.
		{-1, 500, 0xFFFFFFFF, 500 << 2},
		{-0x80000000ll, 0, 0x80000000, 0},
	};
	for (auto &c : cases) {
		__le32 base, extra;
		ext4_encode_time({c.sec, c.nsec}, &base, &extra);
		EXPECT_EQ(le32_to_cpu(base), c.base) << c.sec;
		EXPECT_EQ(le32_to_cpu(extra), c.extra) << c.sec;
		struct timespec64 back = ext4_decode_time(base, &extra);
		EXPECT_EQ(back.tv_sec, c.sec);
		EXPECT_EQ(back.tv_nsec, c.nsec);
	}
	__le32 base = cpu_to_le32(0x80000000);
	EXPECT_EQ(ext4_decode_time(base, nullptr).tv_sec, -0x80000000ll) << "no extra word: a signed 32-bit base";
}

TEST(Ext4InodeRecord, DeviceEncodings)
{
	// Major and minor both below 256 pack into the first word as major << 8 | minor. Otherwise the
	// second word holds the low minor byte, the major from bit 8 and the higher minor bits from
	// bit 20: 8:256 gives 0x800 | 0x100000.
	const struct {
		u32 major, minor;
		u32 w0, w1;
	} cases[] = {
		{4, 64, 0x0440, 0},
		{255, 255, 0xFFFF, 0},
		{256, 0, 0, 0x10000},
		{300, 5, 0, 0x12C05},
		{8, 256, 0, 0x100800},
	};
	for (auto &c : cases) {
		__le32 area[15];
		// The fill makes a word the encoder leaves unwritten show up as nonzero.
		memset(area, 0xA5, sizeof(area));
		ext4_encode_dev(MKDEV(c.major, c.minor), area);
		EXPECT_EQ(le32_to_cpu(area[0]), c.w0) << c.major << ":" << c.minor;
		EXPECT_EQ(le32_to_cpu(area[1]), c.w1) << c.major << ":" << c.minor;
		if (c.w0 == 0)
			EXPECT_EQ(le32_to_cpu(area[2]), 0u);
		dev_t d = ext4_decode_dev(area);
		EXPECT_EQ(MAJOR(d), c.major);
		EXPECT_EQ(MINOR(d), c.minor);
	}
}
