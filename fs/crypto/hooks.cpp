// What a file system calls around its name operations on encrypted directories: opening,
// linking, renaming, looking up (no-key dentries and their revalidation), flag changes,
// encrypted symbolic links, and the SipHash of names.
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/key.h>
#include <ombri/siphash.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/string.h>

#include "fscrypt_private.h"

namespace {

// The checks here run before a file system changes or opens anything: they set up the directory's
// or file's key, refuse names looked up without it, and compare encryption policies. Lookup marks
// no-key dentries, and fscrypt_d_revalidate drops them once the key arrives. A symbolic link is
// first sized by the prepare call, then encrypted by the encrypt call, and read back by
// fscrypt_get_symlink, with the plaintext target cached in i_link until fscrypt_free_inode. The
// wrappers at the end spare unencrypted inodes this work.
int key_of(struct inode *inode)
{
	int err = fscrypt_get_encryption_info(inode);
	if (err)
		return err;
	return fscrypt_info_of(inode) ? 0 : -ENOKEY;
}

bool nokey_dentry(const struct dentry *dentry) { return dentry->d_flags & DCACHE_ENCRYPTED_NAME; }

// The stored body of an encrypted link: the ciphertext's length, the ciphertext, a NUL.
constexpr u32 symlink_overhead = 3;

// Has the callback form set_delayed_call wants, for targets that are not kept in i_link.
void free_link(void *p) { kfree(p); }

} // namespace

extern "C" {

int fscrypt_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (!(dentry->d_flags & DCACHE_ENCRYPTED_NAME))
		return 1;
	// Key set-up may sleep, which an RCU walk forbids; -ECHILD makes the path walk retry with
	// references held.
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	struct dentry *dir = dget_parent(dentry);
	int err = fscrypt_get_encryption_info(d_inode(dir));
	bool valid = !fscrypt_info_of(d_inode(dir));
	dput(dir);
	if (err < 0)
		return err;
	// A no-key name goes stale once the key is there.
	return valid;
}

const struct dentry_operations fscrypt_d_ops = {
	.d_revalidate = fscrypt_d_revalidate,
};

int fscrypt_file_open(struct inode *inode, struct file *filp)
{
	if (!fscrypt_inode_encrypted(inode))
		return 0;
	int err = key_of(inode);
	if (err)
		return err;
	struct dentry *dentry = filp->f_path.dentry;
	// On a stacked file system the path's dentry belongs to the upper layer; the real one has the
	// parent whose policy applies to this inode.
	if (dentry->d_op && dentry->d_op->d_real)
		dentry = dentry->d_op->d_real(dentry, nullptr);
	struct dentry *dir = dget_parent(dentry);
	// An unencrypted parent sets no policy, so the top of an encrypted tree opens without this
	// comparison.
	if (fscrypt_inode_encrypted(d_inode(dir)) && !fscrypt_has_permitted_context(d_inode(dir), inode)) {
		fscrypt_msg(inode, KERN_WARNING, "Inconsistent encryption context (parent directory: %lu)",
			    d_inode(dir)->i_ino);
		err = -EPERM;
	}
	dput(dir);
	return err;
}

int __fscrypt_prepare_link(struct inode *inode, struct inode *dir, struct dentry *dentry)
{
	int err = key_of(dir);
	if (err)
		return err;
	// The key may have arrived after the lookup, so a dentry can still carry a no-key name
	// although key_of succeeded; encrypting that text would store the wrong name.
	if (nokey_dentry(dentry))
		return -ENOKEY;
	if (!fscrypt_has_permitted_context(dir, inode))
		return -EXDEV;
	return 0;
}

