// The ioctls of ext4 files and directories: inode flags and the file-attribute record, the
// generation number and the project, growth of the volume, extent migration and moves,
// the boot-loader swap, the status cache, the space map, trim and forced shutdown, and the
// encryption and integrity commands, which go to their layers. The 32-bit entry converts
// the commands whose argument holds a long.
#include <ombri/blkdev.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fiemap.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/fsverity.h>
#include <ombri/mount.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/quotaops.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/ext4.h>
#include <uapi/ombri/fiemap.h>
#include <uapi/ombri/fs.h>

#include <trace/events/ext4.h>
#include "ext4_dir.h"
#include "ext4_extents.h"
#include "ext4_fsmap.h"
#include "ext4_internal.h"
#include "ext4_io.h"
#include "ext4_quota.h"
#include "mballoc.h"
#include "xattr.h"

namespace {

// Control commands enter through ext4_ioctl, whose switch sends each number to a helper here or to
// a function of ext4, fscrypt or fsverity. The 32-bit entry translates numbers and pointers, then
// joins that switch, except for the group record, which it reads itself. The flag word and the
// attribute record are two views of one set of inode flags: both writers end in ioctl_setflags,
// and the record goes on to ioctl_setproject. Helpers that change an inode take mount write
// access, then the inode lock, then a journal handle, and release them in reverse.
constexpr u32 EXT4_VISIBLE_FLAGS = 0x705BDFFF;
// A subset of the visible flags. ioctl_setflags_cmd refuses a bit outside the visible set but
// drops one that is visible and not settable: 0x1040 becomes 0x40, since 0x1000 is in the mask
// above and not in this one.
constexpr u32 EXT4_SETTABLE_FLAGS = 0x604BC0FF;
// The settable bits less 0x60030000, so a regular file that asks for 0x10000 gets -EOPNOTSUPP.
constexpr u32 REG_FLMASK = 0x0048C0FF;
constexpr u32 OTHER_FLMASK = 0x000000C0;
// The union of the iflag column of XFLAG_TABLE, as XFLAGS_ACCEPTED is of its xflag column. A new
// row needs its bits in both masks, or ioctl_fssetxattr would refuse the flag or could not clear
// it.
constexpr u32 EXT4_XFLAG_MAPPED_FLAGS = 0x200000F8;
constexpr u32 XFLAGS_ACCEPTED = 0x2F8;
// The largest count whose array still has a 32-bit byte size: 76695844 records of 56 bytes make
// 4294967264.
constexpr u32 FIEMAP_EXTENT_COUNT_MAX = 0x4924924;
static_assert(FIEMAP_EXTENT_COUNT_MAX == 0xFFFFFFFFu / sizeof(struct fiemap_extent));

// Each flag ioctl number is its encoding.
static_assert(FS_IOC_GETFLAGS == _IOR('f', 1, u64) && FS_IOC_SETFLAGS == _IOW('f', 2, u64));
static_assert(FS_IOC_GETVERSION == _IOR('v', 1, u64) && FS_IOC_SETVERSION == _IOW('v', 2, u64));
// A command number encodes the size of its argument type, so the int forms differ from the u64
// forms and ext4_compat_file_ioctl has to translate them. The handlers move a u32 in either case.
static_assert(FS_IOC32_GETFLAGS == _IOR('f', 1, int) && FS_IOC32_SETFLAGS == _IOW('f', 2, int));
static_assert(FS_IOC32_GETVERSION == _IOR('v', 1, int) && FS_IOC32_SETVERSION == _IOW('v', 2, int));
static_assert(FS_IOC_FSGETXATTR == _IOR('X', 31, struct fsxattr) && FS_IOC_FSSETXATTR == _IOW('X', 32, struct fsxattr));
static_assert(FITRIM == _IOWR('X', 121, struct fstrim_range));

struct xflag_pair {
	u32 iflag, xflag;
};
// The same flag has a different bit in each word, so neither can stand in for the other:
// FS_IMMUTABLE_FL is 0x10, FS_XFLAG_IMMUTABLE is 0x8.
constexpr xflag_pair XFLAG_TABLE[] = {
	{FS_SYNC_FL, FS_XFLAG_SYNC},		 {FS_IMMUTABLE_FL, FS_XFLAG_IMMUTABLE},
	{FS_APPEND_FL, FS_XFLAG_APPEND},	 {FS_NODUMP_FL, FS_XFLAG_NODUMP},
	{FS_NOATIME_FL, FS_XFLAG_NOATIME},	 {FS_PROJINHERIT_FL, FS_XFLAG_PROJINHERIT},
};

// Inode flags without a row in the table vanish here: 0x80010 gives 0x8. This is why
// ioctl_fssetxattr has to merge the way back into the current flags.
u32 iflags_to_xflags(u32 flags)
{
	u32 x = 0;
	for (const auto &p : XFLAG_TABLE)
		if (flags & p.iflag)
			x |= p.xflag;
	return x;
}
u32 xflags_to_iflags(u32 xflags)
{
	u32 f = 0;
	for (const auto &p : XFLAG_TABLE)
		if (xflags & p.xflag)
			f |= p.iflag;
	return f;
}

// The settable flags an inode of this type may carry.
u32 type_mask(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode))
		return ~0u;
	if (S_ISREG(inode->i_mode))
		return REG_FLMASK;
	return OTHER_FLMASK;
}

