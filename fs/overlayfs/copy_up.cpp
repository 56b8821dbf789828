// Copy-up: before a lower object changes, an upper object of the same type, attributes,
// extended attributes and data is built in the work directory and put in place under its
// upper parent (copied up first), recording the origin's handle.
#include "overlayfs.h"

#include <ombri/exportfs.h>
#include <ombri/file.h>
#include <ombri/namei.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/splice.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/stat.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "overlay."
#include <ombri/moduleparam.h>

namespace {

// One megabyte per splice bounds how long a large copy runs before it looks for a fatal signal
// again. A file of 2.5 MiB goes in steps of 1, 1 and 0.5 MiB.
constexpr loff_t kCopyChunk = 1 << 20;

bool ovl_check_copy_up;
} // namespace
module_param_named(check_copy_up, ovl_check_copy_up, bool, 0644);

namespace {

// State for copying up one object, filled by ovl_copy_up_one. The strings and dentries are
// borrowed except link, which is allocated there and freed at its end. stat describes the lower
// object, pstat the upper parent's times before the change.
struct ovl_copy_up_ctx {
	struct dentry *parent;
	struct dentry *dentry;
	struct path lowerpath;
	struct kstat stat;
	struct kstat pstat;
	const char *link;
	struct dentry *destdir;
	struct qstr destname;
	struct dentry *workdir;
	bool origin;
	bool indexed;
	bool metacopy;
};

int ovl_copy_up_data(const struct path *old_, const struct path *new_, loff_t len)
{
	// An empty file needs no data step, so neither side is opened.
	if (len == 0)
		return 0;
	struct file *old_file = ovl_real_path_open(old_, O_LARGEFILE | O_RDONLY);
	if (IS_ERR(old_file))
		return (int)PTR_ERR(old_file);
	struct file *new_file = ovl_real_path_open(new_, O_LARGEFILE | O_WRONLY);
	int error = 0;
	loff_t old_pos = 0, new_pos = 0;
	if (IS_ERR(new_file)) {
		error = (int)PTR_ERR(new_file);
		goto out_fput;
	}
	{
		// A clone shares the blocks and avoids copying. Anything but the full length, an error
		// included, falls through to the copy loop, which starts again from offset 0.
		loff_t cloned = vfs_clone_file_range(old_file, 0, new_file, 0, len, 0);
		if (cloned == len)
			goto out;
	}
	while (len) {
		size_t this_len = (size_t)(len < kCopyChunk ? len : kCopyChunk);
		if (signal_pending(current) && fatal_signal_pending(current)) {
			error = -EINTR;
			break;
		}
		long bytes = do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len, SPLICE_F_MOVE);
		if (bytes <= 0) {
			error = (int)bytes;
			break;
		}
		len -= bytes;
	}
out:
	// The data must be on disk before the copy is put in place, or a crash could leave an upper
	// file with missing content hiding the intact lower one.
	if (!error)
		error = vfs_fsync(new_file, 0);
	fput(new_file);
out_fput:
	fput(old_file);
	return error;
}

int ovl_set_size(struct dentry *upperdentry, struct kstat *stat)
{
	// Gives a metadata-only copy the lower file's size without any data. The caller must hold the
	// inode lock.
	struct iattr attr = {.ia_valid = ATTR_SIZE, .ia_size = stat->size};
	return notify_change(upperdentry, &attr, nullptr);
}

int ovl_set_attr(struct dentry *upperdentry, struct kstat *stat)
{
	int err = 0;
	// A symbolic link has no mode of its own to set. The times come last, after the mode and owner
	// changes, and the caller must hold the inode lock throughout.
	if (!S_ISLNK(stat->mode)) {
		struct iattr attr = {.ia_valid = ATTR_MODE, .ia_mode = stat->mode};
		err = notify_change(upperdentry, &attr, nullptr);
	}
	if (!err) {
		struct iattr attr = {.ia_valid = ATTR_UID | ATTR_GID, .ia_uid = stat->uid, .ia_gid = stat->gid};
		err = notify_change(upperdentry, &attr, nullptr);
	}
	if (!err) {
		struct iattr attr = {.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET};
		attr.ia_atime = stat->atime;
		attr.ia_mtime = stat->mtime;
		err = notify_change(upperdentry, &attr, nullptr);
	}
	return err;
}

