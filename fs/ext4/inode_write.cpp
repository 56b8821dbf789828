// Writing an inode back into its record: inside a handle, the record's block gets journal
// write access, the record is filled from memory under the inode's raw-update lock with its
// checksum last, and the block is dirtied in the handle; and the super operations that
// write back and dirty inodes.
#include <ombri/buffer_head.h>
#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/fs.h>
#include <ombri/quotaops.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/writeback.h>

#include <stddef.h>
#include <trace/events/ext4.h>

#include "ext4_internal.h"
#include "xattr.h"

namespace {

// The 512-byte count in the record's two fields; -EFBIG where the volume cannot hold it.
int store_block_count(struct inode *inode, struct ext4_disk_inode *raw)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_inode_info *ei = EXT4_I(inode);
	u64 blocks = (u64)inode->i_blocks;
	// Up to 32 bits the low field is enough on any volume. Beyond that the high field adds 16
	// bits, which needs the HUGE_FILE feature.
	if (blocks <= 0xFFFFFFFFull) {
		raw->di_blocks_lo = cpu_to_le32((u32)blocks);
		raw->di_blocks_hi = 0;
		ei->i_flag_bits &= ~(unsigned long)EXT4_HUGE_FILE_FL;
		return 0;
	}
	if (!ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_HUGE_FILE))
		return -EFBIG;
	if (blocks <= 0xFFFFFFFFFFFFull) {
		raw->di_blocks_lo = cpu_to_le32((u32)blocks);
		raw->di_blocks_hi = cpu_to_le16((u16)(blocks >> 32));
		ei->i_flag_bits &= ~(unsigned long)EXT4_HUGE_FILE_FL;
		return 0;
	}
	// Past 48 bits the count is kept in filesystem blocks and the inode flag marks the change of
	// unit. With 4096-byte blocks the shift is 3, so 8 sectors count as 1. The flag changes here,
	// so this must run before di_flags is written.
	ei->i_flag_bits |= EXT4_HUGE_FILE_FL;
	blocks >>= (inode->i_blkbits - 9);
	raw->di_blocks_lo = cpu_to_le32((u32)blocks);
	raw->di_blocks_hi = cpu_to_le16((u16)(blocks >> 32));
	return 0;
}

// The high size word counts for regular files, and for other inodes only with the LARGE_DIR
// feature. ext4_do_update_inode compares this with the size in memory to decide whether to rewrite
// the size fields.
u64 record_size(struct inode *inode, const struct ext4_disk_inode *raw)
{
	u64 size = le32_to_cpu(raw->di_size_lo);
	if (ext4_has_incompat(inode->i_sb, EXT4_FEATURE_INCOMPAT_LARGE_DIR) || S_ISREG(inode->i_mode))
		size |= (u64)le32_to_cpu(raw->di_size_hi) << 32;
	return size;
}

} // namespace

extern "C" {

// Attributes inside the record are not refilled from memory by ext4_do_update_inode, so the lookup
// is told whether this inode has them.
int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc)
{
	return __ext4_get_inode_loc(inode, iloc, !(EXT4_I(inode)->i_flag_bits & (1ul << (32 + EXT4_STATE_IN_INODE_XATTRS))));
}

// On success iloc holds a buffer reference that the caller must pass on or drop. If write access
// is refused, the reference is dropped here and the pointer cleared. Access must come before any
// change to the record, so that the journal can keep the old contents for a running commit.
int ext4_reserve_inode_write(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	int err = ext4_get_inode_loc(inode, iloc);
	if (!err) {
		err = ext4_journal_get_write_access(handle, iloc->bh);
		if (err) {
			brelse(iloc->bh);
			iloc->bh = nullptr;
		}
	}
	if (err)
		__ext4_inode_error_ino(inode->i_sb, inode->i_ino, "ext4_reserve_inode_write", __LINE__, 0,
				       "error %d reserving the inode record", err);
	return err;
}