bool is_quota_file(struct inode *inode)
{
	return IS_NOQUOTA(inode) && !(ext4_inode_flags(inode) & EXT4_EA_INODE_FL);
}

void fill_xattr_record(struct inode *inode, struct fsxattr *fa)
{
	// Clearing the whole record keeps stale stack bytes in its padding from being copied to user
	// space, and leaves the project at 0 on a volume without the project feature.
	memset(fa, 0, sizeof(*fa));
	fa->fsx_xflags = iflags_to_xflags(ext4_inode_flags(inode) & EXT4_VISIBLE_FLAGS);
	if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT))
		fa->fsx_projid = EXT4_I(inode)->i_project;
}

// Objects only when the immutable flag is set both before and after the change; then each other
// flag and the project must stay as they are. From 0x50 to 0x10 is -EPERM, while 0x50 to 0x40
// passes because the immutable flag itself goes.
int check_immutable_change(struct inode *inode, u32 new_project, u32 flags)
{
	u32 old = ext4_inode_flags(inode);
	if (!(old & EXT4_IMMUTABLE_FL) || !(flags & EXT4_IMMUTABLE_FL))
		return 0;
	if ((old & ~EXT4_IMMUTABLE_FL) != (flags & ~EXT4_IMMUTABLE_FL))
		return -EPERM;
	if (ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT) && new_project != EXT4_I(inode)->i_project)
		return -EPERM;
	return 0;
}

// Expects the inode lock and mount write access from its caller. Plain flags are stored in one
// transaction; the journalling mode and the block-mapping format follow in steps of their own, so
// a failure there leaves the plain flags already changed.
int ioctl_setflags(struct inode *inode, u32 flags)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	u32 oldflags = ext4_inode_flags(inode);
	if (is_quota_file(inode))
		return -EPERM;
	int err = vfs_ioc_setflags_prepare(inode, oldflags, flags);
	if (err)
		return err;
	// A refused journalling change is reported as the refusal it is, never as done.
	if ((flags ^ oldflags) & EXT4_JOURNAL_DATA_FL) {
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
	}
	if ((flags & FS_EOFBLOCKS_FL) && !(oldflags & FS_EOFBLOCKS_FL))
		return -EOPNOTSUPP;
	// The flag can be cleared but not set by a caller. Truncation comes first, so the flag stays
	// if that fails; oldflags is then read again to match the inode for the comparisons below.
	if (!(flags & FS_EOFBLOCKS_FL) && (oldflags & FS_EOFBLOCKS_FL)) {
		err = ext4_truncate(inode);
		if (err)
			return err;
		clear_bit(22, &ei->i_flag_bits);
		oldflags = ext4_inode_flags(inode);
	}
	if ((flags ^ oldflags) & EXT4_CASEFOLD_FL) {
		if (!ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_CASEFOLD))
			return -EOPNOTSUPP;
		if (!S_ISDIR(inode->i_mode))
			return -ENOTDIR;
		// Entries already in the directory were stored under the other rule for comparing names,
		// so the rule may change only while there are none.
		if (!ext4_empty_dir(inode))
			return -ENOTEMPTY;
	}
	// Direct I/O in flight and dirty pages are settled before the file turns immutable, so that
	// earlier writes reach the disk and their errors can still stop the change.
	if (S_ISREG(inode->i_mode) && !IS_IMMUTABLE(inode) && (flags & EXT4_IMMUTABLE_FL)) {
		inode_dio_wait(inode);
		err = filemap_write_and_wait(inode->i_mapping);
		if (err)
			return err;
	}
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	if (IS_SYNC(inode) && ext4_handle_valid(handle))
		handle->h_sync = 1;
	struct ext4_iloc iloc;
	err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err) {
		ext4_journal_stop(handle);
		return err;
	}
	// Settable bits are set or cleared one at a time and the inode's other bits are left alone.
	// Journalling (bit 14) and extents (bit 19) are skipped, because each needs the conversion
	// made below and not just a new bit.
	for (unsigned i = 0; i < 32; i++) {
		u32 bit = 1u << i;
		if (!(EXT4_SETTABLE_FLAGS & bit) || bit == EXT4_JOURNAL_DATA_FL || bit == EXT4_EXTENTS_FL)
			continue;
		if (flags & bit)
			set_bit(i, &ei->i_flag_bits);
		else
			clear_bit(i, &ei->i_flag_bits);
	}
	// IS_IMMUTABLE, IS_SYNC and their like read the VFS copy of the flags, which has to follow the
	// ext4 word.
	ext4_sync_vfs_flags(inode);
	inode->i_ctime = current_time(inode);
	err = ext4_mark_iloc_dirty(handle, inode, &iloc);
	ext4_journal_stop(handle);
	if (err)
		return err;
	// Must come after ext4_journal_stop: the function locks out journal updates and waits for open
	// handles, so it would wait for this task's own handle for ever.
	if ((flags ^ oldflags) & EXT4_JOURNAL_DATA_FL) {
		err = ext4_change_inode_journal_flag(inode, (flags & EXT4_JOURNAL_DATA_FL) != 0);
		if (err)
			return err;
	}
	if ((flags ^ oldflags) & EXT4_EXTENTS_FL)
		return (flags & EXT4_EXTENTS_FL) ? ext4_ext_migrate(inode) : ext4_ind_migrate(inode);
	return 0;
}