int __fscrypt_prepare_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry, unsigned int flags)
{
	int err;
	if (fscrypt_inode_encrypted(old_dir) && (err = key_of(old_dir)))
		return err;
	if (fscrypt_inode_encrypted(new_dir) && (err = key_of(new_dir)))
		return err;
	if (nokey_dentry(old_dentry) || nokey_dentry(new_dentry))
		return -ENOKEY;
	// A move within one directory keeps its policy. Across directories new_dir must permit the
	// moved inode, and an exchange also sends new_dentry's inode into old_dir, so that is checked
	// too. User tools commonly answer -EXDEV by copying.
	if (old_dir != new_dir) {
		if (fscrypt_inode_encrypted(new_dir) && !fscrypt_has_permitted_context(new_dir, d_inode(old_dentry)))
			return -EXDEV;
		if ((flags & RENAME_EXCHANGE) && fscrypt_inode_encrypted(old_dir) &&
		    !fscrypt_has_permitted_context(old_dir, d_inode(new_dentry)))
			return -EXDEV;
	}
	return 0;
}

int __fscrypt_prepare_lookup(struct inode *dir, struct dentry *dentry, struct fscrypt_name *fname)
{
	int err = fscrypt_setup_filename(dir, &dentry->d_name, 1, fname);
	// -ENOENT is included so that a negative dentry is marked as well and goes stale when the key
	// is added.
	if ((err == 0 || err == -ENOENT) && fname->is_ciphertext_name) {
		// d_flags is changed by read-modify-write, so without the lock another flag's update could
		// be lost.
		spin_lock(&dentry->d_lock);
		dentry->d_flags |= DCACHE_ENCRYPTED_NAME;
		spin_unlock(&dentry->d_lock);
		if (!dentry->d_op)
			d_set_d_op(dentry, &fscrypt_d_ops);
	}
	return err;
}

u64 fscrypt_fname_siphash(const struct inode *dir, const struct qstr *name)
{
	const struct fscrypt_info *ci = fscrypt_info_of(dir);
	// The hash key must have been set up for this directory beforehand; its absence is a caller's
	// mistake and is only warned about.
	WARN_ON_ONCE(!ci || !ci->ci_name_hash_key_set);
	siphash_key_t key = {};
	if (ci)
		memcpy(&key, ci->ci_name_hash_key, sizeof(key));
	u64 h = siphash(name->name, name->len, &key);
	memzero_explicit(&key, sizeof(key));
	return h;
}

int fscrypt_prepare_setflags(struct inode *inode, unsigned int oldflags, unsigned int flags)
{
	// Only turning case folding on needs work: hashing names then takes a key derived from the
	// master key.
	if (!fscrypt_inode_encrypted(inode) || !(flags & FS_CASEFOLD_FL) || (oldflags & FS_CASEFOLD_FL))
		return 0;
	int err = key_of(inode);
	if (err)
		return err;
	struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (ci->ci_pol.version != FSCRYPT_POLICY_V2)
		return -EINVAL;
	if (!ci->ci_mkey_ref)
		return -ENOKEY;
	struct fscrypt_mkey *mk = (struct fscrypt_mkey *)ci->ci_mkey_ref->payload.data[0];
	// Held across the test and the derivation, so that the secret cannot be removed between them.
	down_read(&mk->mk_secret_sem);
	if (!fscrypt_secret_present(&mk->mk_secret)) {
		up_read(&mk->mk_secret_sem);
		return -ENOKEY;
	}
	err = fscrypt_derive_dirhash_key(ci, mk);
	up_read(&mk->mk_secret_sem);
	return err;
}

