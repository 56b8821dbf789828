// ext4's side of disk quotas: reading and writing the quota files inside journal handles,
// committing quota structures in small transactions of their own, turning quota on and off,
// usage tracking in the hidden quota inodes at mount, and the journalled quota file names.
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_quota.h"
#include "xattr.h"

#include <ombri/buffer_head.h>
#include <ombri/ext4.h>
#include <ombri/ext4_jbd2.h>
#include <ombri/jbd2.h>
#include <ombri/quotaops.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

// Connects the generic quota code to ext4's journal. Calls arrive through the two operation tables
// at the end; those that change quota data open a handle with credits for the work, run the
// matching dquot_ helper and stop the handle, and ext4_quota_write relies on such a handle already
// running. Two arrangements are served: hidden quota inodes recorded in the superblock, and
// visible quota files, which mount options may name in qf_names. EXT4_FEATURE_RO_COMPAT_QUOTA
// selects the hidden inodes at mount.
#define EXT4_HT_QUOTA 6
#define EXT4_USR_QUOTA_INO 3
#define EXT4_GRP_QUOTA_INO 4

static bool mount_opt_set(struct super_block *sb, u32 opt) { return EXT4_SB(sb)->mount_opt & opt; }

static const char *const quotatypes[MAXQUOTAS] = {"user", "group", "project"};

// When neither the mount option nor the feature is present, the credit helpers below return 0 and
// nothing is reserved for quota.
static bool ext4_quota_on_volume(struct super_block *sb)
{
	return mount_opt_set(sb, EXT4_MOUNT_QUOTA) || ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA);
}

// Journal credits of the quota operations.
static int ext4_quota_trans_blocks(struct super_block *sb) { return ext4_quota_on_volume(sb) ? 1 : 0; }
// Covers the first use of an id, which may have to allocate blocks in the quota file, so it asks
// for far more than the single credit of a plain rewrite.
static int ext4_quota_init_blocks(struct super_block *sb)
{
	if (!ext4_quota_on_volume(sb))
		return 0;
	return ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_EXTENTS) ? 73 : 25;
}
static int ext4_quota_del_blocks(struct super_block *sb) { return ext4_quota_on_volume(sb) ? 9 : 0; }

static struct inode *dquot_to_inode(struct dquot *dquot) { return sb_dqopt(dquot->dq_sb)->files[dquot->dq_id.type]; }

// If the task already runs a handle, ext4_journal_start joins it, which is how a write from
// ext4_dquot_mark_dirty lands in the transaction of the change. An error from dquot_commit takes
// precedence over one from stopping the handle.
extern "C" int ext4_write_dquot(struct dquot *dquot)
{
	struct inode *inode = dquot_to_inode(dquot);
	handle_t *handle = ext4_journal_start(inode, EXT4_HT_QUOTA, ext4_quota_trans_blocks(dquot->dq_sb));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = dquot_commit(dquot);
	int err = ext4_journal_stop(handle);
	return ret ? ret : err;
}

extern "C" int ext4_acquire_dquot(struct dquot *dquot)
{
	handle_t *handle = ext4_journal_start(dquot_to_inode(dquot), EXT4_HT_QUOTA, ext4_quota_init_blocks(dquot->dq_sb));
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = dquot_acquire(dquot);
	int err = ext4_journal_stop(handle);
	return ret ? ret : err;
}

extern "C" int ext4_release_dquot(struct dquot *dquot)
{
	handle_t *handle = ext4_journal_start(dquot_to_inode(dquot), EXT4_HT_QUOTA, ext4_quota_del_blocks(dquot->dq_sb));
	if (IS_ERR(handle)) {
		// Release the dquot anyway, or it would never go.
		dquot_release(dquot);
		return (int)PTR_ERR(handle);
	}
	int ret = dquot_release(dquot);
	int err = ext4_journal_stop(handle);
	return ret ? ret : err;
}

extern "C" int ext4_dquot_mark_dirty(struct dquot *dquot)
{
	struct super_block *sb = dquot->dq_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Journalled quota is written at once, in the transaction that changed it.
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA) || fsi->qf_names[USRQUOTA] || fsi->qf_names[GRPQUOTA]) {
		// The mark has to come first, because dquot_commit skips a dquot that is not marked dirty.
		dquot_mark_dquot_dirty(dquot);
		return ext4_write_dquot(dquot);
	}
	return dquot_mark_dquot_dirty(dquot);
}

