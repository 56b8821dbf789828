// Turning quota on, off, suspending and resuming it per type, and the quotactl-facing
// operations: reading and setting one id's limits, the grace times and the state.
#include "dquot_internal.h"

#include <ombri/blkdev.h>
#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/timekeeping.h>

// Reaches the format through ops[type], which dquot_disable clears, so the type must be loaded
// when this is called. dquot_disable itself calls write_info before it clears the pointer for that
// reason.
extern "C" int dquot_commit_info(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	return dqopt->ops[type]->write_file_info(sb, type);
}

// The qid is both input and output: its type selects the format's operations, and
// dquot_get_next_dqblk reads the id back from it after success. An inactive type gives -ESRCH, a
// format that cannot walk its ids gives -ENOSYS.
extern "C" int dquot_get_next_id(struct super_block *sb, struct kqid *qid)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	if (!sb_has_quota_active(sb, qid->type))
		return -ESRCH;
	if (!dqopt->ops[qid->type]->get_next_id)
		return -ENOSYS;
	return dqopt->ops[qid->type]->get_next_id(sb, qid);
}

// Only a writer gets dquots attached, since only writing can change usage through this file. A
// failure to attach them fails the open; a read-only open never touches quota.
extern "C" int dquot_file_open(struct inode *inode, struct file *file)
{
	int error = generic_file_open(inode, file);
	if (!error && (file->f_mode & FMODE_WRITE))
		error = dquot_initialize(inode);
	return error;
}

// Attaches dquots of a type just turned on to the inodes already open for writing.
static int add_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode, *old_inode = nullptr;
	int err = 0;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		// Inodes being freed or still being set up are passed over, as are those without a writer
		// and those that already have what they need. The state is read under i_lock, which is
		// held until __iget so that the inode cannot start to be freed in between.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_writecount) ||
		    !dquot_initialize_needed(inode)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		// The previous inode is released only here, after the walk has moved past it and the
		// spinlock is dropped: the last iput can sleep and may remove the inode from this very
		// list.
		iput(old_inode);
		err = dquot_initialize_type(inode, type);
		if (err) {
			iput(inode);
			return err;
		}
		// Our reference keeps the inode, and so the list position, in place.
		old_inode = inode;
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(old_inode);
	return err;
}

// Drops the type's dquot pointers of every inode; the dquots are put after the readers of
// the pointers have left.
static void remove_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode;
	struct dquot *put[64];
	unsigned int n;
again:
	n = 0;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (!sb->s_op->get_dquots || IS_NOQUOTA(inode))
			continue;
		spin_lock(&dq_data_lock);
		struct dquot **dquots = i_dquot(inode);
		if (dquots[type]) {
			// The reference held by the inode's pointer moves into put[], so the count is
			// unchanged until dqput. The slot is cleared under dq_data_lock, in one step with
			// reading it.
			put[n++] = dquots[type];
			dquots[type] = nullptr;
		}
		spin_unlock(&dq_data_lock);
		if (n == ARRAY_SIZE(put))
			break;
	}
	spin_unlock(&sb->s_inode_list_lock);
	// A reader inside dquot_srcu may have fetched a pointer just before it was cleared. Putting
	// the dquot before such readers leave could free it under them.
	synchronize_srcu(&dquot_srcu);
	for (unsigned int i = 0; i < n; i++)
		dqput(put[i]);
	if (n == ARRAY_SIZE(put))
		goto again;
}

