// What every overlay operation shares: the credential switch, the choice of the real object
// behind an overlay object, the entry and inode flags, the marks kept in upper extended
// attributes and the persistent link count of indexed hard links.
#include "overlayfs.h"

#include <ombri/exportfs.h>
#include <ombri/file.h>
#include <ombri/namei.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/bitops.h>
#include <uapi/ombri/fcntl.h>
#include <asm/barrier.h>

// Finds, for an overlay dentry or inode, the object that stands for it: the upper one once its
// pointer is published, otherwise the first lower. ovl_inode_set_upper stores that pointer with
// release and ovl_inode_upper_dentry loads it with acquire, so the path, type and inode helpers
// built on it need no lock. Facts that must outlast memory go to extended attributes of the upper
// through ovl_upper_set_mark, which stops trying once the file system refuses. Credential switch,
// upper write access and the link-count section come as begin and end pairs that the caller must
// balance.
const struct cred *ovl_override_creds(struct super_block *sb)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	if (!ofs->config.override_creds)
		return nullptr;
	return override_creds(ofs->creator_cred);
}

// Null means the switch is configured off, so a caller can hand back whatever ovl_override_creds
// returned without testing it.
void ovl_creds_restore(const struct cred *old)
{
	if (old)
		revert_creds(old);
}

int ovl_upper_write_begin(struct dentry *dentry)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	// Without an upper mount there is nowhere to write. Only a return of 0 has taken write access
	// and must be matched by ovl_upper_write_end.
	if (!ofs->upper_mnt)
		return -EROFS;
	return mnt_want_write(ofs->upper_mnt);
}

void ovl_upper_write_end(struct dentry *dentry) { mnt_drop_write(OVL_FS(dentry->d_sb)->upper_mnt); }

struct super_block *ovl_shared_sb(struct super_block *sb)
{
	return OVL_FS(sb)->shared_sb;
}

// Three answers: 0 for a file system that cannot decode handles, 1 for one that decodes them and
// brings no encoder, -1 for one that decodes them and has an encoder of its own.
int ovl_fh_decodable(struct super_block *sb)
{
	const struct export_operations *op = (const struct export_operations *)sb->s_export_op;
	if (!op || !op->fh_to_dentry)
		return 0;
	return op->encode_fh ? -1 : 1;
}

struct dentry *ovl_index_dir_of(struct super_block *sb) { return OVL_FS(sb)->indexdir; }

bool ovl_indexes_everything(struct super_block *sb)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	return ofs->config.nfs_export && ofs->config.index;
}

struct ovl_entry *ovl_layer_stack_alloc(unsigned int numlower)
{
	// Header and lower array share one zeroed block; for numlower 0 the size is that of the header
	// alone. The numlower member stays 0 until the caller sets it.
	size_t size = offsetof(struct ovl_entry, lowerstack[numlower]);
	return (struct ovl_entry *)kzalloc(size, GFP_KERNEL);
}

bool ovl_dentry_revalidates(struct dentry *dentry)
{
	return dentry->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_REAL);
}