// Moves the inode's quota usage to the new project and records the id in one transaction. The
// inode lock is held by ioctl_fssetxattr.
int ioctl_setproject(struct inode *inode, u32 projid)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	// A record from a volume without projects carries project 0, so writing it back succeeds and
	// any other id is refused.
	if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT))
		return projid == 0 ? 0 : -EOPNOTSUPP;
	if (EXT4_SB(sb)->inode_size <= EXT4_GOOD_OLD_INODE_SIZE)
		return -EOPNOTSUPP;
	if (projid == ei->i_project)
		return 0;
	if (is_quota_file(inode))
		return -EPERM;
	int err = dquot_initialize(inode);
	if (err)
		return err;
	struct ext4_iloc iloc;
	err = ext4_get_inode_loc(inode, &iloc);
	if (err)
		return err;
	// The project id lies in the extra part of the on-disk inode, which may be too short on an
	// older inode and is then grown first.
	if (!EXT4_FITS_IN_INODE(ei->i_extra_isize, di_projid)) {
		err = ext4_expand_extra_isize(inode, EXT4_SB(sb)->want_extra_isize, &iloc);
		if (err)
			return err;
	} else {
		// This location is no longer needed: ext4_reserve_inode_write fills iloc again under the
		// handle.
		brelse(iloc.bh);
	}
	bool quotas = (EXT4_SB(sb)->mount_opt & EXT4_MOUNT_QUOTA) || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA);
	// Credits are fixed before the handle starts, so the larger reservations cover the quota
	// blocks that the transfer may change as well as the inode.
	int credits = quotas ? (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 85 : 37) : 3;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_MISC, credits);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err) {
		ext4_journal_stop(handle);
		return err;
	}
	struct dquot *transfer_to[MAXQUOTAS] = {};
	// A dqget error, as when project quota is off, does not stop the change: the transfer is
	// skipped, err stays 0 and the id is still stored.
	struct dquot *dq = dqget(sb, make_kqid_projid(KPROJIDT_INIT(projid)));
	if (!IS_ERR(dq)) {
		transfer_to[PRJQUOTA] = dq;
		down_read(&ei->xattr_sem);
		err = __dquot_transfer(inode, transfer_to);
		up_read(&ei->xattr_sem);
		// The put goes through the array and not through dq, since a successful __dquot_transfer
		// leaves the dquot the inode gave up in that slot.
		dqput(transfer_to[PRJQUOTA]);
	}
	if (!err) {
		ei->i_project = projid;
		inode->i_ctime = current_time(inode);
	}
	// Runs after a failed transfer too, to finish what ext4_reserve_inode_write began; the
	// transfer's error takes precedence over this one.
	int rc = ext4_mark_iloc_dirty(handle, inode, &iloc);
	if (!err)
		err = rc;
	ext4_journal_stop(handle);
	return err;
}

