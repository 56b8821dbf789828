// inotify on the host, over a tmpfs mounted for each test and driven through the system
// calls: the masks and flags add_watch refuses, the per-user limits on watches and
// instances, record sizes against the read buffer, merging of repeated events, the queue's
// one overflow record, the records of unlink, rename and rm_watch, FIONREAD and the fdinfo
// line. (An unmount finishes in a worker a jiffy later; the guest's program shows it.)
#include "../../tests/event_files_fixture.h"
#include "../../tests/kernel_mkdir.h"

#include <string>
#include <vector>

#include <ombri/fsnotify.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/seq_file.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/inotify.h>
#include <uapi/ombri/ioctls.h>

#include "../inotify/inotify.h"

using cred_test::user_memory;
using event_files_test::run_with_event_files;

extern "C" {
long sys_inotify_init1(int);
long sys_inotify_init(void);
long sys_inotify_add_watch(int, const char *, u32);
long sys_inotify_rm_watch(int, __s32);
long sys_openat(int, const char *, int, umode_t);
long sys_close(unsigned int);
long sys_read(unsigned int, char *, size_t);
long sys_pwrite64(unsigned int, const char *, size_t, loff_t);
long sys_pread64(unsigned int, char *, size_t, loff_t);
long sys_unlinkat(int, const char *, int);
long sys_mkdirat(int, const char *, umode_t);
long sys_renameat2(int, const char *, int, const char *, unsigned int);
long sys_ioctl(unsigned int, unsigned int, unsigned long);
}

namespace {

struct record {
	int wd;
	u32 mask;
	u32 cookie;
	u32 len;
	std::string name; // up to the first NUL
	bool padded;      // every byte after the name is NUL
};

// One test's tmpfs at /<name>, with a scratch user buffer for paths and reads.
struct watched_fs {
	user_memory &um;
	std::string where;
	cred_test::uptr<char> path_buf;
	cred_test::uptr<char> buf;
	static constexpr size_t kBuf = 4096;

	watched_fs(user_memory &m, const char *name)
		: um(m), where(std::string("/") + name), path_buf(m.alloc<char>(256)), buf(m.alloc<char>(kBuf))
	{
		static bool up;
		if (!up) {
			up = true;
			EXPECT_EQ(fsnotify_init(), 0);
			EXPECT_EQ(inotify_user_setup(), 0);
		}
		dput(root_dir(name));
		// Room for the watch-limit test's 8193 files.
		EXPECT_EQ(ksys_mount(um.str("none"), um.str(where.c_str()), um.str("tmpfs"), 0, um.str("nr_inodes=9000")),
			  0);
	}
	~watched_fs()
	{
		flush_delayed_fput();
		if (!where.empty())
			EXPECT_EQ(ksys_umount(p(""), 0), 0);
		fsnotify_wait_marks_destroyed();
	}
	void unmount()
	{
		flush_delayed_fput();
		EXPECT_EQ(ksys_umount(p(""), 0), 0);
		where.clear();
	}
	// A user string of the path below the mount (one buffer, rewritten by each call).
	char *p(const std::string &rel)
	{
		std::string full = rel.empty() ? where : where + "/" + rel;
		memcpy(path_buf.k, full.c_str(), full.size() + 1);
		return path_buf;
	}
	long create(const std::string &rel)
	{
		long fd = sys_openat(AT_FDCWD, p(rel), O_CREAT | O_RDWR, 0644);
		EXPECT_GE(fd, 0) << rel;
		return fd;
	}
	// Created and closed; the last reference goes at once, as at a user's return.
	void touch(const std::string &rel)
	{
		sys_close((unsigned)create(rel));
		flush_delayed_fput();
	}
	long watch(int in, const std::string &rel, u32 mask) { return sys_inotify_add_watch(in, p(rel), mask); }