// Handles one type, or all of them when type is -1, in three modes. Limits alone stops enforcement
// and keeps the type loaded; usage with limits tears it down; suspend tears down the in-memory
// state but keeps the enable flags and the file for dquot_resume. Nothing loaded counts as
// success. The first loop stops each type and notes its file in toputinode, and later steps flush
// caches and drop the file references.
extern "C" int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *toputinode[MAXQUOTAS];

	// Usage without limits cannot be dropped, nor can suspending be mixed with turning off.
	if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
	    ((flags & DQUOT_SUSPENDED) && (flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED))))
		return -EINVAL;
	if (!sb_any_quota_loaded(sb))
		return 0;

	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		toputinode[cnt] = nullptr;
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_loaded(sb, cnt))
			continue;
		if (flags & DQUOT_SUSPENDED) {
			spin_lock(&dquot_state_lock);
			// The usage and limits bits stay set beside the suspended bit. They are how
			// dquot_resume later knows what to turn back on, and they keep the type loaded, so
			// that another load gets -EBUSY.
			dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
			spin_unlock(&dquot_state_lock);
		} else {
			spin_lock(&dquot_state_lock);
			dqopt->flags &= ~dquot_state_flag(flags, cnt);
			// Turning off a suspended type: its file was kept; let it go.
			if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
				dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
				spin_unlock(&dquot_state_lock);
				iput(dqopt->files[cnt]);
				dqopt->files[cnt] = nullptr;
				continue;
			}
			spin_unlock(&dquot_state_lock);
		}
		// Only the limits went: the type stays loaded.
		if (sb_has_quota_loaded(sb, cnt) && !(flags & DQUOT_SUSPENDED))
			continue;

		// The order matters: the inodes give up their references first, then the cached dquots of
		// the type are invalidated, then dirty file information is written, and only then may the
		// format free its private data. ops[cnt] is cleared last because the steps before it still
		// use it.
		remove_dquot_ref(sb, cnt);
		dquot_invalidate_type(sb, cnt);
		if (info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
		if (dqopt->ops[cnt]->free_file_info)
			dqopt->ops[cnt]->free_file_info(sb, cnt);
		toputinode[cnt] = dqopt->files[cnt];
		// A suspended type still counts as loaded, so its file stays in files[] for dquot_resume.
		// The format id in info[] is left alone for the same purpose, while flags and grace times
		// are read again on resume.
		if (!sb_has_quota_loaded(sb, cnt))
			dqopt->files[cnt] = nullptr;
		dqopt->info[cnt].dqi_flags = 0;
		dqopt->info[cnt].dqi_igrace = 0;
		dqopt->info[cnt].dqi_bgrace = 0;
		dqopt->ops[cnt] = nullptr;
	}

	// Volumes with hidden system files skip this, as user space does not access those files
	// directly. For ordinary files the quota data just written is pushed to the device, then the
	// stale pages of the file and the device's cached buffers are dropped, so that user space
	// reads the current contents.
	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		if (sb->s_op->sync_fs)
			sb->s_op->sync_fs(sb, 1);
		if (sb->s_bdev)
			sync_blockdev(sb->s_bdev);
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			// Suspended types are passed over here: they still count as loaded, and their files
			// must keep S_NOQUOTA until they are really turned off.
			if (!toputinode[cnt] || sb_has_quota_loaded(sb, cnt))
				continue;
			inode_lock(toputinode[cnt]);
			toputinode[cnt]->i_flags &= ~S_NOQUOTA;
			truncate_inode_pages(&toputinode[cnt]->i_data, 0);
			inode_unlock(toputinode[cnt]);
			mark_inode_dirty_sync(toputinode[cnt]);
		}
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	// On suspend the references taken at load stay with files[], so they must not be dropped here.
	if (flags & DQUOT_SUSPENDED)
		return 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (toputinode[cnt] && !sb_has_quota_loaded(sb, cnt))
			iput(toputinode[cnt]);
	return 0;
}