void ovl_set_timestamps(struct dentry *upperdentry, struct kstat *stat)
{
	// Takes the inode lock itself, so it must not be called from ovl_set_attr, whose caller
	// already holds that lock. The result is dropped: times that could not be restored do not fail
	// a finished copy-up.
	struct iattr attr = {.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET};
	attr.ia_atime = stat->atime;
	attr.ia_mtime = stat->mtime;
	inode_lock(d_inode(upperdentry));
	notify_change(upperdentry, &attr, nullptr);
	inode_unlock(d_inode(upperdentry));
}

int ovl_copy_up_inode(struct ovl_copy_up_ctx *c, struct dentry *temp)
{
	int err;
	// Data goes first because writing to a file drops its capability attribute; copying the
	// extended attributes afterwards puts it on the finished file.
	if (S_ISREG(c->stat.mode) && !c->metacopy) {
		struct path upperpath = {.mnt = OVL_FS(c->dentry->d_sb)->upper_mnt, .dentry = temp};
		struct path datapath;
		ovl_lowerdata_path(c->dentry, &datapath);
		err = ovl_copy_up_data(&datapath, &upperpath, c->stat.size);
		if (err)
			return err;
	}
	err = ovl_xattrs_copy(c->lowerpath.dentry, temp);
	if (err)
		return err;
	if (c->origin) {
		err = ovl_store_origin(c->dentry, c->lowerpath.dentry, temp);
		if (err)
			return err;
	}
	// The mark tells later lookups that the data still has to come from the lower layer. It is set
	// while the object is under its temporary name, so an unmarked, dataless file never appears in
	// the upper tree.
	if (c->metacopy) {
		err = vfs_setxattr(temp, OVL_XATTR_METACOPY, nullptr, 0, 0);
		if (err)
			return err;
	}
	inode_lock(d_inode(temp));
	if (c->metacopy)
		err = ovl_set_size(temp, &c->stat);
	if (!err)
		err = ovl_set_attr(temp, &c->stat);
	inode_unlock(d_inode(temp));
	return err;
}

int ovl_install_upper(struct ovl_copy_up_ctx *c, struct dentry *temp, struct inode *udir, unsigned int flags)
{
	// The lookup needs the destination directory locked; both callers see to that. A flags value
	// of 1 links an unnamed temporary file into place, 0 renames one from the work directory.
	struct dentry *upper = lookup_one_len((const char *)c->destname.name, c->destdir, (int)c->destname.len);
	if (IS_ERR(upper))
		return (int)PTR_ERR(upper);
	int err;
	if (flags == 1)
		err = vfs_link(temp, udir, upper, nullptr);
	else
		err = vfs_rename(d_inode(c->workdir), temp, udir, upper, nullptr, 0);
	if (!err) {
		struct inode *inode = d_inode(c->dentry);
		// Set before the upper dentry is published, because ovl_copied_far_enough reads both
		// without the lock: whoever sees the upper then also sees that its data is there.
		if (!c->metacopy)
			ovl_mark_upper_data(inode);
		// After a link the new name is upper; after a rename the temp dentry itself has moved to
		// the destination, so that is the one to keep.
		ovl_inode_set_upper(inode, dget(flags == 1 ? upper : temp));
		if (S_ISDIR(inode->i_mode))
			ovl_inode_flag_set(OVL_WHITEOUTS, inode);
	}
	dput(upper);
	return err;
}

