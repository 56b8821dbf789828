// SEOmbri's labels of superblocks and inodes: where an inode's SID comes from (its
// "security.seombri" attribute, a transition rule, its creator, the policy's per-path rules
// or a mount option), when it is computed (on demand, and again after the first load), the
// context mount options and the superblock checks.
#include "objsec.h"
#include "ss/policydb.h"

#include <asm/page.h>
#include <ombri/dcache.h>
#include <ombri/gfp.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/lsm_audit.h>
#include <ombri/mount.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/xattr.h>
#include <uapi/ombri/mount.h>

// seombri_set_mnt_opts has the policy lookup store its number straight into sbsec->behavior, with
// no translation, so the two sets of constants must stay equal.
static_assert(LABEL_BY_XATTR == SEOMBRI_FS_USE_XATTR && LABEL_BY_TRANSITION == SEOMBRI_FS_USE_TRANS &&
		      LABEL_BY_TASK == SEOMBRI_FS_USE_TASK && LABEL_BY_GENFS == SEOMBRI_FS_USE_GENFS &&
		      LABEL_NONE == SEOMBRI_FS_USE_NONE && LABEL_BY_MOUNTPOINT == SEOMBRI_FS_USE_MNTPOINT &&
		      LABEL_NATIVE == SEOMBRI_FS_USE_NATIVE,
	      "the policy's file-system rules name the behaviours");

// Size of the first attempt at reading a context: the buffer takes 255 bytes plus a terminator,
// and a longer attribute costs two more reads.
#define INITCONTEXTLEN 255

namespace {

DEFINE_RATELIMIT_STATE(invalid_context_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

const char *sb_type_name(const struct super_block *sb) { return sb->s_type->name; }

// The whole name must match, so "cgroup" does not cover "cgroup2" and both have to be asked for.
bool type_is(const struct super_block *sb, const char *name) { return !strcmp(sb_type_name(sb), name); }

// Reads the attribute without a security check; a missing one gives def_sid.
int inode_doinit_use_xattr(struct inode *inode, struct dentry *dentry, u32 def_sid, u32 *sid)
{
	*sid = def_sid;
	unsigned int len = INITCONTEXTLEN;
	// GFP_NOFS because a label can be computed in the middle of a file system operation, and
	// memory reclaim must not enter the file system again from here.
	char *context = (char *)kmalloc(len + 1, GFP_NOFS);
	if (!context)
		return -ENOMEM;
	// The attribute value need not end in a zero byte, but the messages below print it as a
	// string.
	context[len] = '\0';
	ssize_t rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEOMBRI, context, len, XATTR_NOSECURITY);
	// The value did not fit: ask for its size with an empty buffer, then read again into one that
	// is large enough. If it grew in between, the second read fails too and is handled as an
	// ordinary error below.
	if (rc == -ERANGE) {
		kfree(context);
		rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEOMBRI, nullptr, 0, XATTR_NOSECURITY);
		if (rc < 0)
			return (int)rc;
		len = (unsigned int)rc;
		context = (char *)kmalloc(len + 1, GFP_NOFS);
		if (!context)
			return -ENOMEM;
		context[len] = '\0';
		rc = __vfs_getxattr(dentry, inode, XATTR_NAME_SEOMBRI, context, len, XATTR_NOSECURITY);
	}
	if (rc < 0) {
		kfree(context);
		if (rc != -ENODATA) {
			pr_warn("SEOmbri: %s:  getxattr returned %d for dev=%s ino=%ld\n", __func__, (int)-rc,
				inode->i_sb->s_id, inode->i_ino);
			return (int)rc;
		}
		// No attribute is not an error: *sid still holds def_sid from the top of the function.
		return 0;
	}
	int err = security_parse_context_default(&seombri_state, context, (u32)rc, sid, def_sid, GFP_NOFS);
	// A context that cannot be mapped still counts as success with def_sid, so the caller marks
	// the inode LABEL_DONE and does not read the attribute again on each check.
	if (err) {
		*sid = def_sid;
		if (err == -EINVAL && __ratelimit(&invalid_context_rs))
			pr_notice("SEOmbri: inode=%lu on dev=%s was found to have an invalid context=%s.  "
					      "This indicates you may need to relabel the inode or the filesystem in "
					      "question.\n",
					      inode->i_ino, inode->i_sb->s_id, context);
		else
			pr_warn("SEOmbri: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n", __func__,
				context, -err, inode->i_sb->s_id, inode->i_ino);
	}
	kfree(context);
	return 0;
}

// The policy's rule for the dentry's path within its file system.
int seombri_genfs_sid(struct dentry *dentry, u16 tclass, u16 flags, u32 *sid)
{
	struct super_block *sb = dentry->d_sb;
	char *buffer = (char *)__get_free_page(GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	char *path = dentry_path_raw(dentry, buffer, PAGE_SIZE);
	int rc;
	if (IS_ERR(path)) {
		rc = (int)PTR_ERR(path);
	} else {
		// /123/status takes the rule of /status: process numbers are not in the rules.
		if (flags & SB_PROC) {
			// Each leading digit is overwritten with a slash and path moves onto it. "/123/status"
			// turns into "////status" in the buffer with path at the third digit's place, so the
			// lookup is handed "//status"; "/123" alone ends as "/".
			while (path[1] >= '0' && path[1] <= '9') {
				path[1] = '/';
				path++;
			}
		}
		rc = security_lookup_genfs_sid(&seombri_state, sb_type_name(sb), path, tclass, sid);
		// A path without a rule is labelled unlabeled and reported as success; other lookup errors
		// go back to the caller.
		if (rc == -ENOENT) {
			*sid = SECINITSID_UNLABELED;
			rc = 0;
		}
	}
	// Free the page by buffer, not by path: dentry_path_raw builds the name at the end of the
	// page, and the loop above may have moved path further.
	free_page((unsigned long)buffer);
	return rc;
}

// A dentry of the inode: the given one, else an alias, a connected one first.
struct dentry *label_dentry(struct inode *inode, struct dentry *opt_dentry)
{
	// A reference is taken here just as the alias lookups take one, so the caller does one dput
	// whichever way the dentry was found. The result is null when the inode has no dentry yet.
	if (opt_dentry)
		return dget(opt_dentry);
	struct dentry *d = d_find_alias(inode);
	return d ? d : d_find_any_alias(inode);
}

} // namespace