int __fscrypt_prepare_symlink(struct inode *dir, unsigned int len, unsigned int max_len, struct fscrypt_str *disk_link)
{
	const union fscrypt_policy_any *policy;
	union fscrypt_policy_any dummy;
	if (fscrypt_inode_encrypted(dir)) {
		int err = key_of(dir);
		if (err)
			return err;
		// The link's inode does not exist yet, so the size follows the directory's policy.
		policy = &fscrypt_info_of(dir)->ci_pol;
	} else {
		// The test policy of the volume, for a link made in an unencrypted directory.
		const struct fscrypt_operations *ops = fscrypt_ops(dir->i_sb);
		const union fscrypt_context *ctx = ops->get_dummy_context ? ops->get_dummy_context(dir->i_sb) : nullptr;
		if (!ctx) {
			disk_link->len = len + 1;
			return disk_link->len > max_len ? -ENAMETOOLONG : 0;
		}
		int err = fscrypt_policy_from_ctx(&dummy, ctx, fscrypt_context_size(ctx));
		if (err)
			return err;
		policy = &dummy;
	}
	u32 ciphertext_len;
	// The overhead is tested first because the subtraction is unsigned. With padding 32, a 40-byte
	// target needs 64 bytes of ciphertext and 67 in all.
	if (max_len < symlink_overhead ||
	    !fscrypt_fname_encrypted_size(policy, len, max_len - symlink_overhead, &ciphertext_len))
		return -ENAMETOOLONG;
	disk_link->len = ciphertext_len + symlink_overhead;
	// A null name tells __fscrypt_encrypt_symlink to allocate the body, unless the caller supplies
	// a buffer in between.
	disk_link->name = nullptr;
	return 0;
}

// disk_link->len must come from the prepare call for the same len, and target must have a
// terminating zero, since len + 1 bytes are copied for the cache. On failure a body allocated here
// is freed, while a caller's buffer remains the caller's.
int __fscrypt_encrypt_symlink(struct inode *inode, const char *target, unsigned int len, struct fscrypt_str *disk_link)
{
	int err = key_of(inode);
	if (err)
		return err;
	u8 *body = disk_link->name;
	if (!body) {
		body = (u8 *)kmalloc(disk_link->len, GFP_NOFS);
		if (!body)
			return -ENOMEM;
	}
	const u32 ciphertext_len = disk_link->len - symlink_overhead;
	// Low byte first, as fscrypt_get_symlink reads it: a length of 300 is stored as 44, then 1.
	body[0] = (u8)ciphertext_len;
	body[1] = (u8)(ciphertext_len >> 8);
	memcpy(body + 2, target, len);
	memset(body + 2 + len, 0, ciphertext_len - len);
	err = fscrypt_crypt_block(fscrypt_info_of(inode), true, 0, body + 2, body + 2, ciphertext_len, GFP_NOFS);
	if (!err) {
		body[disk_link->len - 1] = 0;
		// A private copy, so later reads need no decryption; fscrypt_free_inode releases it.
		inode->i_link = (char *)kmemdup(target, len + 1, GFP_NOFS);
		if (!inode->i_link)
			err = -ENOMEM;
	} else {
		fscrypt_msg(inode, KERN_ERR, "Filename encryption failed: %d", err);
	}
	if (err) {
		if (body != disk_link->name)
			kfree(body);
		return err;
	}
	disk_link->name = body;
	return 0;
}

const char *fscrypt_get_symlink(struct inode *inode, const void *caddr, unsigned int max_size,
				struct delayed_call *done)
{
	if (WARN_ON_ONCE(!fscrypt_inode_encrypted(inode)))
		return (const char *)ERR_PTR(-EINVAL);
	// Pairs with the release in the exchange below: whoever sees the pointer also sees the
	// finished string.
	const char *cached = __atomic_load_n(&inode->i_link, __ATOMIC_ACQUIRE);
	if (cached)
		return cached;
	int err = fscrypt_get_encryption_info(inode);
	if (err)
		return (const char *)ERR_PTR(err);
	const u8 *body = (const u8 *)caddr;
	if (max_size < symlink_overhead)
		return (const char *)ERR_PTR(-EUCLEAN);
	const u32 ciphertext_len = body[0] | (u32)body[1] << 8;
	// Counts the two length bytes but not the final zero, which reading does not depend on.
	if (!ciphertext_len || ciphertext_len + 2 > max_size)
		return (const char *)ERR_PTR(-EUCLEAN);
	struct fscrypt_str shown;
	err = fscrypt_fname_alloc_buffer(inode, ciphertext_len, &shown);
	if (err)
		return (const char *)ERR_PTR(err);
	struct fscrypt_str stored = {(unsigned char *)body + 2, ciphertext_len};
	err = fscrypt_fname_disk_to_usr(inode, 0, 0, &stored, &shown);
	// An empty target is no valid link, so a plaintext that starts with zero is reported as
	// corruption.
	if (!err && (!shown.len || shown.name[0] == 0))
		err = -EUCLEAN;
	if (err) {
		kfree(shown.name);
		return (const char *)ERR_PTR(err);
	}
	shown.name[shown.len] = 0;
	char *none = nullptr;
	// Only a decrypted target is cached, since a no-key form would be wrong once the key is added.
	// That form, and the buffer of a reader that lost the race to fill i_link, are freed by the
	// delayed call when the caller is done.
	if (!fscrypt_info_of(inode) || !__atomic_compare_exchange_n(&inode->i_link, &none, (char *)shown.name, false,
								     __ATOMIC_RELEASE, __ATOMIC_RELAXED))
		set_delayed_call(done, free_link, shown.name);
	return (const char *)shown.name;
}

