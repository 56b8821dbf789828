// Overlay inodes: found again by their real inode, numbered as the layers allow, and the
// operations that are not directory operations (attributes, permissions, extended
// attributes, ACLs, symlinks), each passed to the real object under the mounter's
// credentials.
#include "overlayfs.h"

#include <ombri/capability.h>
#include <ombri/namei.h>
#include <ombri/posix_acl.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/string.h>
#include <uapi/ombri/stat.h>

namespace {

struct ovl_inode_key {
	struct inode *real;
};

// The inode cache hashes by the real inode's address and several addresses may share a bucket, so
// the full pointer is compared. ovl_inode_set stores it when the inode is inserted.
int ovl_inode_test(struct inode *inode, void *data) { return inode->i_private == data; }

int ovl_inode_set(struct inode *inode, void *data)
{
	inode->i_private = data;
	return 0;
}

// Tells whether a cached inode stands for the objects just looked up. A null dentry leaves its
// side unchecked, as when a lower alias finds a file that was already copied up.
bool ovl_verify_inode(struct inode *inode, struct dentry *lowerdentry, struct dentry *upperdentry)
{
	if (lowerdentry && ovl_lower_inode(inode) != d_inode(lowerdentry))
		return false;
	struct dentry *upper = ovl_inode_upper_dentry(inode);
	if (upperdentry && upper && d_inode(upper) != d_inode(upperdentry))
		return false;
	return true;
}

// Decides whether the lower inode is the cache key. That key survives copy-up, so the same overlay
// inode is found before and after; it is wrong where copy-up splits a lower hard link into
// separate files.
bool ovl_hash_bylower(struct super_block *sb, struct dentry *upper, struct dentry *lower, struct dentry *index)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	if (!lower)
		return false;
	if (index)
		return true;
	// Without an upper layer nothing is copied up, so hard links stay whole and can share an
	// inode.
	if (!ofs->upper_mnt)
		return true;
	// A lower file with two links and no upper is keyed by lower if an index directory exists,
	// otherwise not. Once it has an upper without an index, the answer is no either way.
	// Directories qualify unless they have an upper and nfs_export is on.
	if ((d_is_dir(lower) || d_inode(lower)->i_nlink == 1 || (!upper && ofs->indexdir)) &&
	    !(upper && ofs->config.nfs_export))
		return true;
	return false;
}

void ovl_map_ino(struct inode *inode, unsigned long ino, int fsid)
{
	struct ovl_fs *ofs = OVL_FS(inode->i_sb);
	if (ofs->same_sb_all) {
		inode->i_ino = ino;
		return;
	}
	// The number must leave the top xino_mode bits free. With xino_mode 8, fsid 2 and ino 0x1234,
	// the shift is 56 and the result 0x0200000000001234. A number using those bits falls through
	// to a generated one.
	if (ofs->xino_mode > 0 && !(ino >> (64 - ofs->xino_mode))) {
		inode->i_ino = ino | ((unsigned long)fsid << (64 - ofs->xino_mode));
		return;
	}
	inode->i_ino = get_next_ino();
}

// Fills the overlay part of a fresh inode. The upperdentry reference moves into it, whereas the
// lower inodes get references of their own through igrab.
void ovl_inode_init(struct inode *inode, struct ovl_inode_params *oip, unsigned long ino, int fsid)
{
	struct ovl_inode *oi = OVL_I(inode);
	if (oip->upperdentry)
		oi->__upperdentry = oip->upperdentry;
	if (oip->lowerpath && oip->lowerpath->dentry)
		oi->lower = igrab(d_inode(oip->lowerpath->dentry));
	if (oip->lowerdata)
		oi->lowerdata = igrab(d_inode(oip->lowerdata));
	ovl_map_ino(inode, ino, fsid);
}

const struct inode_operations ovl_file_inode_operations = {
	.permission = ovl_permission,
	.get_acl = ovl_get_acl,
	.setattr = ovl_setattr,
	.getattr = ovl_getattr,
	.listxattr = ovl_listxattr,
	.update_time = ovl_update_time,
};