extern "C" int ext4_write_info(struct super_block *sb, int type)
{
	handle_t *handle = ext4_journal_start_sb(sb, EXT4_HT_QUOTA, 2);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	int ret = dquot_commit_info(sb, type);
	int err = ext4_journal_stop(handle);
	return ret ? ret : err;
}

extern "C" int ext4_quota_next_id(struct super_block *sb, struct kqid *qid) { return dquot_get_next_id(sb, qid); }

// Returns the address of the inode's own field, so the caller changes the reservation in place.
extern "C" qsize_t *ext4_get_reserved_space(struct inode *inode) { return &EXT4_I(inode)->i_reserved_quota; }

extern "C" int ext4_get_projid(struct inode *inode, kprojid_t *projid)
{
	if (!ext4_has_ro_compat(inode->i_sb, EXT4_FEATURE_RO_COMPAT_PROJECT))
		return -EOPNOTSUPP;
	*projid = KPROJIDT_INIT(EXT4_I(inode)->i_project);
	return 0;
}

extern "C" void **ext4_get_dquots(struct inode *inode) { return (void **)EXT4_I(inode)->i_dquot; }

// Reads the quota file without a handle; holes read as zeros.
extern "C" ssize_t ext4_quota_file_read(struct super_block *sb, int type, char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	unsigned long blocksize = sb->s_blocksize;
	loff_t i_size = i_size_read(inode);

	if (off > i_size)
		return 0;
	// Cuts a read that crosses the end of the file: with i_size 5000, off 4096 and len 1024, 904
	// bytes are returned. A read starting exactly at the end becomes length 0 and skips the loop.
	if ((loff_t)(off + len) > i_size)
		len = (size_t)(i_size - off);
	size_t toread = len;
	u32 blk = (u32)(off >> sb->s_blocksize_bits);
	size_t offset = (size_t)(off & (blocksize - 1));
	while (toread > 0) {
		// Each turn stays within one block. With 1024-byte blocks, off 1500 and len 1000 copy 548
		// bytes from offset 476 of block 1, then 452 from the start of block 2.
		size_t tocopy = min_t(size_t, blocksize - offset, toread);
		struct buffer_head *bh = ext4_read_block(nullptr, inode, blk, 0);
		if (IS_ERR(bh))
			return PTR_ERR(bh);
		if (!bh) {
			memset(data, 0, tocopy);
		} else {
			memcpy(data, bh->b_data + offset, tocopy);
			brelse(bh);
		}
		offset = 0;
		toread -= tocopy;
		data += tocopy;
		blk++;
	}
	return (ssize_t)len;
}

// Writes inside the caller's handle, one block at most: the quota formats never write across
// a block.
extern "C" ssize_t ext4_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	u32 blk = (u32)(off >> sb->s_blocksize_bits);
	size_t offset = (size_t)(off & (sb->s_blocksize - 1));
	handle_t *handle = journal_current_handle();
	struct buffer_head *bh;
	int err = 0, retries = 0;

	// The interface passes no handle, so the task's running one is used. Without it the change
	// could not be journalled, and the write is refused.
	if (!handle) {
		ext4_log(sb, KERN_WARNING,
			 "Quota write (off=%llu, len=%llu) cancelled because transaction is not started",
			 (unsigned long long)off, (unsigned long long)len);
		return -EIO;
	}
	// With 4096-byte blocks, a write at offset 4000 of a block has room for 96 bytes; a longer one
	// is refused before anything changes.
	if (sb->s_blocksize - offset < len) {
		ext4_log(sb, KERN_WARNING, "Quota write (off=%llu, len=%llu) cancelled because not block aligned",
			 (unsigned long long)off, (unsigned long long)len);
		return -EIO;
	}
	do {
		// A lack of space is retried for as long as ext4_xattr_retry_alloc allows, with `retries`
		// carrying the count between attempts.
		bh = ext4_read_block(handle, inode, blk, EXT4_GET_BLOCKS_CREATE | EXT4_GET_BLOCKS_METADATA_NOFAIL);
	} while (PTR_ERR(bh) == -ENOSPC && ext4_xattr_retry_alloc(sb, &retries));
	if (IS_ERR(bh))
		return PTR_ERR(bh);
	if (!bh)
		goto out;
	// Write access must be obtained before the buffer is changed, so that the journal can preserve
	// the old contents for a transaction still committing. ext4_handle_dirty_metadata then adds
	// the new contents to this one.
	err = ext4_journal_get_write_access(handle, bh);
	if (err) {
		brelse(bh);
		return err;
	}
	lock_buffer(bh);
	memcpy(bh->b_data + offset, data, len);
	unlock_buffer(bh);
	err = ext4_handle_dirty_metadata(handle, nullptr, bh);
	brelse(bh);
