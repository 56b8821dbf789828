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
