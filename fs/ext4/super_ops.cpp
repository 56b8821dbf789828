// What a mounted volume answers as a whole: statistics, sync, freeze and thaw, remount
// and unmount; the operation table that names them, the three file-system types, and the
// start-up that registers them.
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/ext4.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/ioprio.h>
#include <ombri/jiffies.h>
#include <ombri/mbcache.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>

#include "ext4_quota.h"
#include "ext4_extents.h"
#include "ext4_internal.h"
#include "ext4_mmp.h"
#include "ext4_io.h"
#include "ext4_verity.h"
#include <ombri/ext4_jbd2.h>
#include <trace/events/ext4.h>

namespace {

bool forced_shutdown(struct super_block *sb) { return test_bit(EXT4_FLAGS_SHUTDOWN, &EXT4_SB(sb)->fs_flags); }

// What remount may have to put back.
struct saved_options {
	// save_options fills these by position, not by name, so a new or moved field needs the same
	// change in its initialiser, and restore_options needs a matching line.
	u32 mount_opt, mount_opt2, mount_flags;
	kuid_t resuid;
	kgid_t resgid;
	unsigned long commit_interval;
	u32 min_batch_time, max_batch_time;
	u32 inode_readahead_blks, li_wait_mult, max_dir_size_kb;
	unsigned long stripe, s_flags;
};

void save_options(struct super_block *sb, struct saved_options *o)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	*o = {fsi->mount_opt,	    fsi->mount_opt2,	      fsi->mount_flags,		 fsi->resuid,
	      fsi->resgid,	    fsi->commit_interval,     fsi->min_batch_time,	 fsi->max_batch_time,
	      fsi->inode_readahead_blks, fsi->li_wait_mult, fsi->max_dir_size_kb, fsi->stripe,
	      sb->s_flags};
}
// Puts back the saved fields one by one, s_flags included, so a read-only bit changed halfway
// through a remount returns to its earlier value.
void restore_options(struct super_block *sb, const struct saved_options *o)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	fsi->mount_opt = o->mount_opt;
	fsi->mount_opt2 = o->mount_opt2;
	fsi->mount_flags = o->mount_flags;
	fsi->resuid = o->resuid;
	fsi->resgid = o->resgid;
	fsi->commit_interval = o->commit_interval;
	fsi->min_batch_time = o->min_batch_time;
	fsi->max_batch_time = o->max_batch_time;
	fsi->inode_readahead_blks = o->inode_readahead_blks;
	fsi->li_wait_mult = o->li_wait_mult;
	fsi->max_dir_size_kb = o->max_dir_size_kb;
	fsi->stripe = o->stripe;
	sb->s_flags = o->s_flags;
	// The journal holds settings derived from these options, so they are pushed to it again once
	// the old values are back.
	if (fsi->journal)
		ext4_set_journal_params(sb, fsi->journal);
}

// The volume's in-memory orphan list at unmount: every inode on it was leaked by someone.
void dump_orphan_list(struct super_block *sb, struct ext4_fs_info *fsi)
{
	ext4_log(sb, KERN_ERR, "sb orphan head is %d", (int)le32_to_cpu(fsi->disk_super->s_orphan_head));
	printk(KERN_ERR "sb_info orphan list:\n");
	struct ext4_inode_info *ei;
	list_for_each_entry(ei, &fsi->orphan_list, i_orphan_link) {
		struct inode *inode = &ei->vfs_inode;
		// While an inode is on the orphan list, its deletion time field holds the number of the
		// next orphan, which is why it is printed as "next".
		printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", inode->i_sb->s_id, inode->i_ino,
		       (void *)inode, inode->i_mode, inode->i_nlink, (int)ei->i_deletion_time);
	}
}

} // namespace