int fscrypt_symlink_getattr(const struct path *path, struct kstat *stat)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = d_inode(dentry);
	DEFINE_DELAYED_CALL(done);
	const char *link = __atomic_load_n(&inode->i_link, __ATOMIC_ACQUIRE);
	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	// The size reported is that of the target as shown, not of the stored body. It is measured
	// before the delayed call, which may free the string.
	stat->size = (loff_t)strlen(link);
	do_delayed_call(&done);
	return 0;
}

} // extern "C"

extern "C" {

int fscrypt_prepare_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	return fscrypt_inode_encrypted(dir) ? __fscrypt_prepare_link(d_inode(old_dentry), dir, dentry) : 0;
}

int fscrypt_prepare_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry, unsigned int flags)
{
	// One encrypted side is enough to need the checks, as either directory may require a key.
	if (!fscrypt_inode_encrypted(old_dir) && !fscrypt_inode_encrypted(new_dir))
		return 0;
	return __fscrypt_prepare_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

int fscrypt_prepare_lookup(struct inode *dir, struct dentry *dentry, struct fscrypt_name *fname)
{
	if (fscrypt_inode_encrypted(dir))
		return __fscrypt_prepare_lookup(dir, dentry, fname);
	// Gives what fscrypt_setup_filename gives for an unencrypted directory: disk_name borrows the
	// dentry's own name, with nothing to free.
	memset(fname, 0, sizeof(*fname));
	fname->usr_fname = &dentry->d_name;
	fname->disk_name.name = (unsigned char *)dentry->d_name.name;
	fname->disk_name.len = dentry->d_name.len;
	return 0;
}

int fscrypt_prepare_symlink(struct inode *dir, const char *target, unsigned int len, unsigned int max_len,
			    struct fscrypt_str *disk_link)
{
	const struct fscrypt_operations *ops = fscrypt_ops(dir->i_sb);
	if (!fscrypt_inode_encrypted(dir) && !(ops && ops->get_dummy_context && ops->get_dummy_context(dir->i_sb))) {
		// The caller's string itself becomes the stored link, its terminating zero counted: a
		// 10-byte target takes 11.
		disk_link->name = (unsigned char *)target;
		disk_link->len = len + 1;
		return disk_link->len > max_len ? -ENAMETOOLONG : 0;
	}
	return __fscrypt_prepare_symlink(dir, len, max_len, disk_link);
}

int fscrypt_encrypt_symlink(struct inode *inode, const char *target, unsigned int len, struct fscrypt_str *disk_link)
{
	// For an unencrypted inode disk_link stays as fscrypt_prepare_symlink left it, pointing at the
	// plain target.
	return fscrypt_inode_encrypted(inode) ? __fscrypt_encrypt_symlink(inode, target, len, disk_link) : 0;
}

// An encrypted link's cached plaintext target was allocated here; an unencrypted one's
// points into the file system's own inode.
void fscrypt_free_inode(struct inode *inode)
{
	if (fscrypt_inode_encrypted(inode) && S_ISLNK(inode->i_mode)) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
}

} // extern "C"