out:
	// The file only grows here. Its size changes under the same handle as the block, so both
	// belong to one transaction.
	if (inode->i_size < off + (loff_t)len) {
		i_size_write(inode, off + (loff_t)len);
		EXT4_I(inode)->i_size_on_disk = inode->i_size;
		int err2 = ext4_mark_inode_dirty(handle, inode);
		if (!err)
			err = err2;
	}
	return err ? err : (ssize_t)len;
}

extern "C" int ext4_quota_on(struct super_block *sb, int type, int format_id, const struct path *path)
{
	if (!mount_opt_set(sb, EXT4_MOUNT_QUOTA))
		return -EINVAL;
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	// A file marked S_NOQUOTA is already serving as a quota file.
	if (IS_NOQUOTA(d_inode(path->dentry)))
		return -EBUSY;
	// Dquots of a named, journalled file are written as soon as they change, so the generic code
	// need not keep a list of dirty ones. For an unnamed file the list is needed, and the flag is
	// cleared.
	if (EXT4_SB(sb)->qf_names[type]) {
		if (path->dentry->d_parent != sb->s_root)
			ext4_log(sb, KERN_WARNING, "Quota file not on filesystem root. Journaled quota will not work");
		sb_dqopt(sb)->flags |= DQUOT_NOLIST_DIRTY;
	} else {
		sb_dqopt(sb)->flags &= ~DQUOT_NOLIST_DIRTY;
	}
	struct inode *inode = d_inode(path->dentry);
	// A quota file whose data goes through the journal is read around the page cache: what
	// the journal holds of it reaches its place first.
	journal_t *journal = EXT4_SB(sb)->journal;
	if (journal && ext4_should_journal_data(inode)) {
		// Updates are locked out so that nothing new enters the journal during the flush. If the
		// flush fails, quota is not turned on.
		jbd2_journal_lock_updates(journal);
		int flushed = jbd2_journal_flush(journal);
		jbd2_journal_unlock_updates(journal);
		if (flushed)
			return flushed;
	}
	int err = dquot_quota_on(sb, type, format_id, path);
	if (!err) {
		// The quota file is nobody's to change but ours while quota is on.
		inode_lock(inode);
		// Quota is already on at this point, so a handle that cannot be started leaves the flags
		// unset but does not make the call fail.
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_QUOTA, 1);
		if (!IS_ERR(handle)) {
			EXT4_I(inode)->i_flag_bits |= EXT4_NOATIME_FL | EXT4_IMMUTABLE_FL;
			inode->i_flags |= S_NOATIME | S_IMMUTABLE;
			ext4_mark_inode_dirty(handle, inode);
			ext4_journal_stop(handle);
		}
		inode_unlock(inode);
	}
	return err;
}

extern "C" int ext4_quota_off(struct super_block *sb, int type)
{
	struct inode *inode = sb_dqopt(sb)->files[type];
	// Delayed allocations still hold quota reservations, so they are written out and settled while
	// quota is still on.
	if (mount_opt_set(sb, EXT4_MOUNT_DELALLOC))
		sync_filesystem(sb);
	// The extra reference keeps the inode usable after dquot_quota_off has let go of it, and the
	// iput below returns it. Without an inode there are no flags to restore.
	if (!inode || !igrab(inode))
		return dquot_quota_off(sb, type);
	int err = dquot_quota_off(sb, type);
	// Only visible files get their flags back and fresh times, since users can now read and change
	// them again. Hidden quota inodes stay as they are.
	if (!err && !ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA)) {
		inode_lock(inode);
		handle_t *handle = ext4_journal_start(inode, EXT4_HT_QUOTA, 1);
		if (!IS_ERR(handle)) {
			EXT4_I(inode)->i_flag_bits &= ~(u32)(EXT4_NOATIME_FL | EXT4_IMMUTABLE_FL);
			inode->i_flags &= ~(S_NOATIME | S_IMMUTABLE);
			inode->i_mtime = inode->i_ctime = current_time(inode);
			ext4_mark_inode_dirty(handle, inode);
			ext4_journal_stop(handle);
		}
		inode_unlock(inode);
	}
	iput(inode);
	return err;
}