// Works in three stages: under isec->lock it copies what it needs and marks the label in progress,
// then it finds the SID without the lock, then it takes the lock again to publish the result. An
// error leaves the label stale, so a later call repeats the work. opt_dentry may be null, in which
// case an alias of the inode is used.
int seombri_inode_label_compute(struct inode *inode, struct dentry *opt_dentry)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec || isec->label_state == LABEL_DONE)
		return 0;
	struct super_block *sb = inode->i_sb;
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	u32 task_sid, sid;
	u16 sclass;
	int rc = 0;

	spin_lock(&isec->lock);
	// The test above ran without the lock, so another thread may have finished the label since.
	if (isec->label_state == LABEL_DONE)
		goto out_unlock;
	// SECCLASS_FILE doubles as "class not worked out yet"; it is replaced by the class that i_mode
	// gives, and another class already set is kept.
	if (isec->sclass == SECCLASS_FILE)
		isec->sclass = inode_mode_to_security_class(inode->i_mode);
	if (!sbsec || !(sbsec->flags & SB_INITIALIZED)) {
		// Labelled once the superblock is set up.
		if (sbsec) {
			spin_lock(&sbsec->pending_lock);
			// Several calls can arrive before the superblock is ready; the test keeps the inode
			// from being linked twice, which would corrupt the list. sb_finish_set_opts empties
			// the list later.
			if (list_empty(&isec->list))
				list_add(&isec->list, &sbsec->pending_inodes);
			spin_unlock(&sbsec->pending_lock);
		}
		goto out_unlock;
	}
	sclass = isec->sclass;
	task_sid = isec->creator_sid;
	sid = isec->sid;
	// The spinlock cannot be held while attributes are read or memory is allocated, since both may
	// sleep. The in-progress mark lets the end of the function see whether someone else settled
	// the label meanwhile.
	isec->label_state = LABEL_IN_PROGRESS;
	spin_unlock(&isec->lock);

	switch (sbsec->behavior) {
	// The file system supplies the labels itself, so the SID already in isec is kept and only the
	// state changes to done.
	case LABEL_NATIVE:
		break;
	case LABEL_BY_XATTR: {
		// An inode without attribute support takes the superblock's default at once, and no dentry
		// is needed.
		if (!(inode->i_opflags & IOP_XATTR)) {
			sid = sbsec->default_sid;
			break;
		}
		struct dentry *dentry = label_dentry(inode, opt_dentry);
		if (!dentry)
			goto out_invalid;
		rc = inode_doinit_use_xattr(inode, dentry, sbsec->default_sid, &sid);
		dput(dentry);
		if (rc)
			goto out;
		break;
	}
	case LABEL_BY_TASK:
		sid = task_sid;
		break;
	// The SID comes from the creator's SID and the superblock's SID for this object class, the way
	// a new object's label is computed.
	case LABEL_BY_TRANSITION:
		sid = sbsec->sid;
		rc = security_compute_create_sid(&seombri_state, task_sid, sbsec->sid, sclass, nullptr, &sid);
		if (rc)
			goto out;
		break;
	case LABEL_BY_MOUNTPOINT:
		sid = sbsec->mount_point_sid;
		break;
	default:
		sid = sbsec->sid;
		// Symbolic links skip the path rules and keep the superblock's SID, as do inodes on
		// superblocks without SB_GENFS.
		if ((sbsec->flags & SB_GENFS) && !S_ISLNK(inode->i_mode)) {
			struct dentry *dentry = label_dentry(inode, opt_dentry);
			if (!dentry)
				goto out_invalid;
			rc = seombri_genfs_sid(dentry, sclass, sbsec->flags, &sid);
			// The SID from the path rule is passed as the default, so an attribute on the inode
			// overrides the rule and a missing one leaves the rule's answer in place.
			if (!rc && (sbsec->flags & SB_GENFS_XATTR) && (inode->i_opflags & IOP_XATTR))
				rc = inode_doinit_use_xattr(inode, dentry, sid, &sid);
			dput(dentry);
			if (rc)
				goto out;
		}
		break;
	}

out:
	spin_lock(&isec->lock);
	// If the state is no longer in progress, another thread or seombri_inode_init_security has set
	// the label in the meantime, and the SID found here is dropped.
	if (isec->label_state == LABEL_IN_PROGRESS) {
		if (rc) {
			// isec->sid keeps its previous value; the stale state makes inode_label_current try
			// again.
			isec->label_state = LABEL_STALE;
		} else {
			isec->label_state = LABEL_DONE;
			isec->sid = sid;
		}
	}
out_unlock:
	spin_unlock(&isec->lock);
	return rc;

out_invalid:
	// No name to read by yet: the next check tries again.
	spin_lock(&isec->lock);
	if (isec->label_state == LABEL_IN_PROGRESS) {
		// Reported as success although the label is not final: sid is still the fallback chosen
		// before the dentry was looked for.
		isec->label_state = LABEL_STALE;
		isec->sid = sid;
	}
	spin_unlock(&isec->lock);
	return 0;
}