const char *ovl_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	(void)inode;
	// A null dentry means an RCU path walk, where this may not sleep; -ECHILD makes the VFS retry
	// with references held.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	const char *p = vfs_get_link(ovl_real_dentry(dentry), done);
	ovl_creds_restore(old);
	return p;
}

const struct inode_operations ovl_symlink_inode_operations = {
	.get_link = ovl_get_link,
	.setattr = ovl_setattr,
	.getattr = ovl_getattr,
	.listxattr = ovl_listxattr,
	.update_time = ovl_update_time,
};

const struct inode_operations ovl_special_inode_operations = {
	.permission = ovl_permission,
	.get_acl = ovl_get_acl,
	.setattr = ovl_setattr,
	.getattr = ovl_getattr,
	.listxattr = ovl_listxattr,
	.update_time = ovl_update_time,
};

const struct address_space_operations ovl_aops = {};

// Hides the overlay's own bookkeeping attributes: reads report them as unsupported, and setting or
// removing them is refused.
int ovl_private_xattr_get(const struct xattr_handler *, struct dentry *, struct inode *, const char *, void *,
			  size_t)
{
	return -EOPNOTSUPP;
}

int ovl_private_xattr_set(const struct xattr_handler *, struct dentry *, struct inode *, const char *,
			  const void *, size_t, int)
{
	return -EPERM;
}

int ovl_xattr_get(const struct xattr_handler *, struct dentry *dentry, struct inode *inode, const char *name,
		  void *buffer, size_t size)
{
	(void)inode;
	struct dentry *real = ovl_real_dentry(dentry);
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	ssize_t res = vfs_getxattr(real, name, buffer, size);
	ovl_creds_restore(old);
	return (int)res;
}

// Sets an attribute, or removes it when value is null. The change goes to the upper, so the object
// is copied up first; from ovl_upper_write_begin on, exits pass through out to end the write.
int ovl_xattr_set(const struct xattr_handler *, struct dentry *dentry, struct inode *inode, const char *name,
		  const void *value, size_t size, int flags)
{
	struct dentry *upper;
	int err = ovl_upper_write_begin(dentry);
	if (err)
		return err;
	if (!value && !ovl_upper_dentry(dentry)) {
		// Removing what the lower does not have copies nothing up.
		const struct cred *old = ovl_override_creds(dentry->d_sb);
		// A null buffer of size 0 just asks whether the attribute exists; an error such as
		// -ENODATA is returned as the result of the removal.
		ssize_t res = vfs_getxattr(ovl_first_lower_dentry(dentry), name, nullptr, 0);
		ovl_creds_restore(old);
		if (res < 0) {
			err = (int)res;
			goto out;
		}
	}
	err = ovl_copy_up_dentry(dentry);
	if (err)
		goto out;
	// Looked up after copy-up, since before it there may be no upper dentry.
	upper = ovl_upper_dentry(dentry);
	{
		const struct cred *old = ovl_override_creds(dentry->d_sb);
		if (value)
			err = vfs_setxattr(upper, name, value, size, flags);
		else
			err = vfs_removexattr(upper, name);
		ovl_creds_restore(old);
	}
	// The attribute change updates the upper's ctime, which the overlay inode has to follow.
	ovl_copy_times(d_inode(upper), inode);
out:
	ovl_upper_write_end(dentry);
	return err;
}

const struct xattr_handler ovl_private_xattr_handler = {
	.prefix = OVL_XATTR_PREFIX,
	.get = ovl_private_xattr_get,
	.set = ovl_private_xattr_set,
};

const struct xattr_handler ovl_other_xattr_handler = {
	.prefix = "",
	.get = ovl_xattr_get,
	.set = ovl_xattr_set,
};

} // namespace

// The VFS tries handlers in this order up to nullptr, so names with OVL_XATTR_PREFIX are caught
// before ovl_xattr_get or ovl_xattr_set could pass them to the real object.
const struct xattr_handler *const ovl_xattr_handlers[] = {&ovl_private_xattr_handler, &ovl_other_xattr_handler,
							  nullptr};