extern "C" {

// Handles an error that the volume cannot continue from: it records the error, makes the volume
// read-only, aborts the journal and, if the mount options ask for it, panics. On a volume already
// shut down it does nothing.
void ext4_fs_abort(struct super_block *sb, const char *reason)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if (forced_shutdown(sb))
		return;
	ext4_record_error(sb, "ext4_fs_abort", 0);
	if (!bdev_read_only(sb->s_bdev))
		ext4_write_super(sb, 1);
	printk(KERN_CRIT "EXT4-fs error (device %s): %s:%d: %s\n", sb->s_id, "ext4_fs_abort", 0, reason);
	if (!(sb->s_flags & SB_RDONLY)) {
		ext4_log(sb, KERN_CRIT, "Remounting filesystem read-only");
		fsi->mount_flags |= EXT4_MF_FS_ABORTED;
		// Keeps the two stores in order, so that another CPU which sees the read-only flag, with
		// matching read ordering, also sees why it was set.
		smp_wmb();
		sb->s_flags |= SB_RDONLY;
		if (fsi->journal)
			jbd2_journal_abort(fsi->journal, -EIO);
		ext4_record_error(sb, "ext4_fs_abort", 0);
		if (!bdev_read_only(sb->s_bdev))
			ext4_write_super(sb, 1);
	}
	// No panic while the system is already going down. With a journal, the panic also waits until
	// the journal has recorded the error, so that the next mount can learn of it; until then the
	// function just returns.
	if ((fsi->mount_opt & EXT4_MOUNT_ERRORS_PANIC) && system_state < SYSTEM_HALT) {
		if (fsi->journal && !(fsi->journal->j_flags & JBD2_REC_ERR))
			return;
		panic("EXT4-fs panic from previous error\n");
	}
}

int ext4_volume_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	// Overhead is counted in clusters and shifted into blocks: 10 clusters with cluster_bits = 4
	// are 160 blocks. The minixdf option reports the raw size, so nothing is subtracted.
	u64 overhead = (fsi->mount_opt & EXT4_MOUNT_MINIX_DF) ? 0 : (u64)fsi->overhead << fsi->cluster_bits;
	u64 blocks = ext4_blocks_count(es, ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT));

	buf->f_type = EXT4_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	buf->f_blocks = blocks > overhead ? blocks - overhead : 0;
	s64 free = percpu_counter_sum_positive(&fsi->freeclusters_counter);
	s64 dirty = percpu_counter_sum_positive(&fsi->dirtyclusters_counter);
	// Dirty clusters are promised to delayed writes but not yet allocated, so they count as used.
	// The two sums are taken at different moments and their difference can dip below zero, hence
	// the clamp.
	s64 bfree = free - dirty;
	if (bfree < 0)
		bfree = 0;
	buf->f_bfree = (u64)bfree << fsi->cluster_bits;
	u64 reserved = ((u64)le32_to_cpu(es->s_reserved_blocks_lo) |
			(ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_64BIT) ? (u64)le32_to_cpu(es->s_reserved_blocks_hi) << 32 : 0)) +
		       ((u64)atomic64_read(&fsi->resv_clusters) << fsi->cluster_bits);
	// Free space less the root reserve and the file system's own reserved clusters. With 1000
	// blocks free and 1200 reserved the answer is 0, where a plain unsigned subtraction would wrap
	// to a huge number.
	buf->f_bavail = buf->f_bfree > reserved ? buf->f_bfree - reserved : 0;
	buf->f_files = le32_to_cpu(es->s_inode_total);
	buf->f_ffree = (u64)percpu_counter_sum_positive(&fsi->freeinodes_counter);
	buf->f_namelen = EXT4_NAME_LEN;
	u64 lo, hi;
	memcpy(&lo, es->s_volume_uuid, 8);
	memcpy(&hi, es->s_volume_uuid + 8, 8);
	// Folds the 16-byte UUID into the 8-byte id by XOR of its halves, so the id stays the same
	// from mount to mount.
	u64 fsid = le64_to_cpu(lo) ^ le64_to_cpu(hi);
	buf->f_fsid.val[0] = (int)(u32)fsid;
	buf->f_fsid.val[1] = (int)(u32)(fsid >> 32);
	return 0;
}

// Returns 0 when there is nothing to commit, either because the volume is read-only or because it
// has no journal.
int ext4_force_commit_volume(struct super_block *sb)
{
	if (sb->s_flags & SB_RDONLY)
		return 0;
	journal_t *journal = EXT4_SB(sb)->journal;
	return journal ? jbd2_journal_force_commit(journal) : 0;
}