long ioctl_getflags(struct inode *inode, u32 __user *arg)
{
	u32 flags = ext4_inode_flags(inode) & EXT4_VISIBLE_FLAGS;
	// ioctl_setflags_cmd refuses this flag on a regular file, so showing it would make a plain
	// read and write back fail.
	if (S_ISREG(inode->i_mode))
		flags &= ~FS_PROJINHERIT_FL;
	return put_user(flags, arg);
}

long ioctl_setflags_cmd(struct file *filp, u32 __user *arg)
{
	struct inode *inode = file_inode(filp);
	if (!inode_owner_or_capable(inode))
		return -EACCES;
	u32 flags;
	if (get_user(flags, arg))
		return -EFAULT;
	if (flags & ~EXT4_VISIBLE_FLAGS)
		return -EOPNOTSUPP;
	flags &= EXT4_SETTABLE_FLAGS;
	if (flags & ~type_mask(inode))
		return -EOPNOTSUPP;
	int err = mnt_want_write(filp->f_path.mnt);
	if (err)
		return err;
	// The check and the change share one hold of the inode lock, so the flags compared are the
	// ones replaced.
	inode_lock(inode);
	err = check_immutable_change(inode, EXT4_I(inode)->i_project, flags);
	if (!err)
		err = ioctl_setflags(inode, flags);
	inode_unlock(inode);
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

long ioctl_fssetxattr(struct file *filp, struct fsxattr __user *arg)
{
	struct inode *inode = file_inode(filp);
	struct fsxattr fa, old;
	if (copy_from_user(&fa, arg, sizeof(fa)))
		return -EFAULT;
	if (!inode_owner_or_capable(inode))
		return -EACCES;
	if (fa.fsx_xflags & ~XFLAGS_ACCEPTED)
		return -EOPNOTSUPP;
	u32 mapped = xflags_to_iflags(fa.fsx_xflags);
	// Looser than type_mask for regular files: a mapped flag other than project inheritance
	// passes, as the record cannot name the rest.
	u32 mask = S_ISDIR(inode->i_mode) ? ~0u : S_ISREG(inode->i_mode) ? ~(u32)FS_PROJINHERIT_FL : OTHER_FLMASK;
	if (mapped & ~mask)
		return -EOPNOTSUPP;
	int err = mnt_want_write(filp->f_path.mnt);
	if (err)
		return err;
	inode_lock(inode);
	fill_xattr_record(inode, &old);
	err = vfs_ioc_fssetxattr_check(inode, &old, &fa);
	if (!err) {
		// Flags the record cannot express are kept. With current flags 0x80010 and a request for
		// no-dump, 0x80000 survives the mask and the result is 0x80040.
		u32 flags = (ext4_inode_flags(inode) & ~EXT4_XFLAG_MAPPED_FLAGS) | mapped;
		err = check_immutable_change(inode, fa.fsx_projid, flags);
		if (!err)
			err = ioctl_setflags(inode, flags & EXT4_SETTABLE_FLAGS);
		// The project is changed last, so an error here is returned with the new flags already in
		// place.
		if (!err)
			err = ioctl_setproject(inode, fa.fsx_projid);
	}
	inode_unlock(inode);
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

long ioctl_setversion(struct file *filp, u32 __user *arg)
{
	struct inode *inode = file_inode(filp);
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	// The generation is an input to the inode's metadata checksums, so a new value would make the
	// stored ones fail.
	if (ext4_has_metadata_csum(inode->i_sb)) {
		ext4_warn(inode->i_sb, "Setting inode version is not supported with metadata_csum enabled.");
		return -ENOTTY;
	}
	int err = mnt_want_write(filp->f_path.mnt);
	if (err)
		return err;
	u32 generation;
	if (get_user(generation, arg)) {
		err = -EFAULT;
		goto out;
	}
	// The inner block confines the handle's initialisation, which C++ does not let the earlier
	// goto out jump over.
	inode_lock(inode);
	{
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
		} else {
			struct ext4_iloc iloc;
			err = ext4_reserve_inode_write(handle, inode, &iloc);
			if (!err) {
				inode->i_ctime = current_time(inode);
				inode->i_generation = generation;
				err = ext4_mark_iloc_dirty(handle, inode, &iloc);
			}
			ext4_journal_stop(handle);
		}
	}
	inode_unlock(inode);
out:
	mnt_drop_write(filp->f_path.mnt);
	return err;
}

// Each mode sets the shutdown flag, and a second request finds it set and returns 0. The modes
// differ in what reaches the disk before the journal stops.
long ioctl_go_down(struct super_block *sb, u32 __user *arg)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	u32 mode;
	if (get_user(mode, arg))
		return -EFAULT;
	if (mode > GO_DOWN_NO_LOG_FLUSH)
		return -EINVAL;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags))
		return 0;
	ext4_log(sb, KERN_ALERT, "shut down requested (%d)", (int)mode);
	trace_ext4_shutdown(sb, mode);
	switch (mode) {
	// Freezing first brings the volume to a consistent state on disk. The flag is set while it is
	// frozen, so a failed freeze leaves the volume not shut down.
	case GO_DOWN_FREEZE: {
		struct super_block *frozen = freeze_bdev(sb->s_bdev);
		if (IS_ERR(frozen))
			return PTR_ERR(frozen);
		set_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags);
		thaw_bdev(sb->s_bdev, frozen);
		break;
	}
	case GO_DOWN_FLUSH_LOG:
		set_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags);
		// The running transaction is committed before the abort, so finished metadata changes
		// survive; the mode below aborts at once and loses what is not yet committed.
		if (fsi->journal && !is_journal_aborted(fsi->journal)) {
			(void)ext4_force_commit_volume(sb);
			jbd2_journal_abort(fsi->journal, -ESHUTDOWN);
		}
		break;
	case GO_DOWN_NO_LOG_FLUSH:
		set_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags);
		if (fsi->journal && !is_journal_aborted(fsi->journal))
			jbd2_journal_abort(fsi->journal, -ESHUTDOWN);
		break;
	}
	fsi->mount_opt &= ~EXT4_MOUNT_DISCARD;
	return 0;
}

