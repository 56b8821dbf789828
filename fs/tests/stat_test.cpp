// The stat family on the dirtest file system, read back from user memory at the records'
// offsets: the native record, statx, the 32-bit record's overflow refusals and stat64.
#include "dirtest_fs.h"

#include <cstdint>
#include <string>

using namespace vfs_test;
using dirtest::mounted;

extern "C" long sys_newfstatat(int dfd, const char *filename, void *statbuf, int flag);
extern "C" long sys_statx(int dfd, const char *filename, unsigned flags, unsigned int mask, void *buffer);
extern "C" long compat_sys_newstat(const char *filename, void *statbuf);
extern "C" long compat_sys_newlstat(const char *filename, void *statbuf);
extern "C" long compat_sys_stat64(const char *filename, void *statbuf);
extern "C" void inode_add_bytes(struct inode *inode, loff_t bytes);
extern "C" void inode_sub_bytes(struct inode *inode, loff_t bytes);
extern "C" loff_t inode_get_bytes(struct inode *inode);

namespace {

template <typename T> T at(const cred_test::uptr<unsigned char> &b, size_t off)
{
	T v;
	memcpy(&v, b.k + off, sizeof(v));
	return v;
}

} // namespace

TEST(Stat, RecordsAtTheirOffsets)
{
	run_in_task([] {
		mounted m("st");
		auto buf = m.um.alloc<unsigned char>(256);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("dev"), S_IFCHR | 0640, 0x12345678), 0);
		struct inode *dev = m.inode("dev");
		dev->i_uid = KUIDT_INIT(70000);
		dev->i_gid = KGIDT_INIT(7);
		dev->i_mtime = {1234567890, 987654321};

		memset(buf.k, 0xa5, 256);
		ASSERT_EQ(sys_newfstatat(AT_FDCWD, m.p("dev"), buf, 0), 0);
		EXPECT_EQ(at<uint64_t>(buf, 8), dev->i_ino);
		EXPECT_EQ(at<uint32_t>(buf, 16), 020640u);
		EXPECT_EQ(at<uint32_t>(buf, 20), 1u);
		EXPECT_EQ(at<uint32_t>(buf, 24), 70000u);
		EXPECT_EQ(at<uint32_t>(buf, 28), 7u);
		EXPECT_EQ(at<uint64_t>(buf, 32), 0x12345678u); // encoded as user space wrote it
		EXPECT_EQ(at<uint64_t>(buf, 40), 0u);
		EXPECT_EQ(at<int32_t>(buf, 56), 1 << 12);
		EXPECT_EQ(at<int64_t>(buf, 88), 1234567890);
		EXPECT_EQ(at<uint64_t>(buf, 96), 987654321u);
		EXPECT_EQ(at<uint32_t>(buf, 120), 0u);
		EXPECT_EQ(at<uint32_t>(buf, 124), 0u);
		EXPECT_EQ(buf.k[128], 0xa5); // 128 bytes and no more

		memset(buf.k, 0xa5, 256);
		ASSERT_EQ(sys_statx(AT_FDCWD, m.p("dev"), 0, 0x7ff, buf), 0);
		EXPECT_EQ(at<uint32_t>(buf, 0), 0x7ffu);
		EXPECT_EQ(at<uint16_t>(buf, 28), 020640u);
		EXPECT_EQ(at<uint16_t>(buf, 30), 0u);
		EXPECT_EQ(at<uint64_t>(buf, 32), dev->i_ino);
		EXPECT_EQ(at<int64_t>(buf, 112), 1234567890);
		EXPECT_EQ(at<uint32_t>(buf, 120), 987654321u);
		EXPECT_EQ(at<uint32_t>(buf, 128), 0x456u);
		EXPECT_EQ(at<uint32_t>(buf, 132), 0x12378u);
		EXPECT_EQ(at<uint64_t>(buf, 248), 0u);

		// The 32-bit record: ids above 16 bits become the overflow id.
		memset(buf.k, 0xa5, 256);
		ASSERT_EQ(compat_sys_newstat(m.p("dev"), buf), 0);
		EXPECT_EQ(at<uint16_t>(buf, 8), 020640u);
		EXPECT_EQ(at<uint16_t>(buf, 12), 65534u);
		EXPECT_EQ(at<uint16_t>(buf, 14), 7u);
		EXPECT_EQ(at<uint32_t>(buf, 16), 0x12345678u);
		EXPECT_EQ(at<uint32_t>(buf, 40), 1234567890u);
		EXPECT_EQ(buf.k[64], 0xa5);

		EXPECT_EQ(sys_newfstatat(AT_FDCWD, m.p("dev"), m.um.end<unsigned char>(), 0), -EFAULT);
	});
}