	// Everything queued, read with one buffer of n bytes (nonblocking instances).
	std::vector<record> drain(int in, size_t n = kBuf)
	{
		std::vector<record> out;
		long got = sys_read((unsigned)in, buf, n);
		if (got < 0)
			return out;
		parse(got, out);
		return out;
	}
	void parse(long got, std::vector<record> &out)
	{
		for (long off = 0; off + 16 <= got;) {
			record r;
			memcpy(&r.wd, buf.k + off, 4);
			memcpy(&r.mask, buf.k + off + 4, 4);
			memcpy(&r.cookie, buf.k + off + 8, 4);
			memcpy(&r.len, buf.k + off + 12, 4);
			const char *name = buf.k + off + 16;
			r.name = std::string(name, strnlen(name, r.len));
			r.padded = true;
			for (size_t i = r.name.size(); i < r.len; i++)
				if (name[i])
					r.padded = false;
			out.push_back(r);
			off += 16 + r.len;
		}
	}
};

int new_instance()
{
	int fd = (int)sys_inotify_init1(IN_NONBLOCK);
	EXPECT_GE(fd, 0);
	return fd;
}

struct fsnotify_group *group_of(int fd)
{
	struct file *f = fget((unsigned)fd);
	struct fsnotify_group *g = (struct fsnotify_group *)f->private_data;
	fput(f);
	return g;
}

u32 watch_mask(watched_fs &fs, int in, const std::string &rel)
{
	struct path path;
	std::string full = fs.where + "/" + rel;
	if (kern_path(full.c_str(), LOOKUP_FOLLOW, &path))
		return 0;
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(path.dentry->d_inode, group_of(in));
	u32 mask = mark ? mark->mask : 0;
	if (mark)
		fsnotify_put_mark(mark);
	path_put(&path);
	return mask;
}

} // namespace

TEST(Inotify, InitAndAddWatchRefuseWhatTheyDoNotKnow)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_masks");
		EXPECT_EQ(sys_inotify_init1(1), -EINVAL);
		EXPECT_EQ(sys_inotify_init1(O_RDWR), -EINVAL);
		int in = (int)sys_inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
		ASSERT_GE(in, 0);
		fs.touch("f");
		pipe_test::pipe_pair pp(um);
		const u32 kept = IN_IGNORED | IN_UNMOUNT | FS_EVENT_ON_CHILD;
		struct {
			u32 mask;
			long want;
			u32 watch_mask; // what the watch holds after the call (0: not checked)
		} cases[] = {
			{0x1000, -EINVAL, 0},                                      // FS_OPEN_EXEC is not inotify's
			{0x08000000, -EINVAL, 0},                                  // nor the child flag
			{0, -EINVAL, 0},                                           // no bit at all
			{IN_ONESHOT, 1, IN_ONESHOT | kept},                        // a flag alone is a bit
			{IN_MODIFY | IN_MASK_ADD | IN_MASK_CREATE, -EINVAL, 0},    // both ways of updating
			{IN_MODIFY, 1, IN_MODIFY | kept},                          // replaced, same wd
			{IN_ACCESS | IN_MASK_ADD, 1, IN_MODIFY | IN_ACCESS | kept}, // ORed
			{IN_ATTRIB | IN_MASK_CREATE, -EEXIST, IN_MODIFY | IN_ACCESS | kept},
			{IN_ATTRIB | IN_EXCL_UNLINK | IN_DONT_FOLLOW, 1, IN_ATTRIB | IN_EXCL_UNLINK | kept},
			{IN_ATTRIB | IN_ONLYDIR, -ENOTDIR, 0},
		};
		for (auto &c : cases) {
			EXPECT_EQ(fs.watch(in, "f", c.mask), c.want) << std::hex << c.mask;
			if (c.watch_mask)
				EXPECT_EQ(watch_mask(fs, in, "f"), c.watch_mask) << std::hex << c.mask;
		}
		EXPECT_EQ(fs.watch(99, "f", IN_MODIFY), -EBADF);
		EXPECT_EQ(fs.watch(pp.fd[0], "f", IN_MODIFY), -EINVAL);
		EXPECT_EQ(fs.watch(in, "nope", IN_MODIFY), -ENOENT);
		EXPECT_EQ(sys_inotify_rm_watch(in, 2), -EINVAL);
		EXPECT_EQ(sys_inotify_rm_watch(pp.fd[0], 1), -EINVAL);
		EXPECT_EQ(sys_inotify_rm_watch(99, 1), -EBADF);
		// A second inode gets the next descriptor; descriptors are not reused after removal.
		EXPECT_EQ(fs.watch(in, "", IN_CREATE), 2);
		EXPECT_EQ(sys_inotify_rm_watch(in, 2), 0);
		EXPECT_EQ(fs.watch(in, "", IN_CREATE), 3);
		sys_close((unsigned)in);
	});
}