long ioctl_fitrim(struct super_block *sb, struct fstrim_range __user *arg)
{
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!q || !blk_queue_discard(q))
		return -EOPNOTSUPP;
	// With a journal that was not replayed, the bitmaps on disk may call blocks free that the
	// journal holds as used, and a trim would destroy their data.
	if ((EXT4_SB(sb)->mount_opt & EXT4_MOUNT_NOLOAD) && ext4_has_compat(sb, EXT4_FEATURE_COMPAT_JOURNAL))
		return -EROFS;
	struct fstrim_range range;
	if (copy_from_user(&range, arg, sizeof(range)))
		return -EFAULT;
	int ret = ext4_mb_trim_range(sb, &range);
	if (ret < 0)
		return ret;
	// The range goes back because ext4_mb_trim_range updates it, and the caller reads the number
	// of trimmed bytes from its length.
	return copy_to_user(arg, &range, sizeof(range)) ? -EFAULT : 0;
}

long ioctl_report_cache(struct file *filp, struct fiemap __user *arg)
{
	struct inode *inode = file_inode(filp);
	struct fiemap fm;
	if (copy_from_user(&fm, arg, sizeof(fm)))
		return -EFAULT;
	if (fm.fm_extent_count > FIEMAP_EXTENT_COUNT_MAX || fm.fm_length == 0)
		return -EINVAL;
	u64 maxbytes = (u64)inode->i_sb->s_maxbytes;
	if (fm.fm_start > maxbytes)
		return -EFBIG;
	// Written as a subtraction because start plus length could overflow 64 bits. With a limit of
	// 1000, start 900 and length 200, the length becomes 100; a start at the limit leaves 0.
	if (fm.fm_length > maxbytes - fm.fm_start)
		fm.fm_length = maxbytes - fm.fm_start;
	struct fiemap_extent_info fi = {};
	fi.fi_flags = fm.fm_flags;
	fi.fi_extents_max = fm.fm_extent_count;
	// The caller's extent array begins directly behind the header. A count of 0 leaves no array to
	// check.
	fi.fi_extents_start = (struct fiemap_extent __user *)((char __user *)arg + sizeof(fm));
	if (fm.fm_extent_count && !access_ok(fi.fi_extents_start, (unsigned long)fm.fm_extent_count * sizeof(struct fiemap_extent)))
		return -EFAULT;
	if (fi.fi_flags & FIEMAP_FLAG_SYNC)
		filemap_write_and_wait(inode->i_mapping);
	int err = ext4_extent_cache_report(inode, &fi, fm.fm_start, fm.fm_length);
	fm.fm_flags = fi.fi_flags;
	fm.fm_mapped_extents = fi.fi_extents_mapped;
	// The header is copied out after an error as well, so the caller sees the flags and the mapped
	// count that the report left.
	if (copy_to_user(arg, &fm, sizeof(fm)))
		err = -EFAULT;
	return err;
}