bool ovl_dentry_unsupported(struct dentry *dentry)
{
	return dentry->d_flags & (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

// The result is a set of bits. Three lower directories without an upper give MERGE alone; an upper
// directory over one lower gives UPPER and MERGE, plus ORIGIN if the inode carries OVL_CONST_INO;
// an upper with nothing below is plain UPPER, and a single lower is 0.
enum ovl_path_type ovl_path_type(struct dentry *dentry)
{
	struct ovl_entry *oe = OVL_E(dentry);
	int type = 0;
	if (ovl_upper_dentry(dentry)) {
		type = __OVL_PATH_UPPER;
		if (oe->numlower) {
			if (ovl_inode_flag_test(OVL_CONST_INO, d_inode(dentry)))
				type |= __OVL_PATH_ORIGIN;
			// A regular file whose upper still lacks its data needs the lower for its content, so
			// it counts as merged just as a directory does.
			if (d_is_dir(dentry) || !ovl_upper_has_data(d_inode(dentry)))
				type |= __OVL_PATH_MERGE;
		}
	} else if (oe->numlower > 1) {
		type |= __OVL_PATH_MERGE;
	}
	return (enum ovl_path_type)type;
}

void ovl_upper_path(struct dentry *dentry, struct path *path)
{
	path->mnt = OVL_FS(dentry->d_sb)->upper_mnt;
	path->dentry = ovl_upper_dentry(dentry);
}

// With no lower, both members come back null. No reference is taken on mount or dentry: the caller
// borrows them from the overlay entry.
void ovl_first_lower_path(struct dentry *dentry, struct path *path)
{
	struct ovl_entry *oe = OVL_E(dentry);
	if (oe->numlower) {
		path->mnt = oe->lowerstack[0].layer->mnt;
		path->dentry = oe->lowerstack[0].dentry;
	} else {
		*path = (struct path){};
	}
}

// Takes the last slot of the stack instead of the first: slot 2 when numlower is 3, and the same
// slot 0 when it is 1.
void ovl_lowerdata_path(struct dentry *dentry, struct path *path)
{
	struct ovl_entry *oe = OVL_E(dentry);
	if (oe->numlower) {
		path->mnt = oe->lowerstack[oe->numlower - 1].layer->mnt;
		path->dentry = oe->lowerstack[oe->numlower - 1].dentry;
	} else {
		*path = (struct path){};
	}
}

enum ovl_path_type ovl_real_path(struct dentry *dentry, struct path *path)
{
	// The type is computed first and decides the path, so the two agree even if copy-up publishes
	// an upper in between.
	enum ovl_path_type type = ovl_path_type(dentry);
	if (!OVL_TYPE_UPPER(type))
		ovl_first_lower_path(dentry, path);
	else
		ovl_upper_path(dentry, path);
	return type;
}

struct dentry *ovl_inode_upper_dentry(struct inode *inode)
{
	// Published once by copy-up, after the upper is complete.
	return smp_load_acquire(&OVL_I(inode)->__upperdentry);
}

struct dentry *ovl_upper_dentry(struct dentry *dentry)
{
	// A negative dentry has no inode, and the upper pointer lives in the inode.
	if (!d_inode(dentry))
		return nullptr;
	return ovl_inode_upper_dentry(d_inode(dentry));
}

struct dentry *ovl_first_lower_dentry(struct dentry *dentry)
{
	struct ovl_entry *oe = OVL_E(dentry);
	return oe->numlower ? oe->lowerstack[0].dentry : nullptr;
}

struct dentry *ovl_lowerdata_dentry(struct dentry *dentry)
{
	struct ovl_entry *oe = OVL_E(dentry);
	return oe->numlower ? oe->lowerstack[oe->numlower - 1].dentry : nullptr;
}

struct dentry *ovl_real_dentry(struct dentry *dentry)
{
	// Loaded once into a local, so that the test and the result cannot see different values.
	struct dentry *upper = ovl_upper_dentry(dentry);
	return upper ? upper : ovl_first_lower_dentry(dentry);
}

struct inode *ovl_upper_inode(struct inode *inode)
{
	struct dentry *upper = ovl_inode_upper_dentry(inode);
	return upper ? d_inode(upper) : nullptr;
}

struct inode *ovl_lower_inode(struct inode *inode) { return OVL_I(inode)->lower; }

struct inode *ovl_real_inode(struct inode *inode)
{
	struct inode *upper = ovl_upper_inode(inode);
	return upper ? upper : ovl_lower_inode(inode);
}

// Attributes and content may live in different inodes: a regular file copied up without its data
// has an upper, yet its bytes are still below. The search goes from an upper that has the data to
// the recorded lowerdata inode and then to the plain lower one. Other file types have no such
// split.
struct inode *ovl_data_inode(struct inode *inode)
{
	if (!S_ISREG(inode->i_mode))
		return ovl_real_inode(inode);
	if (ovl_upper_has_data(inode))
		return ovl_upper_inode(inode);
	if (OVL_I(inode)->lowerdata)
		return OVL_I(inode)->lowerdata;
	return ovl_lower_inode(inode);
}

bool ovl_stack_opaque_test(struct dentry *dentry) { return test_bit(OVL_E_OPAQUE, &OVL_E(dentry)->flags); }
void ovl_stack_opaque_set(struct dentry *dentry) { set_bit(OVL_E_OPAQUE, &OVL_E(dentry)->flags); }
bool ovl_stack_upper_alias_test(struct dentry *dentry)
{
	return test_bit(OVL_E_UPPER_ALIAS, &OVL_E(dentry)->flags);
}
void ovl_stack_upper_alias_set(struct dentry *dentry) { set_bit(OVL_E_UPPER_ALIAS, &OVL_E(dentry)->flags); }

// These bits sit on the inode and so are shared by its hard links, unlike the entry flags above,
// which belong to one dentry. The bit operations are atomic, so setting one flag does not lose a
// parallel change to another.
void ovl_inode_flag_set(int flag, struct inode *inode) { set_bit(flag, &OVL_I(inode)->flags); }
void ovl_inode_flag_clear(int flag, struct inode *inode) { clear_bit(flag, &OVL_I(inode)->flags); }
bool ovl_inode_flag_test(int flag, struct inode *inode) { return test_bit(flag, &OVL_I(inode)->flags); }

void ovl_mark_upper_data(struct inode *inode)
{
	// The data copied before must be seen by whoever sees the flag.
	smp_wmb();
	ovl_inode_flag_set(OVL_UPPERDATA, inode);
}

bool ovl_upper_has_data(struct inode *inode)
{
	if (!ovl_inode_upper_dentry(inode))
		return false;
	// Other file types have no data that could lag behind, so the upper's existence is enough.
	if (!S_ISREG(inode->i_mode))
		return true;
	bool has = ovl_inode_flag_test(OVL_UPPERDATA, inode);
	// Pairs with the write barrier in ovl_mark_upper_data: data read after a true answer cannot be
	// older than the flag.
	smp_rmb();
	return has;
}

bool ovl_dentry_is_whiteout(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	return inode && S_ISCHR(inode->i_mode) && inode->i_rdev == WHITEOUT_DEV;
}

bool ovl_dir_mark_is_set(struct dentry *dentry, const char *name)
{
	if (!d_is_dir(dentry))
		return false;
	char val;
	// There is room for one byte. A missing attribute, a longer value and a byte other than 'y'
	// all read as not set.
	ssize_t res = __vfs_getxattr(dentry, d_inode(dentry), name, &val, 1, XATTR_NOSECURITY);
	return res == 1 && val == 'y';
}

// Gives 1 if the mark exists, 0 if it is absent or cannot exist, and a negative error otherwise.
// The null buffer of size 0 asks for the attribute's length without its content.
int ovl_check_metacopy_xattr(struct dentry *dentry)
{
	if (!S_ISREG(d_inode(dentry)->i_mode))
		return 0;
	ssize_t res = __vfs_getxattr(dentry, d_inode(dentry), OVL_XATTR_METACOPY, nullptr, 0, XATTR_NOSECURITY);
	if (res < 0) {
		if (res == -ENODATA || res == -EOPNOTSUPP)
			return 0;
		pr_ovl_warn_ratelimited("failed to get metacopy (%zi)\n", res);
		return (int)res;
	}
	return 1;
}

// A stored redirect is one relative name or an absolute path of non-empty names; "." and
// ".." are no names of a directory: a redirect never climbs out of where it points.
int ovl_redirect_check(const char *value, size_t len)
{
	if (len == 0)
		return -EINVAL;
	bool absolute = value[0] == '/';
	size_t start = absolute ? 1 : 0;
	// Running up to i == len checks the last name too. For "/a/b", "a" is checked at i = 2 and "b"
	// at i = 4. A lone "/" and a trailing slash both leave an elen of 0 and are refused.
	for (size_t i = start; i <= len; i++) {
		// An embedded NUL would make string functions see a shorter name than the one checked
		// here.
		if (i < len && value[i] == '\0')
			return -EINVAL;
		if (i < len && value[i] != '/')
			continue;
		if (!absolute && i < len)
			return -EINVAL; // a relative redirect is a single name
		size_t elen = i - start;
		if (elen == 0 || (elen == 1 && value[start] == '.') ||
		    (elen == 2 && value[start] == '.' && value[start + 1] == '.'))
			return -EINVAL;
		start = i + 1;
	}
	return 0;
}

// Null means there is no redirect, an error pointer means a failed read or a bad value, and
// anything else is an allocated string that the caller must free.
char *ovl_get_redirect_xattr(struct dentry *dentry, int extra)
{
	struct inode *inode = d_inode(dentry);
	ssize_t res = __vfs_getxattr(dentry, inode, OVL_XATTR_REDIRECT, nullptr, 0, XATTR_NOSECURITY);
	if (res == -ENODATA || res == -EOPNOTSUPP)
		return nullptr;
	if (res < 0)
		goto fail;
	{
		if (res == 0)
			goto invalid_empty;
		// The attribute carries no terminator; the additional zeroed byte supplies it, also when
		// the second read returns less than the first announced. The extra bytes are room the
		// caller asked for behind the string.
		char *buf = (char *)kzalloc((size_t)res + (size_t)extra + 1, GFP_KERNEL);
		if (!buf)
			return (char *)ERR_PTR(-ENOMEM);
		ssize_t got = __vfs_getxattr(dentry, inode, OVL_XATTR_REDIRECT, buf, (size_t)res, XATTR_NOSECURITY);
		if (got < 0) {
			kfree(buf);
			res = got;
			goto fail;
		}
		if (got == 0 || ovl_redirect_check(buf, (size_t)got)) {
			pr_ovl_warn_ratelimited("invalid redirect (%s)\n", buf);
			kfree(buf);
			return (char *)ERR_PTR(-EINVAL);
		}
		return buf;
	}
invalid_empty:
	pr_ovl_warn_ratelimited("invalid redirect (%s)\n", "");
	return (char *)ERR_PTR(-EINVAL);
fail:
	pr_ovl_warn_ratelimited("failed to get xattr %s: err=%zi)\n", OVL_XATTR_REDIRECT, res);
	return (char *)ERR_PTR(res);
}

int ovl_upper_set_mark(struct dentry *dentry, struct dentry *upper, const char *name, const void *value,
		       size_t size, int fallback)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	// Sticky: after one -EOPNOTSUPP, later calls return their fallback at once. A fallback of 0
	// lets the operation go on without the mark, an error code makes the missing mark fatal.
	if (ofs->noxattr)
		return fallback;
	int err = vfs_setxattr(upper, name, value, size, 0);
	if (err == -EOPNOTSUPP) {
		pr_ovl_warn("cannot set %s xattr on upper\n", name);
		ofs->noxattr = true;
		return fallback;
	}
	return err;
}

int ovl_mark_impure(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct dentry *upper = ovl_upper_dentry(dentry);
	// The flag caches the attribute and saves repeated writes. It is also set when the fallback 0
	// came back, so without attribute support the mark lives in memory alone.
	if (ovl_inode_flag_test(OVL_IMPURE, inode))
		return 0;
	int err = ovl_upper_set_mark(dentry, upper, OVL_XATTR_IMPURE, "y", 1, 0);
	if (!err)
		ovl_inode_flag_set(OVL_IMPURE, inode);
	return err;
}

void ovl_inode_set_upper(struct inode *inode, struct dentry *upper)
{
	// Readers load the pointer with acquire: the upper is complete when they see it.
	smp_store_release(&OVL_I(inode)->__upperdentry, upper);
}

void ovl_dentry_version_inc(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	// A plain increment, so changes to one inode must be serialised by the callers.
	OVL_I(inode)->version++;
}

u64 ovl_dentry_version_get(struct dentry *dentry) { return OVL_I(d_inode(dentry))->version; }

void ovl_copy_times(struct inode *from, struct inode *to)
{
	to->i_atime = from->i_atime;
	to->i_mtime = from->i_mtime;
	to->i_ctime = from->i_ctime;
}

void ovl_copyattr(struct inode *from, struct inode *to)
{
	to->i_uid = from->i_uid;
	to->i_gid = from->i_gid;
	to->i_mode = from->i_mode;
	ovl_copy_times(from, to);
	// The accessors matter on 32-bit machines, where a 64-bit size cannot be loaded or stored in
	// one step.
	i_size_write(to, i_size_read(from));
}

// On 0 both directories are locked and the caller must call unlock_rename; on -EIO neither is.
int ovl_lock_work_upper(struct dentry *workdir, struct dentry *upperdir)
{
	// Neither may hold the other, and the work directory must still be in place.
	if (workdir == upperdir)
		goto err;
	// A non-null result names a directory that is an ancestor of the other, but the locks are held
	// even then, so this exit must unlock. The equal case above has taken none.
	if (lock_rename(workdir, upperdir) != nullptr)
		goto err_unlock;
	if (!workdir->d_parent || d_unhashed(workdir))
		goto err_unlock;
	return 0;
err_unlock:
	unlock_rename(workdir, upperdir);
err:
	pr_ovl_err("failed to lock workdir+upperdir\n");
	return -EIO;
}

bool ovl_is_private_xattr(const char *name) { return strncmp(name, OVL_XATTR_PREFIX, OVL_XATTR_PREFIX_LEN) == 0; }

// The attribute holds a difference, not a count, and its letter names the real inode it is
// relative to: "U+1" with 2 links on the upper gives 3, "L-1" with 3 links on the lower gives 2.
// Unreadable or implausible values yield the fallback.
unsigned int ovl_get_nlink(struct dentry *lowerdentry, struct dentry *upperdentry, unsigned int fallback)
{
	if (!lowerdentry || !upperdentry || d_inode(lowerdentry)->i_nlink == 1)
		return fallback;
	char buf[13];
	int nlink_diff;
	int nlink;
	ssize_t res = __vfs_getxattr(upperdentry, d_inode(upperdentry), OVL_XATTR_NLINK, buf, sizeof(buf) - 1,
				     XATTR_NOSECURITY);
	if (res < 0)
		goto fail;
	// The read was limited to 12 bytes, so the terminator fits.
	buf[res] = '\0';
	if ((buf[0] != 'L' && buf[0] != 'U') || (buf[1] != '+' && buf[1] != '-'))
		goto fail;
	{
		int err = kstrtoint(buf + 1, 10, &nlink_diff);
		if (err < 0) {
			res = err;
			goto fail;
		}
	}
	nlink = (int)d_inode(buf[0] == 'L' ? lowerdentry : upperdentry)->i_nlink + nlink_diff;
	if (nlink <= 0)
		goto fail;
	return (unsigned int)nlink;
fail:
	pr_ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upperdentry, (int)res);
	return fallback;
}