TEST(Inotify, PerUserLimitsOfWatchesAndInstances)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_limits");
		EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], 8192);
		EXPECT_EQ(init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], 128);
		int in = new_instance();
		for (int i = 1; i <= 8193; i++)
			fs.touch("f" + std::to_string(i));
		for (int i = 1; i <= 8192; i++)
			ASSERT_EQ(fs.watch(in, "f" + std::to_string(i), IN_MODIFY), i);
		EXPECT_EQ(fs.watch(in, "f8193", IN_MODIFY), -ENOSPC);
		// A removed watch gives its count back; the refused one had used up descriptor 8193.
		EXPECT_EQ(sys_inotify_rm_watch(in, 5), 0);
		EXPECT_EQ(fs.watch(in, "f8193", IN_MODIFY), 8194);
		sys_close((unsigned)in);
		flush_delayed_fput();

		std::vector<int> fds;
		for (int i = 0; i < 128; i++) {
			long fd = sys_inotify_init();
			ASSERT_GE(fd, 0) << i;
			fds.push_back((int)fd);
		}
		EXPECT_EQ(sys_inotify_init(), -EMFILE);
		sys_close((unsigned)fds.back());
		flush_delayed_fput();
		fds.pop_back();
		long again = sys_inotify_init();
		EXPECT_GE(again, 0);
		fds.push_back((int)again);
		for (int fd : fds)
			sys_close((unsigned)fd);
	});
}

TEST(Inotify, RecordsFitTheBufferWithNamesPaddedTo16)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_read");
		int in = new_instance();
		ASSERT_EQ(fs.watch(in, "", IN_CREATE), 1);
		auto count = um.alloc<int>();
		EXPECT_EQ(sys_ioctl((unsigned)in, FIONREAD, (unsigned long)(int *)count), 0);
		EXPECT_EQ(*count, 0);
		EXPECT_EQ(sys_read((unsigned)in, fs.buf, 16), -EAGAIN);
		fs.touch("abcde");
		EXPECT_EQ(sys_ioctl((unsigned)in, FIONREAD, (unsigned long)(int *)count), 0);
		EXPECT_EQ(*count, 32);
		EXPECT_EQ(sys_ioctl((unsigned)in, 0x5401, (unsigned long)(int *)count), -ENOTTY);
		memset(fs.buf.k, 0x55, 64);
		EXPECT_EQ(sys_read((unsigned)in, fs.buf, 16), -EINVAL);
		EXPECT_EQ(sys_read((unsigned)in, fs.buf, 31), -EINVAL);
		std::vector<record> r;
		long got = sys_read((unsigned)in, fs.buf, 32);
		ASSERT_EQ(got, 32);
		fs.parse(got, r);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].wd, 1);
		EXPECT_EQ(r[0].mask, (u32)IN_CREATE);
		EXPECT_EQ(r[0].cookie, 0u);
		EXPECT_EQ(r[0].len, 16u);
		EXPECT_EQ(r[0].name, "abcde");
		EXPECT_TRUE(r[0].padded);
		// Names of 15 and 16 bytes: the NUL needs a second 16-byte step for the latter.
		fs.touch("fifteen-bytes-x");
		fs.touch("sixteen-bytes-xy");
		r = fs.drain(in);
		ASSERT_EQ(r.size(), 2u);
		EXPECT_EQ(r[0].len, 16u);
		EXPECT_EQ(r[1].len, 32u);
		EXPECT_TRUE(r[1].padded);
		// Two records and room for only the first and part of the second: the first comes.
		fs.touch("a");
		fs.touch("b");
		got = sys_read((unsigned)in, fs.buf, 48);
		EXPECT_EQ(got, 32);
		sys_close((unsigned)in);
	});
}

