// Statistics and times through their calls on the dirtest file system: the flags statfs
// adds, the 32-bit records' limits, and who may set or touch a file's times.
#include "dirtest_fs.h"

#include <cstdint>

using namespace vfs_test;
using dirtest::mounted;

extern "C" long sys_statfs(const char *pathname, void *buf);
extern "C" long compat_sys_statfs64(const char *pathname, unsigned sz, void *buf);
extern "C" long sys_utimensat(int dfd, const char *filename, void *utimes, int flags);
extern "C" long compat_sys_utimes_time32(const char *filename, void *t);
extern "C" long compat_sys_ustat(unsigned dev, void *u);

namespace {

int counting_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	simple_statfs(dentry, buf);
	buf->f_blocks = 0x9999;
	buf->f_bfree = 0x1234;
	buf->f_bavail = 0x1000;
	buf->f_files = 500;
	buf->f_ffree = 77;
	return 0;
}

struct super_operations counting_ops;
struct super_operations no_statfs_ops;

} // namespace

TEST(Statfs, RecordsAndFlags)
{
	run_in_task([] {
		mounted m("sfs");
		auto buf = m.um.alloc<unsigned char>(128);
		memset(buf.k, 0xa5, 128);
		ASSERT_EQ(sys_statfs(m.p(""), buf), 0);
		int64_t v;
		memcpy(&v, buf.k, 8);
		EXPECT_EQ(v, (int64_t)dirtest::kMagic);
		memcpy(&v, buf.k + 8, 8);
		EXPECT_EQ(v, 4096);
		memcpy(&v, buf.k + 72, 8); // f_frsize: the block size when the file system leaves it 0
		EXPECT_EQ(v, 4096);
		memcpy(&v, buf.k + 80, 8);
		EXPECT_EQ(v, 0x20 | 0x1000); // valid, and mounted with relative access times
		EXPECT_EQ(buf.k[120], 0xa5);

		EXPECT_EQ(compat_sys_statfs64(m.p(""), 88, buf), -EINVAL);
		ASSERT_EQ(compat_sys_statfs64(m.p(""), 84, buf), 0);
		uint32_t w;
		memcpy(&w, buf.k + 4, 4);
		EXPECT_EQ(w, 4096u);
		EXPECT_EQ(sys_statfs(m.p("nope"), buf), -ENOENT);
	});
}

// Device numbers as user space holds them.
TEST(Statfs, DeviceNumberEncoding)
{
	struct {
		dev_t dev;
		u32 user;
	} cases[] = {
		{MKDEV(0u, 5u), 0x5},
		{MKDEV(8u, 1u), 0x801},
		{MKDEV(0x12u, 0x345u), 0x301245},
		{MKDEV(0x123u, 0x45678u), 0x45612378},
		{MKDEV(0xfffu, 0xfffffu), 0xffffffff},
	};
	for (auto &c : cases) {
		EXPECT_EQ(new_encode_dev(c.dev), c.user) << std::hex << c.dev;
		EXPECT_EQ(new_decode_dev(c.user), c.dev) << std::hex << c.user;
	}
}

// ustat finds the superblock by the device number stat reports and fills the 20-byte
// record with its free blocks and inodes only.
TEST(Statfs, UstatByDevice)
{
	run_in_task([] {
		mounted m("ust");
		struct super_block *sb = m.inode("")->i_sb;
		const struct super_operations *saved_ops = sb->s_op;
		dev_t saved_dev = sb->s_dev;
		counting_ops = *saved_ops;
		counting_ops.statfs = counting_statfs;
		no_statfs_ops = *saved_ops;
		no_statfs_ops.statfs = nullptr;
		sb->s_op = &counting_ops;
		// A number whose minor needs more than a byte, so the encoding shows.
		sb->s_dev = MKDEV(0x12u, 0x345u);

		auto buf = m.um.alloc<unsigned char>(24);
		memset(buf.k, 0xa5, 24);
		ASSERT_EQ(compat_sys_ustat(0x301245, buf), 0);
		int32_t tfree;
		uint32_t tinode;
		memcpy(&tfree, buf.k, 4);
		memcpy(&tinode, buf.k + 4, 4);
		EXPECT_EQ(tfree, 0x1234);
		EXPECT_EQ(tinode, 77u);
		for (int i = 8; i < 20; i++)
			EXPECT_EQ(buf.k[i], 0) << i;
		EXPECT_EQ(buf.k[20], 0xa5) << "the record is 20 bytes";

		// The kernel's own form of the number names another device.
		EXPECT_EQ(compat_sys_ustat((unsigned)MKDEV(0x12u, 0x345u), buf), -EINVAL);
		EXPECT_EQ(compat_sys_ustat(0xffffffff, buf), -EINVAL);
		sb->s_op = &no_statfs_ops;
		EXPECT_EQ(compat_sys_ustat(0x301245, buf), -ENOSYS);

		sb->s_op = saved_ops;
		sb->s_dev = saved_dev;
	});
}