// Uses up the reference in iloc->bh on success and on failure, so callers must not touch the
// buffer afterwards without one of their own.
int ext4_do_update_inode(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_disk_inode *raw = ext4_raw_inode_of(iloc);
	struct buffer_head *bh = iloc->bh;
	bool big = fsi->inode_size > EXT4_GOOD_OLD_INODE_SIZE;
	unsigned extra = big ? ei->i_extra_isize : 0;
	int err;

	// Held from the first changed byte to the checksum, so that another holder of this lock does
	// not see a half-filled record or a checksum that does not match it.
	spin_lock(&ei->i_raw_update_lock);
	// A fresh inode's record may still hold a freed inode's bytes.
	if (test_and_clear_bit(32 + 11, &ei->i_flag_bits))
		memset(raw, 0, (size_t)fsi->inode_size);
	err = store_block_count(inode, raw);
	if (err) {
		spin_unlock(&ei->i_raw_update_lock);
		goto out;
	}
	raw->di_mode = cpu_to_le16(inode->i_mode);
	{
		uid_t uid = from_kuid(&init_user_ns, inode->i_uid);
		gid_t gid = from_kgid(&init_user_ns, inode->i_gid);
		if (!(fsi->mount_opt & EXT4_MOUNT_NO_UID32)) {
			raw->di_uid_lo = cpu_to_le16((u16)uid);
			raw->di_gid_lo = cpu_to_le16((u16)gid);
			// A deleted inode off the orphan list keeps only the low halves, as
			// old tools that read 16-bit ids expect of freed records.
			if (ei->i_deletion_time && list_empty(&ei->i_orphan_link)) {
				raw->di_uid_hi = 0;
				raw->di_gid_hi = 0;
			} else {
				raw->di_uid_hi = cpu_to_le16((u16)(uid >> 16));
				raw->di_gid_hi = cpu_to_le16((u16)(gid >> 16));
			}
		} else {
			// With 16-bit ids only, a larger id becomes 65534. Cutting it would hand the file to
			// an unrelated user: 70000 would turn into 4464.
			raw->di_uid_lo = cpu_to_le16((u16)(uid > 0xFFFF ? 65534 : uid));
			raw->di_gid_lo = cpu_to_le16((u16)(gid > 0xFFFF ? 65534 : gid));
			raw->di_uid_hi = 0;
			raw->di_gid_hi = 0;
		}
	}
	raw->di_links = cpu_to_le16((u16)inode->i_nlink);
	// A time's extra word is written only if the record's extended part reaches that far; past
	// that point the bytes may belong to attributes. A null pointer tells ext4_encode_time to
	// leave it out.
	ext4_encode_time(inode->i_ctime, &raw->di_ctime,
			 big && EXT4_FITS_IN_INODE(extra, di_ctime_extra) ? &raw->di_ctime_extra : nullptr);
	ext4_encode_time(inode->i_mtime, &raw->di_mtime,
			 big && EXT4_FITS_IN_INODE(extra, di_mtime_extra) ? &raw->di_mtime_extra : nullptr);
	ext4_encode_time(inode->i_atime, &raw->di_atime,
			 big && EXT4_FITS_IN_INODE(extra, di_atime_extra) ? &raw->di_atime_extra : nullptr);
	if (big && EXT4_FITS_IN_INODE(extra, di_crtime))
		ext4_encode_time(ei->i_creation_time, &raw->di_crtime,
				 EXT4_FITS_IN_INODE(extra, di_crtime_extra) ? &raw->di_crtime_extra : nullptr);
	raw->di_dtime = cpu_to_le32(ei->i_deletion_time);
	// The cast keeps the low 32 bits. The upper half of i_flag_bits holds state that exists only
	// in memory, such as EXT4_STATE_IN_INODE_XATTRS.
	raw->di_flags = cpu_to_le32((u32)ei->i_flag_bits);
	if (!(fsi->mount_opt2 & EXT4_MOUNT2_HURD_COMPAT))
		raw->di_xattr_block_hi = cpu_to_le16((u16)(ei->i_xattr_block >> 32));
	raw->di_xattr_block_lo = cpu_to_le32((u32)ei->i_xattr_block);
	if ((u64)ei->i_size_on_disk != record_size(inode, raw)) {
		raw->di_size_lo = cpu_to_le32((u32)ei->i_size_on_disk);
		raw->di_size_hi = cpu_to_le32((u32)((u64)ei->i_size_on_disk >> 32));
	}
	raw->di_generation = cpu_to_le32(inode->i_generation);
	// The block area has three uses: a device number, the block map, or inline data. Inline data
	// is left as it is in the record, since copying i_map_area would overwrite it.
	if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode))
		ext4_encode_dev(inode->i_rdev, raw->di_block_area);
	else if (!(ei->i_flag_bits & EXT4_INLINE_DATA_FL))
		memcpy(raw->di_block_area, ei->i_map_area, sizeof(raw->di_block_area));
	if (!(fsi->mount_opt2 & EXT4_MOUNT2_HURD_COMPAT)) {
		u64 version = (u64)atomic64_read(&inode->i_version);
		if (!(ei->i_flag_bits & EXT4_EA_INODE_FL))
			version >>= 1; // the queried mark is memory's own
		raw->di_version_lo = cpu_to_le32((u32)version);
		// A zero i_extra_isize means there is no extended part to describe, so neither the high
		// version word nor the size field is written.
		if (ei->i_extra_isize) {
			if (EXT4_FITS_IN_INODE(ei->i_extra_isize, di_version_hi))
				raw->di_version_hi = cpu_to_le32((u32)(version >> 32));
			raw->di_extra_isize = cpu_to_le16(ei->i_extra_isize);
		}
	}
	BUG_ON(ei->i_project && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT));
	if (big && EXT4_FITS_IN_INODE(ei->i_extra_isize, di_projid))
		raw->di_projid = cpu_to_le32(ei->i_project);
	// Comes after the last field is set, since any later change to the record would make the
	// checksum wrong.
	ext4_inode_csum_store(sb, raw, (u32)inode->i_ino);
	spin_unlock(&ei->i_raw_update_lock);

	err = ext4_handle_dirty_metadata(handle, nullptr, bh);
	// fsync must wait for the transaction that carries this record; ext4_write_inode passes
	// i_fsync_tid to the journal for that. Without a valid, live handle there is no transaction to
	// note.
	if (!err && ext4_handle_valid(handle) && !is_handle_aborted(handle)) {
		ei->i_fsync_tid = handle->h_transaction->t_tid;
		ei->i_fdatasync_tid = handle->h_transaction->t_tid;
	}
