// The name operations of ext4 directories: lookup, create, mknod, tmpfile, link, unlink,
// symlink, mkdir, rmdir and rename (with no-replace, exchange and whiteout), the parent
// lookup of file handles, and the orphan list that keeps inodes without names safe across a
// crash: its on-disk chain through the superblock and the inodes' deletion-time fields, its
// in-memory mirror, and its replay at mount.
#include <ombri/err.h>
#include <ombri/fscrypt.h>
#include <ombri/errno.h>
#include <ombri/exportfs.h>
#include <ombri/genhd.h>
#include <ombri/mutex.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <trace/events/ext4.h>

#include "xattr.h"
#include "ext4_dir.h"
#include "ext4_io.h"
#include "ext4_extents.h"
#include "mballoc.h"

// ext4_rename_op joins these with S_IFCHR, so the whiteout it leaves under the old name is a
// character device with device number 0 and no permission bits.
#define WHITEOUT_MODE 0
#define WHITEOUT_DEV 0

namespace {

// Base journal credits for a name change. Callers add to it: create_nondir asks for 24 + 12 + 3 =
// 39 blocks on a filesystem with extents and 12 + 12 + 3 = 27 without. A handle must reserve
// enough for every block it may dirty, so a new write under one of these handles may need a larger
// sum.
int data_trans_blocks(struct super_block *sb)
{
	return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 24 : 12;
}
int index_extra_blocks() { return 12; }

bool forced_shutdown(struct super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->fs_flags); }

// Screens inode numbers read from directory entries before they reach ext4_iget. Both ends of the
// range are included: with first_ino 11 and a total of 100, numbers 11 to 100 pass, while 0, 5 and
// 101 fail. The root lies below first_ino and is therefore let through by name.
bool valid_inum(struct super_block *sb, unsigned long ino)
{
	return ino == EXT4_ROOT_INO ||
	       (ino >= (unsigned long)EXT4_SB(sb)->first_ino && ino <= le32_to_cpu(EXT4_SB(sb)->disk_super->s_inode_total));
}

// With h_sync set, stopping the handle waits for the transaction to commit, so a change in a
// dirsync directory is on disk before the call returns.
void sync_handle_for(handle_t *handle, struct inode *dir)
{
	if (ext4_dirsync(dir) && ext4_handle_valid(handle))
		handle->h_sync = 1;
}

// Callers run this before they mark the directory dirty, so that the cleared flag is written along
// with their other changes.
void drop_index_if_unsupported(struct inode *dir)
{
	if (!ext4_has_dir_index(dir->i_sb))
		ext4_clear_inode_flag(dir, EXT4_INDEX_FL);
}

void inode_warn(struct inode *inode, const char *func, const char *msg)
{
	ext4_warn(inode->i_sb, "%s: inode #%lu: comm %s: %s", func, inode->i_ino, current->comm, msg);
}

// Names a new inode and settles who owns it. On success the dentry takes the reference and *inodep
// becomes null; on failure *inodep is left set, and the caller must iput it after stopping the
// handle.
int add_nondir(handle_t *handle, struct dentry *dentry, struct inode **inodep)
{
	struct inode *inode = *inodep;
	int err = ext4_add_entry(handle, dentry, inode);
	if (!err) {
		err = ext4_mark_inode_dirty(handle, inode);
		if (ext4_dirsync(inode) && ext4_handle_valid(handle))
			handle->h_sync = 1;
		// Runs even if marking the inode dirty failed: the entry already exists in the directory,
		// so the dentry has to match it.
		d_instantiate_new(dentry, inode);
		*inodep = nullptr;
		return err;
	}
	// The inode was never named. Dropping its link and putting it on the orphan list in the same
	// handle means a crash before the caller's iput still gets it freed at the next mount.
	drop_nlink(inode);
	ext4_mark_inode_dirty(handle, inode);
	ext4_orphan_add(handle, inode);
	unlock_new_inode(inode);
	return err;
}

// Starts a handle and allocates an inode under it. The two results are separate: an error return
// can come with a null *handlep (the start failed) or with a running handle (a later step failed),
// so callers must test the handle on its own and stop it if it is set. A returned inode is still
// locked as new.
struct inode *new_inode_start(struct inode *dir, umode_t mode, const struct qstr *name, int credits,
			      handle_t **handlep)
{
	handle_t *handle = ext4_journal_start(dir, EXT4_HT_INODE, credits + ext4_new_inode_xattr_credits(dir->i_sb));
	if (IS_ERR(handle)) {
		*handlep = nullptr;
		return (struct inode *)handle;
	}
	*handlep = handle;
	struct inode *inode = __ext4_new_inode(handle, dir, mode, name, 0, 0, EXT4_HT_INODE, 0);
	if (IS_ERR(inode))
		return inode;
	// The directory's default ACL and the security modules' labels come with the inode.
	int err = ext4_acl_init_new(handle, inode, dir);
	if (!err)
		err = ext4_security_init_new(handle, inode, dir, name);
	if (err) {
		// With its link count at zero, the final iput deletes the inode instead of keeping a
		// nameless one on disk.
		clear_nlink(inode);
		unlock_new_inode(inode);
		iput(inode);
		return (struct inode *)ERR_PTR(err);
	}
	return inode;
}

} // namespace