extern "C" int dquot_quota_off(struct super_block *sb, int type)
{
	return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

// Brings a type up in stages: check the state and the operations needed, let the format verify and
// read the file, publish the enable flags, then attach dquots to inodes already open for writing.
// files[type] has to be set beforehand if the quota lives in an inode, as dquot_load_quota_inode
// does. A suspended type is still loaded and gets -EBUSY; dquot_resume clears its flags first.
extern "C" int dquot_load_quota_sb(struct super_block *sb, int type, int format_id, unsigned int flags)
{
	struct quota_format_type *fmt = dquot_find_format(format_id);
	struct quota_info *dqopt = sb_dqopt(sb);
	int error;

	BUG_ON(flags & DQUOT_SUSPENDED);
	// Load, enable, disable and resume run with s_umount held for writing.
	if (WARN_ON_ONCE(down_read_trylock(&sb->s_umount))) {
		up_read(&sb->s_umount);
		return -EINVAL;
	}
	if (!fmt)
		return -ESRCH;
	// The quota file is read and written through the superblock's own operations. Project quota
	// also needs get_projid, without which an inode could not be matched to a project id.
	if (!sb->s_op->quota_write || !sb->s_op->quota_read ||
	    (type == PRJQUOTA && (!sb->dq_op || !sb->dq_op->get_projid)))
		return -EINVAL;
	// Limits cannot be enforced on usage that is not tracked, so a load with limits alone is
	// refused.
	if (!(flags & DQUOT_USAGE_ENABLED))
		return -EINVAL;
	if (sb_has_quota_loaded(sb, type))
		return -EBUSY;

	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		// What user space wrote to the file through the page cache reaches the device.
		sync_filesystem(sb);
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	error = -EINVAL;
	if (!fmt->qf_ops->check_quota_file(sb, type))
		goto out_fmt;
	// The operations and the format are stored before read_file_info, which works on this
	// superblock and type. If reading fails, out_fmt clears both again, and no enable flag has
	// been set by then.
	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	dqopt->info[type].dqi_fmt_id = format_id;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	error = dqopt->ops[type]->read_file_info(sb, type);
	if (error < 0)
		goto out_fmt;
	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE) {
		spin_lock(&dq_data_lock);
		dqopt->info[type].dqi_flags |= DQF_SYS_FILE;
		spin_unlock(&dq_data_lock);
	}
	// The flags go up only once the file information is in memory, and before the walk over open
	// inodes, so that an inode opened for writing meanwhile already meets an enabled type.
	spin_lock(&dquot_state_lock);
	dqopt->flags |= dquot_state_flag(flags, type);
	spin_unlock(&dquot_state_lock);

	error = add_dquot_ref(sb, type);
	if (error)
		dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	return error;
out_fmt:
	dqopt->ops[type] = nullptr;
	dqopt->info[type].dqi_format = nullptr;
	return error;
}

// Accepts only a good, regular, writable inode, and checks for a loaded type before it touches
// files[type], so the file of a running or suspended quota is never overwritten.
extern "C" int dquot_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);

	if (is_bad_inode(inode))
		return -EUCLEAN;
	if (!S_ISREG(inode->i_mode))
		return -EACCES;
	if (IS_RDONLY(inode))
		return -EROFS;
	if (sb_has_quota_loaded(sb, type))
		return -EBUSY;
	// files[type] holds a reference of its own, apart from the caller's. igrab fails when the
	// inode is already being freed.
	if (!igrab(inode))
		return -EIO;
	dqopt->files[type] = inode;
	if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
		// The quota file is never charged to anyone.
		inode_lock(inode);
		inode->i_flags |= S_NOQUOTA;
		inode_unlock(inode);
		// With S_NOQUOTA set no new dquots should be attached; those the inode picked up earlier,
		// while it was an ordinary file, are let go here.
		dquot_drop(inode);
	}
	int err = dquot_load_quota_sb(sb, type, format_id, flags);
	if (err) {
		if (!(dqopt->flags & DQUOT_QUOTA_SYS_FILE)) {
			inode_lock(inode);
			inode->i_flags &= ~S_NOQUOTA;
			inode_unlock(inode);
		}
		dqopt->files[type] = nullptr;
		iput(inode);
	}
	return err;
}

// Turns suspended types back on by a full new load. Types that are not suspended are skipped, so a
// call with -1 on a volume with nothing suspended returns 0.
extern "C" int dquot_resume(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;

	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_suspended(sb, cnt))
			continue;
		struct inode *inode = dqopt->files[cnt];
		// The kept reference moves to the local variable. dquot_load_quota_inode takes a new one
		// for files[], and the iput below then gives up the old one.
		dqopt->files[cnt] = nullptr;
		spin_lock(&dquot_state_lock);
		// The enable bits are saved before all state bits of the type are cleared. Without the
		// clearing the type would still count as loaded and the load would fail with -EBUSY.
		// dquot_generic_flag then turns the type's bits back into the plain flags that the load
		// functions take.
		unsigned int flags = dqopt->flags & dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
		dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
		spin_unlock(&dquot_state_lock);
		flags = dquot_generic_flag(flags, cnt);
		if (inode) {
			ret = dquot_load_quota_inode(inode, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
			iput(inode);
		} else {
			ret = dquot_load_quota_sb(sb, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
		}
	}
	return ret;
}