TEST(Stat, ThirtyTwoBitSizeLimitAndStat64)
{
	run_in_task([] {
		mounted m("st32");
		auto buf = m.um.alloc<unsigned char>(128);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("big"), S_IFREG | 0644, 0), 0);
		struct inode *big = m.inode("big");
		struct {
			loff_t size;
			long expect;
		} sizes[] = {{0x7fffffff, 0}, {0x80000000LL, -EOVERFLOW}, {3LL << 30, -EOVERFLOW}};
		for (auto &c : sizes) {
			i_size_write(big, c.size);
			EXPECT_EQ(compat_sys_newstat(m.p("big"), buf), c.expect) << c.size;
			memset(buf.k, 0xa5, 128);
			ASSERT_EQ(compat_sys_stat64(m.p("big"), buf), 0);
			EXPECT_EQ(at<int64_t>(buf, 48), c.size);
			EXPECT_EQ(at<uint32_t>(buf, 12), (uint32_t)big->i_ino);
			EXPECT_EQ(at<uint64_t>(buf, 96), big->i_ino);
			EXPECT_EQ(at<uint32_t>(buf, 16), 0100644u);
			EXPECT_EQ(buf.k[104], 0xa5);
		}
		// An inode number past 32 bits does not fit the old record either.
		i_size_write(big, 0);
		unsigned long ino = big->i_ino;
		big->i_ino = 0x100000000UL;
		EXPECT_EQ(compat_sys_newstat(m.p("big"), buf), -EOVERFLOW);
		big->i_ino = 0xffffffffUL;
		EXPECT_EQ(compat_sys_newstat(m.p("big"), buf), 0);
		big->i_ino = ino;
	});
}

TEST(Stat, StatxFlagsAndAccessTime)
{
	run_in_task([] {
		mounted m("stx");
		auto buf = m.um.alloc<unsigned char>(256);
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("f"), S_IFREG | 0644, 0), 0);
		ASSERT_EQ(sys_symlinkat(m.um.str("f"), AT_FDCWD, m.p("l")), 0);
		struct {
			unsigned flags, mask;
			long expect;
		} cases[] = {
			{0x2000 | 0x4000, 0x7ff, -EINVAL}, // forcing and forbidding a sync at once
			{0x2000, 0x7ff, 0},
			{0x4000, 0x7ff, 0},
			{0, 0x80000000u, -EINVAL},        // the reserved mask bit
			{0x1, 0x7ff, -EINVAL},            // an unknown flag
		};
		for (auto &c : cases)
			EXPECT_EQ(sys_statx(AT_FDCWD, m.p("f"), c.flags, c.mask, buf), c.expect) << std::hex << c.flags;

		ASSERT_EQ(sys_statx(AT_FDCWD, m.p("l"), 0x100, 0x7ff, buf), 0);
		EXPECT_EQ(at<uint16_t>(buf, 28) & S_IFMT, S_IFLNK);
		ASSERT_EQ(compat_sys_newlstat(m.p("l"), buf), 0);
		EXPECT_EQ(at<uint16_t>(buf, 8) & S_IFMT, S_IFLNK);
		ASSERT_EQ(sys_statx(AT_FDCWD, m.p("l"), 0, 0x7ff, buf), 0);
		EXPECT_EQ(at<uint16_t>(buf, 28) & S_IFMT, S_IFREG);

		// No access time is reported where none is kept.
		struct super_block *sb = m.inode("f")->i_sb;
		sb->s_flags |= SB_RDONLY;
		ASSERT_EQ(sys_statx(AT_FDCWD, m.p("f"), 0, 0x7ff, buf), 0);
		EXPECT_EQ(at<uint32_t>(buf, 0), 0x7ffu & ~0x20u);
		sb->s_flags &= ~SB_RDONLY;
	});
}

TEST(Stat, ByteCountsCarryAndBorrow)
{
	run_in_task([] {
		mounted m("bytes");
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("f"), S_IFREG | 0644, 0), 0);
		struct inode *inode = m.inode("f");
		inode_add_bytes(inode, 700);
		inode_add_bytes(inode, 400);
		EXPECT_EQ(inode->i_blocks, 2);
		EXPECT_EQ(inode->i_bytes, 76);
		inode_sub_bytes(inode, 100);
		EXPECT_EQ(inode->i_blocks, 1);
		EXPECT_EQ(inode->i_bytes, 488);
		EXPECT_EQ(inode_get_bytes(inode), 1000);
	});
}