int ovl_copy_up_workdir(struct ovl_copy_up_ctx *c)
{
	struct inode *udir = d_inode(c->destdir);
	struct dentry *temp;
	struct cred *new_creds = nullptr;
	const struct cred *old_creds = nullptr;
	// Both directories stay locked from creation to rename, so the temporary object cannot be
	// moved or replaced in between.
	int err = ovl_lock_work_upper(c->workdir, c->destdir);
	if (err)
		return err;
	err = security_inode_copy_up(c->dentry, &new_creds);
	if (err < 0)
		goto out_unlock;
	// A security module may supply credentials for the new object. They apply to its creation
	// alone and are put back before any data is copied.
	if (new_creds)
		old_creds = override_creds(new_creds);
	{
		struct ovl_cattr cattr = {.hardlink = nullptr, .mode = (umode_t)(c->stat.mode & S_IFMT), .rdev = c->stat.rdev,
					  .link = c->link};
		// A directory starts closed to others; its mode is set once it is complete.
		if (S_ISDIR(c->stat.mode))
			cattr.mode |= 0700;
		else if (S_ISREG(c->stat.mode))
			cattr.mode |= 0600;
		temp = ovl_temp_create(c->workdir, &cattr);
	}
	if (new_creds) {
		revert_creds(old_creds);
		put_cred(new_creds);
	}
	err = (int)PTR_ERR(temp);
	if (IS_ERR(temp))
		goto out_unlock;
	err = ovl_copy_up_inode(c, temp);
	if (!err)
		err = ovl_install_upper(c, temp, udir, 0);
	// Removes the half-built object from the work directory; the upper tree has not been changed
	// at this point.
	if (err)
		ovl_cleanup(d_inode(c->workdir), temp);
	dput(temp);
out_unlock:
	unlock_rename(c->workdir, c->destdir);
	return err;
}

int ovl_copy_up_tmpfile(struct ovl_copy_up_ctx *c)
{
	struct inode *udir = d_inode(c->destdir);
	struct cred *new_creds = nullptr;
	const struct cred *old_creds = nullptr;
	int err = security_inode_copy_up(c->dentry, &new_creds);
	if (err < 0)
		return err;
	if (new_creds)
		old_creds = override_creds(new_creds);
	// The file has no name until it is linked, so a failure needs no cleanup beyond dput, and the
	// parent is locked only for the short linking step, not for the data copy.
	struct dentry *temp = vfs_tmpfile(c->workdir, S_IFREG | 0600, O_LARGEFILE | O_WRONLY);
	if (new_creds) {
		revert_creds(old_creds);
		put_cred(new_creds);
	}
	if (IS_ERR(temp))
		return (int)PTR_ERR(temp);
	err = ovl_copy_up_inode(c, temp);
	if (!err) {
		inode_lock_nested(udir, I_MUTEX_PARENT);
		err = ovl_install_upper(c, temp, udir, 1);
		inode_unlock(udir);
	}
	dput(temp);
	return err;
}

int ovl_do_copy_up(struct ovl_copy_up_ctx *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	// A hard link's origin would name only one of its names.
	c->origin = S_ISDIR(c->stat.mode) || c->stat.nlink == 1;
	// The parent is marked before the child arrives: a mark without such a child does no harm,
	// while an unmarked parent would be misjudged.
	int err = c->parent ? ovl_mark_impure(c->parent) : 0;
	if (err)
		return err;
	if (S_ISREG(c->stat.mode) && ofs->tmpfile)
		err = ovl_copy_up_tmpfile(c);
	else
		err = ovl_copy_up_workdir(c);
	if (err)
		return err;
	if (c->parent) {
		// Adding an entry changed the parent's times, though nothing changed from the user's view,
		// so the times saved earlier are put back.
		ovl_set_timestamps(c->destdir, &c->pstat);
		ovl_stack_upper_alias_set(c->dentry);
	}
	return 0;
}

bool ovl_need_meta_copy_up(struct dentry *dentry, umode_t mode, int flags)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	// Metadata alone is enough for a regular file when the option is on and the open neither
	// writes nor truncates. A chmod, with flags 0, qualifies; O_RDONLY | O_TRUNC does not.
	if (!ofs->config.metacopy || !S_ISREG(mode))
		return false;
	if (flags && ((OPEN_FMODE(flags) & FMODE_WRITE) || (flags & O_TRUNC)))
		return false;
	return true;
}