out:
	brelse(bh);
	if (err)
		__ext4_inode_error_ino(sb, inode->i_ino, "ext4_do_update_inode", __LINE__, 0, "error %d updating the record",
				       err);
	return err;
}

// Uses up the reference in iloc->bh on both paths, as ext4_do_update_inode does.
int ext4_mark_iloc_dirty(handle_t *handle, struct inode *inode, struct ext4_iloc *iloc)
{
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags)) {
		brelse(iloc->bh);
		return -EIO;
	}
	// Bit 0 of the counter is the queried mark, so one step is 2. A value of 10 becomes 12 and is
	// stored as 6 after the shift in ext4_do_update_inode.
	if (inode->i_sb->s_flags & SB_I_VERSION)
		atomic64_add(2, &inode->i_version);
	return ext4_do_update_inode(handle, inode, iloc);
}

// Growth of a record's extended part to `new_extra_isize`: new bytes zeroed, attributes in the
// record slid up or moved to the block. A failure sets *no_expand.
int __ext4_expand_extra_isize(struct inode *inode, unsigned new_extra_isize, struct ext4_iloc *iloc, handle_t *handle,
			      int *no_expand)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	unsigned isize = (unsigned)EXT4_SB(inode->i_sb)->inode_size;
	struct ext4_disk_inode *raw = ext4_raw_inode_of(iloc);
	// The current size must fit the record and be a multiple of 4, because the attribute header is
	// found directly behind it.
	if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > isize || (ei->i_extra_isize & 3)) {
		__ext4_inode_error_ino(inode->i_sb, inode->i_ino, "__ext4_expand_extra_isize", __LINE__, 0,
				       "bad extra_isize %u (inode size %u)", ei->i_extra_isize, isize);
		return -EFSCORRUPTED;
	}
	if (new_extra_isize < ei->i_extra_isize || new_extra_isize < 4 || new_extra_isize > isize - EXT4_GOOD_OLD_INODE_SIZE)
		return -EINVAL;
	auto *hdr = (struct ext4_xattr_ibody_header *)((u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize);
	// With no attributes in the record, growing is just clearing the added bytes. Going from 28 to
	// 32 zeroes 4 bytes from offset 156 on, so the new fields do not start out with leftovers.
	if (!ext4_test_inode_state(inode, EXT4_STATE_IN_INODE_XATTRS) || le32_to_cpu(hdr->xi_magic) != EXT4_XATTR_MAGIC) {
		memset((u8 *)raw + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 0, new_extra_isize - ei->i_extra_isize);
		ei->i_extra_isize = (u16)new_extra_isize;
		return 0;
	}
	// Moving an attribute out may take a block, which quota charges.
	if (dquot_initialize_needed(inode))
		return -EAGAIN;
	// Of the failures in this function, this is the one that sets *no_expand. The earlier returns
	// leave it alone, so after -EAGAIN growth can be tried again once quota is set up.
	int err = ext4_expand_extra_isize_ea(inode, (int)new_extra_isize, raw, handle);
	if (err)
		*no_expand = 1;
	return err;
}

