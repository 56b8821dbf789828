// The journal glue: starting and stopping handles (or a journal-less volume's nesting
// count), write and create access, dirtying metadata and the superblock, and freeing a
// block by forgetting or revoking it. Errors mark the handle, never the journal: the stop
// reports them through the volume's error path with the caller's place.
#include <ombri/buffer_head.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <trace/events/ext4.h>

#include "ext4_internal.h"

namespace {

// A handle here is either a real jbd2 handle or, on a volume without a journal, a small nesting
// count kept in current->journal_info and passed around as a handle_t pointer. ext4_start_handle
// picks the form, the access, dirty and forget calls test it with ext4_handle_valid, and
// ext4_stop_handle ends it. With a journal, a caller gets access to a buffer before changing it
// and dirties it under the same handle. A failed call records its error in h_err and aborts the
// handle; the stop then returns it to the caller.
handle_t *get_nojournal()
{
	unsigned long count = (unsigned long)current->journal_info;
	// Keeps the returned count below EXT4_NOJOURNAL_MAX_REF_COUNT. The first start on a task finds
	// 0 and returns 1, a nested one returns 2, so the result is not null.
	BUG_ON(count >= EXT4_NOJOURNAL_MAX_REF_COUNT - 1);
	current->journal_info = (void *)(count + 1);
	return (handle_t *)current->journal_info;
}

// Stores the handle's own value less one instead of decrementing what the task holds, so nested
// handles must be stopped in reverse order: stopping 2 leaves 1, stopping 1 leaves null.
void put_nojournal(handle_t *handle)
{
	unsigned long count = (unsigned long)handle;
	BUG_ON(count == 0);
	current->journal_info = (void *)(count - 1);
}

void abort_handle_report(const char *caller, unsigned int line, const char *op, handle_t *handle, int err)
{
	BUG_ON(!ext4_handle_valid(handle));
	// The first error stays in the handle; later failures don't replace it.
	if (!handle->h_err)
		handle->h_err = err;
	// An aborted handle is neither logged nor aborted a second time.
	if (is_handle_aborted(handle))
		return;
	printk(KERN_ERR "EXT4-fs: %s:%d: aborting transaction: %s in %s\n", caller, line,
	       err == -EIO ? "IO failure" : err == -ENOMEM ? "Out of memory" : err == -EROFS ? "Readonly filesystem"
				       : err == -EFSCORRUPTED ? "Filesystem is corrupted" : "error",
	       op);
	jbd2_journal_abort_handle(handle);
}

} // namespace

extern "C" {

handle_t *ext4_journal_current_handle(void) { return (handle_t *)current->journal_info; }

int ext4_should_journal_data(struct inode *inode)
{
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	if (!fsi->journal)
		return 0;
	// Directories, symlinks and other non-regular inodes count as journalled in every data mode.
	if (!S_ISREG(inode->i_mode))
		return 1;
	// Encrypted contents go to the disk only as ciphertext, which the journal never sees:
	// such files take ordered data.
	if (inode->i_flags & S_ENCRYPTED)
		return 0;
	if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA)
		return 1;
	// The per-file flag takes effect only while delayed allocation is off.
	return (ext4_inode_flags(inode) & EXT4_JOURNAL_DATA_FL) && !(fsi->mount_opt & EXT4_MOUNT_DELALLOC);
}

int ext4_journal_check_start(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Tested before the read-only state, so a volume that is both shut down and read-only gives
	// -EIO.
	if (test_bit(EXT4_FLAGS_SHUTDOWN, &fsi->fs_flags))
		return -EIO;
	if (sb->s_flags & SB_RDONLY)
		return -EROFS;
	WARN_ON(sb->s_writers.frozen == SB_FREEZE_COMPLETE);
	// The journal may have aborted without the volume having noticed. The next attempt to start a
	// handle aborts the volume here.
	if (fsi->journal && is_journal_aborted(fsi->journal)) {
		ext4_fs_abort(sb, "Detected aborted journal");
		return -EROFS;
	}
	return 0;
}

handle_t *ext4_start_handle(struct super_block *sb, unsigned int line, int type, int blocks, int rsv_blocks)
{
	trace_ext4_journal_start(sb, (unsigned long)__builtin_return_address(0), blocks, rsv_blocks);
	int err = ext4_journal_check_start(sb);
	if (err < 0)
		return (handle_t *)ERR_PTR(err);
	journal_t *journal = EXT4_SB(sb)->journal;
	if (!journal)
		return get_nojournal();
	// GFP_NOFS keeps memory reclaim from re-entering the filesystem while the handle is being set
	// up, which could deadlock on the journal.
	return jbd2__journal_start(journal, blocks, rsv_blocks, GFP_NOFS, (unsigned)type, line);
}

int ext4_stop_handle(const char *where, unsigned int line, handle_t *handle)
{
	if (!ext4_handle_valid(handle)) {
		put_nojournal(handle);
		return 0;
	}
	// Read before jbd2_journal_stop, which may free the handle; the superblock below is fetched
	// early for the same reason.
	int err = handle->h_err;
	// A handle without a transaction offers no way to the superblock, so its error is only
	// returned, not reported on the volume.
	if (!handle->h_transaction) {
		int rc = jbd2_journal_stop(handle);
		return err ? err : rc;
	}
	struct super_block *sb = (struct super_block *)handle->h_transaction->t_journal->j_private;
	int rc = jbd2_journal_stop(handle);
	if (!err)
		err = rc;
	if (err)
		__ext4_fs_error(sb, where, line, "error %d stopping handle", err);
	return err;
}