TEST(Utimes, SetTouchAndOmit)
{
	run_in_task([] {
		mounted m("ut");
		ASSERT_EQ(sys_mknodat(AT_FDCWD, m.p("f"), S_IFREG | 0644, 0), 0);
		struct inode *inode = m.inode("f");
		inode->i_uid = KUIDT_INIT(2000);
		inode->i_mode = S_IFREG | 0666;
		auto ts = m.um.alloc<int64_t>(4);
		auto set = [&](int64_t as, int64_t an, int64_t ms, int64_t mn) {
			ts[0] = as, ts[1] = an, ts[2] = ms, ts[3] = mn;
			return sys_utimensat(AT_FDCWD, m.p("f"), ts, 0);
		};
		constexpr int64_t NOW = (1 << 30) - 1, OMIT = (1 << 30) - 2;

		EXPECT_EQ(set(100, 5, 200, 6), 0);
		EXPECT_EQ(inode->i_atime.tv_sec, 100);
		EXPECT_EQ(inode->i_mtime.tv_nsec, 6);
		EXPECT_EQ(set(300, OMIT, 400, 0), 0); // the access time stays
		EXPECT_EQ(inode->i_atime.tv_sec, 100);
		EXPECT_EQ(inode->i_mtime.tv_sec, 400);
		struct {
			int64_t nsec;
			long expect;
		} nsecs[] = {{999999999, 0}, {1000000000, -EINVAL}, {-1, -EINVAL}};
		for (auto &c : nsecs)
			EXPECT_EQ(set(1, c.nsec, 1, 0), c.expect) << c.nsec;
		EXPECT_EQ(sys_utimensat(AT_FDCWD, m.p("f"), nullptr, 0x200), -EINVAL);

		cred_test::become(1000, 1000);
		// Choosing times is the owner's; touching them to now needs only write access.
		EXPECT_EQ(set(1, 0, 1, 0), -EPERM);
		EXPECT_EQ(set(0, NOW, 0, NOW), 0);
		inode->i_mtime = {5, 5};
		EXPECT_EQ(sys_utimensat(AT_FDCWD, m.p("f"), nullptr, 0), 0);
		EXPECT_EQ(inode->i_mtime.tv_sec, current_time(inode).tv_sec);
		EXPECT_EQ(inode->i_mtime.tv_nsec, current_time(inode).tv_nsec);
		// Both omitted: nothing is looked at, not even a missing name.
		ts[1] = ts[3] = OMIT;
		EXPECT_EQ(sys_utimensat(AT_FDCWD, m.p("missing"), ts, 0), 0);
		inode->i_mode = S_IFREG | 0644;
		EXPECT_EQ(sys_utimensat(AT_FDCWD, m.p("f"), nullptr, 0), -EACCES);
		cred_test::become(0, 0);

		auto tv = m.um.alloc<int32_t>(4);
		tv[0] = 7, tv[1] = 999999, tv[2] = 8, tv[3] = 1;
		EXPECT_EQ(compat_sys_utimes_time32(m.p("f"), tv), 0);
		EXPECT_EQ(inode->i_atime.tv_nsec, 999999000);
		EXPECT_EQ(inode->i_mtime.tv_sec, 8);
		tv[1] = 1000000;
		EXPECT_EQ(compat_sys_utimes_time32(m.p("f"), tv), -EINVAL);
	});
}