// Returns 0 when the type has no hidden inode. The project field is read only when the project
// feature is present.
static unsigned long ext4_quota_inum(struct super_block *sb, int type)
{
	struct ext4_disk_super *es = EXT4_SB(sb)->disk_super;
	switch (type) {
	case USRQUOTA:
		return le32_to_cpu(es->s_user_quota_inode);
	case GRPQUOTA:
		return le32_to_cpu(es->s_group_quota_inode);
	default:
		return ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_PROJECT) ? le32_to_cpu(es->s_project_quota_inode) : 0;
	}
}

// The hidden inode numbers a type may use: user 3, group 4, project any ordinary inode.
static bool ext4_quota_inum_allowed(struct super_block *sb, int type, unsigned long ino)
{
	switch (type) {
	case USRQUOTA:
		return ino == EXT4_USR_QUOTA_INO;
	case GRPQUOTA:
		return ino == EXT4_GRP_QUOTA_INO;
	default:
		return ino >= (unsigned long)EXT4_SB(sb)->first_ino &&
		       ino <= le32_to_cpu(EXT4_SB(sb)->disk_super->s_inode_total);
	}
}

extern "C" int ext4_quota_enable(struct super_block *sb, int type, int format_id, unsigned int flags)
{
	unsigned long qf_inum = ext4_quota_inum(sb, type);
	if (!qf_inum)
		return -EPERM;
	// The number comes from disk, so a damaged superblock could name an unrelated inode. An unfit
	// number is reported as corruption before any inode is loaded.
	if (!ext4_quota_inum_allowed(sb, type, qf_inum)) {
		ext4_fs_error(sb, "Bad quota inum: %lu, type: %d", qf_inum, type);
		return -EUCLEAN;
	}
	struct inode *qf_inode = ext4_iget(sb, qf_inum, EXT4_IGET_SPECIAL);
	if (IS_ERR(qf_inode)) {
		ext4_fs_error(sb, "Bad quota inode: %lu, type: %d", qf_inum, type);
		return (int)PTR_ERR(qf_inode);
	}
	// The quota file's own blocks are never charged to anyone.
	qf_inode->i_flags |= S_NOQUOTA;
	int err = dquot_load_quota_inode(qf_inode, type, format_id, flags);
	// The quota code takes its own reference when it loads the file, so this one is dropped on
	// success and failure alike.
	iput(qf_inode);
	return err;
}

extern "C" int ext4_enable_quotas(struct super_block *sb)
{
	// These options decide only about limits; usage is tracked for each type that has an inode. A
	// mount asking for user quota alone still counts group usage but does not enforce group
	// limits.
	bool quota_mopt[MAXQUOTAS] = {mount_opt_set(sb, EXT4_MOUNT_USRQUOTA), mount_opt_set(sb, EXT4_MOUNT_GRPQUOTA),
				      mount_opt_set(sb, EXT4_MOUNT_PRJQUOTA)};
	sb_dqopt(sb)->flags |= DQUOT_QUOTA_SYS_FILE | DQUOT_NOLIST_DIRTY;
	for (int type = 0; type < MAXQUOTAS; type++) {
		unsigned long ino = ext4_quota_inum(sb, type);
		if (!ino)
			continue;
		int err = ext4_quota_enable(sb, type, QFMT_VFS_V1,
					    DQUOT_USAGE_ENABLED | (quota_mopt[type] ? DQUOT_LIMITS_ENABLED : 0));
		if (err) {
			ext4_warn(sb,
				  "Failed to enable quota tracking (type=%d, err=%d, ino=%lu). Please run e2fsck to fix.",
				  type, err, ino);
			// Tracking is all or nothing: if type 2 fails, types 1 and 0 are turned off again.
			// Reusing `type` is fine because the function returns right after.
			for (type--; type >= 0; type--)
				dquot_quota_off(sb, type);
			return err;
		}
	}
	return 0;
}