// Must precede the change to the buffer, since jbd2 may have to save the old contents for a
// transaction that is still committing.
int __ext4_journal_get_write_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh)
{
	if (!ext4_handle_valid(handle))
		return 0;
	int err = jbd2_journal_get_write_access(handle, bh);
	if (err)
		abort_handle_report(where, line, "__ext4_journal_get_write_access", handle, err);
	return err;
}

// For a newly allocated block, whose former contents need not be kept.
int __ext4_journal_get_create_access(const char *where, unsigned int line, handle_t *handle, struct buffer_head *bh)
{
	if (!ext4_handle_valid(handle))
		return 0;
	int err = jbd2_journal_get_create_access(handle, bh);
	if (err)
		abort_handle_report(where, line, "__ext4_journal_get_create_access", handle, err);
	return err;
}

int __ext4_forget(const char *where, unsigned int line, handle_t *handle, int is_metadata, struct inode *inode,
		  struct buffer_head *bh, u64 blocknr)
{
	trace_ext4_forget(inode, blocknr, is_metadata);
	if (!ext4_handle_valid(handle)) {
		if (bh)
			bforget(bh);
		return 0;
	}
	struct ext4_fs_info *fsi = EXT4_SB(inode->i_sb);
	// A block whose contents never went through the journal has nothing in it to cancel:
	// forgetting the buffer is enough. In data=journal mode nothing is revoked at all.
	if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA ||
	    (!is_metadata && !ext4_should_journal_data(inode))) {
		// With no buffer in memory there is nothing to forget, and this branch writes no revoke
		// record.
		if (!bh)
			return 0;
		int err = jbd2_journal_forget(handle, bh);
		if (err)
			abort_handle_report(where, line, "__ext4_forget", handle, err);
		return err;
	}
	// The revoke record keeps recovery from replaying an older logged copy. If block 500 was
	// logged as metadata, freed and reused for file data, a replay without it would overwrite that
	// data.
	int err = jbd2_journal_revoke(handle, blocknr, bh);
	if (err) {
		abort_handle_report(where, line, "__ext4_forget", handle, err);
		printk(KERN_CRIT "EXT4-fs error (device %s): %s:%u: error %d when attempting revoke\n", inode->i_sb->s_id,
		       where, line, err);
		ext4_fs_abort(inode->i_sb, "error when attempting revoke");
	}
	return err;
}

int __ext4_handle_dirty_metadata(const char *where, unsigned int line, handle_t *handle, struct inode *inode,
				 struct buffer_head *bh)
{
	set_buffer_meta(bh);
	set_buffer_prio(bh);
	if (ext4_handle_valid(handle)) {
		int err = jbd2_journal_dirty_metadata(handle, bh);
		// Errors on a handle that is already aborted are expected and are returned without a new
		// report.
		if (!is_handle_aborted(handle) && WARN_ON_ONCE(err)) {
			abort_handle_report(where, line, "__ext4_handle_dirty_metadata", handle, err);
			if (inode)
				__ext4_inode_error_ino(inode->i_sb, inode->i_ino, where, line, bh->b_blocknr,
						       "journal_dirty_metadata failed: handle type %u started at line %u, "
						       "credits %u/%u, errcode %d",
						       handle->h_type, handle->h_line_no, handle->h_requested_credits,
						       handle->h_buffer_credits, err);
			else
				printk(KERN_ERR "EXT4: jbd2_journal_dirty_metadata failed: handle type %u started at line %u, "
						"credits %u/%u, errcode %d\n",
				       handle->h_type, handle->h_line_no, handle->h_requested_credits, handle->h_buffer_credits,
				       err);
		}
		return err;
	}
	if (inode)
		mark_buffer_dirty_inode(bh, inode);
	else
		mark_buffer_dirty(bh);
	// Without a journal there is no commit to wait for, so synchronous inodes and mounts have the
	// buffer written before the call returns.
	if (inode && (IS_SYNC(inode) || (inode->i_sb->s_flags & SB_SYNCHRONOUS))) {
		sync_dirty_buffer(bh);
		// The buffer was submitted for I/O yet is not up to date, which means that the write
		// failed.
		if (buffer_req(bh) && !buffer_uptodate(bh)) {
			EXT4_SB(inode->i_sb)->disk_super->s_last_error_block = cpu_to_le64(bh->b_blocknr);
			__ext4_inode_error_ino(inode->i_sb, inode->i_ino, where, line, bh->b_blocknr,
					       "IO error syncing itable block");
			return -EIO;
		}
	}
	return 0;
}

int __ext4_handle_dirty_super(const char *where, unsigned int line, handle_t *handle, struct super_block *sb)
{
	struct buffer_head *bh = EXT4_SB(sb)->super_bh;
	// The checksum must be refreshed before the buffer is handed over, so that it covers the
	// fields the caller has just changed.
	ext4_super_csum_update(sb);
	if (ext4_handle_valid(handle)) {
		int err = jbd2_journal_dirty_metadata(handle, bh);
		if (err)
			abort_handle_report(where, line, "__ext4_handle_dirty_super", handle, err);
		return err;
	}
	mark_buffer_dirty(bh);
	return 0;
}

} // extern "C"