// The security check comes first, then the file must lie on the volume whose quota is being turned
// on; a path on another one gives -EXDEV.
extern "C" int dquot_quota_on(struct super_block *sb, int type, int format_id, const struct path *path)
{
	int error = security_quota_on(path->dentry);
	if (error)
		return error;
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	return dquot_load_quota_inode(d_inode(path->dentry), type, format_id,
				      DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

// Looks the name up directly under the root of the volume. A name that does not exist still yields
// a negative dentry, which is turned into -ENOENT and has to be put like any other.
extern "C" int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
	struct dentry *dentry = lookup_one_len_unlocked(qf_name, sb->s_root, (int)strlen(qf_name));
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	int error;
	if (d_really_is_negative(dentry)) {
		error = -ENOENT;
		goto out;
	}
	error = security_quota_on(dentry);
	if (!error)
		error = dquot_load_quota_inode(d_inode(dentry), type, format_id,
					       DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
out:
	dput(dentry);
	return error;
}

// On a type already loaded this just adds flag bits, and the inode and format id are then used for
// nothing but finding the superblock. This is why dquot_quota_enable_limits can pass 0 as the
// format id. Asking for a flag that is already set gives -EBUSY; no flags at all is a success that
// does nothing.
extern "C" int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	BUG_ON(flags & DQUOT_SUSPENDED);
	if (!flags)
		return 0;
	if (sb_has_quota_loaded(sb, type)) {
		// Only new flags may be added to a loaded type.
		if ((flags & DQUOT_USAGE_ENABLED) && sb_has_quota_usage_enabled(sb, type))
			return -EBUSY;
		if ((flags & DQUOT_LIMITS_ENABLED) && sb_has_quota_limits_enabled(sb, type))
			return -EBUSY;
		spin_lock(&dquot_state_lock);
		sb_dqopt(sb)->flags |= dquot_state_flag(flags, type);
		spin_unlock(&dquot_state_lock);
		return 0;
	}
	return dquot_load_quota_inode(inode, type, format_id, flags);
}

static const unsigned int qtype_enforce_flag[MAXQUOTAS] = {FS_QUOTA_UDQ_ENFD, FS_QUOTA_GDQ_ENFD, FS_QUOTA_PDQ_ENFD};

// Accounting bits are dropped from the request without an error, and a request that held nothing
// else gives -EINVAL. Enforcement can be added only to a type whose usage is already tracked.
extern "C" int dquot_quota_enable_limits(struct super_block *sb, unsigned int flags)
{
	int ret, type;
	// Only the enforcement of hidden system-file quotas may change from user space.
	if (!(sb_dqopt(sb)->flags & DQUOT_QUOTA_SYS_FILE))
		return -ENOSYS;
	flags &= ~(FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT);
	if (!flags)
		return -EINVAL;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag[type]))
			continue;
		if (!sb_has_quota_usage_enabled(sb, type)) {
			ret = -EINVAL;
			goto out_err;
		}
		ret = dquot_enable(sb_dqopt(sb)->files[type], type, 0, DQUOT_LIMITS_ENABLED);
		if (ret < 0)
			goto out_err;
	}
	return 0;
out_err:
	// Undoes the types enabled before the failing one, which is itself left out by the first
	// decrement. If user succeeded (type 0) and group failed (type 1), only user limits are turned
	// off again. -EBUSY, meaning already enforced, is reported as -EEXIST.
	for (type--; type >= 0; type--)
		if (flags & qtype_enforce_flag[type])
			dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
	return ret == -EBUSY ? -EEXIST : ret;
}