// Translates internal state numbers to the bit values of the user interface, so the internal ones
// can be renumbered freely.
u32 state_bits(struct inode *inode)
{
	u32 state = 0;
	if (ext4_test_inode_state(inode, EXT4_STATE_PRECACHED))
		state |= STATE_BIT_PRECACHED;
	if (ext4_test_inode_state(inode, EXT4_STATE_FRESH))
		state |= STATE_BIT_NEW;
	if (ext4_test_inode_state(inode, EXT4_STATE_NEWENTRY))
		state |= STATE_BIT_NEW_DENTRY;
	if (ext4_test_inode_state(inode, EXT4_STATE_FLUSH_ON_CLOSE))
		state |= STATE_BIT_FLUSH_ON_CLOSE;
	return state;
}

// Hands out the volume's 16-byte salt, creating it on the first request. Any failure to store a
// new salt is returned before the copy, so a caller does not derive keys from a salt that was not
// recorded.
long ioctl_get_pwsalt(struct file *filp, void __user *arg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	static const u8 zero[16] = {};
	int err = 0;
	if (!memcmp(fsi->disk_super->s_encryption_salt, zero, sizeof(zero))) {
		err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
		} else {
			// The journal must have write access to the superblock buffer before its bytes change.
			// The checksum is then recomputed under the same buffer lock as the new salt.
			err = ext4_journal_get_write_access(handle, fsi->super_bh);
			if (!err) {
				lock_buffer(fsi->super_bh);
				// A random (version 4) UUID.
				u8 *salt = fsi->disk_super->s_encryption_salt;
				get_random_bytes(salt, 16);
				// Fixes the version and variant bits and leaves the rest random: 0xA7 becomes 0x47
				// here, and 0xFF in byte 8 becomes 0xBF.
				salt[6] = (u8)((salt[6] & 0x0F) | 0x40);
				salt[8] = (u8)((salt[8] & 0x3F) | 0x80);
				ext4_super_csum_update(sb);
				unlock_buffer(fsi->super_bh);
				err = ext4_handle_dirty_super(handle, sb);
			}
			int stop = ext4_journal_stop(handle);
			if (!err)
				err = stop;
		}
		mnt_drop_write(filp->f_path.mnt);
		if (err)
			return err;
	}
	return copy_to_user(arg, fsi->disk_super->s_encryption_salt, 16) ? -EFAULT : 0;
}

bool has_encryption(struct super_block *sb) { return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_ENCRYPTION); }
bool has_verity(struct super_block *sb) { return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_VERITY); }

} // namespace