static int ovl_set_nlink_common(struct dentry *dentry, struct dentry *realdentry, const char *format)
{
	struct inode *inode = d_inode(dentry);
	struct inode *realinode = d_inode(realdentry);
	char buf[13];
	// An overlay count of 3 over an upper count of 2 is stored as "U+1". The longest text, a
	// letter, a sign and ten digits, takes 12 characters and fills the 13 bytes with its
	// terminator.
	int len = snprintf(buf, sizeof(buf), format, (int)(inode->i_nlink - realinode->i_nlink));
	if (WARN_ON(len >= (int)sizeof(buf)))
		return -EIO;
	return ovl_upper_set_mark(dentry, ovl_upper_dentry(dentry), OVL_XATTR_NLINK, buf, (size_t)len, 0);
}

int ovl_set_nlink_upper(struct dentry *dentry)
{
	return ovl_set_nlink_common(dentry, ovl_upper_dentry(dentry), "U%+i");
}

int ovl_set_nlink_lower(struct dentry *dentry)
{
	return ovl_set_nlink_common(dentry, ovl_first_lower_dentry(dentry), "L%+i");
}

// Unless the whole overlay is indexed, this concerns a lower non-directory with several links,
// whose names must go on sharing one inode after copy-up.
static bool ovl_need_index(struct dentry *dentry)
{
	struct dentry *lower = ovl_first_lower_dentry(dentry);
	if (!lower || !ovl_index_dir_of(dentry->d_sb))
		return false;
	if (ovl_indexes_everything(dentry->d_sb))
		return true;
	return !d_is_dir(lower) && d_inode(lower)->i_nlink > 1;
}

