// Access-time updates by the mount's and the superblock's rules, and internal mounts
// pinned by a count.
#include "vfs_fixture.h"

#include <ombri/mount.h>
#include <ombri/path.h>

using namespace vfs_test;

namespace {

TEST(Atime, UpdateRulesOfInodeSuperblockAndMount)
{
	run_in_task([] {
		struct vfsmount *mnt = vfs_kern_mount(&libtest_fs_type, 0, "libtest", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		struct super_block *sb = mnt->mnt_sb;
		// Neither inode is linked to a name. The path supplies only the mount, and the inode is
		// passed separately, so one mount serves both the file and directory cases.
		struct inode *file = new_inode(sb);
		file->i_mode = S_IFREG | 0644;
		struct inode *dir = new_inode(sb);
		dir->i_mode = S_IFDIR | 0755;
		struct path path = {mnt, mnt->mnt_root};
		const time64_t day = 24 * 60 * 60;

		// With no mount flag the strict rule applies: any difference between atime and now asks
		// for an update. Under MNT_RELATIME an update needs a change since the last read or an
		// atime at least a day old, so 86399 seconds is too recent and 86400 is enough.
		struct {
			const char *what;
			bool is_dir;
			unsigned int i_flags;
			bool bad_owner;
			unsigned long sb_flags;
			int mnt_flags;
			time64_t atime_ago; // atime = now - this; mtime and ctime are older
			bool changed_since; // mtime after atime
			bool want;
		} cases[] = {
			{"plain, last read long ago", false, 0, false, 0, 0, 10, false, true},
			{"plain, read at this very time", false, 0, false, 0, 0, 0, false, false},
			{"inode says never", false, S_NOATIME, false, 0, 0, 10, false, false},
			{"owner unknown", false, 0, true, 0, 0, 10, false, false},
			{"read-only superblock", false, 0, false, SB_RDONLY, 0, 10, false, false},
			{"superblock says never", false, 0, false, SB_NOATIME, 0, 10, false, false},
			{"no directory times, a file", false, 0, false, SB_NODIRATIME, 0, 10, false, true},
			{"no directory times, a directory", true, 0, false, SB_NODIRATIME, 0, 10, false, false},
			{"mount says never", false, 0, false, 0, MNT_NOATIME, 10, false, false},
			{"mount: no directory times", true, 0, false, 0, MNT_NODIRATIME, 10, false, false},
			{"relative, read after the last change", false, 0, false, 0, MNT_RELATIME, 10, false, false},
			{"relative, a day less a second", false, 0, false, 0, MNT_RELATIME, day - 1, false, false},
			{"relative, a day", false, 0, false, 0, MNT_RELATIME, day, false, true},
			{"relative, changed since the last read", false, 0, false, 0, MNT_RELATIME, 10, true, true},
		};
		for (auto &c : cases) {
			struct inode *inode = c.is_dir ? dir : file;
			struct timespec64 now = current_time(inode);
			inode->i_flags = c.i_flags;
			inode->i_uid = c.bad_owner ? INVALID_UID : KUIDT_INIT(0);
			// Only the bits under test are cleared before the case's own are set, so nothing
			// carries over from the previous row and the superblock's other state flags survive.
			sb->s_flags = (sb->s_flags & ~(SB_RDONLY | SB_NOATIME | SB_NODIRATIME)) | c.sb_flags;
			mnt->mnt_flags = (mnt->mnt_flags & ~MNT_ATIME_MASK) | c.mnt_flags;
			inode->i_atime = now;
			inode->i_atime.tv_sec -= c.atime_ago;
			// All three times start equal and are then moved a second apart. The relative rule
			// counts an mtime or ctime equal to atime as a change, so the unchanged cases need
			// both strictly older.
			inode->i_mtime = inode->i_ctime = inode->i_atime;
			inode->i_ctime.tv_sec -= 1;
			inode->i_mtime.tv_sec += c.changed_since ? 1 : -1;
			EXPECT_EQ(atime_needs_update(&path, inode), c.want) << c.what;
		}
		sb->s_flags &= ~(SB_RDONLY | SB_NOATIME | SB_NODIRATIME);
		mnt->mnt_flags &= ~MNT_ATIME_MASK;
		// The inodes go before the mount, whose last reference takes the superblock they belong to
		// with it.
		iput(file);
		iput(dir);
		mntput(mnt);
	});
}

TEST(Atime, TouchSetsTheTimeUnlessTheSuperblockIsFrozen)
{
	run_in_task([] {
		struct vfsmount *mnt = vfs_kern_mount(&libtest_fs_type, 0, "libtest", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		struct inode *root = mnt->mnt_root->d_inode;
		struct path path = {mnt, mnt->mnt_root};
		// Going back 100 seconds makes an update visible in whole seconds, and setting mtime too
		// lets the end of the test show that it was left alone.
		struct timespec64 old = root->i_atime;
		old.tv_sec -= 100;
		root->i_atime = old;
		root->i_mtime = root->i_ctime = old;

		EXPECT_EQ(freeze_super(mnt->mnt_sb), 0);
		// On a frozen superblock the touch gives up instead of waiting for the thaw; a blocking
		// call would hang here, since this same task does the thawing.
		touch_atime(&path);
		EXPECT_EQ(root->i_atime.tv_sec, old.tv_sec);
		EXPECT_EQ(thaw_super(mnt->mnt_sb), 0);

		touch_atime(&path);
		struct timespec64 now = current_time(root);
		// The clock is read after the touch and may have passed into the next second, hence the
		// margin of one.
		EXPECT_GE(root->i_atime.tv_sec, now.tv_sec - 1);
		EXPECT_EQ(root->i_mtime.tv_sec, old.tv_sec);
		mntput(mnt);
	});
}

TEST(Libfs, PinnedMountIsSharedByItsCount)
{
	run_in_task([] {
		// Both must start as null and 0: a null pointer is what makes the first pin create the
		// mount, and later pins only add to the count.
		static struct vfsmount *pinned;
		static int count;
		EXPECT_EQ(simple_pin_fs(&libtest_fs_type, &pinned, &count), 0);
		struct vfsmount *first = pinned;
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(simple_pin_fs(&libtest_fs_type, &pinned, &count), 0);
		EXPECT_EQ(pinned, first);
		EXPECT_EQ(count, 2);
		EXPECT_TRUE(first->mnt_sb->s_flags & SB_KERNMOUNT);
		// The count goes from 2 to 1 and the mount stays. The next release brings it to 0 and
		// clears the pointer, after which first must not be dereferenced.
		simple_release_fs(&pinned, &count);
		EXPECT_EQ(pinned, first);
		simple_release_fs(&pinned, &count);
		EXPECT_EQ(pinned, nullptr);
		EXPECT_EQ(count, 0);
	});
}

} // namespace

namespace {

// file_update_time on a file record made by hand over a library mount, as a write would
// call it.
TEST(FileUpdateTime, TimesAndVersionOnWrite)
{
	run_in_task([] {
		struct vfsmount *mnt = vfs_kern_mount(&libtest_fs_type, 0, "libtest", nullptr);
		ASSERT_FALSE(IS_ERR(mnt));
		struct super_block *sb = mnt->mnt_sb;
		struct inode *inode = new_inode(sb);
		inode->i_mode = S_IFREG | 0644;
		// This record was never opened and holds no references on the mount or inode, so it must
		// not be passed to fput; the inode and mount are released directly at the end.
		struct file file = {};
		file.f_path = {mnt, mnt->mnt_root};
		file.f_inode = inode;
		file.f_mode = FMODE_WRITE;

		struct {
			const char *what;
			bool times_now;
			unsigned int i_flags;
			unsigned long sb_flags;
			int mnt_flags;
			bool version_read;
			bool want_times, want_version;
		} cases[] = {
			{"times are now, version unread", true, 0, SB_I_VERSION, 0, false, false, false},
			{"times are older", false, 0, 0, 0, false, true, false},
			{"inode keeps no change times", false, S_NOCMTIME, 0, 0, false, false, false},
			{"mount gone read-only", false, 0, 0, MNT_READONLY, false, false, false},
			{"times are now, version read", true, 0, SB_I_VERSION, 0, true, false, true},
			{"version read, superblock keeps none", true, 0, 0, 0, true, false, false},
			{"older times and a read version", false, 0, SB_I_VERSION, 0, true, true, true},
		};
		for (auto &c : cases) {
			struct timespec64 now = current_time(inode);
			struct timespec64 then = now;
			if (!c.times_now)
				then.tv_sec -= 10;
			inode->i_flags = c.i_flags;
			sb->s_flags = (sb->s_flags & ~SB_I_VERSION) | c.sb_flags;
			mnt->mnt_flags = (mnt->mnt_flags & ~MNT_READONLY) | c.mnt_flags;
			inode->i_mtime = inode->i_ctime = then;
			// The low bit of i_version marks the value as read, and the counter sits above it. So
			// 4 is counter 2 unread and 5 is counter 2 read; a step clears the mark and adds 2,
			// taking 5 to 6. An unread version does not force a step.
			atomic64_set(&inode->i_version, c.version_read ? 4 + 1 : 4);

			// The result is 0 even when the read-only mount or the inode's flag prevents an
			// update, so only the times and the version below tell the cases apart.
			EXPECT_EQ(file_update_time(&file), 0) << c.what;
			struct timespec64 want = c.want_times ? now : then;
			EXPECT_TRUE(timespec64_equal(&inode->i_mtime, &want)) << c.what;
			EXPECT_TRUE(timespec64_equal(&inode->i_ctime, &want)) << c.what;
			EXPECT_EQ(atomic64_read(&inode->i_version), c.want_version ? 6 : (c.version_read ? 5 : 4)) << c.what;
		}
		mnt->mnt_flags &= ~MNT_READONLY;
		iput(inode);
		mntput(mnt);
	});
}

} // namespace