// Returns 1 when the option is accepted or ignored and -1 when it is refused. The name is copied,
// and qf_names owns the copy until ext4_clear_quota_name or ext4_quota_unmount frees it.
extern "C" int ext4_set_quota_name(struct super_block *sb, int qtype, const char *value)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	char *old_qname = fsi->qf_names[qtype];

	// While quota is loaded no name may be added. A type that already has one passes here, and the
	// comparison below accepts only the same name.
	if (sb_any_quota_loaded(sb) && !old_qname) {
		ext4_log(sb, KERN_ERR, "Cannot change journaled quota options when quota turned on");
		return -1;
	}
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA)) {
		ext4_log(sb, KERN_INFO, "Journaled quota options ignored when QUOTA feature is enabled");
		return 1;
	}
	char *qname = kstrdup(value, GFP_KERNEL);
	if (!qname) {
		ext4_log(sb, KERN_ERR, "Not enough memory for storing quotafile name");
		return -1;
	}
	if (old_qname) {
		if (strcmp(old_qname, qname) == 0) {
			kfree(qname);
			return 1;
		}
		ext4_log(sb, KERN_ERR, "%s quota file already specified", quotatypes[qtype]);
		kfree(qname);
		return -1;
	}
	if (strchr(qname, '/')) {
		ext4_log(sb, KERN_ERR, "quotafile must be on filesystem root");
		kfree(qname);
		return -1;
	}
	fsi->qf_names[qtype] = qname;
	// Naming a file also sets the option that ext4_quota_on requires.
	fsi->mount_opt |= EXT4_MOUNT_QUOTA;
	return 1;
}

// Refuses to drop a name while any quota is loaded. With no name set it succeeds, since kfree
// accepts null.
extern "C" int ext4_clear_quota_name(struct super_block *sb, int qtype)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (sb_any_quota_loaded(sb) && fsi->qf_names[qtype]) {
		ext4_log(sb, KERN_ERR, "Cannot change journaled quota options when quota turned on");
		return -1;
	}
	kfree(fsi->qf_names[qtype]);
	fsi->qf_names[qtype] = nullptr;
	return 1;
}

// Mount: quota of the hidden inodes, or the journalled quota files named in the options.
extern "C" int ext4_quota_mount(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	sb->dq_op = &ext4_quota_operations;
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA))
		sb->s_qcop = &dquot_quotactl_sysfile_ops;
	else
		sb->s_qcop = &ext4_qctl_operations;
	sb->s_quota_types = QTYPE_MASK_USR | QTYPE_MASK_GRP | QTYPE_MASK_PRJ;
	// A read-only mount has its operations installed but turns no quota on.
	if (sb_rdonly(sb))
		return 0;
	if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA))
		return ext4_enable_quotas(sb);
	for (int type = 0; type < MAXQUOTAS; type++) {
		if (!fsi->qf_names[type])
			continue;
		// A zero jquota_fmt falls back to QFMT_VFS_V1. A file that fails is logged and the next
		// type is tried, so the mount goes on; with hidden inodes the error is returned instead.
		int err = dquot_quota_on_mount(sb, fsi->qf_names[type], fsi->jquota_fmt ? fsi->jquota_fmt : QFMT_VFS_V1,
					       type);
		if (err)
			ext4_log(sb, KERN_ERR, "Cannot turn on journaled quota: type %d: error %d", type, err);
	}
	return 0;
}

// Unmount: every type off, and the names go.
extern "C" void ext4_quota_unmount(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	// Type -1 means all types. Quota goes off before the names are freed, because
	// ext4_dquot_mark_dirty consults them for as long as dquots are in use.
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	for (int type = 0; type < MAXQUOTAS; type++) {
		kfree(fsi->qf_names[type]);
		fsi->qf_names[type] = nullptr;
	}
}

extern "C" {
// The entries that write quota data are ext4 wrappers, so that the writes run inside a handle.
// Allocating and destroying a dquot touches only memory and uses the generic functions.
const struct dquot_operations ext4_quota_operations = {
	.write_dquot = ext4_write_dquot,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = ext4_acquire_dquot,
	.release_dquot = ext4_release_dquot,
	.mark_dirty = ext4_dquot_mark_dirty,
	.write_info = ext4_write_info,
	.get_reserved_space = ext4_get_reserved_space,
	.get_projid = ext4_get_projid,
	.get_inode_usage = ext4_get_inode_usage,
	.get_next_id = ext4_quota_next_id,
};

// Serves filesystems without the quota feature, where ext4_quota_on and ext4_quota_off handle
// visible files. With the feature, ext4_quota_mount installs dquot_quotactl_sysfile_ops instead.
const struct quotactl_ops ext4_qctl_operations = {
	.quota_on = ext4_quota_on,
	.quota_off = ext4_quota_off,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
};
}