// On 0 the inode's lock stays held until ovl_nlink_end; on an error nothing is held.
int ovl_nlink_start(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (ovl_need_index(dentry) && !ovl_stack_upper_alias_test(dentry)) {
		int err = ovl_copy_up_dentry(dentry);
		if (err)
			return err;
	}
	int err = mutex_lock_interruptible(&OVL_I(inode)->lock);
	if (err)
		return err;
	// Success without an attribute still leaves the lock held, so the caller ends the section the
	// same way.
	if (d_is_dir(dentry) || !ovl_inode_flag_test(OVL_INDEX, inode))
		return 0;
	const struct cred *old = ovl_override_creds(dentry->d_sb);
	// Stored before the caller changes links. With "U+1" and 2 upper links the count is 3; after
	// one upper link is removed, 1 + 1 = 2 is right without another write.
	err = ovl_set_nlink_upper(dentry);
	ovl_creds_restore(old);
	if (err)
		mutex_unlock(&OVL_I(inode)->lock);
	return err;
}

void ovl_nlink_end(struct dentry *dentry)
{
	mutex_unlock(&OVL_I(d_inode(dentry))->lock);
}

// O_NOATIME keeps opens through the overlay from touching the real file's access time. The
// credentials are those in force, so a caller that needs the creator's must switch first.
struct file *ovl_real_path_open(const struct path *path, int flags)
{
	return dentry_open(path, flags | O_NOATIME, current_cred());
}