TEST(Inotify, IdenticalEventsInARowMerge)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_merge");
		long f = fs.create("f");
		int in = new_instance();
		ASSERT_EQ(fs.watch(in, "f", IN_MODIFY | IN_ACCESS), 1);
		auto mods = [&](const char *seq) {
			for (const char *c = seq; *c; c++) {
				if (*c == 'm')
					EXPECT_EQ(sys_pwrite64((unsigned)f, fs.buf, 1, 0), 1);
				else
					EXPECT_EQ(sys_pread64((unsigned)f, fs.buf, 1, 0), 1);
			}
			std::vector<u32> masks;
			for (auto &r : fs.drain(in))
				masks.push_back(r.mask);
			return masks;
		};
		EXPECT_EQ(mods("mm"), (std::vector<u32>{IN_MODIFY}));
		EXPECT_EQ(mods("mam"), (std::vector<u32>{IN_MODIFY, IN_ACCESS, IN_MODIFY}));
		EXPECT_EQ(mods("mmmaa"), (std::vector<u32>{IN_MODIFY, IN_ACCESS}));
		// Names are compared too: the directory's two children give two records.
		ASSERT_EQ(fs.watch(in, "", IN_CREATE), 2);
		fs.touch("x");
		fs.touch("y");
		EXPECT_EQ(fs.drain(in).size(), 2u);
		sys_close((unsigned)f);
		sys_close((unsigned)in);
	});
}

TEST(Inotify, FullQueueGetsOneOverflowRecordUntilItIsRead)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_overflow");
		int saved = inotify_max_queued_events;
		inotify_max_queued_events = 4;
		int in = new_instance();
		inotify_max_queued_events = saved;
		ASSERT_EQ(fs.watch(in, "", IN_CREATE), 1);
		for (int i = 1; i <= 6; i++)
			fs.touch("n" + std::to_string(i));
		auto r = fs.drain(in);
		ASSERT_EQ(r.size(), 5u);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(r[i].name, "n" + std::to_string(i + 1));
		EXPECT_EQ(r[4].wd, -1);
		EXPECT_EQ(r[4].mask, (u32)IN_Q_OVERFLOW);
		EXPECT_EQ(r[4].len, 0u);
		// Read, it can be queued again.
		for (int i = 1; i <= 5; i++)
			fs.touch("m" + std::to_string(i));
		r = fs.drain(in);
		ASSERT_EQ(r.size(), 5u);
		EXPECT_EQ(r[3].name, "m4");
		EXPECT_EQ(r[4].mask, (u32)IN_Q_OVERFLOW);
		// Exactly at the limit: no overflow.
		for (int i = 1; i <= 4; i++)
			fs.touch("k" + std::to_string(i));
		r = fs.drain(in);
		ASSERT_EQ(r.size(), 4u);
		EXPECT_EQ(r[3].mask, (u32)IN_CREATE);
		sys_close((unsigned)in);
	});
}