extern "C" {

// ---- the orphan list ----

int ext4_orphan_add(handle_t *handle, struct inode *inode)
{
	// The on-disk chain starts at s_orphan_head and goes on through each inode's i_deletion_time,
	// newest first. With the chain at 12, adding inode 30 stores 12 in inode 30 and 30 in the
	// head. The in-memory list is kept in the same order, which ext4_orphan_del relies on to find
	// the predecessor.
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_iloc iloc;
	bool dirty = false;
	if (!fsi->journal || is_bad_inode(inode))
		return 0;
	// Already listed, so a second call is harmless; callers need not check first.
	if (!list_empty(&ei->i_orphan_link))
		return 0;
	// Write access to both the superblock and the inode is taken before anything changes, so a
	// failure here leaves chain and list as they were.
	int err = ext4_journal_get_write_access(handle, fsi->super_bh);
	if (err)
		goto out;
	err = ext4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto out;
	mutex_lock(&fsi->s_orphan_lock);
	// A zero field, or one above the inode count such as a real time in seconds, cannot be a link,
	// so the inode is chained in. A value within the range is taken as an existing link:
	// overwriting it would cut off the rest of the chain, so just the in-memory list gains the
	// inode.
	if (!ei->i_deletion_time || ei->i_deletion_time > le32_to_cpu(fsi->disk_super->s_inode_total)) {
		ei->i_deletion_time = le32_to_cpu(fsi->disk_super->s_orphan_head);
		fsi->disk_super->s_orphan_head = cpu_to_le32((u32)inode->i_ino);
		dirty = true;
	}
	list_add(&ei->i_orphan_link, &fsi->orphan_list);
	mutex_unlock(&fsi->s_orphan_lock);
	if (dirty) {
		err = ext4_handle_dirty_super(handle, sb);
		int rc = ext4_mark_iloc_dirty(handle, inode, &iloc);
		if (!err)
			err = rc;
		// The inode leaves the in-memory list again, so that the list does not claim an entry
		// whose disk update failed.
		if (err) {
			mutex_lock(&fsi->s_orphan_lock);
			list_del_init(&ei->i_orphan_link);
			mutex_unlock(&fsi->s_orphan_lock);
		}
	} else {
		// Nothing on disk changed, so the inode's buffer is released here instead of going through
		// ext4_mark_iloc_dirty.
		brelse(iloc.bh);
	}
out:
	if (err)
		ext4_log(sb, KERN_ERR, "%s: error %d adding inode %lu to the orphan list", __func__, err, inode->i_ino);
	return err;
}

// Unlinks an inode from both lists. A null handle is allowed and takes it off the in-memory list
// alone, for callers that cannot write to the journal.
int ext4_orphan_del(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_inode_info *ei = EXT4_I(inode);
	struct ext4_iloc iloc;
	int err = 0;
	// Without a journal the list is in use just while ext4_orphan_cleanup runs, which is what
	// EXT4_ORPHAN_FS marks.
	if (!fsi->journal && !(fsi->mount_state & EXT4_ORPHAN_FS))
		return 0;
	if (list_empty(&ei->i_orphan_link))
		return 0;
	if (handle) {
		err = ext4_reserve_inode_write(handle, inode, &iloc);
	}
	mutex_lock(&fsi->s_orphan_lock);
	// Read before list_del_init, which resets the inode's own pointers. The in-memory predecessor
	// is also the one whose disk field names this inode.
	struct list_head *prev = ei->i_orphan_link.prev;
	list_del_init(&ei->i_orphan_link);
	if (!handle || err) {
		mutex_unlock(&fsi->s_orphan_lock);
		goto out;
	}
	{
		u32 next = ei->i_deletion_time;
		// First in the list means the superblock points here, so the head takes over this inode's
		// link. Otherwise the predecessor does: in the chain 30, 12, 7, removing 12 stores 7 in
		// inode 30.
		if (prev == &fsi->orphan_list) {
			err = ext4_journal_get_write_access(handle, fsi->super_bh);
			if (err) {
				mutex_unlock(&fsi->s_orphan_lock);
				goto out_brelse;
			}
			fsi->disk_super->s_orphan_head = cpu_to_le32(next);
			mutex_unlock(&fsi->s_orphan_lock);
			err = ext4_handle_dirty_super(handle, sb);
		} else {
			struct ext4_iloc iloc2;
			struct inode *i_prev = &list_entry(prev, struct ext4_inode_info, i_orphan_link)->vfs_inode;
			// The lock stays held until the predecessor is updated; otherwise it could itself be
			// taken off the list while its link is being rewritten.
			err = ext4_reserve_inode_write(handle, i_prev, &iloc2);
			if (err) {
				mutex_unlock(&fsi->s_orphan_lock);
				goto out_brelse;
			}
			EXT4_I(i_prev)->i_deletion_time = next;
			err = ext4_mark_iloc_dirty(handle, i_prev, &iloc2);
			mutex_unlock(&fsi->s_orphan_lock);
		}
		if (err)
			goto out_brelse;
		// Cleared last, after the chain has been led around this inode. A zero field also tells a
		// later ext4_orphan_add that the inode is not chained.
		ei->i_deletion_time = 0;
		err = ext4_mark_iloc_dirty(handle, inode, &iloc);
	}
out:
	if (err)
		ext4_log(sb, KERN_ERR, "%s: error %d removing inode %lu from the orphan list", __func__, err, inode->i_ino);
	return err;
out_brelse:
	brelse(iloc.bh);
	goto out;
}

// Replays the on-disk orphan chain at mount: inodes without links are deleted, the others
// truncated to their size. A bad link ends the walk and clears the chain's head.
void ext4_orphan_cleanup(struct super_block *sb, struct ext4_disk_super *es)
{
	// Each pass of the loop reads the head afresh, so the walk advances as inodes are taken off
	// the chain, not by following a saved pointer.
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	int nr_orphans = 0, nr_truncates = 0;
	if (!es->s_orphan_head)
		return;
	if (bdev_read_only(sb->s_bdev)) {
		ext4_log(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
		return;
	}
	// The chain cannot be relied on after recorded errors, so it is dropped without touching the
	// inodes it names.
	if (fsi->mount_state & EXT4_ERROR_FS) {
		if (es->s_orphan_head)
			ext4_log(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
		es->s_orphan_head = 0;
		return;
	}
	// Truncating and deleting need a writable filesystem, so the read-only flag is lifted for the
	// replay and put back at the end.
	bool was_ro = sb_rdonly(sb);
	if (was_ro) {
		ext4_log(sb, KERN_INFO, "orphan cleanup on readonly fs");
		sb->s_flags &= ~SB_RDONLY;
	}
	fsi->mount_state |= EXT4_ORPHAN_FS;
	while (es->s_orphan_head) {
		struct inode *inode = ext4_orphan_get(sb, le32_to_cpu(es->s_orphan_head));
		if (IS_ERR(inode)) {
			es->s_orphan_head = 0;
			break;
		}
		// Needed before any truncate or iput: ext4_orphan_del returns early for an inode that is
		// not on the in-memory list and would leave the disk chain unchanged.
		list_add(&EXT4_I(inode)->i_orphan_link, &fsi->orphan_list);
		if (inode->i_nlink) {
			truncate_inode_pages(inode->i_mapping, inode->i_size);
			int ret = ext4_truncate(inode);
			// After a failed truncate the inode is taken off the chain here, so that the next pass
			// does not meet the same head again.
			if (ret) {
				handle_t *handle = ext4_journal_start(inode, EXT4_HT_INODE, 3);
				if (!IS_ERR(handle)) {
					ext4_orphan_del(handle, inode);
					ext4_journal_stop(handle);
				}
			}
			nr_truncates++;
		} else {
			nr_orphans++;
		}
		// Drops the reference from ext4_orphan_get. For an inode without links this is what sets
		// off its deletion.
		iput(inode);
	}
// Expands to two arguments, the count and the suffix: 1 prints "1 truncate cleaned up", 3 prints
// "3 truncates cleaned up".
#define PLURAL(x) (x), ((x) == 1) ? "" : "s"
	if (nr_orphans)
		ext4_log(sb, KERN_INFO, "%d orphan inode%s deleted", PLURAL(nr_orphans));
	if (nr_truncates)
		ext4_log(sb, KERN_INFO, "%d truncate%s cleaned up", PLURAL(nr_truncates));
#undef PLURAL
	fsi->mount_state &= ~EXT4_ORPHAN_FS;
	if (was_ro)
		sb->s_flags |= SB_RDONLY;
}

// ---- name operations ----

static struct dentry *ext4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	(void)flags;
	if (dentry->d_name.len > EXT4_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	if (dir->i_flags & S_ENCRYPTED) {
		// Marks a no-key name's dentry; a malformed one is a negative no-key dentry.
		struct fscrypt_name fname;
		int err = fscrypt_prepare_lookup(dir, dentry, &fname);
		fscrypt_free_filename(&fname);
		// A name that cannot exist in this directory is answered as a plain miss, not as an error.
		if (err == -ENOENT)
			return d_splice_alias(nullptr, dentry);
		if (err)
			return (struct dentry *)ERR_PTR(err);
	}
	struct ext4_dirent *de;
	struct buffer_head *bh = ext4_find_name(dir, &dentry->d_name, &de);
	if (IS_ERR(bh))
		return (struct dentry *)bh;
	struct inode *inode = nullptr;
	if (bh) {
		// Copied out before brelse, because de points into the buffer.
		u32 ino = le32_to_cpu(de->inode);
		brelse(bh);
		if (!valid_inum(dir->i_sb, ino)) {
			ext4_inode_error(dir, "bad inode number: %u", ino);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
		// An ordinary name must not lead back to its own directory: the dcache would get a loop in
		// its tree.
		if (ino == dir->i_ino) {
			ext4_inode_error(dir, "'%.*s' linked to parent dir", (int)dentry->d_name.len, dentry->d_name.name);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
		inode = ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL);
		// The entry names an inode that has been freed. Callers would take -ESTALE for an outdated
		// handle, so it is reported as corruption of the directory instead.
		if (inode == ERR_PTR(-ESTALE)) {
			ext4_inode_error(dir, "deleted inode referenced: %u", ino);
			return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
		}
	}
	// A null inode makes a negative dentry, and an error pointer from ext4_iget is passed on as
	// the result.
	return d_splice_alias(inode, dentry);
}

// Finds a directory's parent by its ".." entry, so that a file handle can be connected to the tree
// when no parent is cached. The number gets the same range check as in ext4_lookup.
static struct dentry *ext4_get_parent(struct dentry *child)
{
	static const struct qstr dotdot = QSTR_INIT("..", 2);
	struct ext4_dirent *de;
	struct inode *dir = d_inode(child);
	struct buffer_head *bh = ext4_find_name(dir, &dotdot, &de);
	if (IS_ERR(bh))
		return (struct dentry *)bh;
	if (!bh)
		return (struct dentry *)ERR_PTR(-ENOENT);
	u32 ino = le32_to_cpu(de->inode);
	brelse(bh);
	if (!valid_inum(dir->i_sb, ino)) {
		ext4_inode_error(dir, "bad parent inode number: %u", ino);
		return (struct dentry *)ERR_PTR(-EFSCORRUPTED);
	}
	return d_obtain_alias(ext4_iget(dir->i_sb, ino, EXT4_IGET_NORMAL));
}

// A new inode that is not a directory, named in dir; `setup` gives it its operations.
static int create_nondir(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev,
			 void (*setup)(struct inode *inode, dev_t rdev))
{
	// Each retry starts over with a new handle and a new inode, as the failed attempt has stopped
	// its handle and dropped its inode by then. The retry counter lives outside the loop, so
	// ext4_should_retry_alloc can limit the attempts.
	int credits = data_trans_blocks(dir->i_sb) + index_extra_blocks() + 3, retries = 0, err;
	handle_t *handle;
	struct inode *inode;
retry:
	inode = new_inode_start(dir, mode, &dentry->d_name, credits, &handle);
	err = (int)PTR_ERR_OR_ZERO(inode);
	if (!IS_ERR(inode)) {
		sync_handle_for(handle, dir);
		setup(inode, rdev);
		err = add_nondir(handle, dentry, &inode);
	}
	if (handle)
		ext4_journal_stop(handle);
	// Set only if add_nondir failed; on success the dentry owns the inode and the pointer is null.
	if (!IS_ERR_OR_NULL(inode))
		iput(inode);
	if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

static int ext4_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	(void)excl;
	return create_nondir(dir, dentry, mode, 0, [](struct inode *inode, dev_t) { ext4_set_aops(inode); });
}

static int ext4_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	return create_nondir(dir, dentry, mode, rdev, [](struct inode *inode, dev_t dev) {
		init_special_inode(inode, inode->i_mode, dev);
		inode->i_op = &ext4_special_inode_operations;
	});
}

static int ext4_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retries = 0, err;
	handle_t *handle;
	struct inode *inode;
retry:
	// No name is passed, since no directory entry is made; the credits therefore leave out the
	// share for directory blocks.
	inode = new_inode_start(dir, mode, nullptr, 4 + 6, &handle);
	err = (int)PTR_ERR_OR_ZERO(inode);
	if (!IS_ERR(inode)) {
		ext4_set_aops(inode);
		// Drops the new inode's link count to zero and ties it to the dentry, which then holds the
		// reference. That is why no iput follows, and why the inode must go on the orphan list in
		// this same handle.
		d_tmpfile(dentry, inode);
		err = ext4_orphan_add(handle, inode);
		if (err) {
			unlock_new_inode(inode);
		} else {
			ext4_mark_inode_dirty(handle, inode);
			unlock_new_inode(inode);
		}
	}
	if (handle)
		ext4_journal_stop(handle);
	if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

static int ext4_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	if (inode->i_nlink >= EXT4_LINK_MAX)
		return -EMLINK;
	int retries = 0, err = fscrypt_prepare_link(old_dentry, dir, dentry);
	if (err)
		return err;
retry:
	handle_t *handle = ext4_journal_start(dir, EXT4_HT_INODE, data_trans_blocks(dir->i_sb) + index_extra_blocks() + 1);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	sync_handle_for(handle, dir);
	inode->i_ctime = current_time(inode);
	// The link and the extra reference are taken before the entry is added, so that an entry does
	// not exist without its count. The failure branch undoes both.
	ext4_dir_link_inc(inode);
	ihold(inode);
	err = ext4_add_entry(handle, dentry, inode);
	if (!err) {
		err = ext4_mark_inode_dirty(handle, inode);
		// A count of 1 after the increment means it was 0 before: a file from ext4_tmpfile gets
		// its first name. It must leave the orphan list, or the next mount would still treat it as
		// an orphan.
		if (inode->i_nlink == 1)
			ext4_orphan_del(handle, inode);
		d_instantiate(dentry, inode);
	} else {
		drop_nlink(inode);
		iput(inode);
	}
	ext4_journal_stop(handle);
	if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

// The entry of a dentry's name, which must name the dentry's inode.
static struct buffer_head *find_own_entry(struct inode *dir, struct dentry *dentry, struct ext4_dirent **de)
{
	// On success the caller owns the buffer, and *de points into it, so the record must not be
	// used after brelse. A missing name gives -ENOENT; a name that leads to some other inode means
	// that dcache and disk disagree and gives -EFSCORRUPTED.
	struct buffer_head *bh = ext4_find_name(dir, &dentry->d_name, de);
	if (IS_ERR(bh))
		return bh;
	if (!bh)
		return (struct buffer_head *)ERR_PTR(-ENOENT);
	if (le32_to_cpu((*de)->inode) != d_inode(dentry)->i_ino) {
		brelse(bh);
		return (struct buffer_head *)ERR_PTR(-EFSCORRUPTED);
	}
	return bh;
}

static int ext4_unlink(struct inode *dir, struct dentry *dentry)
{
	if (forced_shutdown(dir->i_sb))
		return -EIO;
	struct inode *inode = d_inode(dentry);
	trace_ext4_unlink_enter(inode, dir->i_ino);
	struct ext4_dirent *de;
	// The entry is looked up before the handle starts, so a failed lookup costs no transaction.
	struct buffer_head *bh = find_own_entry(dir, dentry, &de);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	handle_t *handle = ext4_journal_start(dir, EXT4_HT_INODE, data_trans_blocks(dir->i_sb));
	if (IS_ERR(handle)) {
		brelse(bh);
		return (int)PTR_ERR(handle);
	}
	sync_handle_for(handle, dir);
	int err = ext4_delete_entry(handle, dir, de, bh);
	brelse(bh);
	if (err)
		goto out;
	dir->i_ctime = dir->i_mtime = current_time(dir);
	drop_index_if_unsupported(dir);
	err = ext4_mark_inode_dirty(handle, dir);
	if (err)
		goto out;
	// Dropping a count that is already zero would wrap it around, so this case gets a warning and
	// leaves the count alone.
	if (inode->i_nlink == 0) {
		char msg[300];
		snprintf(msg, sizeof(msg), "Deleting file '%.*s' with no links", (int)dentry->d_name.len,
			 dentry->d_name.name);
		inode_warn(inode, __func__, msg);
	} else {
		drop_nlink(inode);
	}
	// The file may still be open. Its blocks stay until the last reference goes, and the orphan
	// list makes sure they are freed if a crash comes first.
	if (!inode->i_nlink)
		ext4_orphan_add(handle, inode);
	inode->i_ctime = current_time(inode);
	err = ext4_mark_inode_dirty(handle, inode);
out:
	ext4_journal_stop(handle);
	trace_ext4_unlink_exit(inode, err);
	return err;
}

static int ext4_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct super_block *sb = dir->i_sb;
	if (forced_shutdown(sb))
		return -EIO;
	const size_t len = strlen(symname);
	// The stored body: the target, or under encryption its length, ciphertext and a NUL.
	struct fscrypt_str disk_link;
	int err = fscrypt_prepare_symlink(dir, symname, (unsigned)len, (unsigned)sb->s_blocksize, &disk_link);
	if (err)
		return err;
	size_t disk_len = disk_link.len;
	// disk_len counts the closing NUL. A target that fits, NUL included, in the inode's own
	// i_map_area is stored there; a longer one needs a data block. For example, with an area of 60
	// bytes a plain target of 59 characters is still stored inline and one of 60 is not.
	bool slow = disk_len > sizeof(EXT4_I(dir)->i_map_area);
	int credits = slow ? 4 + 6 : data_trans_blocks(sb) + index_extra_blocks() + 3;
	handle_t *handle;
	struct inode *inode = new_inode_start(dir, S_IFLNK | S_IRWXUGO, &dentry->d_name, credits, &handle);
	if (IS_ERR(inode)) {
		// new_inode_start can fail with its handle still running.
		if (handle)
			ext4_journal_stop(handle);
		return (int)PTR_ERR(inode);
	}
	const bool encrypted = inode->i_flags & S_ENCRYPTED;
	if (encrypted) {
		err = fscrypt_encrypt_symlink(inode, symname, (unsigned)len, &disk_link);
		if (err)
			goto err_drop_inode;
	}
	if (slow) {
		inode->i_op = encrypted ? &ext4_encrypted_symlink_inode_operations : &ext4_symlink_inode_operations;
		inode_nohighmem(inode);
		ext4_set_aops(inode);
		// The target goes through the page cache outside a handle, with the inode on
		// the orphan list meanwhile so that a crash frees it.
		drop_nlink(inode);
		err = ext4_orphan_add(handle, inode);
		ext4_journal_stop(handle);
		handle = nullptr;
		if (err)
			goto err_drop_inode;
		err = page_symlink(inode, (const char *)disk_link.name, (int)disk_len);
		if (err)
			goto err_drop_inode;
		handle = ext4_journal_start(dir, EXT4_HT_INODE, data_trans_blocks(sb) + index_extra_blocks() + 1);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			handle = nullptr;
			goto err_drop_inode;
		}
		// Restoring the link, leaving the orphan list and adding the name all happen under this
		// one handle, so after a crash the inode is either an orphan to be freed or a complete,
		// named link.
		set_nlink(inode, 1);
		err = ext4_orphan_del(handle, inode);
		if (err)
			goto err_drop_inode;
	} else {
		// The area holds text from here on, so the flag that marks it as an extent tree root has
		// to go first.
		ext4_clear_inode_flag(inode, EXT4_EXTENTS_FL);
		memset(EXT4_I(inode)->i_map_area, 0, sizeof(EXT4_I(inode)->i_map_area));
		memcpy(EXT4_I(inode)->i_map_area, disk_link.name, disk_len);
		if (encrypted) {
			// The link keeps its plaintext target cached from fscrypt.
			inode->i_op = &ext4_encrypted_fast_symlink_inode_operations;
		} else {
			inode->i_op = &ext4_fast_symlink_inode_operations;
			inode->i_link = (char *)EXT4_I(inode)->i_map_area;
		}
		// The size leaves out the NUL: the target "abc" has a disk_len of 4 and a size of 3.
		inode->i_size = (loff_t)disk_len - 1;
	}
	EXT4_I(inode)->i_size_on_disk = inode->i_size;
	sync_handle_for(handle, dir);
	err = add_nondir(handle, dentry, &inode);
	if (handle)
		ext4_journal_stop(handle);
	// Non-null only if the name could not be added.
	if (inode)
		iput(inode);
	if (encrypted)
		kfree(disk_link.name);
	return err;
// Reached with or without a running handle. The cleared link count makes iput delete the half-made
// link. The name buffer is freed just under encryption, because otherwise disk_link does not own a
// separate allocation.
err_drop_inode:
	if (handle)
		ext4_journal_stop(handle);
	clear_nlink(inode);
	unlock_new_inode(inode);
	iput(inode);
	if (encrypted)
		kfree(disk_link.name);
	return err;
}

static int ext4_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// A subdirectory's ".." counts as a link to its parent. An indexed directory may go past the
	// limit, so it is not refused here.
	if (dir->i_nlink >= EXT4_LINK_MAX && !ext4_dir_indexed(dir))
		return -EMLINK;
	int credits = data_trans_blocks(dir->i_sb) + index_extra_blocks() + 3, retries = 0, err;
	handle_t *handle;
	struct inode *inode;
retry:
	inode = new_inode_start(dir, S_IFDIR | mode, &dentry->d_name, credits, &handle);
	err = (int)PTR_ERR_OR_ZERO(inode);
	if (IS_ERR(inode))
		goto out_stop;
	sync_handle_for(handle, dir);
	inode->i_op = &ext4_dir_inode_operations;
	inode->i_fop = &ext4_dir_operations;
	inode->i_mapping->a_ops = &ext4_aops;
	// Starts as -ENOSPC so that one test covers two cases: the inode is no candidate for inline
	// data, or the inline form did not fit. Both fall through to a real directory block.
	err = -ENOSPC;
	if (ext4_test_inode_state(inode, EXT4_STATE_INLINE_CANDIDATE))
		err = ext4_inline_dir_create(handle, dir, inode);
	if (err == -ENOSPC)
		err = ext4_fill_new_dir(handle, dir, inode);
	if (err)
		goto out_clear_inode;
	err = ext4_mark_inode_dirty(handle, inode);
	if (!err)
		err = ext4_add_entry(handle, dentry, inode);
	if (err) {
	// Also entered by goto from outside the if, before and after the entry is added. It stops the
	// handle itself and then jumps past out_stop, which would otherwise stop it a second time.
	out_clear_inode:
		clear_nlink(inode);
		ext4_orphan_add(handle, inode);
		unlock_new_inode(inode);
		ext4_mark_inode_dirty(handle, inode);
		ext4_journal_stop(handle);
		iput(inode);
		goto out_retry;
	}
	// Counts the new directory's ".." entry, and only once the entry has been added, so the
	// earlier failures have nothing to undo in the parent.
	ext4_dir_link_inc(dir);
	drop_index_if_unsupported(dir);
	err = ext4_mark_inode_dirty(handle, dir);
	if (err)
		goto out_clear_inode;
	d_instantiate_new(dentry, inode);
	if (ext4_dirsync(dir) && ext4_handle_valid(handle))
		handle->h_sync = 1;
out_stop:
	if (handle)
		ext4_journal_stop(handle);
out_retry:
	if (err == -ENOSPC && ext4_should_retry_alloc(dir->i_sb, &retries))
		goto retry;
	return err;
}

