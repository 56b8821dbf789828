// Encryption policies and the contexts that store them: the checks a policy must pass, the
// conversions between policy and context, the policy ioctls, the rule that an encrypted
// directory holds only files of its own policy, and inheritance by new inodes.
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/pid.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

#include "fscrypt_private.h"

namespace {

// At most 10 messages in 5 seconds, shared by all inodes and filesystems, so that a damaged volume
// cannot flood the log.
DEFINE_RATELIMIT_STATE(fscrypt_msg_rs, 5 * HZ, 10);
// Each warning is for the first policy of its kind, not for each directory.
bool warned_lblk32, warned_v1;

// Modes are accepted only as these pairs. A number valid by itself but paired otherwise, such as 1
// with 6, is refused, and so are the empty rows of the mode table.
bool supported_modes(u8 contents, u8 filenames)
{
	return (contents == FSCRYPT_MODE_AES_256_XTS && filenames == FSCRYPT_MODE_AES_256_CTS) ||
	       (contents == FSCRYPT_MODE_AES_128_CBC && filenames == FSCRYPT_MODE_AES_128_CTS) ||
	       (contents == FSCRYPT_MODE_ADIANTUM && filenames == FSCRYPT_MODE_ADIANTUM);
}

// With the direct key flag contents and names share one key, so both must use the same mode. Of
// the supported pairs only Adiantum with itself passes; 1 with 4 and 5 with 6 stop at the first
// test.
bool check_direct_key(const struct inode *inode, u8 contents, u8 filenames)
{
	if (contents != filenames) {
		fscrypt_msg(inode, KERN_WARNING, "Direct key flag not allowed with different contents and filenames modes");
		return false;
	}
	// The file nonce goes into the IV here, which needs a long one: Adiantum's 32 bytes are
	// enough, the 16 bytes of the AES modes are not.
	if (fscrypt_modes[contents].ivsize < 24) {
		fscrypt_msg(inode, KERN_WARNING, "Direct key flag not allowed with %s", fscrypt_modes[contents].friendly_name);
		return false;
	}
	return true;
}

// The IV_INO_LBLK_* policies put the inode and block numbers in 32 bits each.
bool check_ino_lblk(const struct inode *inode, const struct fscrypt_policy_v2 *p, const char *type)
{
	struct super_block *sb = inode->i_sb;
	const struct fscrypt_operations *ops = fscrypt_ops(sb);
	if (p->contents_encryption_mode != FSCRYPT_MODE_AES_256_XTS) {
		fscrypt_msg(inode, KERN_WARNING, "Can't use %s policy with contents mode other than AES-256-XTS", type);
		return false;
	}
	// The inode number is part of the IV, so a filesystem that may renumber inodes, for instance
	// when it is resized, would make its own data undecryptable. Without the callback the answer
	// is taken as no.
	if (!ops->has_stable_inodes || !ops->has_stable_inodes(sb)) {
		fscrypt_msg(inode, KERN_WARNING,
			    "Can't use %s policy on filesystem '%s' because it doesn't have stable inode numbers", type,
			    sb->s_id);
		return false;
	}
	// The widest values are assumed until the filesystem says otherwise, so one without the
	// callback is refused for its inode numbers. Exactly 32 bits still pass.
	int ino_bits = 64, lblk_bits = 64;
	if (ops->get_ino_and_lblk_bits)
		ops->get_ino_and_lblk_bits(sb, &ino_bits, &lblk_bits);
	if (ino_bits > 32) {
		fscrypt_msg(inode, KERN_WARNING, "Can't use %s policy on filesystem '%s' because its inode numbers are too long",
			    type, sb->s_id);
		return false;
	}
	if (lblk_bits > 32) {
		fscrypt_msg(inode, KERN_WARNING, "Can't use %s policy on filesystem '%s' because its block numbers are too long",
			    type, sb->s_id);
		return false;
	}
	return true;
}

// The first two checks of both versions: a known mode pair, and no flag outside `allowed`.
bool check_modes_and_flags(const struct inode *inode, u8 contents, u8 filenames, u8 flags, u8 allowed)
{
	if (!supported_modes(contents, filenames)) {
		fscrypt_msg(inode, KERN_WARNING, "Unsupported encryption modes (contents %d, filenames %d)", contents,
			    filenames);
		return false;
	}
	if (flags & ~allowed) {
		fscrypt_msg(inode, KERN_WARNING, "Unsupported encryption flags (0x%02x)", flags);
		return false;
	}
	return true;
}

bool check_v1(const struct fscrypt_policy_v1 *p, const struct inode *inode)
{
	if (!check_modes_and_flags(inode, p->contents_encryption_mode, p->filenames_encryption_mode, p->flags,
				   FSCRYPT_POLICY_FLAGS_PAD_MASK | FSCRYPT_POLICY_FLAG_DIRECT_KEY))
		return false;
	if ((p->flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY) &&
	    !check_direct_key(inode, p->contents_encryption_mode, p->filenames_encryption_mode))
		return false;
	// Casefolded directories hash their names with a secret key derived through HKDF, which
	// version-1 keys do not have.
	if (inode->i_flags & S_CASEFOLD) {
		fscrypt_msg(inode, KERN_WARNING, "v1 policies can't be used on casefolded directories");
		return false;
	}
	return true;
}

bool check_v2(const struct fscrypt_policy_v2 *p, const struct inode *inode)
{
	const u8 all = FSCRYPT_POLICY_FLAGS_PAD_MASK | FSCRYPT_POLICY_FLAG_DIRECT_KEY | FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 |
		       FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32;
	if (!check_modes_and_flags(inode, p->contents_encryption_mode, p->filenames_encryption_mode, p->flags, all))
		return false;
	u8 key_flags = p->flags & (FSCRYPT_POLICY_FLAG_DIRECT_KEY | FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 |
				   FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32);
	// Clearing the lowest set bit leaves something only if two or more were set: 0x0c & 0x0b is
	// 0x08 and is refused, 0x08 & 0x07 is 0 and passes, as does no flag at all.
	if (key_flags & (key_flags - 1)) {
		fscrypt_msg(inode, KERN_WARNING, "Mutually exclusive encryption flags (0x%02x)", p->flags);
		return false;
	}
	if ((p->flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY) &&
	    !check_direct_key(inode, p->contents_encryption_mode, p->filenames_encryption_mode))
		return false;
	if ((p->flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64) && !check_ino_lblk(inode, p, "IV_INO_LBLK_64"))
		return false;
	if ((p->flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32) && !check_ino_lblk(inode, p, "IV_INO_LBLK_32"))
		return false;
	// Reserved bytes must be zero, so that they can be given a meaning later without old policies
	// already carrying stray values. fscrypt_policy_from_ctx copies them so that stored contexts
	// are held to this too.
	static const u8 zero[4] = {};
	if (memcmp(p->__reserved, zero, sizeof(zero))) {
		fscrypt_msg(inode, KERN_WARNING, "Reserved bits set in encryption policy");
		return false;
	}
	return true;
}

// A policy goes onto an empty directory: checked, its key's claim checked, stored with a
// fresh nonce.
int set_encryption_policy(struct inode *inode, const union fscrypt_policy_any *policy)
{
	// This must come first: what follows treats a version other than 2 as version 1.
	if (!fscrypt_policy_check(policy, inode))
		return -EINVAL;
	if (policy->version == FSCRYPT_POLICY_V2) {
		// Asked for version 2 only. The identifier must belong to a key that the caller has really
		// added, so a user cannot lock a directory to a key known only by its identifier.
		int err = fscrypt_check_key_added(inode->i_sb, policy->v2.master_key_identifier);
		if (err)
			return err;
		if ((policy->v2.flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32) && !warned_lblk32) {
			warned_lblk32 = true;
			pr_warn("%s (pid %d) is setting an IV_INO_LBLK_32 encryption policy.  This should only be used if there are certain hardware limitations.\n",
				current->comm, task_pid_nr(current));
		}
	} else if (!warned_v1) {
		warned_v1 = true;
		pr_warn("%s (pid %d) is setting deprecated v1 encryption policy; recommend upgrading to v2.\n", current->comm,
			task_pid_nr(current));
	}
	union fscrypt_context ctx;
	int len = fscrypt_ctx_from_policy(&ctx, policy);
	// No fs_data is passed, as there is no creation under way for the filesystem to join; compare
	// fscrypt_inherit_context.
	int err = fscrypt_ops(inode->i_sb)->set_context(inode, &ctx, len, nullptr);
	memzero_explicit(&ctx, sizeof(ctx));
	return err;
}

} // namespace