// Brings the label up to date before handing it out, which may sleep. The result of the
// computation is not passed on: after a failure the caller gets the record with the SID it had.
// Null means the inode has no label record.
struct seombri_inode_label *inode_label_current(struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (isec && isec->label_state != LABEL_DONE && seombri_initialized())
		seombri_inode_label_compute(inode, nullptr);
	return isec;
}

namespace {

/* ---- mount options ---- */

enum { Opt_context = 0, Opt_defcontext = 1, Opt_fscontext = 2, Opt_rootcontext = 3, Opt_seclabel = 4, Opt_error = -1 };

// One mount option that this code takes for itself; len is the length of name without the "=" that
// follows when has_arg is set.
struct opt_token {
	const char *name;
	int len;
	int opt;
	bool has_arg;
};
const struct opt_token tokens[] = {
	{"context", 7, Opt_context, true},
	{"fscontext", 9, Opt_fscontext, true},
	{"defcontext", 10, Opt_defcontext, true},
	{"rootcontext", 11, Opt_rootcontext, true},
	{"seclabel", 8, Opt_seclabel, false},
};

// The token of one option, with *arg at its value; an option not ours is Opt_error.
int match_opt_prefix(char *s, int l, char **arg)
{
	// For "fscontext=x" the length l is 11. The "context" entry fails on the first letter;
	// "fscontext" matches 9 characters, s[9] is "=", and *arg is set to s + 10.
	for (const auto &t : tokens) {
		if (l < t.len || memcmp(s, t.name, t.len))
			continue;
		if (t.has_arg) {
			// Without this test a longer option that merely begins with one of the names, such as
			// "contexts=x", would be taken as ours.
			if (l == t.len || s[t.len] != '=')
				continue;
			*arg = s + t.len + 1;
			return t.opt;
		}
		// An option without a value must match in full length, so "seclabel=1" is left to the file
		// system.
		if (l == t.len)
			return t.opt;
	}
	return Opt_error;
}

// Adds one option; a record this call made is freed again on refusal.
int seombri_add_opt(int token, const char *s, void **mnt_opts)
{
	struct seombri_mount_opts *opts = (struct seombri_mount_opts *)*mnt_opts;
	bool is_alloc_opts = false;
	// Accepted but not recorded: whether a mount shows seclabel is decided by sb_finish_set_opts,
	// not by the caller.
	if (token == Opt_seclabel)
		return 0;
	if (!s)
		return -ENOMEM;
	if (!opts) {
		opts = (struct seombri_mount_opts *)kzalloc(sizeof(*opts), GFP_KERNEL);
		if (!opts)
			return -ENOMEM;
		*mnt_opts = opts;
		is_alloc_opts = true;
	}
	switch (token) {
	case Opt_context:
		// context and defcontext exclude each other in whichever order they come, since context
		// gives the whole mount one label and leaves no use for a default.
		if (opts->context || opts->defcontext)
			goto err;
		// On success the record owns the string and seombri_free_mnt_opts releases it; on refusal
		// it stays with the caller, which must free it.
		opts->context = (char *)s;
		break;
	case Opt_fscontext:
		if (opts->fscontext)
			goto err;
		opts->fscontext = (char *)s;
		break;
	case Opt_rootcontext:
		if (opts->rootcontext)
			goto err;
		opts->rootcontext = (char *)s;
		break;
	case Opt_defcontext:
		if (opts->context || opts->defcontext)
			goto err;
		opts->defcontext = (char *)s;
		break;
	}
	return 0;
err:
	if (is_alloc_opts) {
		kfree(opts);
		*mnt_opts = nullptr;
	}
	pr_warn("SEOmbri:  duplicate or incompatible mount options\n");
	return -EINVAL;
}

// A copy of the value without its double quotes.
char *opt_value_dup(const char *arg, int len)
{
	// Dropping quotes can only shorten the value, so len + 1 bytes are enough: a quoted a,b is 5
	// characters long and yields 3 plus the terminator.
	char *out = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!out)
		return nullptr;
	int n = 0;
	for (int i = 0; i < len; i++)
		if (arg[i] != '"')
			out[n++] = arg[i];
	out[n] = '\0';
	return out;
}

} // namespace

// Null and partly filled records are both accepted. The caller's own pointer is not cleared, so it
// must not be used afterwards.
void seombri_free_mnt_opts(void *mnt_opts)
{
	struct seombri_mount_opts *opts = (struct seombri_mount_opts *)mnt_opts;
	if (!opts)
		return;
	kfree(opts->fscontext);
	kfree(opts->context);
	kfree(opts->rootcontext);
	kfree(opts->defcontext);
	kfree(opts);
}

// Splits the option string in place: our options move into *mnt_opts and the rest is packed to the
// front of the same buffer. With rw,context="a,b",noatime the string left over is rw,noatime. On
// failure the whole record is freed, including options added by earlier calls, and the string may
// already be partly rewritten.
int seombri_sb_eat_lsm_opts(char *options, void **mnt_opts)
{
	char *from = options, *to = options;
	bool first = true;
	int rc;
	while (1) {
		int len = 0;
		bool open_quote = false;
		// Commas inside double quotes belong to the value.
		while (from[len] && (open_quote || from[len] != ',')) {
			if (from[len] == '"')
				open_quote = !open_quote;
			len++;
		}
		char *arg = nullptr;
		int token = match_opt_prefix(from, len, &arg);
		if (token != Opt_error) {
			char *v = nullptr;
			if (arg) {
				v = opt_value_dup(arg, len - (int)(arg - from));
				if (!v) {
					rc = -ENOMEM;
					goto free_opt;
				}
			}
			rc = seombri_add_opt(token, v, mnt_opts);
			if (rc) {
				kfree(v);
				goto free_opt;
			}
		} else {
			// Not ours: kept for the file system, commas between the kept pieces.
			if (!first) {
				// Step back onto the comma before this piece so that it is copied along. In the
				// example above, "noatime" goes from 7 to 8 characters and lands right behind
				// "rw". The end, from[len], stays where it was.
				from--;
				len++;
			}
			// memmove because source and target can overlap; the target is never ahead of the
			// source, so text not yet scanned is not overwritten.
			if (to != from)
				memmove(to, from, len);
			to += len;
			first = false;
		}
		if (!from[len])
			break;
		from += len + 1;
	}
	*to = '\0';
	return 0;
free_opt:
	if (*mnt_opts) {
		seombri_free_mnt_opts(*mnt_opts);
		*mnt_opts = nullptr;
	}
	return rc;
}

