// Syncing a superblock: both passes reach the file system, a failing sync_fs is reported,
// read-only superblocks are left alone; the whole-system and emergency syncs visit every
// superblock.
#include "vfs_fixture.h"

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

} // namespace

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