namespace {

int expand_credits(struct super_block *sb)
{
	int credits = ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 24 : 12;
	if ((EXT4_SB(sb)->mount_opt & (EXT4_MOUNT_QUOTA | EXT4_MOUNT_USRQUOTA)) ||
	    ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA))
		credits += 3;
	return credits;
}

// Growth tried on the way to writing the record; it never fails the write, and after one
// failure it is not tried again while the inode is cached.
void ext4_try_expand_isize(struct inode *inode, unsigned new_extra_isize, struct ext4_iloc *iloc, handle_t *handle)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED))
		return;
	// The running handle was sized for the caller's work, so growth needs extra credits. If the
	// journal cannot give them now, the record is written at its present size.
	if (ext4_handle_valid(handle) && jbd2_journal_extend(handle, expand_credits(inode->i_sb)) != 0)
		return;
	// The task may already hold xattr_sem further up, so waiting here could deadlock. Growth is
	// optional and can be left for a later write.
	if (!down_write_trylock(&ei->xattr_sem))
		return;
	bool had = ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	// Set while the semaphore is held, the flag makes a nested __ext4_mark_inode_dirty return at
	// the first test instead of starting growth again.
	ext4_set_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	int no_expand = 0;
	__ext4_expand_extra_isize(inode, new_extra_isize, iloc, handle, &no_expand);
	// The flag is cleared only if this call set it and growth did not fail for good; otherwise it
	// stays and blocks later attempts.
	if (!had && !no_expand)
		ext4_clear_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	up_write(&ei->xattr_sem);
}

} // namespace

// Growth on request, in a handle of its own. Unlike ext4_try_expand_isize it waits for xattr_sem
// and reports errors. The reference in iloc->bh is used up on every path, the early returns
// included.
int ext4_expand_extra_isize(struct inode *inode, unsigned new_extra_isize, struct ext4_iloc *iloc)
{
	struct ext4_inode_info *ei = EXT4_I(inode);
	if (ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED)) {
		brelse(iloc->bh);
		return -EOVERFLOW;
	}
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, expand_credits(inode->i_sb));
	if (IS_ERR(handle)) {
		brelse(iloc->bh);
		return (int)PTR_ERR(handle);
	}
	down_write(&ei->xattr_sem);
	bool had = ext4_test_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	ext4_set_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	int no_expand = 0;
	int err = ext4_journal_get_write_access(handle, iloc->bh);
	if (err) {
		brelse(iloc->bh);
	} else {
		err = __ext4_expand_extra_isize(inode, new_extra_isize, iloc, handle, &no_expand);
		// The record is written even if growing failed, which also releases the buffer. The first
		// error is the one returned.
		int err2 = ext4_mark_iloc_dirty(handle, inode, iloc);
		if (!err)
			err = err2;
	}
	if (!had && !no_expand)
		ext4_clear_inode_state(inode, EXT4_STATE_EXPAND_FAILED);
	up_write(&ei->xattr_sem);
	ext4_journal_stop(handle);
	return err;
}