static int ext4_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (forced_shutdown(dir->i_sb))
		return -EIO;
	struct inode *inode = d_inode(dentry);
	struct ext4_dirent *de;
	struct buffer_head *bh = find_own_entry(dir, dentry, &de);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	int err;
	handle_t *handle = nullptr;
	// The handle is still null at this point, so end_rmdir just releases the buffer.
	if (!ext4_empty_dir(inode)) {
		err = -ENOTEMPTY;
		goto end_rmdir;
	}
	handle = ext4_journal_start(dir, EXT4_HT_INODE, data_trans_blocks(dir->i_sb));
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		handle = nullptr;
		goto end_rmdir;
	}
	sync_handle_for(handle, dir);
	err = ext4_delete_entry(handle, dir, de, bh);
	if (err)
		goto end_rmdir;
	// An empty directory has 2 links, its name and its own ".". A count of 1 is accepted too, as
	// it stands for a directory whose links are no longer counted. Other values are reported, but
	// the removal goes on.
	if (inode->i_nlink != 1 && inode->i_nlink != 2) {
		char msg[300];
		snprintf(msg, sizeof(msg), "empty directory '%.*s' has too many links (%u)", (int)dentry->d_name.len,
			 dentry->d_name.name, inode->i_nlink);
		inode_warn(inode, __func__, msg);
	}
	ext4_inc_dir_version(inode);
	// Sets zero outright instead of dropping one link, because the "." link goes together with the
	// name.
	clear_nlink(inode);
	inode->i_size = 0;
	ext4_orphan_add(handle, inode);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	err = ext4_mark_inode_dirty(handle, inode);
	if (err)
		goto end_rmdir;
	// The removed directory's ".." no longer refers to the parent.
	ext4_dir_link_drop(dir);
	drop_index_if_unsupported(dir);
	err = ext4_mark_inode_dirty(handle, dir);