extern "C" int dquot_quota_disable_limits(struct super_block *sb, unsigned int flags)
{
	int ret, type;
	if (!(sb_dqopt(sb)->flags & DQUOT_QUOTA_SYS_FILE))
		return -ENOSYS;
	// Accounting of system-file quotas is the volume's feature; only enforcement goes.
	if (flags & (FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT))
		return -EOPNOTSUPP;
	// Types not enforced at present are taken out of the request. This gives -EEXIST when nothing
	// remains, and it also keeps the restore path from enabling limits that were off before the
	// call.
	for (type = 0; type < MAXQUOTAS; type++)
		if (!sb_has_quota_limits_enabled(sb, type))
			flags &= ~qtype_enforce_flag[type];
	if (!flags)
		return -EEXIST;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (flags & qtype_enforce_flag[type]) {
			ret = dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
			if (ret < 0)
				goto out_restore;
		}
	}
	return 0;
out_restore:
	for (type--; type >= 0; type--)
		if (flags & qtype_enforce_flag[type])
			dquot_enable(sb_dqopt(sb)->files[type], type, 0, DQUOT_LIMITS_ENABLED);
	return ret;
}

// Takes all values under dq_dqb_lock so that they belong to one moment. The space reported
// includes reservations: 6144 bytes in use and 4096 reserved give 10240.
static void do_get_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	memset(di, 0, sizeof(*di));
	spin_lock(&dquot->dq_dqb_lock);
	di->d_spc_hardlimit = dm->dqb_bhardlimit;
	di->d_spc_softlimit = dm->dqb_bsoftlimit;
	di->d_ino_hardlimit = dm->dqb_ihardlimit;
	di->d_ino_softlimit = dm->dqb_isoftlimit;
	di->d_space = dm->dqb_curspace + dm->dqb_rsvspace;
	di->d_ino_count = dm->dqb_curinodes;
	di->d_spc_timer = dm->dqb_btime;
	di->d_ino_timer = dm->dqb_itime;
	spin_unlock(&dquot->dq_dqb_lock);
}

extern "C" int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot))
		return (int)PTR_ERR(dquot);
	do_get_dqblk(dquot, di);
	dqput(dquot);
	return 0;
}

// Moves qid to the id found by the format before reading it, so the caller learns from qid which
// id the values in di belong to.
extern "C" int dquot_get_next_dqblk(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di)
{
	if (!sb->dq_op->get_next_id)
		return -ENOSYS;
	int err = sb->dq_op->get_next_id(sb, qid);
	if (err < 0)
		return err;
	return dquot_get_dqblk(sb, *qid, di);
}

#define VFS_QC_MASK (QC_SPACE | QC_SPC_SOFT | QC_SPC_HARD | QC_INO_COUNT | QC_INO_SOFT | QC_INO_HARD | QC_SPC_TIMER | QC_INO_TIMER)