namespace {

// The mounting task needs the right to relabel from the superblock's current SID and to relabel to
// the new one. The answer depends on sbsec->sid, so call it before that field is changed.
int may_context_mount_sb_relabel(u32 sid, struct seombri_sb_label *sbsec, const struct cred *cred)
{
	u32 tsid = cred_sid(cred);
	int rc = avc_check(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_check(tsid, sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, nullptr);
}

// The task must be allowed to relabel from the superblock's SID, and the new inode SID, as the
// subject of the second check, must be allowed to associate with that superblock.
int may_context_mount_inode_relabel(u32 sid, struct seombri_sb_label *sbsec, const struct cred *cred)
{
	u32 tsid = cred_sid(cred);
	int rc = avc_check(tsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, nullptr);
	if (rc)
		return rc;
	return avc_check(sid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, nullptr);
}

// Tells whether labels of single inodes can be set on this superblock. Under path rules that holds
// just for the listed types, and for cgroup only if the policy turns the capability on.
// sbsec->behavior must already be final.
bool seclabel_supported(struct super_block *sb)
{
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	switch (sbsec->behavior) {
	case LABEL_BY_XATTR:
	case LABEL_BY_TRANSITION:
	case LABEL_BY_TASK:
	case LABEL_NATIVE:
		return true;
	case LABEL_BY_GENFS:
		if (type_is(sb, "sysfs") || type_is(sb, "pstore") || type_is(sb, "debugfs") || type_is(sb, "tracefs") ||
		    type_is(sb, "rootfs"))
			return true;
		if ((type_is(sb, "cgroup") || type_is(sb, "cgroup2")) &&
		    seombri_state.policy_caps[POLICYDB_CAP_CGROUPSECLABEL])
			return true;
		return false;
	default:
		return false;
	}
}

// Last step of the superblock set-up, run with sbsec->lock held: checks that the root can carry
// attributes if they are needed, opens the superblock for labelling, then labels the root and the
// inodes that were waiting.
int sb_finish_set_opts(struct super_block *sb)
{
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	struct dentry *root = sb->s_root;
	struct inode *root_inode = root->d_inode;
	int rc = 0;
	if (sbsec->behavior == LABEL_BY_XATTR) {
		if (!(root_inode->i_opflags & IOP_XATTR)) {
			pr_warn("SEOmbri: (dev %s, type %s) has no xattr support\n", sb->s_id, sb_type_name(sb));
			return -EOPNOTSUPP;
		}
		// A size query on the root tells whether the handler works. -ENODATA is fine, as it only
		// means that the root has no label yet. Other errors return before SB_INITIALIZED is set,
		// so waiting inodes stay on the list.
		rc = (int)__vfs_getxattr(root, root_inode, XATTR_NAME_SEOMBRI, nullptr, 0, XATTR_NOSECURITY);
		if (rc < 0 && rc != -ENODATA) {
			if (rc == -EOPNOTSUPP)
				pr_warn("SEOmbri: (dev %s, type %s) has no security xattr handler\n", sb->s_id,
					sb_type_name(sb));
			else
				pr_warn("SEOmbri: (dev %s, type %s) getxattr errno %d\n", sb->s_id, sb_type_name(sb),
					-rc);
			return rc;
		}
	}
	// Must come before the labelling below, otherwise seombri_inode_label_compute would put the
	// root and each waiting inode back on the list.
	sbsec->flags |= SB_INITIALIZED;
	if (seclabel_supported(sb))
		sbsec->flags |= MNT_SECLABEL;
	else
		sbsec->flags &= ~MNT_SECLABEL;
	rc = seombri_inode_label_compute(root_inode, root);

	// The inodes that waited for this superblock.
	spin_lock(&sbsec->pending_lock);
	while (!list_empty(&sbsec->pending_inodes)) {
		struct seombri_inode_label *isec =
			list_first_entry(&sbsec->pending_inodes, struct seombri_inode_label, list);
		struct inode *inode = isec->inode;
		list_del_init(&isec->list);
		// The lock is dropped for each inode: the computation may sleep, and it takes isec->lock
		// before pending_lock, so holding pending_lock here would reverse that order.
		spin_unlock(&sbsec->pending_lock);
		inode = igrab(inode);
		// igrab gives null for an inode that is being freed, which then needs no label.
		if (inode) {
			if (!IS_PRIVATE(inode))
				seombri_inode_label_compute(inode, nullptr);
			iput(inode);
		}
		spin_lock(&sbsec->pending_lock);
	}
	spin_unlock(&sbsec->pending_lock);
	// rc is the result for the root alone; failures of waiting inodes are not reported, and those
	// inodes are tried again on their next check.
	return rc;
}

// Tells whether an option conflicts with the superblock. Once it is set up, the option must have
// been given the first time with the same SID: mounting with context=A and again with context=B is
// a conflict, and so is adding context to a mount that had none.
bool bad_option(struct seombri_sb_label *sbsec, u16 flag, u32 old_sid, u32 new_sid)
{
	u16 mnt_flags = sbsec->flags & MNT_OPT_MASK;
	if (sbsec->flags & SB_INITIALIZED)
		if (!(sbsec->flags & flag) || old_sid != new_sid)
			return true;
	// Before the first set-up an option may not come twice.
	if (!(sbsec->flags & SB_INITIALIZED))
		if (mnt_flags & flag)
			return true;
	return false;
}

int parse_sid(struct super_block *sb, const char *s, u32 *sid)
{
	int rc = security_context_str_to_sid(&seombri_state, s, sid, GFP_KERNEL);
	if (rc)
		pr_warn("SEOmbri: security_context_str_to_sid(%s) failed for (dev %s, type %s) errno=%d\n", s, sb->s_id,
			sb_type_name(sb), rc);
	return rc;
}

// Brings the root's label up to date first; a superblock without a root counts as unlabeled.
u32 root_inode_sid(struct super_block *sb)
{
	struct inode *root = sb->s_root ? d_backing_inode(sb->s_root) : nullptr;
	return root ? inode_sid_now(root) : SECINITSID_UNLABELED;
}

} // namespace

// Settles the label settings of a superblock under sbsec->lock: turn the option strings into SIDs,
// compare them with an earlier mount, choose the behaviour, check the caller's rights, store the
// SIDs and finish in sb_finish_set_opts. For a superblock already set up it only compares. The
// strings stay with the caller.
int seombri_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags)
{
	const struct cred *cred = current_cred();
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	struct seombri_mount_opts *opts = (struct seombri_mount_opts *)mnt_opts;
	struct dentry *root = sb->s_root;
	struct inode *inode = root ? d_backing_inode(root) : nullptr;
	struct seombri_inode_label *root_isec = inode ? seombri_inode(inode) : nullptr;
	u32 fscontext_sid = 0, context_sid = 0, rootcontext_sid = 0, defcontext_sid = 0;
	int rc = 0;

	mutex_lock(&sbsec->lock);
	// SIDs cannot be resolved before a policy is loaded, so options given this early are refused,
	// while a mount without options is put off with rc 0.
	if (!seombri_initialized()) {
		if (!opts) {
			// Set up by seombri_late_sb_setup once the policy is there.
			goto out;
		}
		rc = -EINVAL;
		pr_warn("SEOmbri: Unable to set superblock options before the security server is initialized\n");
		goto out;
	}
	// A caller that passes kern_flags must also supply the place where the accepted ones are
	// reported.
	if (kern_flags && !set_kern_flags) {
		rc = -EINVAL;
		goto out;
	}
	// With binary mount data the options may not have been available as text, so their absence on
	// a later mount is not treated as a difference.
	if ((sbsec->flags & SB_INITIALIZED) && (sb->s_type->fs_flags & FS_BINARY_MOUNTDATA) && !opts)
		goto out;

	if (opts) {
		if (opts->fscontext) {
			rc = parse_sid(sb, opts->fscontext, &fscontext_sid);
			if (rc)
				goto out;
			if (bad_option(sbsec, MNT_FSCONTEXT, sbsec->sid, fscontext_sid))
				goto out_double_mount;
			sbsec->flags |= MNT_FSCONTEXT;
		}
		if (opts->context) {
			rc = parse_sid(sb, opts->context, &context_sid);
			if (rc)
				goto out;
			if (bad_option(sbsec, MNT_CONTEXT, sbsec->mount_point_sid, context_sid))
				goto out_double_mount;
			sbsec->flags |= MNT_CONTEXT;
		}
		if (opts->rootcontext) {
			rc = parse_sid(sb, opts->rootcontext, &rootcontext_sid);
			if (rc)
				goto out;
			if (bad_option(sbsec, MNT_ROOTCONTEXT, root_isec ? root_isec->sid : 0, rootcontext_sid))
				goto out_double_mount;
			sbsec->flags |= MNT_ROOTCONTEXT;
		}
		if (opts->defcontext) {
			rc = parse_sid(sb, opts->defcontext, &defcontext_sid);
			if (rc)
				goto out;
			if (bad_option(sbsec, MNT_DEFCONTEXT, sbsec->default_sid, defcontext_sid))
				goto out_double_mount;
			sbsec->flags |= MNT_DEFCONTEXT;
		}
	}

	// Options given now have each matched the earlier ones if control gets here, so there is
	// nothing left to change.
	if (sbsec->flags & SB_INITIALIZED) {
		// Options recorded before and none given now: another mount's settings.
		if ((sbsec->flags & MNT_OPT_MASK) && !opts)
			goto out_double_mount;
		rc = 0;
		goto out;
	}

	if (type_is(sb, "proc"))
		sbsec->flags |= SB_PROC | SB_GENFS;
	if (type_is(sb, "debugfs") || type_is(sb, "tracefs") || type_is(sb, "binder") || type_is(sb, "bpf") ||
	    type_is(sb, "pstore"))
		sbsec->flags |= SB_GENFS;
	// These types use the path rules as a starting point, and an attribute on an inode takes
	// precedence.
	if (type_is(sb, "sysfs") || type_is(sb, "cgroup") || type_is(sb, "cgroup2"))
		sbsec->flags |= SB_GENFS | SB_GENFS_XATTR;

	// Zero, as left by the allocation, means that no behaviour was chosen yet. The lookup also
	// fills in the superblock's SID, which the permission checks below start from.
	if (!sbsec->behavior) {
		rc = security_fs_use_lookup(&seombri_state, sb_type_name(sb), &sbsec->behavior, &sbsec->sid);
		if (rc) {
			pr_warn("%s: security_fs_use(%s) returned %d\n", __func__, sb_type_name(sb), rc);
			goto out;
		}
	}

	// For mounts owned by another user namespace, context options are refused. Labels stored in
	// attributes are not used either: the whole mount gets one SID derived from the mounting task.
	// The three excepted types go on as usual.
	if (sb->s_user_ns != &init_user_ns && !type_is(sb, "tmpfs") && !type_is(sb, "ramfs") &&
	    !type_is(sb, "devpts")) {
		if (context_sid || fscontext_sid || rootcontext_sid || defcontext_sid) {
			rc = -EACCES;
			goto out;
		}
		if (sbsec->behavior == LABEL_BY_XATTR) {
			sbsec->behavior = LABEL_BY_MOUNTPOINT;
			rc = security_compute_create_sid(&seombri_state, current_sid(), current_sid(), SECCLASS_FILE,
							 nullptr, &sbsec->mount_point_sid);
			if (rc)
				goto out;
		}
		goto out_set_opts;
	}

	if (fscontext_sid) {
		rc = may_context_mount_sb_relabel(fscontext_sid, sbsec, cred);
		if (rc)
			goto out;
		// Stored before the other options are looked at, so the checks for context, rootcontext
		// and defcontext run against the new superblock SID.
		sbsec->sid = fscontext_sid;
	}

	// A context option wins over labels supplied by the file system, so the flag is then not
	// reported back as accepted.
	if (kern_flags & SECURITY_LSM_NATIVE_LABELS && !context_sid) {
		sbsec->behavior = LABEL_NATIVE;
		*set_kern_flags |= SECURITY_LSM_NATIVE_LABELS;
	}

	if (context_sid) {
		// Without fscontext the one context also becomes the superblock's SID. With fscontext the
		// superblock keeps that SID, and the context only has to be allowed on its inodes.
		if (!fscontext_sid) {
			rc = may_context_mount_sb_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
			sbsec->sid = context_sid;
		} else {
			rc = may_context_mount_inode_relabel(context_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		// The root follows the context option unless it was given a label of its own.
		if (!rootcontext_sid)
			rootcontext_sid = context_sid;
		sbsec->mount_point_sid = context_sid;
		sbsec->behavior = LABEL_BY_MOUNTPOINT;
	}

	if (rootcontext_sid) {
		rc = may_context_mount_inode_relabel(rootcontext_sid, sbsec, cred);
		if (rc)
			goto out;
		if (root_isec) {
			root_isec->sid = rootcontext_sid;
			// Marked done so that the computation in sb_finish_set_opts leaves this SID alone.
			root_isec->label_state = LABEL_DONE;
		}
	}

	if (defcontext_sid) {
		// A default is used only where an inode may lack a label of its own, so it is refused for
		// behaviours that do not read labels per inode.
		if (sbsec->behavior != LABEL_BY_XATTR && sbsec->behavior != LABEL_NATIVE) {
			rc = -EINVAL;
			pr_warn("SEOmbri: defcontext option is invalid for this filesystem type\n");
			goto out;
		}
		if (defcontext_sid != sbsec->default_sid) {
			rc = may_context_mount_inode_relabel(defcontext_sid, sbsec, cred);
			if (rc)
				goto out;
		}
		sbsec->default_sid = defcontext_sid;
	}

out_set_opts:
	rc = sb_finish_set_opts(sb);
out:
	mutex_unlock(&sbsec->lock);
	return rc;
out_double_mount:
	rc = -EINVAL;
	pr_warn("SEOmbri: mount invalid.  Same superblock, different security settings for (dev %s, type %s)\n",
		sb->s_id, sb_type_name(sb));
	goto out;
}

namespace {

// Null options and zero kern_flags take the no-options path of seombri_set_mnt_opts, which also
// permits the null set_kern_flags.
void delayed_superblock_init(struct super_block *sb, void *)
{
	if (seombri_sb(sb))
		seombri_set_mnt_opts(sb, nullptr, 0, nullptr);
}

/* ---- hooks ---- */

int seombri_sb_alloc_security(struct super_block *sb)
{
	// Zeroed memory matters: flags without SB_INITIALIZED make inodes wait, and a zero behavior
	// asks for the policy lookup. The SIDs set below hold until the set-up or an option replaces
	// them.
	struct seombri_sb_label *sbsec = (struct seombri_sb_label *)kzalloc(sizeof(*sbsec), GFP_KERNEL);
	if (!sbsec)
		return -ENOMEM;
	mutex_init(&sbsec->lock);
	INIT_LIST_HEAD(&sbsec->pending_inodes);
	spin_lock_init(&sbsec->pending_lock);
	sbsec->sb = sb;
	sbsec->sid = SECINITSID_UNLABELED;
	sbsec->default_sid = SECINITSID_FILE;
	sbsec->mount_point_sid = SECINITSID_UNLABELED;
	sb->s_security = sbsec;
	return 0;
}

void seombri_sb_free_security(struct super_block *sb)
{
	kfree(sb->s_security);
	sb->s_security = nullptr;
}

void seombri_sb_free_mnt_opts(void *mnt_opts) { seombri_free_mnt_opts(mnt_opts); }

int seombri_sb_add_mnt_opt(const char *option, const char *val, int len, void **mnt_opts)
{
	char *arg = nullptr;
	int token = match_opt_prefix((char *)option, (int)strlen(option), &arg);
	if (token == Opt_error || (token != Opt_seclabel && arg))
		return -EINVAL;
	char *v = nullptr;
	if (token != Opt_seclabel) {
		v = kmemdup_nul(val, len, GFP_KERNEL);
		if (!v)
			return -ENOMEM;
	}
	int rc = seombri_add_opt(token, v, mnt_opts);
	if (rc)
		kfree(v);
	return rc;
}

// A remount cannot change label settings. Each option given is resolved and compared with what is
// in force, and the same value passes. Options left out are not compared, and nothing is stored.
int seombri_sb_remount(struct super_block *sb, void *mnt_opts)
{
	struct seombri_mount_opts *opts = (struct seombri_mount_opts *)mnt_opts;
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	u32 sid;
	int rc;
	if (!(sbsec->flags & SB_INITIALIZED) || !opts)
		return 0;
	if (opts->fscontext) {
		rc = parse_sid(sb, opts->fscontext, &sid);
		if (rc)
			return rc;
		if (bad_option(sbsec, MNT_FSCONTEXT, sbsec->sid, sid))
			goto out_bad_option;
	}
	if (opts->context) {
		rc = parse_sid(sb, opts->context, &sid);
		if (rc)
			return rc;
		if (bad_option(sbsec, MNT_CONTEXT, sbsec->mount_point_sid, sid))
			goto out_bad_option;
	}
	if (opts->rootcontext) {
		rc = parse_sid(sb, opts->rootcontext, &sid);
		if (rc)
			return rc;
		if (bad_option(sbsec, MNT_ROOTCONTEXT, root_inode_sid(sb), sid))
			goto out_bad_option;
	}
	if (opts->defcontext) {
		rc = parse_sid(sb, opts->defcontext, &sid);
		if (rc)
			return rc;
		if (bad_option(sbsec, MNT_DEFCONTEXT, sbsec->default_sid, sid))
			goto out_bad_option;
	}
	return 0;
out_bad_option:
	pr_warn("SEOmbri: unable to change security options during remount (dev %s, type=%s)\n", sb->s_id,
		sb_type_name(sb));
	return -EINVAL;
}

// Prints one option in the form the mount parser reads. If the SID has no text, the option is left
// out before anything is written.
void show_sid(struct seq_file *m, const char *name, u32 sid)
{
	char *context = nullptr;
	u32 len;
	if (security_sid_to_string(&seombri_state, sid, &context, &len))
		return;
	seq_putc(m, ',');
	seq_puts(m, name);
	seq_putc(m, '=');
	// A context can contain commas, for instance between categories as in s0:c1,c2. The quotes
	// keep the parser in seombri_sb_eat_lsm_opts from splitting it there.
	bool has_comma = strchr(context, ',') != nullptr;
	if (has_comma)
		seq_putc(m, '"');
	seq_escape(m, context, "\"\n\\");
	if (has_comma)
		seq_putc(m, '"');
	kfree(context);
}

int seombri_sb_show_options(struct seq_file *m, struct super_block *sb)
{
	struct seombri_sb_label *sbsec = seombri_sb(sb);
	if (!(sbsec->flags & SB_INITIALIZED) || !seombri_initialized())
		return 0;
	if (sbsec->flags & MNT_FSCONTEXT)
		show_sid(m, "fscontext", sbsec->sid);
	// sbsec->sid and mount_point_sid always hold some value, so the MNT_ flags decide which
	// options are shown.
	if (sbsec->flags & MNT_CONTEXT)
		show_sid(m, "context", sbsec->mount_point_sid);
	if (sbsec->flags & MNT_DEFCONTEXT)
		show_sid(m, "defcontext", sbsec->default_sid);
	if (sbsec->flags & MNT_ROOTCONTEXT)
		show_sid(m, "rootcontext", root_inode_sid(sb));
	if (sbsec->flags & MNT_SECLABEL) {
		seq_putc(m, ',');
		seq_puts(m, "seclabel");
	}
	return 0;
}

// Checks the current task against the superblock's own SID, not against the label of its root
// inode; ad may be null.
int superblock_has_perm(struct super_block *sb, u32 perms, struct common_audit_data *ad)
{
	return avc_check(current_sid(), seombri_sb(sb)->sid, SECCLASS_FILESYSTEM, perms, ad);
}

int seombri_sb_kern_mount(struct super_block *sb)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = sb->s_root;
	return superblock_has_perm(sb, FILESYSTEM__MOUNT, &ad);
}

int seombri_sb_statfs(struct dentry *dentry)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	// The audit record names the root of the file system, because the permission concerns the
	// superblock and not the file that was asked about.
	ad.u.dentry = dentry->d_sb->s_root;
	return superblock_has_perm(dentry->d_sb, FILESYSTEM__GETATTR, &ad);
}

int path_has_perm(const struct path *path, u32 av)
{
	struct inode *inode = d_backing_inode(path->dentry);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = *path;
	return seombri_inode_check(current_cred(), inode, av, &ad);
}

// A remount changes an existing superblock and is checked against it; other mounts are checked as
// FILE__MOUNTON on the directory they will cover.
int seombri_sb_mount(const char *, const struct path *path, const char *, unsigned long flags, void *)
{
	if (flags & MS_REMOUNT)
		return superblock_has_perm(path->dentry->d_sb, FILESYSTEM__REMOUNT, nullptr);
	return path_has_perm(path, FILE__MOUNTON);
}

// Only the target is checked, with the same permission as a new mount there.
int seombri_move_mount(const struct path *, const struct path *to_path) { return path_has_perm(to_path, FILE__MOUNTON); }

int seombri_sb_umount(struct vfsmount *mnt, int)
{
	return superblock_has_perm(mnt->mnt_sb, FILESYSTEM__UNMOUNT, nullptr);
}

void seombri_inode_free_security(struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	struct seombri_sb_label *sbsec = seombri_sb(inode->i_sb);
	if (!isec || !sbsec)
		return;
	// An unlocked look first: most inodes never waited.
	if (!list_empty_careful(&isec->list)) {
		// The inode must leave the list before its memory goes, or sb_finish_set_opts would follow
		// a dangling entry. list_del_init does no harm if that function has unlinked it meanwhile.
		spin_lock(&sbsec->pending_lock);
		list_del_init(&isec->list);
		spin_unlock(&sbsec->pending_lock);
	}
}

} // namespace