void ovl_inode_init_ops(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	// Keeps generic code from stamping mtime and ctime here; they are copied from the real inode
	// instead.
	inode->i_flags |= S_NOCMTIME;
	// The lists belong to the real inodes, which copy-up and the other layers change:
	// a copy kept here would go stale.
	inode->i_acl = inode->i_default_acl = (struct posix_acl *)ACL_DONT_CACHE;
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ovl_file_inode_operations;
		inode->i_fop = &ovl_file_operations;
		inode->i_mapping->a_ops = &ovl_aops;
		break;
	case S_IFDIR:
		inode->i_op = &ovl_dir_inode_operations;
		inode->i_fop = &ovl_dir_operations;
		break;
	case S_IFLNK:
		inode->i_op = &ovl_symlink_inode_operations;
		break;
	// Devices, FIFOs and sockets: init_special_inode installs their file operations and rdev, so
	// their I/O does not go through ovl_file_operations.
	default:
		inode->i_op = &ovl_special_inode_operations;
		init_special_inode(inode, mode, rdev);
		break;
	}
}

// Allocates an inode for an object about to be created, with its operations set but no real object
// yet. Returns null when out of memory.
struct inode *ovl_inode_for_new(struct super_block *sb, umode_t mode, dev_t rdev)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		// Hashed later as a new object: a cached inode for the same upper is an error then.
		spin_lock(&inode->i_lock);
		inode->i_state |= I_CREATING;
		spin_unlock(&inode->i_lock);
		ovl_inode_init_ops(inode, mode, rdev);
	}
	return inode;
}

// Returns the overlay inode for an upper and/or lower object: a cached one, a new hashed one, or a
// private unhashed one. On success the upperdentry reference and the redirect string in oip are
// consumed. Failure gives an ERR_PTR.
struct inode *ovl_get_inode(struct super_block *sb, struct ovl_inode_params *oip)
{
	struct dentry *upperdentry = oip->upperdentry;
	struct ovl_path *lowerpath = oip->lowerpath;
	struct inode *realinode = upperdentry ? d_inode(upperdentry) : d_inode(lowerpath->dentry);
	struct dentry *lowerdentry = lowerpath ? lowerpath->dentry : nullptr;
	bool bylower = ovl_hash_bylower(sb, upperdentry, lowerdentry, oip->index);
	int fsid = bylower ? lowerpath->layer->fsid : 0;
	bool is_dir;
	unsigned long ino = 0;
	int err = -ENOMEM;
	struct inode *inode;