// The usual way to get a changed inode into the journal: reserve the record, grow it if possible,
// then fill and dirty it. Growth has to come before the fill, which writes the extended fields
// according to the new i_extra_isize.
int __ext4_mark_inode_dirty(handle_t *handle, struct inode *inode, const char *func, unsigned int line)
{
	(void)func;
	(void)line;
	trace_ext4_mark_inode_dirty(inode, (unsigned long)__builtin_return_address(0));
	struct ext4_iloc iloc;
	int err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		return err;
	// A record whose extended part is smaller than the volume wants grows when room allows.
	if (EXT4_SB(inode->i_sb)->inode_size > EXT4_GOOD_OLD_INODE_SIZE &&
	    EXT4_I(inode)->i_extra_isize < EXT4_SB(inode->i_sb)->want_extra_isize &&
	    !(ext4_inode_flags(inode) & EXT4_EA_INODE_FL))
		ext4_try_expand_isize(inode, EXT4_SB(inode->i_sb)->want_extra_isize, &iloc, handle);
	return ext4_mark_iloc_dirty(handle, inode, &iloc);
}

// With a journal the record was already copied to its buffer when the inode was dirtied, so this
// only waits for a commit. Without one, the buffer itself is written out.
int ext4_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	// A task in memory reclaim must not wait on the journal or the disk here, and a read-only
	// mount has nothing to write. Both report success.
	if ((current->flags & PF_MEMALLOC) || (inode->i_sb->s_flags & SB_RDONLY))
		return 0;
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(inode->i_sb)->fs_flags))
		return -EIO;
	journal_t *journal = EXT4_SB(inode->i_sb)->journal;
	if (journal) {
		// Waiting for a commit while this task holds a handle open would never end, since the
		// commit waits for that handle to close.
		if (journal_current_handle()) {
			dump_stack();
			return -EIO;
		}
		// Background writeback need not wait, and a whole-filesystem sync commits the journal once
		// rather than for each inode.
		if (wbc->sync_mode != WB_SYNC_ALL || wbc->for_sync)
			return 0;
		return jbd2_complete_transaction(journal, EXT4_I(inode)->i_fsync_tid);
	}
	struct ext4_iloc iloc;
	int err = __ext4_get_inode_loc(inode, &iloc, 0);
	if (err)
		return err;
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync)
		sync_dirty_buffer(iloc.bh);
	// A buffer that has been submitted for I/O and is no longer up to date means the transfer
	// failed, and the error has to reach the caller of the sync.
	if (buffer_req(iloc.bh) && !buffer_uptodate(iloc.bh)) {
		__ext4_inode_error_ino(inode->i_sb, inode->i_ino, "ext4_write_inode", __LINE__, iloc.bh->b_blocknr,
				       "IO error syncing inode");
		err = -EIO;
	}
	brelse(iloc.bh);
	return err;
}

// A change to nothing but lazily kept timestamps starts no transaction. Other changes go into the
// journal at once. The function returns nothing, so a failure to start the handle just ends it.
void ext4_dirty_inode(struct inode *inode, int flags)
{
	if (flags == I_DIRTY_TIME)
		return;
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 2);
	if (IS_ERR(handle))
		return;
	ext4_mark_inode_dirty(handle, inode);
	ext4_journal_stop(handle);
}

} // extern "C"