// Chooses the SID for an object about to be created in dir. The mount-wide SID comes first, then
// the creation SID set in the credentials if the superblock supports labels, and last the policy's
// transition from task and directory, which may depend on the name. name may be null.
int seombri_new_object_sid(const struct cred *cred, struct inode *dir, const struct qstr *name, u16 tclass,
			   u32 *new_sid)
{
	const struct seombri_sb_label *sbsec = seombri_sb(dir->i_sb);
	const struct seombri_cred_label *tsec = seombri_cred(cred);
	if ((sbsec->flags & SB_INITIALIZED) && sbsec->behavior == LABEL_BY_MOUNTPOINT) {
		*new_sid = sbsec->mount_point_sid;
	} else if ((sbsec->flags & MNT_SECLABEL) && tsec->new_file_sid) {
		*new_sid = tsec->new_file_sid;
	} else {
		struct seombri_inode_label *dsec = inode_label_current(dir);
		return security_compute_create_sid(&seombri_state, tsec->sid, dsec ? dsec->sid : SECINITSID_UNLABELED,
						   tclass, name ? (const char *)name->name : nullptr, new_sid);
	}
	return 0;
}

namespace {

int seombri_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr, const char **name,
				void **value, size_t *len)
{
	struct seombri_sb_label *sbsec = seombri_sb(dir->i_sb);
	u16 sclass = inode_mode_to_security_class(inode->i_mode);
	u32 newsid;
	int rc = seombri_new_object_sid(current_cred(), dir, qstr, sclass, &newsid);
	if (rc)
		return rc;
	// The new inode's label is settled here, before the attribute is written, so no later check
	// has to read it back. On a superblock not yet set up the state stays open for
	// seombri_inode_label_compute.
	if (sbsec->flags & SB_INITIALIZED) {
		struct seombri_inode_label *isec = seombri_inode(inode);
		isec->sclass = sclass;
		isec->sid = newsid;
		isec->label_state = LABEL_DONE;
	}
	// Tells the file system that there is no attribute to write. It comes after the label was
	// stored, so the inode in memory is labelled even then.
	if (!seombri_initialized() || !(sbsec->flags & MNT_SECLABEL))
		return -EOPNOTSUPP;
	if (name)
		*name = XATTR_SEOMBRI_SUFFIX;
	// The text is handed over to the caller through *value. If the conversion fails, the error is
	// returned although the inode already carries its SID.
	if (value && len) {
		char *context;
		u32 clen;
		rc = security_sid_to_string_force(&seombri_state, newsid, &context, &clen);
		if (rc)
			return rc;
		*value = context;
		*len = clen;
	}
	return 0;
}