	// A negative upper dentry has no inode, so type, device and attributes come from the lower
	// one.
	if (!realinode)
		realinode = d_inode(lowerdentry);
	if (upperdentry || bylower) {
		struct inode *key = bylower ? d_inode(lowerdentry) : d_inode(upperdentry);
		// Directories start with link count 1, as their real count says nothing about a merged
		// view; other objects get theirs corrected by ovl_get_nlink below.
		unsigned int nlink = S_ISDIR(realinode->i_mode) ? 1 : realinode->i_nlink;
		if (oip->newinode) {
			inode = inode_insert5(oip->newinode, (unsigned long)key, ovl_inode_test, ovl_inode_set, key);
			if (inode != oip->newinode) {
				pr_ovl_warn("newly created inode found in cache (%pd2)\n", upperdentry);
				if (inode)
					iput(inode);
				err = -EEXIST;
				goto out_err;
			}
		} else {
			// Returns either a finished cached inode or a fresh one, locked with I_NEW; other
			// lookups of the same key wait until unlock_new_inode.
			inode = iget5_locked(sb, (unsigned long)key, ovl_inode_test, ovl_inode_set, key);
		}
		if (!inode)
			goto out_err;
		if (!(inode->i_state & I_NEW)) {
			// A cached inode must stand for the same real objects.
			if (!ovl_verify_inode(inode, lowerdentry, upperdentry)) {
				iput(inode);
				err = -ESTALE;
				goto out_err;
			}
			// The cached inode keeps what it already has, so the reference and string handed in
			// are released here. For a new inode they are stored instead.
			dput(upperdentry);
			kfree(oip->redirect);
			return inode;
		}
		if (!S_ISDIR(realinode->i_mode))
			nlink = ovl_get_nlink(lowerdentry, upperdentry, nlink);
		set_nlink(inode, nlink);
		// Taking the number from the key keeps it the same across copy-up when the key is the
		// lower inode.
		ino = key->i_ino;
	} else {
		// A lower hard link without an index: an inode of its own.
		inode = new_inode(sb);
		if (!inode)
			goto out_err;
		// This inode is not hashed, so another lookup of the same lower file makes another one,
		// though with the same real number as its source.
		ino = realinode->i_ino;
		fsid = lowerpath->layer->fsid;
	}
	ovl_inode_init_ops(inode, realinode->i_mode, realinode->i_rdev);
	ovl_inode_init(inode, oip, ino, fsid);
	if (upperdentry && ovl_dir_mark_is_set(upperdentry, OVL_XATTR_IMPURE))
		ovl_inode_flag_set(OVL_IMPURE, inode);
	if (oip->index)
		ovl_inode_flag_set(OVL_INDEX, inode);
	if (upperdentry) {
		// Negative is an error and positive means the upper holds metadata without data. At 0 the
		// data is there too, and OVL_UPPERDATA records it.
		err = ovl_check_metacopy_xattr(upperdentry);
		if (err < 0)
			goto out_err_inode;
		if (!err)
			ovl_inode_flag_set(OVL_UPPERDATA, inode);
	}
	if (bylower)
		ovl_inode_flag_set(OVL_CONST_INO, inode);
	is_dir = S_ISDIR(realinode->i_mode);
	// A directory merged from several layers may contain whiteouts, which readers then have to
	// filter out.
	if (is_dir && ((upperdentry && lowerdentry) || oip->numlower > 1))
		ovl_inode_flag_set(OVL_WHITEOUTS, inode);
	// A directory now purely upper may still hold whiteouts if it was once copied up; the origin
	// attribute is the trace of that. An error value is neither counted as an origin nor freed.
	if (is_dir && upperdentry && !lowerdentry) {
		struct ovl_fh *fh = ovl_get_fh(upperdentry, OVL_XATTR_ORIGIN);
		if (!IS_ERR_OR_NULL(fh))
			ovl_inode_flag_set(OVL_WHITEOUTS, inode);
		if (!IS_ERR(fh))
			kfree(fh);
	}
	OVL_I(inode)->redirect = oip->redirect;
	ovl_copyattr(realinode, inode);
	// Comes after the flags, redirect and attributes are in place, because waiting lookups use the
	// inode as soon as I_NEW is cleared.
	if (inode->i_state & I_NEW)
		unlock_new_inode(inode);
	return inode;

out_err_inode:
	if (inode->i_state & I_NEW)
		unlock_new_inode(inode);
	iput(inode);
out_err:
	pr_ovl_warn("failed to get inode (%i)\n", err);
	return (struct inode *)ERR_PTR(err);
}

// Checks the change against the overlay inode with the caller's credentials, copies up, then
// applies it to the upper as the mounter. The first check must stay outside the override, or the
// mounter's rights would decide.
int ovl_setattr(struct dentry *dentry, struct iattr *attr)
{
	int err = setattr_prepare(dentry, attr);
	if (err)
		return err;
	err = ovl_upper_write_begin(dentry);
	if (err)
		return err;
	if (attr->ia_valid & ATTR_SIZE) {
		struct inode *realinode = d_inode(ovl_real_dentry(dentry));
		err = -ETXTBSY;
		// A negative i_writecount means the file is being executed. It is tested on the current
		// real inode before copy-up, because a new upper file would not carry that count.
		if (atomic_read(&realinode->i_writecount) < 0)
			goto out_drop;
	}
	// A size change needs the data in the upper; other changes can do with metadata.
	err = (attr->ia_valid & ATTR_SIZE) ? ovl_copy_up_full(dentry) : ovl_copy_up_dentry(dentry);
	if (!err) {
		struct dentry *upper = ovl_upper_dentry(dentry);
		// notify_change does not accept a mode together with the kill bits. Dropping the mode lets
		// it work out the new one from the upper inode.
		if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID))
			attr->ia_valid &= ~ATTR_MODE;
		// notify_change requires the inode lock; holding it through ovl_copyattr also keeps the
		// copied attributes consistent.
		inode_lock(d_inode(upper));
		const struct cred *old = ovl_override_creds(dentry->d_sb);
		err = notify_change(upper, attr, nullptr);
		ovl_creds_restore(old);
		if (!err)
			ovl_copyattr(d_inode(upper), d_inode(dentry));
		inode_unlock(d_inode(upper));
	}