extern "C" {

// A null inode is allowed and gives a line without device and inode number. The caller's format
// and arguments are handed to printk through %pV, so the line is printed in one piece.
void fscrypt_msg(const struct inode *inode, const char *level, const char *fmt, ...)
{
	if (!__ratelimit(&fscrypt_msg_rs))
		return;
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	if (inode)
		printk("%sfscrypt (%s, inode %lu): %pV\n", level, inode->i_sb->s_id, inode->i_ino, &vaf);
	else
		printk("%sfscrypt: %pV\n", level, &vaf);
	va_end(args);
}

// Returns 0 for an unknown version, which callers use as the test for a valid one. Only the
// version byte is read, so fscrypt_ioctl_set_policy can call it before the rest of the policy has
// been copied in.
int fscrypt_policy_size(const union fscrypt_policy_any *policy)
{
	switch (policy->version) {
	case FSCRYPT_POLICY_V1:
		return sizeof(policy->v1);
	case FSCRYPT_POLICY_V2:
		return sizeof(policy->v2);
	}
	return 0;
}

// As with policies, 0 means an unknown version. A context is its policy's fields plus the 16-byte
// nonce.
int fscrypt_context_size(const union fscrypt_context *ctx)
{
	switch (ctx->version) {
	case FSCRYPT_CONTEXT_V1:
		return sizeof(ctx->v1);
	case FSCRYPT_CONTEXT_V2:
		return sizeof(ctx->v2);
	}
	return 0;
}

// Treats whatever is not version 1 as version 2, so the context must have passed
// fscrypt_policy_from_ctx first.
const u8 *fscrypt_context_nonce(const union fscrypt_context *ctx)
{
	return ctx->version == FSCRYPT_CONTEXT_V1 ? ctx->v1.nonce : ctx->v2.nonce;
}

// Used for new policies and for those read from disk alike. An unknown version fails without a
// message; the other refusals log their reason.
bool fscrypt_policy_check(const union fscrypt_policy_any *policy, const struct inode *inode)
{
	switch (policy->version) {
	case FSCRYPT_POLICY_V1:
		return check_v1(&policy->v1, inode);
	case FSCRYPT_POLICY_V2:
		return check_v2(&policy->v2, inode);
	}
	return false;
}

// Checks only the version and the length; whether modes and flags make sense is left to
// fscrypt_policy_check. The nonce is not part of a policy and is dropped.
int fscrypt_policy_from_ctx(union fscrypt_policy_any *policy, const union fscrypt_context *ctx, int len)
{
	memset(policy, 0, sizeof(*policy));
	// The first test also keeps a length of 0 from matching the size 0 of an unknown version, and
	// keeps the version from being read out of an empty context.
	if (len <= 0 || len != fscrypt_context_size(ctx))
		return -EINVAL;
	if (ctx->version == FSCRYPT_CONTEXT_V1) {
		struct fscrypt_policy_v1 *p = &policy->v1;
		p->version = FSCRYPT_POLICY_V1;
		p->contents_encryption_mode = ctx->v1.contents_encryption_mode;
		p->filenames_encryption_mode = ctx->v1.filenames_encryption_mode;
		p->flags = ctx->v1.flags;
		memcpy(p->master_key_descriptor, ctx->v1.master_key_descriptor, sizeof(p->master_key_descriptor));
		return 0;
	}
	struct fscrypt_policy_v2 *p = &policy->v2;
	p->version = FSCRYPT_POLICY_V2;
	p->contents_encryption_mode = ctx->v2.contents_encryption_mode;
	p->filenames_encryption_mode = ctx->v2.filenames_encryption_mode;
	p->flags = ctx->v2.flags;
	memcpy(p->__reserved, ctx->v2.__reserved, sizeof(p->__reserved));
	memcpy(p->master_key_identifier, ctx->v2.master_key_identifier, sizeof(p->master_key_identifier));
	return 0;
}

bool fscrypt_policy_same(const union fscrypt_policy_any *a, const union fscrypt_policy_any *b)
{
	if (a->version != b->version)
		return false;
	// Only the bytes of this version are compared, because those behind a shorter version-1 policy
	// in the union may be uninitialised. A size of 0 makes two policies of an unknown version
	// unequal.
	int size = fscrypt_policy_size(a);
	return size && !memcmp(a, b, size);
}

// Returns the size to store. Each call draws a new nonce, so two contexts made from one policy
// differ, and so do the keys or IVs of their files. The policy must already be checked, since a
// version other than 1 is handled as 2.
int fscrypt_ctx_from_policy(union fscrypt_context *ctx, const union fscrypt_policy_any *policy)
{
	// The reserved bytes of a version-2 context get their zeros here; they are not copied from the
	// policy.
	memset(ctx, 0, sizeof(*ctx));
	if (policy->version == FSCRYPT_POLICY_V1) {
		struct fscrypt_context_v1 *c = &ctx->v1;
		c->version = FSCRYPT_CONTEXT_V1;
		c->contents_encryption_mode = policy->v1.contents_encryption_mode;
		c->filenames_encryption_mode = policy->v1.filenames_encryption_mode;
		c->flags = policy->v1.flags;
		memcpy(c->master_key_descriptor, policy->v1.master_key_descriptor, sizeof(c->master_key_descriptor));
		get_random_bytes(c->nonce, sizeof(c->nonce));
		return sizeof(*c);
	}
	struct fscrypt_context_v2 *c = &ctx->v2;
	c->version = FSCRYPT_CONTEXT_V2;
	c->contents_encryption_mode = policy->v2.contents_encryption_mode;
	c->filenames_encryption_mode = policy->v2.filenames_encryption_mode;
	c->flags = policy->v2.flags;
	memcpy(c->master_key_identifier, policy->v2.master_key_identifier, sizeof(c->master_key_identifier));
	get_random_bytes(c->nonce, sizeof(c->nonce));
	return sizeof(*c);
}

// Works without the key: if the inode has no info yet, the policy comes from the stored context.
// -ENODATA means not encrypted, -EINVAL a context that exists but cannot be understood.
int fscrypt_read_policy(struct inode *inode, union fscrypt_policy_any *policy)
{
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (ci) {
		*policy = ci->ci_pol;
		return 0;
	}
	if (!fscrypt_inode_encrypted(inode))
		return -ENODATA;
	union fscrypt_context ctx;
	int ret = fscrypt_ops(inode->i_sb)->get_context(inode, &ctx, sizeof(ctx));
	// -ERANGE means the stored context is larger than the largest known one, so it is treated as
	// an unrecognised one.
	if (ret < 0)
		return ret == -ERANGE ? -EINVAL : ret;
	return fscrypt_policy_from_ctx(policy, &ctx, ret);
}

// Setting the same policy again succeeds without changing anything, so user space can repeat the
// call. A different one gives -EEXIST, as does an existing context that cannot be read.
int fscrypt_ioctl_set_policy(struct file *filp, const void __user *arg)
{
	struct inode *inode = file_inode(filp);
	union fscrypt_policy_any policy;
	// The version is read alone first because it decides how many bytes the user's buffer has to
	// hold.
	if (get_user(policy.version, (u8 __user *)arg))
		return -EFAULT;
	int size = fscrypt_policy_size(&policy);
	if (size <= 0)
		return -EINVAL;
	// The version read first stays: a user changing the buffer meanwhile cannot switch it.
	u8 version = policy.version;
	if (copy_from_user(&policy, arg, size))
		return -EFAULT;
	policy.version = version;
	if (!inode_owner_or_capable(inode))
		return -EACCES;
	// Write access to the mount is taken before the inode lock and dropped after it, the order the
	// VFS uses elsewhere.
	int ret = mnt_want_write(filp->f_path.mnt);
	if (ret)
		return ret;
	// The lock spans the look at the old policy, the emptiness test and the storing, so no file
	// can be created in the directory between them.
	inode_lock(inode);
	union fscrypt_policy_any existing;
	ret = fscrypt_read_policy(inode, &existing);
	if (ret == 0) {
		ret = fscrypt_policy_same(&policy, &existing) ? 0 : -EEXIST;
	} else if (ret == -EINVAL) {
		ret = -EEXIST;
	} else if (ret == -ENODATA) {
		// Files already inside would stay unencrypted under an encrypted directory, hence only an
		// empty one will do. A directory already removed but still open is refused as well.
		if (!S_ISDIR(inode->i_mode))
			ret = -ENOTDIR;
		else if (IS_DEADDIR(inode))
			ret = -ENOENT;
		else if (!fscrypt_ops(inode->i_sb)->empty_dir(inode))
			ret = -ENOTEMPTY;
		else
			ret = set_encryption_policy(inode, &policy);
	}
	inode_unlock(inode);
	mnt_drop_write(filp->f_path.mnt);
	return ret;
}

int fscrypt_ioctl_get_policy(struct file *filp, void __user *arg)
{
	union fscrypt_policy_any policy;
	int err = fscrypt_read_policy(file_inode(filp), &policy);
	if (err)
		return err;
	// The old ioctl has room for a version-1 policy only; version 2 needs
	// fscrypt_ioctl_get_policy_ex.
	if (policy.version != FSCRYPT_POLICY_V1)
		return -EINVAL;
	return copy_to_user(arg, &policy, sizeof(policy.v1)) ? -EFAULT : 0;
}

int fscrypt_ioctl_get_policy_ex(struct file *filp, void __user *arg)
{
	struct fscrypt_get_policy_ex_arg ex;
	union fscrypt_policy_any *policy = (union fscrypt_policy_any *)&ex.policy;
	static_assert(sizeof(ex.policy) == sizeof(*policy));
	int err = fscrypt_read_policy(file_inode(filp), policy);
	if (err)
		return err;
	u64 size;
	// On input this field is the room the user has for the policy, on output the size used. Too
	// little room gives -EOVERFLOW with nothing written.
	if (copy_from_user(&size, arg, sizeof(size)))
		return -EFAULT;
	int need = fscrypt_policy_size(policy);
	if (size < (u64)need)
		return -EOVERFLOW;
	ex.policy_size = need;
	return copy_to_user(arg, &ex, sizeof(ex.policy_size) + need) ? -EFAULT : 0;
}

int fscrypt_ioctl_get_nonce(struct file *filp, void __user *arg)
{
	struct inode *inode = file_inode(filp);
	union fscrypt_context ctx;
	int ret = fscrypt_ops(inode->i_sb)->get_context(inode, &ctx, sizeof(ctx));
	if (ret < 0)
		return ret;
	// The policy itself is not wanted. The conversion only proves that version and length are
	// right, so that the nonce lies inside what was read.
	union fscrypt_policy_any policy;
	if (fscrypt_policy_from_ctx(&policy, &ctx, ret))
		return -EINVAL;
	return copy_to_user(arg, fscrypt_context_nonce(&ctx), FSCRYPT_FILE_NONCE_SIZE) ? -EFAULT : 0;
}

// Returns 1 if child may be in parent, 0 if not. An error on the way also counts as no.
int fscrypt_has_permitted_context(struct inode *parent, struct inode *child)
{
	// Other types, such as device nodes and sockets, are never encrypted themselves and may be
	// anywhere.
	if (!S_ISREG(child->i_mode) && !S_ISDIR(child->i_mode) && !S_ISLNK(child->i_mode))
		return 1;
	// An unencrypted directory may hold encrypted entries; the reverse is refused just below.
	if (!fscrypt_inode_encrypted(parent))
		return 1;
	if (!fscrypt_inode_encrypted(child))
		return 0;
	// A missing key is no error here, as the call then returns 0; the policies are read from the
	// stored contexts instead, so the check works on locked directories too.
	if (fscrypt_get_encryption_info(parent) < 0 || fscrypt_get_encryption_info(child) < 0)
		return 0;
	union fscrypt_policy_any a, b;
	if (fscrypt_read_policy(parent, &a) || fscrypt_read_policy(child, &b))
		return 0;
	return fscrypt_policy_same(&a, &b);
}

// Gives a new inode the parent's policy with a nonce of its own. fs_data goes through to the
// filesystem's set_context, and preload sets up the child's key at once.
int fscrypt_inherit_context(struct inode *parent, struct inode *child, void *fs_data, bool preload)
{
	int err = fscrypt_get_encryption_info(parent);
	if (err < 0)
		return err;
	const struct fscrypt_info *ci = fscrypt_info_of(parent);
	// The call above reports an absent key as success, so it is tested here: nothing can be
	// created in a directory whose key is missing.
	if (!ci)
		return -ENOKEY;
	union fscrypt_context ctx;
	int len = fscrypt_ctx_from_policy(&ctx, &ci->ci_pol);
	err = fscrypt_ops(parent->i_sb)->set_context(child, &ctx, len, fs_data);
	if (err)
		return err;
	return preload ? fscrypt_get_encryption_info(child) : 0;
}

// Parses the mount option; none or an empty value means v2. On success dummy owns the context, and
// a repeated option with the same version changes nothing.
int fscrypt_set_test_dummy_encryption(struct super_block *sb, const char *arg, struct fscrypt_dummy_context *dummy)
{
	const char *value = arg && *arg ? arg : "v2";
	char *copy = kstrdup(value, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	int err = 0;
	union fscrypt_context *ctx = nullptr;
	u8 version;
	if (!strcmp(copy, "v1")) {
		version = FSCRYPT_CONTEXT_V1;
	} else if (!strcmp(copy, "v2")) {
		version = FSCRYPT_CONTEXT_V2;
	} else {
		err = -EINVAL;
		goto out;
	}
	if (dummy->ctx) {
		// Only the version is compared: the key is the same test key.
		err = dummy->ctx->version == version ? 0 : -EEXIST;
		goto out;
	}
	ctx = (union fscrypt_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx) {
		err = -ENOMEM;
		goto out;
	}
	{
		struct fscrypt_key_specifier spec = {};
		if (version == FSCRYPT_CONTEXT_V1) {
			spec.type = FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR;
			memset(spec.u.descriptor, 0x42, FSCRYPT_KEY_DESCRIPTOR_SIZE);
		} else {
			spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
		}
		// A version-2 identifier is not known beforehand: spec goes in by pointer, and the
		// identifier is taken from it only after the call.
		err = fscrypt_add_dummy_key(sb, &spec);
		if (err)
			goto out;
		ctx->version = version;
		ctx->v1.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
		ctx->v1.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
		if (version == FSCRYPT_CONTEXT_V1)
			memcpy(ctx->v1.master_key_descriptor, spec.u.descriptor, FSCRYPT_KEY_DESCRIPTOR_SIZE);
		else
			memcpy(ctx->v2.master_key_identifier, spec.u.identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
		// Stored only when complete; clearing ctx keeps the kfree below from freeing what dummy
		// now owns.
		dummy->ctx = ctx;
		ctx = nullptr;
	}
out:
	kfree(ctx);
	kfree(copy);
	return err;
}

// Prints nothing if no dummy context is set. The version is written out even if the option was
// given without a value, so the line shown can be used as a mount option again.
void fscrypt_show_test_dummy_encryption(struct seq_file *seq, char sep, struct super_block *sb)
{
	const struct fscrypt_operations *ops = fscrypt_ops(sb);
	const union fscrypt_context *ctx = ops && ops->get_dummy_context ? ops->get_dummy_context(sb) : nullptr;
	if (ctx)
		seq_printf(seq, "%ctest_dummy_encryption=v%d", sep, ctx->version);
}

} // extern "C"