end_rmdir:
	brelse(bh);
	if (handle)
		ext4_journal_stop(handle);
	return err;
}

// One side of a rename. bh and de are the entry that names the inode; dir_bh and parent_de are
// filled by rename_dir_prepare if the inode is a directory, and locate its ".." record. de and
// parent_de point into the two buffers and are valid only while those are held. release_ends gives
// both buffers back.
struct rename_end {
	struct inode *dir;
	struct dentry *dentry;
	struct inode *inode;
	struct buffer_head *bh;
	struct ext4_dirent *de;
	bool is_dir;
	struct buffer_head *dir_bh;
	struct ext4_dirent *parent_de;
	int dir_nlink_delta;
};

// An entry changed in place: a directory block, or the record of an inline directory.
static int dirty_entry_buffer(handle_t *handle, struct inode *dir, struct buffer_head *bh)
{
	if (ext4_has_inline_data(dir))
		return ext4_mark_inode_dirty(handle, dir);
	return ext4_handle_dirty_dirblock(handle, dir, bh);
}

// Finds the ".." record of a directory that is about to move and gets write access to it, but
// changes nothing. A damaged directory is thus refused before any entry is rewritten;
// rename_dir_finish makes the change later.
static int rename_dir_prepare(handle_t *handle, struct rename_end *ent)
{
	struct inode *inode = ent->inode;
	unsigned bs = (unsigned)inode->i_sb->s_blocksize;
	if (ext4_has_inline_data(inode)) {
		// The parent's number is the first word of the content.
		int err;
		struct buffer_head *bh = ext4_inline_parent_entry(inode, &ent->parent_de, &err);
		if (!bh)
			return err;
		// The recorded parent must be the directory the rename starts from; otherwise the link
		// counts would be adjusted on the wrong parent.
		if (le32_to_cpu(ent->parent_de->inode) != ent->dir->i_ino) {
			brelse(bh);
			return -EFSCORRUPTED;
		}
		err = ext4_journal_get_write_access(handle, bh);
		if (err) {
			brelse(bh);
			return err;
		}
		ent->dir_bh = bh;
		return 0;
	}
	struct buffer_head *bh = ext4_load_dir_block(inode, 0, EITHER);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	if (!bh)
		return -EFSCORRUPTED;
	auto *de = (struct ext4_dirent *)bh->b_data;
	if (ext4_check_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, 0) || de->name_len != 1 ||
	    de->name[0] != '.' || le32_to_cpu(de->inode) != inode->i_ino) {
		ext4_warn(inode->i_sb, "inode #%lu: directory missing '.'", inode->i_ino);
		brelse(bh);
		return -EFSCORRUPTED;
	}
	// The ".." record follows ".", so its place comes from the length of the first record: with a
	// rec_len of 12 it begins at byte 12 of the block.
	unsigned off = ext4_rec_len_from_disk(de->rec_len, bs);
	de = (struct ext4_dirent *)(bh->b_data + off);
	if (ext4_check_entry(inode, nullptr, de, bh, bh->b_data, (int)bs, off) || de->name_len != 2 ||
	    de->name[0] != '.' || de->name[1] != '.') {
		ext4_warn(inode->i_sb, "inode #%lu: directory missing '..'", inode->i_ino);
		brelse(bh);
		return -EFSCORRUPTED;
	}
	if (le32_to_cpu(de->inode) != ent->dir->i_ino) {
		brelse(bh);
		return -EFSCORRUPTED;
	}
	int err = ext4_journal_get_write_access(handle, bh);
	if (err) {
		brelse(bh);
		return err;
	}
	ent->dir_bh = bh;
	ent->parent_de = de;
	return 0;
}