ssize_t ovl_getxattr_alloc(struct dentry *dentry, const char *name, char **value)
{
	// The first call only asks for the size. On success the caller owns *value and must kfree it;
	// on failure nothing is left allocated.
	ssize_t res = __vfs_getxattr(dentry, d_inode(dentry), name, nullptr, 0, XATTR_NOSECURITY);
	if (res < 0)
		return res;
	*value = (char *)kmalloc((size_t)res + 1, GFP_KERNEL);
	if (!*value)
		return -ENOMEM;
	res = __vfs_getxattr(dentry, d_inode(dentry), name, *value, (size_t)res, XATTR_NOSECURITY);
	if (res < 0) {
		kfree(*value);
		*value = nullptr;
	}
	return res;
}

// The data of a metadata-only upper, copied at last.
int ovl_copy_up_meta_inode_data(struct ovl_copy_up_ctx *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct path upperpath = {.mnt = ofs->upper_mnt, .dentry = ovl_upper_dentry(c->dentry)};
	struct path datapath;
	char *capability = nullptr;
	ssize_t cap_size = 0;
	ovl_lowerdata_path(c->dentry, &datapath);
	if (WARN_ON(!datapath.dentry))
		return -EIO;
	// With nothing to write, as after O_TRUNC, the capability is not disturbed and need not be
	// saved. A missing or unsupported attribute is no error and leaves capability null.
	if (c->stat.size) {
		cap_size = ovl_getxattr_alloc(upperpath.dentry, XATTR_NAME_CAPS, &capability);
		if (cap_size < 0 && cap_size != -ENODATA && cap_size != -EOPNOTSUPP)
			return (int)cap_size;
	}
	int err = ovl_copy_up_data(&datapath, &upperpath, c->stat.size);
	if (err)
		goto out;
	err = vfs_removexattr(upperpath.dentry, OVL_XATTR_METACOPY);
	if (err)
		goto out;
	// Writing the data dropped the capability: it comes back as it was.
	if (capability) {
		err = vfs_setxattr(upperpath.dentry, XATTR_NAME_CAPS, capability, (size_t)cap_size, 0);
		if (err)
			goto out;
	}
	ovl_mark_upper_data(d_inode(c->dentry));
out:
	kfree(capability);
	return err;
}

int ovl_copy_up_one(struct dentry *parent, struct dentry *dentry, int flags)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct ovl_copy_up_ctx ctx = {};
	ctx.parent = parent;
	ctx.dentry = dentry;
	int err;
	if (WARN_ON(!ofs->workdir))
		return -EROFS;
	ovl_first_lower_path(dentry, &ctx.lowerpath);
	err = vfs_getattr(&ctx.lowerpath, &ctx.stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
	if (err)
		return err;
	// Decided from the flags before the lock is taken. A write open therefore gets a full copy at
	// once, and the later data step finds nothing left to do.
	ctx.metacopy = ovl_need_meta_copy_up(dentry, ctx.stat.mode, flags);
	if (parent) {
		struct path parentpath;
		ovl_upper_path(parent, &parentpath);
		ctx.destdir = parentpath.dentry;
		ctx.destname = dentry->d_name;
		err = vfs_getattr(&parentpath, &ctx.pstat, STATX_ATIME | STATX_MTIME, AT_STATX_SYNC_AS_STAT);
		if (err)
			return err;
	}
	// The old content is about to be discarded, so copying it would be wasted work; size 0 makes
	// ovl_copy_up_data return at once.
	if (flags & O_TRUNC)
		ctx.stat.size = 0;
	if (S_ISLNK(ctx.stat.mode)) {
		DEFINE_DELAYED_CALL(done);
		const char *link = vfs_get_link(ctx.lowerpath.dentry, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
		// The link text may belong to the lower file system and is valid only until the delayed
		// call runs, so a private copy is made first.
		ctx.link = kstrdup(link, GFP_KERNEL);
		do_delayed_call(&done);
		if (!ctx.link)
			return -ENOMEM;
	}
	ctx.workdir = ofs->workdir;
	err = mutex_lock_interruptible(&OVL_I(d_inode(dentry))->lock);
	if (err)
		goto out_link;
	// Checked again under the lock, because another task may have copied the object up while this
	// one waited.
	if (!ovl_upper_dentry(dentry)) {
		err = ovl_do_copy_up(&ctx);
	}
	// Covers an upper that earlier got metadata only and is now being written or truncated.
	if (!err && (flags && ((OPEN_FMODE(flags) & FMODE_WRITE) || (flags & O_TRUNC))) &&
	    !ovl_upper_has_data(d_inode(dentry)))
		err = ovl_copy_up_meta_inode_data(&ctx);
	mutex_unlock(&OVL_I(d_inode(dentry))->lock);
out_link:
	kfree(ctx.link);
	return err;
}

bool ovl_open_need_copy_up(struct dentry *dentry, int flags)
{
	if (special_file(d_inode(dentry)->i_mode))
		return false;
	if (!(OPEN_FMODE(flags) & FMODE_WRITE) && !(flags & O_TRUNC))
		return false;
	// False once the data is already above, so repeated write opens cost no mount write access.
	return !ovl_upper_has_data(d_inode(dentry));
}

bool ovl_copied_far_enough(struct dentry *dentry, int flags)
{
	if (!ovl_upper_dentry(dentry))
		return false;
	// An upper without data is enough for reading and attribute changes, but not for an open that
	// writes or truncates.
	if (flags && ((OPEN_FMODE(flags) & FMODE_WRITE) || (flags & O_TRUNC)))
		return ovl_upper_has_data(d_inode(dentry));
	return true;
}

} // namespace