// Gives the label text for a file that has no inode yet: the class comes from mode and the
// directory from the dentry's parent.
int seombri_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx, u32 *ctxlen)
{
	u32 newsid;
	int rc = seombri_new_object_sid(current_cred(), d_inode(dentry->d_parent), name,
					inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	return security_sid_to_string(&seombri_state, newsid, (char **)ctx, ctxlen);
}

// The SID is computed with the old credentials but stored in new_, so files later created under
// new_ get the label that the owner of old would have given them.
int seombri_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old,
				   struct cred *new_)
{
	u32 newsid;
	int rc = seombri_new_object_sid(old, d_inode(dentry->d_parent), name,
					inode_mode_to_security_class((umode_t)mode), &newsid);
	if (rc)
		return rc;
	seombri_cred(new_)->new_file_sid = newsid;
	return 0;
}

// The inode now has a name, so path rules and attribute reads that lacked a dentry can work. A
// negative dentry has no inode to label, and a failure is not reported, since a later check tries
// again.
void seombri_d_instantiate(struct dentry *dentry, struct inode *inode)
{
	if (inode)
		seombri_inode_label_compute(inode, dentry);
}

int seombri_sb_eat_lsm_opts_hook(char *options, void **mnt_opts) { return seombri_sb_eat_lsm_opts(options, mnt_opts); }

} // namespace