// Needs the buffer and record left by rename_dir_prepare. The way the block is marked dirty
// depends on its layout, since the first block of an indexed directory is also the root of its
// index.
static int rename_dir_finish(handle_t *handle, struct rename_end *ent, unsigned long dir_ino)
{
	ent->parent_de->inode = cpu_to_le32((u32)dir_ino);
	if (ext4_has_inline_data(ent->inode))
		return ext4_mark_inode_dirty(handle, ent->inode);
	if (ext4_dir_indexed(ent->inode))
		return ext4_handle_dirty_dx_node(handle, ent->inode, ent->dir_bh);
	return ext4_handle_dirty_dirblock(handle, ent->inode, ent->dir_bh);
}

// Points an existing entry at another inode. Name and record length stay as they are, so no space
// is needed and the record does not move. Both writes are attempted, and the first error is the
// one returned.
static int setent(handle_t *handle, struct rename_end *ent, unsigned long ino, unsigned file_type)
{
	int err = ext4_journal_get_write_access(handle, ent->bh);
	if (err)
		return err;
	ent->de->inode = cpu_to_le32((u32)ino);
	if (ext4_has_filetype(ent->dir->i_sb))
		ent->de->type_code = (u8)file_type;
	ext4_inc_dir_version(ent->dir);
	ent->dir->i_ctime = ent->dir->i_mtime = current_time(ent->dir);
	err = ext4_mark_inode_dirty(handle, ent->dir);
	int err2 = dirty_entry_buffer(handle, ent->dir, ent->bh);
	return err ? err : err2;
}