int ovl_copy_up_for_open(struct dentry *dentry, int flags)
{
	int err = 0;
	if (WARN_ON(!d_inode(dentry)))
		return -EIO;
	if (WARN_ON(d_is_dir(dentry) && (dentry->d_flags & DCACHE_DISCONNECTED)))
		return -EIO;
	const struct cred *old_cred = ovl_override_creds(dentry->d_sb);
	// Each pass copies one object, starting at the top. For a/b/f with nothing but the root above,
	// the passes copy a, then b, then f, and a fourth finds f done and stops.
	while (!err) {
		struct dentry *next, *parent = nullptr;
		if (ovl_copied_far_enough(dentry, flags))
			break;
		next = dget(dentry);
		// The topmost ancestor whose parent has an upper.
		for (;;) {
			parent = dget_parent(next);
			if (ovl_upper_dentry(parent))
				break;
			dput(next);
			next = parent;
		}
		// The open flags concern the target alone; its ancestors are directories and are copied
		// with none.
		err = ovl_copy_up_one(parent, next, next == dentry ? flags : 0);
		dput(parent);
		dput(next);
	}
	ovl_creds_restore(old_cred);
	return err;
}

int ovl_copy_up_dentry(struct dentry *dentry) { return ovl_copy_up_for_open(dentry, 0); }

// O_WRONLY here opens nothing; it makes the copy include the data, where ovl_copy_up_dentry may
// stop at metadata.
int ovl_copy_up_full(struct dentry *dentry) { return ovl_copy_up_for_open(dentry, O_WRONLY); }

int ovl_copy_up_on_open(struct dentry *dentry, int flags)
{
	if (!ovl_open_need_copy_up(dentry, flags))
		return 0;
	// Write access to the upper mount spans the whole chain of copies and is dropped whether or
	// not they succeed.
	int err = ovl_upper_write_begin(dentry);
	if (err)
		return err;
	err = ovl_copy_up_for_open(dentry, flags);
	ovl_upper_write_end(dentry);
	return err;
}