out_drop:
	ovl_upper_write_end(dentry);
	return err;
}

// Device and inode number as the overlay reports them: the real number on the overlay's
// device when every layer is one file system; with xino bits, the layer's file-system id in
// the top bits (a number already using them stays as it is); else directories take the
// overlay's own number and other objects keep their real values.
static void ovl_map_dev_ino(struct dentry *dentry, struct kstat *stat, int fsid)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	bool is_dir = S_ISDIR(dentry->d_inode->i_mode);
	if (ofs->same_sb_all) {
		stat->dev = dentry->d_sb->s_dev;
		return;
	}
	if (ofs->xino_mode > 0) {
		// With xino_mode 2 the shift is 62: ino 5 on fsid 1 becomes 0x4000000000000005. An ino of
		// 1 << 62 gives 1 after the shift, so it is left alone and a warning is logged.
		int shift = 64 - ofs->xino_mode;
		if (!(stat->ino >> shift)) {
			stat->ino |= (u64)fsid << shift;
			stat->dev = dentry->d_sb->s_dev;
			return;
		}
		pr_ovl_warn_ratelimited("inode number too big (%pd2, ino=%llu, xinobits=%d)\n", dentry,
					(unsigned long long)stat->ino, ofs->xino_mode);
	}
	if (is_dir) {
		stat->dev = dentry->d_sb->s_dev;
		stat->ino = d_inode(dentry)->i_ino;
	}
}

// Takes the attributes from the real object, then adjusts number, device, blocks and link count so
// that copy-up changes as little as possible for the user.
int ovl_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags)
{
	struct dentry *dentry = path->dentry;
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct path realpath;
	enum ovl_path_type type = ovl_real_path(dentry, &realpath);
	bool is_dir = S_ISDIR(d_inode(dentry)->i_mode);
	int fsid = 0;
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	int err = vfs_getattr(&realpath, stat, request_mask, flags);
	if (err)
		goto out;
	if (!is_dir || ofs->same_sb_all || ofs->xino_mode > 0) {
		if (!OVL_TYPE_UPPER(type)) {
			// A lower-only object keeps its lower number.
			fsid = OVL_E(dentry)->lowerstack[0].layer->fsid;
		} else if (OVL_TYPE_ORIGIN(type)) {
			struct kstat lowerstat;
			struct path lowerpath;
			ovl_first_lower_path(dentry, &lowerpath);
			// The link count is requested for non-directories alone, since the test below uses it
			// only for them.
			err = vfs_getattr(&lowerpath, &lowerstat, STATX_INO | STATX_BLOCKS | (!is_dir ? STATX_NLINK : 0),
					  flags);
			if (err)
				goto out;
			// The lower number is kept if it stays unique. Two links of one lower file, copied up
			// without an index, become two upper files; both showing the lower number would look
			// like one file, so nlink 2 keeps the upper's own number.
			if (ovl_inode_flag_test(OVL_INDEX, d_inode(dentry)) ||
			    (!(ofs->config.nfs_export && ofs->config.index) && (is_dir || lowerstat.nlink == 1))) {
				stat->ino = lowerstat.ino;
				fsid = OVL_E(dentry)->lowerstack[0].layer->fsid;
			}
			// An upper without data occupies hardly any blocks; the lower file's count reflects
			// the content.
			if (!ovl_upper_has_data(d_inode(dentry)))
				stat->blocks = lowerstat.blocks;
		}
	}
	ovl_map_dev_ino(dentry, stat, fsid);
	// A merged directory's subdirectories are not counted; 1 is the usual sign that the count
	// cannot be used to infer them.
	if (is_dir && OVL_TYPE_MERGE(type))
		stat->nlink = 1;
	if (!is_dir && ovl_inode_flag_test(OVL_INDEX, d_inode(dentry)))
		stat->nlink = d_inode(dentry)->i_nlink;
out:
	ovl_creds_restore(old);
	return err;
}