// Starts a journal commit and, with `wait`, also waits for it and makes sure the device cache is
// flushed. Without `wait` it only gets the work going.
int ext4_sync_fs(struct super_block *sb, int wait)
{
	trace_ext4_sync_fs(sb, wait);
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	bool needs_barrier = false;
	int ret = 0;
	tid_t target;

	if (forced_shutdown(sb))
		return 0;
	// Queued extent conversions from finished writes can still change metadata, so they have to
	// run before the commit below is started.
	if (fsi->rsv_conversion_wq)
		flush_workqueue(fsi->rsv_conversion_wq);
	if (fsi->journal) {
		// If the latest transaction will not send a barrier for the data itself, data already
		// written could stay in the device cache. The test comes before the commit is started, and
		// the flush is issued at the end.
		if (wait && (fsi->journal->j_flags & JBD2_BARRIER)) {
			read_lock(&fsi->journal->j_state_lock);
			tid_t latest = fsi->journal->j_running_transaction ? fsi->journal->j_running_transaction->t_tid
									  : fsi->journal->j_commit_sequence;
			read_unlock(&fsi->journal->j_state_lock);
			if (!jbd2_trans_will_send_data_barrier(fsi->journal, latest))
				needs_barrier = true;
		}
		if (jbd2_journal_start_commit(fsi->journal, &target) && wait)
			ret = jbd2_log_wait_commit(fsi->journal, target);
	} else if (wait && (fsi->mount_opt & EXT4_MOUNT_BARRIER)) {
		// Without a journal no commit will flush the device, so a waiting caller needs an explicit
		// flush.
		needs_barrier = true;
	}
	if (needs_barrier) {
		int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr);
		// The flush runs even if the commit failed, but the earlier error is the one reported.
		if (!ret)
			ret = err;
	}
	return ret;
}

// Leaves the disk in a state that can be mounted without replay. A read-only volume is already
// there and returns at once.
int ext4_freeze_volume(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	journal_t *journal = fsi->journal;
	int error = 0;
	if (sb->s_flags & SB_RDONLY)
		return 0;
	if (journal) {
		// Holds off new journal updates while the log is emptied. Only after a successful flush
		// may the recovery flag be cleared; on failure the flag stays set and the superblock is
		// not written.
		jbd2_journal_lock_updates(journal);
		error = jbd2_journal_flush(journal);
		if (error < 0)
			goto out;
		ext4_set_needs_recovery(fsi->disk_super, false);
	}
	error = ext4_write_super(sb, 1);
out:
	// The journal is released even on success, because the VFS keeps writers out for as long as
	// the volume is frozen.
	if (journal)
		jbd2_journal_unlock_updates(journal);
	return error;
}

// Reverses the freeze: the log is about to be used again, so the recovery mark goes back into the
// superblock, and is written, before this returns.
int ext4_thaw_volume(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	if ((sb->s_flags & SB_RDONLY) || forced_shutdown(sb))
		return 0;
	if (fsi->journal)
		ext4_set_needs_recovery(fsi->disk_super, true);
	ext4_write_super(sb, 1);
	return 0;
}

// Tears the volume down from the outside in: background work first, then the journal, the
// allocator and the final superblock write, then the block devices and at last the volume
// information that all the steps before it use.
void ext4_put_super(struct super_block *sb)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	bool aborted = false;

	ext4_lazyinit_unregister(sb);
	ext4_quota_unmount(sb);
	ext4_stop_mmpd(sb);
	if (fsi->rsv_conversion_wq)
		destroy_workqueue(fsi->rsv_conversion_wq);
	if (fsi->journal) {
		// The flag has to be read before jbd2_journal_destroy frees the journal. It also tells a
		// new failure from one already dealt with, so the abort below is not raised twice.
		aborted = fsi->journal->j_flags & JBD2_ABORT;
		int err = jbd2_journal_destroy(fsi->journal);
		fsi->journal = nullptr;
		if (err < 0 && !aborted)
			ext4_fs_abort(sb, "Couldn't clean up the journal");
	}
	ext4_sysfs_unregister(sb);
	ext4_es_unregister_shrinker(fsi);
	ext4_ext_release(sb);
	ext4_mb_release(sb);
	// Only a writable volume that never aborted is marked as needing no recovery and gets back the
	// state held in mount_state. A failed journal shutdown above normally makes it read-only, so
	// the recovery mark then stays.
	if (!(sb->s_flags & SB_RDONLY) && !(fsi->mount_flags & EXT4_MF_FS_ABORTED) && !aborted) {
		ext4_set_needs_recovery(es, false);
		es->s_fs_state = cpu_to_le16(fsi->mount_state);
	}
	if (!(sb->s_flags & SB_RDONLY))
		ext4_write_super(sb, 1);
	ext4_destroy_counters(fsi);

	// An inode left on the in-memory orphan list is a leaked reference somewhere. Its
	// on-disk chain stays, and the next mount's orphan cleanup finishes it; stopping the
	// system here would lose every other volume's unwritten data.
	if (!list_empty(&fsi->orphan_list)) {
		dump_orphan_list(sb, fsi);
		WARN(1, "EXT4-fs (%s): in-memory orphan list not empty at unmount\n", sb->s_id);
		// The list head goes with the volume information; the leaked inodes must not
		// point into it afterwards.
		struct ext4_inode_info *ei, *next;
		list_for_each_entry_safe(ei, next, &fsi->orphan_list, i_orphan_link)
			list_del_init(&ei->i_orphan_link);
	}
	// Writes out what is still cached for the device, then drops the cache, so that whoever opens
	// the device next reads from the disk. The order matters, as invalidation is not meant to save
	// dirty buffers.
	sync_blockdev(sb->s_bdev);
	invalidate_bdev(sb->s_bdev);
	// Set only when the journal lives on a device of its own, which gets the same treatment and is
	// then given back.
	if (fsi->journal_bdev) {
		sync_blockdev(fsi->journal_bdev);
		invalidate_bdev(fsi->journal_bdev);
		blkdev_put(fsi->journal_bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
		fsi->journal_bdev = nullptr;
	}
	if (fsi->ea_inode_cache)
		mb_cache_destroy(fsi->ea_inode_cache);
	if (fsi->ea_block_cache)
		mb_cache_destroy(fsi->ea_block_cache);
	ext4_release_volume(sb);
	ext4_sysfs_put(sb);
	// Cleared before the memory goes, so that the superblock does not point at freed volume
	// information.
	sb->s_fs_info = nullptr;
	kfree(fsi->dummy_enc.ctx);
	kfree(fsi->bg_locks);
	kfree(fsi);
}