// Changes only the fields named in d_fieldmask. Unknown fields and limits above the format's
// maximum are refused before anything is stored, so a failed call leaves the dquot as it was.
static int do_set_dqblk(struct dquot *dquot, struct qc_dqblk *di)
{
	struct mem_dqblk *dm = &dquot->dq_dqb;
	int check_blim = 0, check_ilim = 0;
	struct mem_dqinfo *dqi = &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type];

	if (di->d_fieldmask & ~VFS_QC_MASK)
		return -EINVAL;
	if (((di->d_fieldmask & QC_SPC_SOFT) && di->d_spc_softlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QC_SPC_HARD) && di->d_spc_hardlimit > (u64)dqi->dqi_max_spc_limit) ||
	    ((di->d_fieldmask & QC_INO_SOFT) && di->d_ino_softlimit > (u64)dqi->dqi_max_ino_limit) ||
	    ((di->d_fieldmask & QC_INO_HARD) && di->d_ino_hardlimit > (u64)dqi->dqi_max_ino_limit))
		return -ERANGE;

	spin_lock(&dquot->dq_dqb_lock);
	if (di->d_fieldmask & QC_SPACE) {
		// The caller gives the total including reservations, as do_get_dqblk reports it, so the
		// reserved part is taken off: a d_space of 10240 with 4096 reserved stores 6144.
		dm->dqb_curspace = (qsize_t)di->d_space - dm->dqb_rsvspace;
		check_blim = 1;
		// The DQ_LASTSET_B bits record which groups of values were set by hand, here and in the
		// branches below.
		set_bit(DQ_LASTSET_B + QIF_SPACE_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QC_SPC_SOFT)
		dm->dqb_bsoftlimit = (qsize_t)di->d_spc_softlimit;
	if (di->d_fieldmask & QC_SPC_HARD)
		dm->dqb_bhardlimit = (qsize_t)di->d_spc_hardlimit;
	if (di->d_fieldmask & (QC_SPC_SOFT | QC_SPC_HARD)) {
		check_blim = 1;
		set_bit(DQ_LASTSET_B + QIF_BLIMITS_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QC_INO_COUNT) {
		dm->dqb_curinodes = (qsize_t)di->d_ino_count;
		check_ilim = 1;
		set_bit(DQ_LASTSET_B + QIF_INODES_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QC_INO_SOFT)
		dm->dqb_isoftlimit = (qsize_t)di->d_ino_softlimit;
	if (di->d_fieldmask & QC_INO_HARD)
		dm->dqb_ihardlimit = (qsize_t)di->d_ino_hardlimit;
	if (di->d_fieldmask & (QC_INO_SOFT | QC_INO_HARD)) {
		check_ilim = 1;
		set_bit(DQ_LASTSET_B + QIF_ILIMITS_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QC_SPC_TIMER) {
		dm->dqb_btime = di->d_spc_timer;
		check_blim = 1;
		set_bit(DQ_LASTSET_B + QIF_BTIME_B, &dquot->dq_flags);
	}
	if (di->d_fieldmask & QC_INO_TIMER) {
		dm->dqb_itime = di->d_ino_timer;
		check_ilim = 1;
		set_bit(DQ_LASTSET_B + QIF_ITIME_B, &dquot->dq_flags);
	}
	if (check_blim) {
		// At or below the soft limit, or without one, no grace time runs, and even a timer given
		// in this call is reset to 0. Above it, a given timer is kept; otherwise a new grace
		// period starts now. With a soft limit of 8192, 6144 used and 4096 reserved, 10240 is
		// over, so dqb_btime becomes the current time plus dqi_bgrace.
		if (!dm->dqb_bsoftlimit || dm->dqb_curspace + dm->dqb_rsvspace <= dm->dqb_bsoftlimit) {
			dm->dqb_btime = 0;
			clear_bit(DQ_BLKS_B, &dquot->dq_flags);
		} else if (!(di->d_fieldmask & QC_SPC_TIMER)) {
			dm->dqb_btime = ktime_get_real_seconds() + dqi->dqi_bgrace;
		}
	}
	if (check_ilim) {
		if (!dm->dqb_isoftlimit || dm->dqb_curinodes <= dm->dqb_isoftlimit) {
			dm->dqb_itime = 0;
			clear_bit(DQ_INODES_B, &dquot->dq_flags);
		} else if (!(di->d_fieldmask & QC_INO_TIMER)) {
			dm->dqb_itime = ktime_get_real_seconds() + dqi->dqi_igrace;
		}
	}
	// DQ_FAKE_B marks a dquot without any limit. It has to be worked out again from all four
	// limits, because this call may have changed only some of them.
	if (dm->dqb_bhardlimit || dm->dqb_bsoftlimit || dm->dqb_ihardlimit || dm->dqb_isoftlimit)
		clear_bit(DQ_FAKE_B, &dquot->dq_flags);
	else
		set_bit(DQ_FAKE_B, &dquot->dq_flags);
	spin_unlock(&dquot->dq_dqb_lock);
	mark_dquot_dirty(dquot);
	return 0;
}

extern "C" int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di)
{
	struct dquot *dquot = dqget(sb, qid);
	if (IS_ERR(dquot))
		return (int)PTR_ERR(dquot);
	int rc = do_set_dqblk(dquot, di);
	dqput(dquot);
	return rc;
}

// Inactive types keep the zeros from the memset, so a type without QCI_ACCT_ENABLED is off. A
// suspended type is among them.
extern "C" int dquot_get_state(struct super_block *sb, struct qc_state *state)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	memset(state, 0, sizeof(*state));
	for (int type = 0; type < MAXQUOTAS; type++) {
		if (!sb_has_quota_active(sb, type))
			continue;
		struct qc_type_state *tstate = &state->s_state[type];
		struct mem_dqinfo *mi = &dqopt->info[type];
		tstate->flags = QCI_ACCT_ENABLED;
		spin_lock(&dq_data_lock);
		if (mi->dqi_flags & (1ul << DQF_SYS_FILE_B))
			tstate->flags |= QCI_SYSFILE;
		if (mi->dqi_flags & DQF_ROOT_SQUASH)
			tstate->flags |= QCI_ROOT_SQUASH;
		if (sb_has_quota_limits_enabled(sb, type))
			tstate->flags |= QCI_LIMITS_ENFORCED;
		tstate->spc_timelimit = mi->dqi_bgrace;
		tstate->ino_timelimit = mi->dqi_igrace;
		if (dqopt->files[type]) {
			tstate->ino = dqopt->files[type]->i_ino;
			tstate->blocks = dqopt->files[type]->i_blocks;
		}
		tstate->nextents = 1;
		spin_unlock(&dq_data_lock);
	}
	return 0;
}

// Checks everything before it changes anything: warning counts and realtime timers are not
// supported, and root squash is accepted only for the old format. The new values are set under
// dq_data_lock, but write_info is called after it is dropped, since writing to the file can sleep.
extern "C" int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii)
{
	struct mem_dqinfo *mi;
	if ((ii->i_fieldmask & QC_WARNS_MASK) || (ii->i_fieldmask & QC_RT_SPC_TIMER))
		return -EINVAL;
	if (!sb_has_quota_active(sb, type))
		return -ESRCH;
	mi = sb_dqopt(sb)->info + type;
	if (ii->i_fieldmask & QC_FLAGS) {
		if ((ii->i_flags & QCI_ROOT_SQUASH) && mi->dqi_format->qf_fmt_id != QFMT_VFS_OLD)
			return -EINVAL;
	}
	spin_lock(&dq_data_lock);
	if (ii->i_fieldmask & QC_SPC_TIMER)
		mi->dqi_bgrace = ii->i_spc_timelimit;
	if (ii->i_fieldmask & QC_INO_TIMER)
		mi->dqi_igrace = ii->i_ino_timelimit;
	if (ii->i_fieldmask & QC_FLAGS) {
		if (ii->i_flags & QCI_ROOT_SQUASH)
			mi->dqi_flags |= DQF_ROOT_SQUASH;
		else
			mi->dqi_flags &= ~DQF_ROOT_SQUASH;
	}
	spin_unlock(&dq_data_lock);
	mark_info_dirty(sb, type);
	return sb->dq_op->write_info(sb, type);
}

extern "C" {

// There is no get_projid here, so a volume that uses this table unchanged cannot load project
// quota: dquot_load_quota_sb refuses it with -EINVAL.
const struct dquot_operations dquot_operations = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_next_id = dquot_get_next_id,
};

const struct quotactl_ops dquot_quotactl_ops = {
	.quota_on = dquot_quota_on,
	.quota_off = dquot_quota_off,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
};

// For quotas in hidden system files: quota_enable and quota_disable, which switch only
// enforcement, take the place of quota_on and quota_off, as there is no path for user space to
// name.
const struct quotactl_ops dquot_quotactl_sysfile_ops = {
	.quota_enable = dquot_quota_enable_limits,
	.quota_disable = dquot_quota_disable_limits,
	.quota_sync = dquot_quota_sync,
	.set_info = dquot_set_dqinfo,
	.get_dqblk = dquot_get_dqblk,
	.get_nextdqblk = dquot_get_next_dqblk,
	.set_dqblk = dquot_set_dqblk,
	.get_state = dquot_get_state,
};
}