struct ovl_fh *ovl_fh_from_real(struct dentry *real, bool is_upper)
{
	u32 words[OVL_FH_MAX_FID / 4];
	int dwords = OVL_FH_MAX_FID / 4;
	int type = exportfs_encode_fh(real, (struct fid *)words, &dwords, 0);
	// The encoder counts in 32-bit words: 3 words make 12 bytes. The length field is a single
	// byte, so header and handle together must fit in it.
	int bytes = dwords << 2;
	if (WARN_ON(type < 0 || bytes > OVL_FH_MAX_FID || type == FILEID_INVALID))
		return (struct ovl_fh *)ERR_PTR(-EIO);
	struct ovl_fh *fh = (struct ovl_fh *)kzalloc(OVL_FH_HEADER + (size_t)bytes, GFP_KERNEL);
	if (!fh)
		return (struct ovl_fh *)ERR_PTR(-ENOMEM);
	fh->version = OVL_FH_VERSION;
	fh->magic = OVL_FH_MAGIC;
	fh->type = (u8)type;
	fh->flags = is_upper ? OVL_FH_FLAG_PATH_UPPER : 0;
	fh->len = (u8)(OVL_FH_HEADER + bytes);
	memcpy(fh->uuid, real->d_sb->s_uuid, sizeof(fh->uuid));
	memcpy(fh->fid, words, (size_t)bytes);
	return fh;
}

int ovl_store_origin(struct dentry *dentry, struct dentry *lower, struct dentry *upper)
{
	struct ovl_fh *fh = nullptr;
	// A lower that cannot decode handles gets an empty origin: copied up, origin unknown.
	if (ovl_fh_decodable(lower->d_sb)) {
		fh = ovl_fh_from_real(lower, false);
		if (IS_ERR(fh))
			return (int)PTR_ERR(fh);
	}
	int err = ovl_upper_set_mark(dentry, upper, OVL_XATTR_ORIGIN, fh, fh ? fh->len : 0, 0);
	kfree(fh);
	return err;
}

int ovl_xattrs_copy(struct dentry *old_, struct dentry *new_)
{
	if (!(d_inode(old_)->i_opflags & IOP_XATTR) || !(d_inode(new_)->i_opflags & IOP_XATTR))
		return 0;
	// A file system without extended attributes, or a file with none, counts as a successful copy.
	ssize_t list_size = vfs_listxattr(old_, nullptr, 0);
	if (list_size <= 0)
		return list_size == -EOPNOTSUPP ? 0 : (int)list_size;
	char *buf = (char *)kzalloc((size_t)list_size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	list_size = vfs_listxattr(old_, buf, (size_t)list_size);
	int error = 0;
	void *value = nullptr;
	size_t value_size = 0;
	if (list_size <= 0) {
		error = (int)list_size;
		goto out;
	}
	// The list is a run of null-terminated names, and list_size counts the bytes left. A name
	// running past the end means a broken list and gives -EIO instead of a read beyond the buffer.
	for (char *name = buf; list_size; name += strlen(name) + 1) {
		size_t slen = strnlen(name, (size_t)list_size) + 1;
		if (WARN_ON(slen > (size_t)list_size)) {
			error = -EIO;
			break;
		}
		list_size -= (ssize_t)slen;
		// The overlay's own marks describe the lower object's place in its layer and would be
		// wrong on the copy.
		if (ovl_is_private_xattr(name))
			continue;
		error = security_inode_copy_up_xattr(name);
		if (error < 0 && error != -EOPNOTSUPP)
			break;
		// A result of 1 asks for this attribute to be left out, which is not an error; -EOPNOTSUPP
		// means no opinion, and the attribute is copied.
		if (error == 1) {
			error = 0;
			continue;
		}
	retry:
		// One buffer serves all values and only grows. A first value of 20 bytes reports its size
		// against the empty buffer, which grows to 20, and is read again. A later one of 30 gives
		// -ERANGE, is measured, and grows it to 30.
		ssize_t size = vfs_getxattr(old_, name, value, value_size);
		if (size == -ERANGE)
			size = vfs_getxattr(old_, name, nullptr, 0);
		if (size < 0) {
			error = (int)size;
			break;
		}
		if ((size_t)size > value_size) {
			void *nv = krealloc(value, (size_t)size, GFP_KERNEL);
			if (!nv) {
				error = -ENOMEM;
				break;
			}
			value = nv;
			value_size = (size_t)size;
			goto retry;
		}
		error = vfs_setxattr(new_, name, value, (size_t)size, 0);
		if (error)
			break;
	}
	kfree(value);
out:
	kfree(buf);
	return error;
}