// Parses the new options straight into the live volume information, checks the combination, then
// switches between read-only and writable if asked. On success *flags is updated to match the
// superblock; failures after the parse begins leave through `restore`.
int ext4_remount(struct super_block *sb, int *flags, char *data)
{
	struct ext4_fs_info *fsi = EXT4_SB(sb);
	struct ext4_disk_super *es = fsi->disk_super;
	struct saved_options old;
	unsigned long journal_devnum = 0;
	// Starts from the current priority, so a remount that does not mention it keeps it. The new
	// value reaches the volume only after the option checks pass.
	unsigned int journal_ioprio = (unsigned)fsi->journal_ioprio;
	// Copied before parsing because the parser receives the writable string; the copy is what the
	// closing log line prints.
	char *orig_data = data ? kstrdup(data, GFP_KERNEL) : nullptr;
	int err = 0;

	if (data && !orig_data)
		return -ENOMEM;
	save_options(sb, &old);
	if (!ext4_parse_options(data, sb, &journal_devnum, &journal_ioprio, 1)) {
		err = -EINVAL;
		goto restore;
	}
	if ((old.mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM) ^ (fsi->mount_opt & EXT4_MOUNT_JOURNAL_CHECKSUM)) {
		ext4_log(sb, KERN_ERR, "changing journal_checksum during remount not supported; ignoring");
		// The bits are known to differ here, so the XOR flips this one back to its old value and
		// the remount goes on.
		fsi->mount_opt ^= EXT4_MOUNT_JOURNAL_CHECKSUM;
	}
	if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_JOURNAL_DATA) {
		if (fsi->mount_opt2 & EXT4_MOUNT2_EXPLICIT_DELALLOC) {
			ext4_log(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
			err = -EINVAL;
			goto restore;
		}
		if (fsi->mount_opt & EXT4_MOUNT_DIOREAD_NOLOCK) {
			ext4_log(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
			err = -EINVAL;
			goto restore;
		}
	} else if ((fsi->mount_opt & EXT4_MOUNT_DATA_FLAGS) == EXT4_MOUNT_ORDERED_DATA &&
		   (fsi->mount_opt & EXT4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
		ext4_log(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
		err = -EINVAL;
		goto restore;
	}
	// The old and new bits are compared, so turning the option off is refused just like turning it
	// on.
	if ((fsi->mount_opt ^ old.mount_opt) & EXT4_MOUNT_NO_MBCACHE) {
		ext4_log(sb, KERN_ERR, "can't enable nombcache during remount");
		err = -EINVAL;
		goto restore;
	}
	if (fsi->mount_flags & EXT4_MF_FS_ABORTED)
		ext4_fs_abort(sb, "Abort forced by user");
	// Only the ACL bit follows the options here; the other superblock flags pass through
	// unchanged.
	sb->s_flags = (sb->s_flags & ~SB_POSIXACL) | ((fsi->mount_opt & EXT4_MOUNT_POSIX_ACL) ? SB_POSIXACL : 0);
	if (fsi->journal) {
		ext4_set_journal_params(sb, fsi->journal);
		fsi->journal_ioprio = (int)journal_ioprio;
		if (fsi->journal->j_task)
			set_task_ioprio(fsi->journal->j_task, (int)journal_ioprio);
	}

	// True only when the direction changes. A remount that keeps the mode skips the whole
	// transition.
	if ((bool)(*flags & SB_RDONLY) != (bool)(sb->s_flags & SB_RDONLY)) {
		// An aborted volume refuses the switch in either direction.
		if (fsi->mount_flags & EXT4_MF_FS_ABORTED) {
			err = -EROFS;
			goto restore;
		}
		if (*flags & SB_RDONLY) {
			// Has to happen before the read-only flag is set, because sync_filesystem writes
			// nothing for a read-only superblock.
			err = sync_filesystem(sb);
			if (err < 0)
				goto restore;
			// Quota keeps its files and state while read-only, and resumes after.
			dquot_suspend(sb, -1);
			sb->s_flags |= SB_RDONLY;
			// The thread marks the block clean as it ends.
			ext4_stop_mmpd(sb);
			// The disk copy lost the valid bit when a journal-less volume went writable.
			if ((fsi->mount_state & EXT4_VALID_FS) && !(le16_to_cpu(es->s_fs_state) & EXT4_VALID_FS))
				es->s_fs_state = cpu_to_le16(fsi->mount_state);
			if (fsi->journal)
				ext4_mark_recovery_complete(sb, es);
		} else {
			// The read-only feature is tested on its own first because the gate answers 1 for it,
			// after setting SB_RDONLY. That answer would let the switch continue, and the flag
			// would be cleared further down.
			if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_READONLY) || !ext4_features_allow_mount(sb, 0)) {
				err = -EROFS;
				goto restore;
			}
			// Every group's descriptor is checked before the first write is allowed, since the
			// allocators would act on whatever it says. One mismatch refuses the switch.
			for (u32 g = 0; g < fsi->groups_count; g++) {
				struct ext4_disk_group_desc *gdp = ext4_get_group_desc(sb, g, nullptr);
				if (gdp && !ext4_gd_csum_check(sb, g, gdp)) {
					ext4_log(sb, KERN_ERR, "ext4_remount: Checksum for group %u failed (%u!=%u)", g,
						 ext4_gd_csum_compute(sb, g, gdp), le16_to_cpu(gdp->bg_desc_csum));
					err = -EFSBADCRC;
					goto restore;
				}
			}
			// Orphans are finished by the cleanup at mount, which a remount does not run. Zero is
			// the same in either byte order, so the raw field can be tested.
			if (es->s_orphan_head) {
				ext4_log(sb, KERN_WARNING,
					 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
				err = -EINVAL;
				goto restore;
			}
			// Makes sure no other host has the volume in use. This comes before the superblock is
			// prepared for writing and before writes are let in.
			if (ext4_has_incompat(sb, EXT4_FEATURE_INCOMPAT_MULTI_MOUNT_PROTECT) &&
			    ext4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block_nr))) {
				err = -EROFS;
				goto restore;
			}
			if (fsi->journal) {
				jbd2_journal_clear_err(fsi->journal);
				jbd2_journal_update_sb_errno(fsi->journal);
			}
			// Taken before ext4_prepare_super runs, because this is the value that a later switch
			// to read-only or an unmount puts back into the superblock.
			fsi->mount_state = le16_to_cpu(es->s_fs_state);
			err = ext4_prepare_super(sb, es, 0);
			if (err)
				goto restore;
			// Writers are let in only after all the checks above have passed, and before quota is
			// started or resumed.
			sb->s_flags &= ~SB_RDONLY;
			// A volume mounted read-only starts tracking now; a suspended one resumes.
			if (sb_any_quota_suspended(sb))
				dquot_resume(sb, -1);
			else if (ext4_has_ro_compat(sb, EXT4_FEATURE_RO_COMPAT_QUOTA))
				ext4_enable_quotas(sb);
		}
	}
	// Read-only or without init_itable the zeroing stops; otherwise it goes on from the
	// first table still to zero.
	if (sb_rdonly(sb) || !(fsi->mount_opt & EXT4_MOUNT_INIT_INODE_TABLE))
		ext4_lazyinit_unregister(sb);
	else
		err = ext4_lazyinit_register(sb, ext4_first_unzeroed_group(sb));
	if (err)
		goto restore;
	// Applies only to a volume without a journal that was writable before and still is.
	if (!fsi->journal && !(old.s_flags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY))
		ext4_write_super(sb, 1);
	*flags = (int)((*flags & ~(SB_LAZYTIME | SB_I_VERSION | SB_POSIXACL)) |
		       (sb->s_flags & (SB_LAZYTIME | SB_I_VERSION | SB_POSIXACL)));
	ext4_log(sb, KERN_INFO, "re-mounted. Opts: %s", orig_data ? orig_data : "");
	kfree(orig_data);
	return 0;

restore:
	restore_options(sb, &old);
	kfree(orig_data);
	return err;
}