TEST(Inotify, UnlinkRenameAndRemoveRecords)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_life");
		fs.touch("victim");
		ASSERT_EQ(sys_mkdirat(AT_FDCWD, fs.p("sub"), 0755), 0);
		fs.touch("moving");
		int in = new_instance();
		ASSERT_EQ(fs.watch(in, "victim", IN_ALL_EVENTS), 1);
		ASSERT_EQ(fs.watch(in, "sub", IN_DELETE_SELF), 2);
		ASSERT_EQ(fs.watch(in, "", IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 3);
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("victim"), 0), 0);
		ASSERT_EQ(sys_unlinkat(AT_FDCWD, fs.p("sub"), AT_REMOVEDIR), 0);
		auto r = fs.drain(in);
		std::vector<std::tuple<int, u32, std::string>> got;
		for (auto &e : r)
			got.emplace_back(e.wd, e.mask, e.name);
		std::vector<std::tuple<int, u32, std::string>> want = {
			{1, IN_ATTRIB, ""},  {1, IN_DELETE_SELF, ""}, {1, IN_IGNORED, ""}, {3, IN_DELETE, "victim"},
			{2, IN_DELETE_SELF, ""}, {2, IN_IGNORED, ""}, {3, IN_DELETE | IN_ISDIR, "sub"},
		};
		EXPECT_EQ(got, want);

		ASSERT_EQ(sys_renameat2(AT_FDCWD, fs.p("moving"), AT_FDCWD, um.str((fs.where + "/moved").c_str()), 0), 0);
		r = fs.drain(in);
		ASSERT_EQ(r.size(), 2u);
		EXPECT_EQ(r[0].mask, (u32)IN_MOVED_FROM);
		EXPECT_EQ(r[0].name, "moving");
		EXPECT_EQ(r[1].mask, (u32)IN_MOVED_TO);
		EXPECT_EQ(r[1].name, "moved");
		EXPECT_NE(r[0].cookie, 0u);
		EXPECT_EQ(r[0].cookie, r[1].cookie);
		// A second rename pairs with a new cookie.
		ASSERT_EQ(sys_renameat2(AT_FDCWD, fs.p("moved"), AT_FDCWD, um.str((fs.where + "/back").c_str()), 0), 0);
		auto r2 = fs.drain(in);
		ASSERT_EQ(r2.size(), 2u);
		EXPECT_EQ(r2[0].cookie, r2[1].cookie);
		EXPECT_NE(r2[0].cookie, r[0].cookie);

		EXPECT_EQ(sys_inotify_rm_watch(in, 3), 0);
		r = fs.drain(in);
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].wd, 3);
		EXPECT_EQ(r[0].mask, (u32)IN_IGNORED);
		EXPECT_EQ(sys_inotify_rm_watch(in, 3), -EINVAL);

		sys_close((unsigned)in);
	});
}

TEST(Inotify, OneShotAndFdinfoLine)
{
	run_with_event_files([](user_memory &um) {
		watched_fs fs(um, "ino_info");
		long f = fs.create("f");
		int in = new_instance();
		ASSERT_EQ(fs.watch(in, "f", IN_MODIFY | IN_ONESHOT), 1);
		EXPECT_EQ(sys_pwrite64((unsigned)f, fs.buf, 1, 0), 1);
		EXPECT_EQ(sys_pwrite64((unsigned)f, fs.buf, 1, 1), 1);
		auto r = fs.drain(in);
		ASSERT_EQ(r.size(), 2u);
		EXPECT_EQ(r[0].mask, (u32)IN_MODIFY);
		EXPECT_EQ(r[1].mask, (u32)IN_IGNORED);

		ASSERT_EQ(fs.watch(in, "f", IN_CLOSE_WRITE | IN_EXCL_UNLINK), 2);
		struct file *file = fget((unsigned)in);
		struct seq_file m = {};
		char text[512];
		m.buf = text;
		m.size = sizeof(text);
		file->f_op->show_fdinfo(&m, file);
		struct file *ff = fget((unsigned)f);
		struct inode *inode = file_inode(ff);
		// tmpfs's handle: type 1, generation and the inode number's low and high words,
		// each little-endian.
		char handle[25] = {};
		u32 words[3] = {inode->i_generation, (u32)inode->i_ino, (u32)((u64)inode->i_ino >> 32)};
		for (int i = 0; i < 12; i++)
			snprintf(handle + 2 * i, 3, "%02x", (unsigned)((words[i / 4] >> (8 * (i % 4))) & 0xff));
		char want[200];
		snprintf(want, sizeof(want),
			 "inotify wd:2 ino:%lx sdev:%x mask:%x ignored_mask:0 fhandle-bytes:c fhandle-type:1 f_handle:%s\n",
			 inode->i_ino, (unsigned)inode->i_sb->s_dev, IN_CLOSE_WRITE | IN_EXCL_UNLINK, handle);
		EXPECT_EQ(std::string(text, m.count), want);
		fput(file);
		fput(ff);
		sys_close((unsigned)f);
		sys_close((unsigned)in);
	});
}