// Run once the policy is loaded: it completes the superblocks mounted earlier, whose set-up was
// put off, and so labels the inodes waiting on them. Superblocks that are already set up are not
// set up again.
void seombri_late_sb_setup(void) { iterate_supers(delayed_superblock_init, nullptr); }

struct security_hook_list seombri_label_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(sb_alloc_security, seombri_sb_alloc_security),
	LSM_HOOK_INIT(sb_free_security, seombri_sb_free_security),
	LSM_HOOK_INIT(sb_free_mnt_opts, seombri_sb_free_mnt_opts),
	LSM_HOOK_INIT(sb_eat_lsm_opts, seombri_sb_eat_lsm_opts_hook),
	LSM_HOOK_INIT(sb_remount, seombri_sb_remount),
	LSM_HOOK_INIT(sb_kern_mount, seombri_sb_kern_mount),
	LSM_HOOK_INIT(sb_show_options, seombri_sb_show_options),
	LSM_HOOK_INIT(sb_statfs, seombri_sb_statfs),
	LSM_HOOK_INIT(sb_mount, seombri_sb_mount),
	LSM_HOOK_INIT(sb_umount, seombri_sb_umount),
	LSM_HOOK_INIT(sb_set_mnt_opts, seombri_set_mnt_opts),
	LSM_HOOK_INIT(sb_add_mnt_opt, seombri_sb_add_mnt_opt),
	LSM_HOOK_INIT(move_mount, seombri_move_mount),
	LSM_HOOK_INIT(dentry_init_security, seombri_dentry_init_security),
	LSM_HOOK_INIT(dentry_create_files_as, seombri_dentry_create_files_as),
	LSM_HOOK_INIT(inode_free_security, seombri_inode_free_security),
	LSM_HOOK_INIT(inode_init_security, seombri_inode_init_security),
	LSM_HOOK_INIT(d_instantiate, seombri_d_instantiate),
};
// Computed next to the table, where the array's size is known, so adding a hook above needs no
// second change.
const int seombri_label_hooks_count = ARRAY_SIZE(seombri_label_hooks);