static int find_delete_entry(handle_t *handle, struct inode *dir, const struct qstr *d_name)
{
	struct ext4_dirent *de;
	struct buffer_head *bh = ext4_find_name(dir, d_name, &de);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	int r = -ENOENT;
	if (bh) {
		r = ext4_delete_entry(handle, dir, de, bh);
		brelse(bh);
	}
	return r;
}

// Adding the new name to the same directory may have moved records within or between blocks, so
// ent->de can point at something else by now. Number, length and name are compared first, and the
// name is looked up again on a mismatch or when the delete does not find the record. A failure is
// only logged, as the new name is already in place.
static void rename_delete(handle_t *handle, struct rename_end *ent)
{
	int r;
	if (le32_to_cpu(ent->de->inode) != ent->inode->i_ino || ent->de->name_len != ent->dentry->d_name.len ||
	    memcmp(ent->de->name, ent->dentry->d_name.name, ent->de->name_len)) {
		r = find_delete_entry(handle, ent->dir, &ent->dentry->d_name);
	} else {
		r = ext4_delete_entry(handle, ent->dir, ent->de, ent->bh);
		if (r == -ENOENT)
			r = find_delete_entry(handle, ent->dir, &ent->dentry->d_name);
	}
	if (r)
		ext4_warn(ent->dir->i_sb, "inode #%lu: Deleting old file: nlink %d, error=%d", ent->dir->i_ino,
			  (int)ent->dir->i_nlink, r);
}

// brelse accepts null but not an error pointer, so callers reset a failed lookup's bh to null
// before they jump here.
static void release_ends(struct rename_end *a, struct rename_end *b)
{
	brelse(a->bh);
	brelse(a->dir_bh);
	brelse(b->bh);
	brelse(b->dir_bh);
}