// The table through which the VFS reaches this volume. Freeze and thaw are paired here, and
// remount is the only route that changes the mode on request.
const struct super_operations ext4_sops = {
	.alloc_inode = ext4_inode_alloc,
	.destroy_inode = ext4_inode_destroy,
	.free_inode = ext4_inode_free,
	.dirty_inode = ext4_dirty_inode,
	.write_inode = ext4_write_inode,
	.drop_inode = ext4_drop_inode,
	.evict_inode = ext4_evict_inode,
	.put_super = ext4_put_super,
	.sync_fs = ext4_sync_fs,
	.freeze_fs = ext4_freeze_volume,
	.unfreeze_fs = ext4_thaw_volume,
	.statfs = ext4_volume_statfs,
	.remount_fs = ext4_remount,
	.show_options = ext4_show_options,
	.quota_read = ext4_quota_file_read,
	.quota_write = ext4_quota_write,
	.get_dquots = ext4_get_dquots,
};

// The three types differ in name alone: all share ext4_mount_dev and kill_block_super, and all
// need a block device.
struct file_system_type ext4_fs_type = {
	.name = "ext4",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = ext4_mount_dev,
	.kill_sb = kill_block_super,
};
struct file_system_type ext3_fs_type = {
	.name = "ext3",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = ext4_mount_dev,
	.kill_sb = kill_block_super,
};
struct file_system_type ext2_fs_type = {
	.name = "ext2",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = ext4_mount_dev,
	.kill_sb = kill_block_super,
};

