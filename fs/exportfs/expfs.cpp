// File handles: encoding an inode into a handle (the file system's own form, or the default
// one by inode number and generation) and decoding a handle back into a dentry that is
// connected to the root of its file system, reconnecting directories the dentry cache has
// lost on the way.
#include <ombri/exportfs.h>

#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/stat.h>
#include <ombri/string.h>

static const struct export_operations *export_ops_of(const struct super_block *sb)
{
	return (const struct export_operations *)sb->s_export_op;
}

static int exportfs_encode_default(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
	int max = *max_len;
	if (parent && max < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (max < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (parent) {
		fid->i32.parent_ino = (u32)parent->i_ino;
		fid->i32.parent_gen = parent->i_generation;
		*max_len = 4;
		return FILEID_INO32_GEN_PARENT;
	}
	*max_len = 2;
	return FILEID_INO32_GEN;
}

extern "C" int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
	const struct export_operations *nop = export_ops_of(inode->i_sb);
	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	return exportfs_encode_default(inode, fid, max_len, parent);
}
EXPORT_SYMBOL_GPL(exportfs_encode_inode_fh);

extern "C" int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
	struct dentry *p = NULL;
	struct inode *parent = NULL;
	// A directory's handle never names its parent: the directory can find it itself.
	if (connectable && !S_ISDIR(d_inode(dentry)->i_mode)) {
		p = dget_parent(dentry);
		parent = d_inode(p);
	}
	int type = exportfs_encode_inode_fh(d_inode(dentry), fid, max_len, parent);
	dput(p);
	return type;
}
EXPORT_SYMBOL_GPL(exportfs_encode_fh);

static bool exportfs_marked(struct dentry *dentry) { return READ_ONCE(dentry->d_flags) & DCACHE_DISCONNECTED; }

// The dentry itself when acceptable, else another alias of its inode that is; the dentry's
// reference passes to the answer, or is kept when there is none.
static struct dentry *exportfs_acceptable_alias(struct dentry *result, int (*acceptable)(void *, struct dentry *),
						void *context)
{
	if (acceptable(context, result))
		return result;
	struct inode *inode = result->d_inode;
	struct dentry *toput = NULL;
	spin_lock(&inode->i_lock);
	struct dentry *dentry;
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		dget(dentry);
		spin_unlock(&inode->i_lock);
		if (toput)
			dput(toput);
		if (dentry != result && acceptable(context, dentry)) {
			dput(result);
			return dentry;
		}
		spin_lock(&inode->i_lock);
		toput = dentry;
	}
	spin_unlock(&inode->i_lock);
	if (toput)
		dput(toput);
	return NULL;
}

// Walking up through marked dentries reaches an unmarked one: the chain is connected.
static bool exportfs_is_connected(struct dentry *dentry)
{
	bool connected = true;
	dget(dentry);
	while (exportfs_marked(dentry)) {
		struct dentry *parent = dget_parent(dentry);
		if (parent == dentry) {
			connected = false;
			dput(parent);
			break;
		}
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
	return connected;
}

static void exportfs_mark_connected(struct dentry *dentry)
{
	dget(dentry);
	while (exportfs_marked(dentry)) {
		struct dentry *parent = dget_parent(dentry);
		// The super block's root is never marked: a marked root here is a dentry cache root.
		WARN_ON_ONCE(IS_ROOT(dentry));
		spin_lock(&dentry->d_lock);
		dentry->d_flags &= ~DCACHE_DISCONNECTED;
		spin_unlock(&dentry->d_lock);
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

struct exportfs_child_name_search {
	struct dir_context ctx;
	char *name;
	u64 ino;
	int found;
	int sequence;
};

static int exportfs_filldir_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino,
				unsigned int d_type)
{
	struct exportfs_child_name_search *buf = container_of(ctx, struct exportfs_child_name_search, ctx);
	buf->sequence++;
	if (buf->ino == ino && len >= 0 && len <= NAME_MAX) {
		memcpy(buf->name, name, (size_t)len);
		buf->name[len] = '\0';
		buf->found = 1;
		return -EEXIST; // found: the iteration stops here
	}
	return 0;
}

// The name under which `child` sits in directory `dir`, by a search of its entries for the
// child's inode number.
static int exportfs_get_name_default(struct vfsmount *mnt, struct dentry *dentry, char *name, struct dentry *child)
{
	struct inode *dir = dentry->d_inode;
	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fop)
		return -EINVAL;

	struct kstat stat;
	struct path child_path = {mnt, child};
	int error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, AT_STATX_SYNC_AS_STAT);
	if (error)
		return error;

	struct path path = {mnt, dentry};
	struct file *file = dentry_open(&path, O_RDONLY, current_cred());
	if (IS_ERR(file))
		return PTR_ERR(file);
	error = -EINVAL;
	if (!file->f_op->iterate && !file->f_op->iterate_shared)
		goto out_close;

	{
		struct exportfs_child_name_search buffer = {};
		buffer.ctx.actor = exportfs_filldir_one;
		buffer.name = name;
		buffer.ino = stat.ino;
		for (;;) {
			int old_seq = buffer.sequence;
			error = iterate_dir(file, &buffer.ctx);
			if (buffer.found) {
				error = 0;
				break;
			}
			if (error < 0)
				break;
			error = -ENOENT;
			if (old_seq == buffer.sequence)
				break;
		}
	}
out_close:
	fput(file);
	return error;
}