extern "C" {

// Switches a file between journalled and ordinary data writes. The caller must hold no journal
// handle, and without a journal nothing changes and the result is 0. The flag and the
// address-space operations change together while updates are locked out; a separate transaction
// then writes the inode.
int ext4_change_inode_journal_flag(struct inode *inode, int on)
{
	journal_t *journal = EXT4_SB(inode->i_sb)->journal;
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (!journal)
		return 0;
	if (is_journal_aborted(journal))
		return -EROFS;
	inode_dio_wait(inode);
	// Delayed blocks and unwritten extents are settled before journalled writes take over.
	if (on) {
		// Held until the operations are switched, so page faults cannot dirty pages between the
		// write-out and the new mode.
		down_write(&ei->i_mmap_sem);
		int err = filemap_write_and_wait(inode->i_mapping);
		if (err) {
			up_write(&ei->i_mmap_sem);
			return err;
		}
	}
	jbd2_journal_lock_updates(journal);
	if (on) {
		set_bit(14, &ei->i_flag_bits);
	} else {
		// Journalled data must reach its final place before ordinary writes begin, or a replay
		// after a crash could put old contents over newer ones.
		int err = jbd2_journal_flush(journal);
		if (err) {
			jbd2_journal_unlock_updates(journal);
			return err;
		}
		clear_bit(14, &ei->i_flag_bits);
	}
	ext4_set_aops(inode);
	jbd2_journal_unlock_updates(journal);
	if (on)
		up_write(&ei->i_mmap_sem);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int err = ext4_mark_inode_dirty(handle, inode);
	// Makes ext4_journal_stop wait for the commit, so the new mode is on disk when the call
	// returns success.
	if (ext4_handle_valid(handle))
		handle->h_sync = 1;
	int stop = ext4_journal_stop(handle);
	if (err)
		ext4_warn(inode->i_sb, "journal mode change of inode %lu (err %d)", inode->i_ino, err);
	return err ? err : stop;
}

long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_sb;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case FS_IOC_GETFLAGS:
		return ioctl_getflags(inode, (u32 __user *)argp);
	case FS_IOC_SETFLAGS:
		return ioctl_setflags_cmd(filp, (u32 __user *)argp);
	case EXT4_IOC_GET_GENERATION:
	case FS_IOC_GETVERSION:
		return put_user((u32)inode->i_generation, (u32 __user *)argp);
	case EXT4_IOC_SET_GENERATION:
	case FS_IOC_SETVERSION:
		return ioctl_setversion(filp, (u32 __user *)argp);
	case EXT4_IOC_MIGRATE_TO_EXTENTS: {
		if (!inode_owner_or_capable(inode))
			return -EACCES;
		int err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		inode_lock(inode);
		err = ext4_ext_migrate(inode);
		inode_unlock(inode);
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	// Writes out delayed allocations without the inode lock, unlike the migration above.
	case EXT4_IOC_ALLOC_DELAYED: {
		if (!inode_owner_or_capable(inode))
			return -EACCES;
		int err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		err = ext4_alloc_da_blocks(inode);
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case EXT4_IOC_SWAP_BOOT_INODE: {
		if (!(filp->f_mode & FMODE_WRITE))
			return -EBADF;
		int err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		err = ext4_swap_inode_boot_loader(sb, inode);
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case EXT4_IOC_EXTEND_LAST_GROUP:
		return ext4_ioctl_group_extend(filp, (u32 __user *)argp);
	// The record is copied in here because ext4_ioctl_add_group takes a kernel copy, which the
	// 32-bit entry builds in its own way.
	case EXT4_IOC_ADD_GROUP: {
		struct ext4_group_add_request request;
		if (copy_from_user(&request, argp, sizeof(request)))
			return -EFAULT;
		return ext4_ioctl_add_group(filp, &request);
	}
	case EXT4_IOC_RESIZE:
		return ext4_ioctl_resize(filp, (const u64 __user *)argp);
	case EXT4_IOC_MOVE_EXTENTS:
		return ext4_ioctl_move_extents(filp, (struct ext4_move_extents_request __user *)argp);
	case EXT4_IOC_PRELOAD_EXTENTS:
		return ext4_ext_precache(inode);
	case FS_IOC_SET_ENCRYPTION_POLICY:
		return has_encryption(sb) ? fscrypt_ioctl_set_policy(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_GET_ENCRYPTION_PWSALT:
		return has_encryption(sb) ? ioctl_get_pwsalt(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_GET_ENCRYPTION_POLICY:
		return has_encryption(sb) ? fscrypt_ioctl_get_policy(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_GET_ENCRYPTION_POLICY_EX:
		return has_encryption(sb) ? fscrypt_ioctl_get_policy_ex(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_ADD_ENCRYPTION_KEY:
		return has_encryption(sb) ? fscrypt_ioctl_add_key(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_REMOVE_ENCRYPTION_KEY:
		return has_encryption(sb) ? fscrypt_ioctl_remove_key(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS:
		return has_encryption(sb) ? fscrypt_ioctl_remove_key_all_users(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_GET_ENCRYPTION_KEY_STATUS:
		return has_encryption(sb) ? fscrypt_ioctl_get_key_status(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_GET_ENCRYPTION_NONCE:
		return has_encryption(sb) ? fscrypt_ioctl_get_nonce(filp, argp) : -EOPNOTSUPP;
	// The range covers all logical blocks, so the inode's whole extent status cache is dropped.
	case EXT4_IOC_DROP_EXTENT_CACHE:
		if (!inode_owner_or_capable(inode))
			return -EACCES;
		ext4_es_remove_extent(inode, 0, EXTENT_LBLK_END);
		return 0;
	case EXT4_IOC_GET_STATE_BITS:
		return put_user(state_bits(inode), (u32 __user *)argp);
	case EXT4_IOC_REPORT_EXTENT_CACHE:
		return ioctl_report_cache(filp, (struct fiemap __user *)argp);
	case FS_IOC_ENABLE_VERITY:
		return has_verity(sb) ? fsverity_ioctl_enable(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_MEASURE_VERITY:
		return has_verity(sb) ? fsverity_ioctl_measure(filp, argp) : -EOPNOTSUPP;
	case FS_IOC_FSGETXATTR: {
		struct fsxattr fa;
		fill_xattr_record(inode, &fa);
		return copy_to_user(argp, &fa, sizeof(fa)) ? -EFAULT : 0;
	}
	case FS_IOC_FSSETXATTR:
		return ioctl_fssetxattr(filp, (struct fsxattr __user *)argp);
	case FS_IOC_GETFSMAP:
		return ext4_ioctl_getfsmap(sb, (struct fsmap_head __user *)argp);
	case FITRIM:
		return ioctl_fitrim(sb, (struct fstrim_range __user *)argp);
	case EXT4_IOC_GO_DOWN:
		return ioctl_go_down(sb, (u32 __user *)argp);
	}
	return -ENOTTY;
}

// Three cases: a number that encodes a 32-bit size is replaced by its native one, the group record
// is converted here, and the commands listed last keep their number because their argument has the
// same layout for both callers.
long ext4_compat_file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case FS_IOC32_GETFLAGS:
		cmd = FS_IOC_GETFLAGS;
		break;
	case FS_IOC32_SETFLAGS:
		cmd = FS_IOC_SETFLAGS;
		break;
	case EXT4_IOC32_GET_GENERATION:
		cmd = EXT4_IOC_GET_GENERATION;
		break;
	case EXT4_IOC32_SET_GENERATION:
		cmd = EXT4_IOC_SET_GENERATION;
		break;
	case EXT4_IOC32_GET_RESERVED_BLOCKS:
		cmd = 0x80086605;
		break;
	case EXT4_IOC32_SET_RESERVED_BLOCKS:
		cmd = 0x40086606;
		break;
	case EXT4_IOC32_EXTEND_LAST_GROUP:
		cmd = EXT4_IOC_EXTEND_LAST_GROUP;
		break;
	case EXT4_IOC_ADD_GROUP: {
		// The 32-bit record, read field by field at its own offsets.
		u8 __user *u = (u8 __user *)compat_ptr((compat_uptr_t)arg);
		struct ext4_group_add_request request = {};
		// The group is at offset 0, the three 64-bit block numbers at 8, 16 and 24, and the two
		// counts at 32 and 36. The chain stops at the first fault, so a partly read record is not
		// passed on.
		if (get_user(request.group, (u32 __user *)u) ||
		    get_user(request.block_map, (u64 __user *)(u + 8)) ||
		    get_user(request.inode_map, (u64 __user *)(u + 16)) ||
		    get_user(request.inode_table, (u64 __user *)(u + 24)) ||
		    get_user(request.block_count, (u32 __user *)(u + 32)) ||
		    get_user(request.reserved_count, (u16 __user *)(u + 36)))
			return -EFAULT;
		return ext4_ioctl_add_group(filp, &request);
	}
	case FS_IOC32_GETVERSION:
		cmd = FS_IOC_GETVERSION;
		break;
	case FS_IOC32_SETVERSION:
		cmd = FS_IOC_SETVERSION;
		break;
	case EXT4_IOC_GO_DOWN:
	case FS_IOC_GET_ENCRYPTION_NONCE:
	case FS_IOC_GET_ENCRYPTION_POLICY:
	case FS_IOC_FSGETXATTR:
	case FS_IOC_FSSETXATTR:
	case FS_IOC_MEASURE_VERITY:
	case FS_IOC_GET_ENCRYPTION_POLICY_EX:
	case EXT4_IOC_REPORT_EXTENT_CACHE:
	case EXT4_IOC_MOVE_EXTENTS:
	case FS_IOC_REMOVE_ENCRYPTION_KEY:
	case FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS:
	case FS_IOC_ADD_ENCRYPTION_KEY:
	case FS_IOC_GET_ENCRYPTION_KEY_STATUS:
	case FS_IOC_GETFSMAP:
	case EXT4_IOC_PRELOAD_EXTENTS:
	case EXT4_IOC_DROP_EXTENT_CACHE:
	case EXT4_IOC_GET_STATE_BITS:
	case EXT4_IOC_RESIZE:
	case FS_IOC_SET_ENCRYPTION_POLICY:
	case FS_IOC_GET_ENCRYPTION_PWSALT:
	case FS_IOC_ENABLE_VERITY:
		break;
	// A 32-bit caller reaches ext4_ioctl only through the cases above, so a new command has to be
	// added here too.
	default:
		return -ENOIOCTLCMD;
	}
	return ext4_ioctl(filp, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

} // extern "C"