// The wait queues of I/O completion, hashed by inode: a waiter for an inode's write-backs
// sleeps on one of a fixed few rather than on a queue of every inode.
#define EXT4_WQ_HASH_SZ 37
wait_queue_head_t ext4__ioend_wq[EXT4_WQ_HASH_SZ];

// Prepares the queues, caches and sysfs entries first and registers the type names last, because a
// volume can be mounted as soon as a name is registered.
int ext4_init_fs(void)
{
	// Set only once everything has succeeded, so a repeated call is harmless and does not register
	// the names a second time.
	static bool done;
	if (done)
		return 0;
	for (int i = 0; i < EXT4_WQ_HASH_SZ; i++)
		init_waitqueue_head(&ext4__ioend_wq[i]);
	int err = ext4_init_es();
	if (!err)
		err = ext4_init_pageio();
	if (!err)
		err = ext4_init_post_read_processing();
	if (err)
		return err;
	err = ext4_sysfs_init();
	if (err)
		return err;
	err = ext4_init_inode_cache();
	if (err) {
		ext4_sysfs_exit();
		return err;
	}
	// The older names are a convenience: a volume still mounts as "ext4" without them.
	err = register_filesystem(&ext3_fs_type);
	if (err)
		printk(KERN_WARNING "EXT4-fs: Unable to register as ext3 (%d)\n", err);
	err = register_filesystem(&ext2_fs_type);
	if (err)
		printk(KERN_WARNING "EXT4-fs: Unable to register as ext2 (%d)\n", err);
	err = register_filesystem(&ext4_fs_type);
	if (err) {
		// The older names may have failed to register above; unregister_filesystem then merely
		// returns an error, so no record of which ones succeeded is needed.
		unregister_filesystem(&ext2_fs_type);
		unregister_filesystem(&ext3_fs_type);
		ext4_sysfs_exit();
		return err;
	}
	done = true;
	return 0;
}
// Runs the function during the device stage of start-up.
device_initcall(ext4_init_fs);

} // extern "C"
