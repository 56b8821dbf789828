// Syncing a superblock: both passes reach the file system, a failing sync_fs is reported,
// read-only superblocks are left alone; the whole-system and emergency syncs visit every
// superblock.
#include "file_fixture.h"

#include <vector>

#include <ombri/fs.h>
#include <ombri/workqueue.h>

using namespace vfs_test;

namespace {

std::vector<int> calls;
int sync_fs_answer;

int recording_sync_fs(struct super_block *sb, int wait)
{
	calls.push_back(wait);
	return wait ? sync_fs_answer : 0;
}

const struct super_operations recording_ops = {
	.sync_fs = recording_sync_fs,
	.statfs = simple_statfs,
};

int synced(struct super_block *sb)
{
	down_read(&sb->s_umount);
	int ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	return ret;
}

int fsync_datasync = -1;
int recording_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
	fsync_datasync = datasync;
	return end == LLONG_MAX && start == 0 ? -EROFS : -EINVAL;
}
const struct file_operations syncing_fops = {.fsync = recording_fsync};
const struct file_operations plain_fops = {};

} // namespace

extern "C" long sys_syncfs(int fd);
extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_fdatasync(unsigned int fd);

TEST(Sync, SyncFilesystemReportsTheFileSystemsError)
{
	run_in_task([] {
		libtest fs;
		fs.sb->s_op = &recording_ops;
		struct {
			int answer;
			unsigned long sb_flags;
			int expect;
			std::vector<int> calls;
		} cases[] = {
			{0, 0, 0, {0, 1}},
			{-EIO, 0, -EIO, {0, 1}},       // the waiting pass failed: the caller hears of it
			{-ENOSPC, 0, -ENOSPC, {0, 1}},
			{-EIO, SB_RDONLY, 0, {}},      // nothing to write on a read-only superblock
		};
		for (auto &c : cases) {
			calls.clear();
			sync_fs_answer = c.answer;
			fs.sb->s_flags |= c.sb_flags;
			EXPECT_EQ(synced(fs.sb), c.expect) << c.answer;
			EXPECT_EQ(calls, c.calls) << c.answer;
			fs.sb->s_flags &= ~c.sb_flags;
		}

		// The whole system: a non-waiting round, then a waiting one, over every superblock.
		calls.clear();
		sync_fs_answer = 0;
		ksys_sync();
		EXPECT_EQ(calls, (std::vector<int>{0, 1}));

		calls.clear();
		std::string log = captured([] {
			emergency_sync();
			flush_workqueue(system_unbound_wq);
		});
		EXPECT_EQ(calls, (std::vector<int>{0, 0}));
		EXPECT_EQ(count_of(log, "Emergency Sync complete\n"), 1u) << log;
		fs.sb->s_op = &simple_default_super_ops;
	});
}

TEST(Sync, DescriptorCalls)
{
	run_in_task([] {
		file_test::own_files files;
		file_test::pseudo_files pf;
		pf.fs.sb->s_op = &recording_ops;
		int fd = get_unused_fd_flags(0), plain = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install(fd, pf.open(&syncing_fops));
		fd_install(plain, pf.open(&plain_fops));

		// The file system could not make the data durable: syncfs says so.
		calls.clear();
		sync_fs_answer = -EIO;
		EXPECT_EQ(sys_syncfs(fd), -EIO);
		EXPECT_EQ(calls, (std::vector<int>{0, 1}));
		sync_fs_answer = 0;
		EXPECT_EQ(sys_syncfs(fd), 0);
		EXPECT_EQ(sys_syncfs(999), -EBADF);

		// The whole file, with the kind of sync asked for; a file without fsync cannot.
		EXPECT_EQ(sys_fsync(fd), -EROFS);
		EXPECT_EQ(fsync_datasync, 0);
		EXPECT_EQ(sys_fdatasync(fd), -EROFS);
		EXPECT_EQ(fsync_datasync, 1);
		EXPECT_EQ(sys_fsync(plain), -EINVAL);
		EXPECT_EQ(sys_fsync(999), -EBADF);
		pf.fs.sb->s_op = &simple_default_super_ops;
	});
}