static int exportfs_name_of_child(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = export_ops_of(child->d_sb);
	if (nop && nop->get_name)
		return nop->get_name(dir, name, child);
	return exportfs_get_name_default(mnt, dir, name, child);
}

// One step up from a directory the dentry cache holds as a root of its own: the parent
// from the file system, and our name in it looked up, which splices our dentry into place.
// NULL when the entry turned out to be connected meanwhile.
static struct dentry *exportfs_step_reconnect(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	const struct export_operations *nop = export_ops_of(mnt->mnt_sb);
	inode_lock(dentry->d_inode);
	struct dentry *parent = nop->get_parent ? nop->get_parent(dentry) : (struct dentry *)ERR_PTR(-EACCES);
	inode_unlock(dentry->d_inode);
	if (IS_ERR(parent))
		return parent;
	if (!parent)
		return (struct dentry *)ERR_PTR(-ESTALE);

	int err = exportfs_name_of_child(mnt, parent, nbuf, dentry);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err) {
		dput(parent);
		return (struct dentry *)ERR_PTR(err);
	}
	{
		struct dentry *tmp = lookup_one_len_unlocked(nbuf, parent, (int)strlen(nbuf));
		if (IS_ERR(tmp)) {
			dput(parent);
			return tmp;
		}
		if (tmp != dentry) {
			// The name leads elsewhere now: a rename moved our entry after the search.
			dput(tmp);
			goto out_reconnected;
		}
		dput(tmp);
	}
	if (IS_ROOT(dentry)) {
		dput(parent);
		return (struct dentry *)ERR_PTR(-ESTALE);
	}
	return parent;

out_reconnected:
	dput(parent);
	if (exportfs_is_connected(dentry))
		return NULL;
	return (struct dentry *)ERR_PTR(-ESTALE);
}

static int exportfs_path_reconnect(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry = dget(target_dir);
	while (exportfs_marked(dentry)) {
		struct dentry *parent;
		if (IS_ROOT(dentry))
			parent = exportfs_step_reconnect(mnt, dentry, nbuf);
		else
			parent = dget_parent(dentry);
		if (!parent)
			break;
		dput(dentry);
		if (IS_ERR(parent))
			return (int)PTR_ERR(parent);
		dentry = parent;
	}
	dput(dentry);
	exportfs_mark_connected(target_dir);
	return 0;
}

extern "C" struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
					     int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = export_ops_of(mnt->mnt_sb);
	if (!nop || !nop->fh_to_dentry)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (PTR_ERR(result) == -ENOMEM)
		return result;
	if (IS_ERR_OR_NULL(result))
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (!acceptable)
		return result;

	char nbuf[NAME_MAX + 1];
	int err;
	if (d_is_dir(result)) {
		if (exportfs_marked(result)) {
			err = exportfs_path_reconnect(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	{
		struct dentry *alias = exportfs_acceptable_alias(result, acceptable, context);
		if (alias)
			return alias;
	}
	// Find the file again below its parent: its name there gives a connected dentry.
	err = -ESTALE;
	if (!nop->fh_to_parent)
		goto err_result;
	{
		struct dentry *target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
		if (!target_dir)
			goto err_result;
		err = PTR_ERR(target_dir);
		if (IS_ERR(target_dir))
			goto err_result;

		err = exportfs_path_reconnect(mnt, target_dir, nbuf);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		err = exportfs_name_of_child(mnt, target_dir, nbuf, result);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		inode_lock(target_dir->d_inode);
		struct dentry *nresult = lookup_one_len(nbuf, target_dir, (int)strlen(nbuf));
		if (!IS_ERR(nresult) && unlikely(nresult->d_inode != result->d_inode)) {
			dput(nresult);
			nresult = (struct dentry *)ERR_PTR(-ESTALE);
		}
		inode_unlock(target_dir->d_inode);
		dput(target_dir);
		err = PTR_ERR(nresult);
		if (IS_ERR(nresult))
			goto err_result;
		dput(result);
		result = nresult;
	}
	{
		struct dentry *alias = exportfs_acceptable_alias(result, acceptable, context);
		if (!alias) {
			err = -EACCES;
			goto err_result;
		}
		return alias;
	}

err_result:
	dput(result);
	if (err != -ENOMEM)
		err = -ESTALE;
	return (struct dentry *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(exportfs_decode_fh);