static int cross_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			struct dentry *new_dentry)
{
	// Exchange: both names stay and swap their inodes. All checks come first, then the two
	// entries, then the ".." records and the parents' link counts, under one handle of 2 * 24 + 2
	// * 12 + 2 = 74 credits with extents.
	struct rename_end old_e = {old_dir, old_dentry, d_inode(old_dentry), nullptr, nullptr, false, nullptr, nullptr, 0};
	struct rename_end new_e = {new_dir, new_dentry, d_inode(new_dentry), nullptr, nullptr, false, nullptr, nullptr, 0};
	handle_t *handle = nullptr;
	int retval;
	old_e.bh = ext4_find_name(old_dir, &old_dentry->d_name, &old_e.de);
	if (IS_ERR(old_e.bh)) {
		retval = (int)PTR_ERR(old_e.bh);
		old_e.bh = nullptr;
		goto end;
	}
	if (!old_e.bh || le32_to_cpu(old_e.de->inode) != old_e.inode->i_ino) {
		retval = -ENOENT;
		goto end;
	}
	new_e.bh = ext4_find_name(new_dir, &new_dentry->d_name, &new_e.de);
	if (IS_ERR(new_e.bh)) {
		retval = (int)PTR_ERR(new_e.bh);
		new_e.bh = nullptr;
		goto end;
	}
	if (!new_e.bh || le32_to_cpu(new_e.de->inode) != new_e.inode->i_ino) {
		retval = -ENOENT;
		goto end;
	}
	handle = ext4_journal_start(old_dir, EXT4_HT_INODE, 2 * data_trans_blocks(old_dir->i_sb) + 2 * index_extra_blocks() + 2);
	if (IS_ERR(handle)) {
		retval = (int)PTR_ERR(handle);
		handle = nullptr;
		goto end;
	}
	sync_handle_for(handle, old_dir);
	sync_handle_for(handle, new_dir);
	if (S_ISDIR(old_e.inode->i_mode)) {
		old_e.is_dir = true;
		retval = rename_dir_prepare(handle, &old_e);
		if (retval)
			goto end;
	}
	if (S_ISDIR(new_e.inode->i_mode)) {
		new_e.is_dir = true;
		retval = rename_dir_prepare(handle, &new_e);
		if (retval)
			goto end;
	}
	// Parents' counts change only if a directory trades places with a non-directory across two
	// parents. With a directory in old_dir and a file in new_dir, the deltas are -1 and +1; two
	// directories cancel out.
	if (old_dir != new_dir && old_e.is_dir != new_e.is_dir) {
		old_e.dir_nlink_delta = old_e.is_dir ? -1 : 1;
		new_e.dir_nlink_delta = -old_e.dir_nlink_delta;
		struct inode *gains = new_e.dir_nlink_delta > 0 ? new_dir : old_dir;
		if (gains->i_nlink >= EXT4_LINK_MAX && !ext4_dir_indexed(gains)) {
			retval = -EMLINK;
			goto end;
		}
	}
	{
		// Both types are read beforehand, because the first setent overwrites the type in new_e's
		// record.
		u8 new_ft = new_e.de->type_code, old_ft = old_e.de->type_code;
		retval = setent(handle, &new_e, old_e.inode->i_ino, old_ft);
		if (retval)
			goto end;
		retval = setent(handle, &old_e, new_e.inode->i_ino, new_ft);
		if (retval)
			goto end;
	}
	{
		struct timespec64 now = current_time(old_e.inode);
		old_e.inode->i_ctime = now;
		new_e.inode->i_ctime = now;
		ext4_mark_inode_dirty(handle, old_e.inode);
		ext4_mark_inode_dirty(handle, new_e.inode);
	}
	if (old_e.dir_bh) {
		retval = rename_dir_finish(handle, &old_e, new_dir->i_ino);
		if (retval)
			goto end;
	}
	if (new_e.dir_bh) {
		retval = rename_dir_finish(handle, &new_e, old_dir->i_ino);
		if (retval)
			goto end;
	}
	// Two passes, first old_e and then new_e. By now every step that could refuse the exchange is
	// over.
	for (struct rename_end *e = &old_e;; e = &new_e) {
		if (e->dir_nlink_delta > 0)
			ext4_dir_link_inc(e->dir);
		else if (e->dir_nlink_delta < 0)
			ext4_dir_link_drop(e->dir);
		if (e->dir_nlink_delta)
			ext4_mark_inode_dirty(handle, e->dir);
		if (e == &new_e)
			break;
	}
	retval = 0;
end:
	release_ends(&old_e, &new_e);
	if (handle)
		ext4_journal_stop(handle);
	return retval;
}