// Two checks have to pass: the caller's rights on the overlay inode, then the mounter's rights on
// the real one.
int ovl_permission(struct inode *inode, int mask)
{
	struct inode *upperinode = ovl_upper_inode(inode);
	struct inode *realinode = upperinode ? upperinode : ovl_lower_inode(inode);
	if (!realinode)
		return -ECHILD;
	int err = generic_permission(inode, mask);
	if (err)
		return err;
	const struct cred *old = ovl_override_creds(inode->i_sb);
	// For a lower file, MAY_WRITE | MAY_APPEND becomes MAY_READ, so a read-only lower layer does
	// not block the write. Special files keep the write check on the real inode.
	if (!upperinode && !special_file(realinode->i_mode) && (mask & MAY_WRITE)) {
		// A later copy-up needs only to read it.
		mask &= ~(MAY_WRITE | MAY_APPEND);
		mask |= MAY_READ;
	}
	err = inode_permission(realinode, mask);
	ovl_creds_restore(old);
	return err;
}

ssize_t ovl_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct dentry *real = ovl_real_dentry(dentry);
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	ssize_t res = vfs_listxattr(real, list, size);
	ovl_creds_restore(old);
	// With size 0 the unfiltered length is returned, which may exceed what a later call delivers.
	if (res <= 0 || size == 0)
		return res;
	// Asked after the credentials are restored, so it is the caller's capability that decides
	// about trusted attributes.
	bool admin = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	ssize_t len = res;
	char *s = list;
	while (len > 0) {
		// Names are NUL-terminated and packed. From trusted.b and user.a (10 + 7 = 17 bytes), a
		// caller without the capability gets 7: the second name moves to the front and s stays put
		// to examine it.
		size_t slen = strnlen(s, (size_t)len) + 1;
		// If no NUL is found, strnlen returns len and slen becomes len + 1, so a damaged list
		// stops here before len goes negative.
		if (WARN_ON(slen > (size_t)len))
			return -EIO;
		len -= (ssize_t)slen;
		if (ovl_is_private_xattr(s) ||
		    (!admin && strncmp(s, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN) == 0)) {
			res -= (ssize_t)slen;
			memmove(s, s + slen, (size_t)len);
		} else {
			s += slen;
		}
	}
	return res;
}

// Fetches the ACL from the current real inode; the reference get_acl returns passes to the caller.
struct posix_acl *ovl_get_acl(struct inode *inode, int type)
{
	struct inode *realinode = ovl_real_inode(inode);
	if (!realinode)
		return (struct posix_acl *)ERR_PTR(-ECHILD);
	const struct cred *old = ovl_override_creds(inode->i_sb);
	struct posix_acl *acl = get_acl(realinode, type);
	ovl_creds_restore(old);
	return acl;
}

// Called through touch_atime on the overlay. Access times are forwarded to the upper under its
// mount's atime rules, and the result is copied back. Other time updates are ignored, and a
// lower-only object keeps its atime.
int ovl_update_time(struct inode *inode, struct timespec64 *ts, int flags)
{
	(void)ts;
	if (flags & S_ATIME) {
		struct ovl_fs *ofs = OVL_FS(inode->i_sb);
		struct dentry *upper = ovl_inode_upper_dentry(inode);
		if (upper) {
			struct path upperpath = {.mnt = ofs->upper_mnt, .dentry = upper};
			touch_atime(&upperpath);
			inode->i_atime = d_inode(upper)->i_atime;
		}
	}
	return 0;
}