static int ext4_rename_op(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	struct super_block *sb = old_dir->i_sb;
	if (forced_shutdown(sb))
		return -EIO;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (int err = fscrypt_prepare_rename(old_dir, old_dentry, new_dir, new_dentry, flags))
		return err;
	if (flags & RENAME_EXCHANGE)
		return cross_rename(old_dir, old_dentry, new_dir, new_dentry);

	struct rename_end old_e = {old_dir, old_dentry, d_inode(old_dentry), nullptr, nullptr, false, nullptr, nullptr, 0};
	struct rename_end new_e = {new_dir, new_dentry, d_inode(new_dentry), nullptr, nullptr, false, nullptr, nullptr, 0};
	struct inode *whiteout = nullptr;
	handle_t *handle = nullptr;
	int retval;
	u8 old_file_type;
	// With extents this comes to 2 * 24 + 12 + 2 = 62 credits, and a whiteout adds 10 for its new
	// inode.
	int credits = 2 * data_trans_blocks(sb) + index_extra_blocks() + 2;

	// A target without links has no name left to replace, and dropping its count again would go
	// below zero.
	if (new_e.inode && !new_e.inode->i_nlink) {
		ext4_inode_error(new_e.inode, "target of rename is already freed");
		return -EFSCORRUPTED;
	}
	old_e.bh = ext4_find_name(old_dir, &old_dentry->d_name, &old_e.de);
	if (IS_ERR(old_e.bh))
		return (int)PTR_ERR(old_e.bh);
	if (!old_e.bh || le32_to_cpu(old_e.de->inode) != old_e.inode->i_ino) {
		brelse(old_e.bh);
		return -ENOENT;
	}
	new_e.bh = ext4_find_name(new_dir, &new_dentry->d_name, &new_e.de);
	if (IS_ERR(new_e.bh)) {
		retval = (int)PTR_ERR(new_e.bh);
		new_e.bh = nullptr;
		goto release;
	}
	if (new_e.bh && !new_e.inode) {
		brelse(new_e.bh);
		new_e.bh = nullptr;
	}
	if (flags & RENAME_WHITEOUT) {
		credits += 6 + 4;
		handle = ext4_journal_start(old_dir, EXT4_HT_INODE, credits);
		if (IS_ERR(handle)) {
			retval = (int)PTR_ERR(handle);
			handle = nullptr;
			goto release;
		}
		whiteout = __ext4_new_inode(handle, old_dir, S_IFCHR | WHITEOUT_MODE, &old_dentry->d_name, 0, 0,
					    EXT4_HT_INODE, 0);
		if (IS_ERR(whiteout)) {
			retval = (int)PTR_ERR(whiteout);
			whiteout = nullptr;
			goto release;
		}
		init_special_inode(whiteout, whiteout->i_mode, WHITEOUT_DEV);
		whiteout->i_op = &ext4_special_inode_operations;
	} else {
		handle = ext4_journal_start(old_dir, EXT4_HT_INODE, credits);
		if (IS_ERR(handle)) {
			retval = (int)PTR_ERR(handle);
			handle = nullptr;
			goto release;
		}
	}
	sync_handle_for(handle, old_dir);
	sync_handle_for(handle, new_dir);
	// Kept now, because the whiteout's setent replaces the type in this record, while the new
	// entry and the restore path both need the original.
	old_file_type = old_e.de->type_code;
	if (S_ISDIR(old_e.inode->i_mode)) {
		if (new_e.inode) {
			retval = -ENOTEMPTY;
			if (!ext4_empty_dir(new_e.inode))
				goto release;
		} else {
			// A directory moving to another parent adds a ".." link there. When it replaces an
			// empty directory the two links cancel out, so the limit is tested only without a
			// target.
			retval = -EMLINK;
			if (new_dir != old_dir && new_dir->i_nlink >= EXT4_LINK_MAX && !ext4_dir_indexed(new_dir))
				goto release;
		}
		old_e.is_dir = true;
		retval = rename_dir_prepare(handle, &old_e);
		if (retval)
			goto release;
	}
	if (whiteout) {
		// The copy shares old_e's buffer and record, so the change lands in the real entry while
		// old_e stays the one owner that release_ends frees.
		struct rename_end w = old_e;
		retval = setent(handle, &w, whiteout->i_ino, EXT4_FT_CHRDEV);
		if (retval)
			goto release;
		ext4_mark_inode_dirty(handle, whiteout);
	}
	if (!new_e.bh) {
		retval = ext4_add_entry(handle, new_dentry, old_e.inode);
		if (retval)
			goto restore_whiteout;
	} else {
		retval = setent(handle, &new_e, old_e.inode->i_ino, old_file_type);
		if (retval)
			goto restore_whiteout;
	}
	old_e.inode->i_ctime = current_time(old_e.inode);
	ext4_mark_inode_dirty(handle, old_e.inode);
	// With a whiteout the old entry has been reused for it and must stay.
	if (!whiteout)
		rename_delete(handle, &old_e);
	if (new_e.inode) {
		ext4_dir_link_drop(new_e.inode);
		new_e.inode->i_ctime = current_time(new_e.inode);
	}
	old_dir->i_ctime = old_dir->i_mtime = current_time(old_dir);
	drop_index_if_unsupported(old_dir);
	if (old_e.dir_bh) {
		retval = rename_dir_finish(handle, &old_e, new_dir->i_ino);
		if (retval)
			goto restore_whiteout;
		// The moved directory's ".." now refers to new_dir. If it replaced a directory, that one's
		// link to new_dir is taken over and the count there stays; the replaced inode goes to zero
		// links, as its "." goes too. Otherwise new_dir gains one. Within a single directory the
		// drop and the gain cancel out.
		ext4_dir_link_drop(old_dir);
		if (new_e.inode) {
			clear_nlink(new_e.inode);
		} else {
			ext4_dir_link_inc(new_dir);
			drop_index_if_unsupported(new_dir);
			ext4_mark_inode_dirty(handle, new_dir);
		}
	}
	ext4_mark_inode_dirty(handle, old_dir);
	if (new_e.inode) {
		ext4_mark_inode_dirty(handle, new_e.inode);
		// The replaced file may still be open, so it is handled as in ext4_unlink.
		if (!new_e.inode->i_nlink)
			ext4_orphan_add(handle, new_e.inode);
	}
	retval = 0;
	goto release;
restore_whiteout:
	// Puts the original inode and type back into the old entry, which holds the whiteout's number
	// at this point. The name is looked up again because adding the new entry may have moved the
	// record. The whiteout then has no name and goes on the orphan list to be freed.
	if (whiteout) {
		struct ext4_dirent *de;
		struct buffer_head *bh = ext4_find_name(old_dir, &old_dentry->d_name, &de);
		if (!IS_ERR_OR_NULL(bh)) {
			struct rename_end w = old_e;
			w.bh = bh;
			w.de = de;
			setent(handle, &w, old_e.inode->i_ino, old_file_type);
			brelse(bh);
		} else {
			ext4_log(sb, KERN_ERR, "rename: could not restore the old entry of inode %lu", old_e.inode->i_ino);
		}
		drop_nlink(whiteout);
		ext4_mark_inode_dirty(handle, whiteout);
		ext4_orphan_add(handle, whiteout);
	}
release:
	release_ends(&old_e, &new_e);
	if (handle)
		ext4_journal_stop(handle);
	// The whiteout gets no dentry here, so the reference from its creation is given up on success
	// and failure alike.
	if (whiteout) {
		unlock_new_inode(whiteout);
		iput(whiteout);
	}
	return retval;
}

const struct inode_operations ext4_dir_inode_operations = {
	.lookup = ext4_lookup,
	.get_acl = ext4_acl_get,
	.create = ext4_create,
	.link = ext4_link,
	.unlink = ext4_unlink,
	.symlink = ext4_symlink,
	.mkdir = ext4_mkdir,
	.rmdir = ext4_rmdir,
	.mknod = ext4_mknod,
	.rename = ext4_rename_op,
	.setattr = ext4_setattr,
	.getattr = ext4_getattr,
	.listxattr = ext4_xattr_list_all,
	.tmpfile = ext4_tmpfile,
	.set_acl = ext4_set_acl,
};

const struct export_operations ext4_export_ops = {.get_parent = ext4_get_parent};

} // extern "C"
