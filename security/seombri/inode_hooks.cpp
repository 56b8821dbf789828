// SEOmbri's checks of inode and dentry operations, the guard of the "security.seombri"
// attribute, and the conversions between SIDs and context strings that other layers ask for.
#include "objsec.h"

#include <ombri/audit.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/lsm_audit.h>
#include <ombri/net.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <ombri/xattr.h>

namespace {

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return seombri_inode_check(cred, d_backing_inode(dentry), av, &ad);
}

int path_has_perm(const struct cred *cred, const struct path *path, u32 av)
{
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_PATH;
	ad.u.path = *path;
	return seombri_inode_check(cred, d_backing_inode(path->dentry), av, &ad);
}


int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
	u32 sid = current_sid();
	struct seombri_inode_label *dsec = inode_label_current(dir);
	struct seombri_sb_label *sbsec = seombri_sb(dir->i_sb);
	if (!dsec || !sbsec)
		return 0;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	int rc = avc_check(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	u32 newsid;
	rc = seombri_new_object_sid(current_cred(), dir, &dentry->d_name, tclass, &newsid);
	if (rc)
		return rc;
	rc = avc_check(sid, newsid, tclass, FILE__CREATE, &ad);
	if (rc)
		return rc;
	return avc_check(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

enum { MAY_LINK, MAY_UNLINK, MAY_RMDIR };

int may_link(struct inode *dir, struct dentry *dentry, int kind)
{
	u32 sid = current_sid();
	struct seombri_inode_label *dsec = inode_label_current(dir);
	struct seombri_inode_label *isec = inode_label_current(d_backing_inode(dentry));
	if (!dsec || !isec)
		return 0;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	u32 av = DIR__SEARCH | (kind == MAY_LINK ? DIR__ADD_NAME : DIR__REMOVE_NAME);
	int rc = avc_check(sid, dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	switch (kind) {
	case MAY_LINK:
		av = FILE__LINK;
		break;
	case MAY_UNLINK:
		av = FILE__UNLINK;
		break;
	case MAY_RMDIR:
		av = DIR__RMDIR;
		break;
	default:
		pr_warn("SEOmbri: %s:  unrecognized kind %d\n", "may_link", kind);
		return 0;
	}
	return avc_check(sid, isec->sid, isec->sclass, av, &ad);
}

int seombri_inode_create(struct inode *dir, struct dentry *dentry, umode_t) { return may_create(dir, dentry, SECCLASS_FILE); }
int seombri_inode_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
	return may_create(dir, dentry, SECCLASS_LNK_FILE);
}
int seombri_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t) { return may_create(dir, dentry, SECCLASS_DIR); }
int seombri_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t)
{
	return may_create(dir, dentry, inode_mode_to_security_class(mode));
}
int seombri_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *)
{
	return may_link(dir, old_dentry, MAY_LINK);
}
int seombri_inode_unlink(struct inode *dir, struct dentry *dentry) { return may_link(dir, dentry, MAY_UNLINK); }
int seombri_inode_rmdir(struct inode *dir, struct dentry *dentry) { return may_link(dir, dentry, MAY_RMDIR); }

int seombri_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry)
{
	u32 sid = current_sid();
	struct seombri_inode_label *old_dsec = inode_label_current(old_dir);
	struct seombri_inode_label *old_isec = inode_label_current(d_backing_inode(old_dentry));
	struct seombri_inode_label *new_dsec = inode_label_current(new_dir);
	if (!old_dsec || !old_isec || !new_dsec)
		return 0;
	bool old_is_dir = d_is_dir(old_dentry);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = old_dentry;
	int rc = avc_check(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad);
	if (rc)
		return rc;
	rc = avc_check(sid, old_isec->sid, old_isec->sclass, FILE__RENAME, &ad);
	if (rc)
		return rc;
	if (old_is_dir && new_dir != old_dir) {
		rc = avc_check(sid, old_isec->sid, old_isec->sclass, DIR__REPARENT, &ad);
		if (rc)
			return rc;
	}
	ad.u.dentry = new_dentry;
	u32 av = DIR__ADD_NAME | DIR__SEARCH;
	if (d_is_positive(new_dentry))
		av |= DIR__REMOVE_NAME;
	rc = avc_check(sid, new_dsec->sid, SECCLASS_DIR, av, &ad);
	if (rc)
		return rc;
	if (d_is_positive(new_dentry)) {
		struct seombri_inode_label *new_isec = inode_label_current(d_backing_inode(new_dentry));
		if (new_isec) {
			rc = avc_check(sid, new_isec->sid, new_isec->sclass, d_is_dir(new_dentry) ? DIR__RMDIR : FILE__UNLINK,
				       &ad);
			if (rc)
				return rc;
		}
	}
	return 0;
}

int seombri_inode_readlink(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__READ); }

int seombri_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec || IS_PRIVATE(inode))
		return 0;
	if (rcu && isec->label_state != LABEL_DONE && seombri_initialized())
		return -ECHILD;
	if (!rcu)
		inode_label_current(inode);
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	return avc_check_access_flags(&seombri_state, current_sid(), isec->sid, isec->sclass, FILE__READ, &ad,
				      rcu ? MAY_NOT_BLOCK : 0);
}

int seombri_inode_permission(struct inode *inode, int mask)
{
	bool no_block = mask & MAY_NOT_BLOCK;
	bool access_test = mask & MAY_ACCESS;
	mask &= (MAY_READ | MAY_WRITE | MAY_EXEC | MAY_APPEND);
	if (!mask || IS_PRIVATE(inode))
		return 0;
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec)
		return 0;
	if (isec->label_state != LABEL_DONE && seombri_initialized()) {
		if (no_block)
			return -ECHILD;
		inode_label_current(inode);
	}
	u32 perms;
	if (S_ISDIR(inode->i_mode)) {
		perms = 0;
		if (mask & MAY_EXEC)
			perms |= DIR__SEARCH;
		if (mask & MAY_WRITE)
			perms |= DIR__WRITE;
		if (mask & MAY_READ)
			perms |= DIR__READ;
	} else {
		perms = 0;
		if (mask & MAY_EXEC)
			perms |= FILE__EXECUTE;
		if (mask & MAY_READ)
			perms |= FILE__READ;
		if (mask & MAY_APPEND)
			perms |= FILE__APPEND;
		else if (mask & MAY_WRITE)
			perms |= FILE__WRITE;
	}
	u32 sid = current_sid();
	struct seombri_av_decision avd;
	int rc = avc_check_access_noaudit(&seombri_state, sid, isec->sid, isec->sclass, perms, 0, &avd);
	// An access(2) test the policy does not audit for "audit_access" leaves no record.
	if (rc && access_test && !(avd.auditdeny & FILE__AUDIT_ACCESS))
		return rc;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_INODE;
	ad.u.inode = inode;
	int rc2 = avc_audit(&seombri_state, sid, isec->sid, isec->sclass, perms, &avd, rc, &ad,
			    no_block ? MAY_NOT_BLOCK : 0);
	return rc2 ? rc2 : rc;
}

int seombri_inode_setattr(struct dentry *dentry, struct iattr *iattr)
{
	const struct cred *cred = current_cred();
	unsigned int ia_valid = iattr->ia_valid;
	if (ia_valid & ATTR_FORCE) {
		ia_valid &= ~(ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_MODE | ATTR_FORCE);
		if (!ia_valid)
			return 0;
	}
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET))
		return dentry_has_perm(cred, dentry, FILE__SETATTR);
	u32 av = FILE__WRITE;
	struct inode *inode = d_backing_inode(dentry);
	if (seombri_state.policy_caps[POLICYDB_CAP_OPENPERM] && inode->i_sb->s_magic != SOCKFS_MAGIC &&
	    (ia_valid & ATTR_SIZE) && !(ia_valid & ATTR_FILE))
		av |= FILE__OPEN;
	return dentry_has_perm(cred, dentry, av);
}

int seombri_inode_getattr(const struct path *path) { return path_has_perm(current_cred(), path, FILE__GETATTR); }

int seombri_inode_getxattr(struct dentry *dentry, const char *) { return dentry_has_perm(current_cred(), dentry, FILE__GETATTR); }

int seombri_inode_listxattr(struct dentry *dentry) { return dentry_has_perm(current_cred(), dentry, FILE__GETATTR); }

int seombri_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (strcmp(name, XATTR_NAME_SEOMBRI)) {
		int rc = cap_inode_removexattr(dentry, name);
		if (rc)
			return rc;
		return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
	}
	// The label stays: there is no unlabelled state to go back to.
	return -EACCES;
}

void audit_invalid_context(const char *op, const char *value, size_t size)
{
	size_t audit_size = size;
	if (audit_size && value[audit_size - 1] == '\0')
		audit_size--;
	struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SEOMBRI_ERR);
	if (!ab)
		return;
	audit_log_format(ab, "op=%s invalid_context=", op);
	audit_log_n_untrustedstring(ab, value, audit_size);
	audit_log_end(ab);
}

int seombri_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = d_backing_inode(dentry);
	if (strcmp(name, XATTR_NAME_SEOMBRI)) {
		int rc = cap_inode_setxattr(dentry, name, value, size, flags);
		if (rc)
			return rc;
		return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
	}
	if (!seombri_initialized())
		return inode_owner_or_capable(inode) ? 0 : -EPERM;
	struct seombri_sb_label *sbsec = seombri_sb(inode->i_sb);
	if (!sbsec || !(sbsec->flags & MNT_SECLABEL))
		return -EOPNOTSUPP;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	struct seombri_inode_label *isec = inode_label_current(inode);
	if (!isec)
		return -EOPNOTSUPP;
	u32 sid = current_sid(), newsid;
	struct common_audit_data ad;
	ad.type = LSM_AUDIT_DATA_DENTRY;
	ad.u.dentry = dentry;
	int rc = avc_check(sid, isec->sid, isec->sclass, FILE__RELABELFROM, &ad);
	if (rc)
		return rc;
	rc = security_parse_context(&seombri_state, (const char *)value, (u32)size, &newsid, GFP_KERNEL);
	if (rc == -EINVAL) {
		if (!seombri_has_mac_admin(true)) {
			audit_invalid_context("setxattr", (const char *)value, size);
			return rc;
		}
		rc = security_parse_context_force(&seombri_state, (const char *)value, (u32)size, &newsid);
	}
	if (rc)
		return rc;
	rc = avc_check(sid, newsid, isec->sclass, FILE__RELABELTO, &ad);
	if (rc)
		return rc;
	rc = security_validate_transition(&seombri_state, isec->sid, newsid, sid, isec->sclass);
	if (rc)
		return rc;
	return avc_check(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

void seombri_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_NAME_SEOMBRI))
		return;
	struct inode *inode = d_backing_inode(dentry);
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec)
		return;
	u32 newsid;
	int rc = security_parse_context_force(&seombri_state, (const char *)value, (u32)size, &newsid);
	if (rc) {
		pr_err("SEOmbri:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino,
		       -rc);
		return;
	}
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->label_state = LABEL_DONE;
	spin_unlock(&isec->lock);
}

int seombri_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_SEOMBRI_SUFFIX))
		return -EOPNOTSUPP;
	struct seombri_inode_label *isec = inode_label_current(inode);
	if (!isec)
		return -EOPNOTSUPP;
	char *context;
	u32 size;
	int rc = seombri_has_mac_admin(false) ? security_sid_to_string_force(&seombri_state, isec->sid, &context, &size)
				      : security_sid_to_string(&seombri_state, isec->sid, &context, &size);
	if (rc)
		return rc;
	if (alloc)
		*buffer = context;
	else
		kfree(context);
	return (int)size;
}

int seombri_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int)
{
	if (strcmp(name, XATTR_SEOMBRI_SUFFIX))
		return -EOPNOTSUPP;
	struct seombri_sb_label *sbsec = seombri_sb(inode->i_sb);
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!sbsec || !isec || !(sbsec->flags & MNT_SECLABEL))
		return -EOPNOTSUPP;
	if (!value || !size)
		return -EACCES;
	u32 newsid;
	int rc = security_parse_context(&seombri_state, (const char *)value, (u32)size, &newsid, GFP_KERNEL);
	if (rc)
		return rc;
	spin_lock(&isec->lock);
	isec->sclass = inode_mode_to_security_class(inode->i_mode);
	isec->sid = newsid;
	isec->label_state = LABEL_DONE;
	spin_unlock(&isec->lock);
	return 0;
}

int seombri_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
	const size_t len = sizeof(XATTR_NAME_SEOMBRI);
	if (buffer && len <= buffer_size)
		memcpy(buffer, XATTR_NAME_SEOMBRI, len);
	return (int)len;
}

int seombri_inode_copy_up(struct dentry *src, struct cred **new_)
{
	struct cred *cred = *new_;
	if (!cred) {
		cred = prepare_creds();
		if (!cred)
			return -ENOMEM;
	}
	seombri_cred(cred)->new_file_sid = inode_sid_now(d_inode(src));
	*new_ = cred;
	return 0;
}

int seombri_inode_copy_up_xattr(const char *name)
{
	// The copy takes its label by the rules of its new place, not the old attribute.
	if (!strcmp(name, XATTR_NAME_SEOMBRI))
		return 1;
	return -EOPNOTSUPP;
}

void seombri_inode_invalidate_secctx(struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	if (!isec)
		return;
	spin_lock(&isec->lock);
	isec->label_state = LABEL_STALE;
	spin_unlock(&isec->lock);
}

int seombri_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
	int rc = seombri_inode_setsecurity(inode, XATTR_SEOMBRI_SUFFIX, ctx, ctxlen, 0);
	return rc == -EOPNOTSUPP ? 0 : rc;
}

int seombri_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
	return __vfs_setxattr_noperm(dentry, XATTR_NAME_SEOMBRI, ctx, ctxlen, 0);
}

int seombri_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
	int len = seombri_inode_getsecurity(inode, XATTR_SEOMBRI_SUFFIX, ctx, true);
	if (len < 0)
		return len;
	*ctxlen = (u32)len;
	return 0;
}

} // namespace

struct security_hook_list seombri_inode_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(inode_create, seombri_inode_create),
	LSM_HOOK_INIT(inode_link, seombri_inode_link),
	LSM_HOOK_INIT(inode_unlink, seombri_inode_unlink),
	LSM_HOOK_INIT(inode_symlink, seombri_inode_symlink),
	LSM_HOOK_INIT(inode_mkdir, seombri_inode_mkdir),
	LSM_HOOK_INIT(inode_rmdir, seombri_inode_rmdir),
	LSM_HOOK_INIT(inode_mknod, seombri_inode_mknod),
	LSM_HOOK_INIT(inode_rename, seombri_inode_rename),
	LSM_HOOK_INIT(inode_readlink, seombri_inode_readlink),
	LSM_HOOK_INIT(inode_follow_link, seombri_inode_follow_link),
	LSM_HOOK_INIT(inode_permission, seombri_inode_permission),
	LSM_HOOK_INIT(inode_setattr, seombri_inode_setattr),
	LSM_HOOK_INIT(inode_getattr, seombri_inode_getattr),
	LSM_HOOK_INIT(inode_setxattr, seombri_inode_setxattr),
	LSM_HOOK_INIT(inode_post_setxattr, seombri_inode_post_setxattr),
	LSM_HOOK_INIT(inode_getxattr, seombri_inode_getxattr),
	LSM_HOOK_INIT(inode_listxattr, seombri_inode_listxattr),
	LSM_HOOK_INIT(inode_removexattr, seombri_inode_removexattr),
	LSM_HOOK_INIT(inode_getsecurity, seombri_inode_getsecurity),
	LSM_HOOK_INIT(inode_setsecurity, seombri_inode_setsecurity),
	LSM_HOOK_INIT(inode_listsecurity, seombri_inode_listsecurity),
	LSM_HOOK_INIT(inode_copy_up, seombri_inode_copy_up),
	LSM_HOOK_INIT(inode_copy_up_xattr, seombri_inode_copy_up_xattr),
	LSM_HOOK_INIT(inode_invalidate_secctx, seombri_inode_invalidate_secctx),
	LSM_HOOK_INIT(inode_notifysecctx, seombri_inode_notifysecctx),
	LSM_HOOK_INIT(inode_setsecctx, seombri_inode_setsecctx),
	LSM_HOOK_INIT(inode_getsecctx, seombri_inode_getsecctx),
};
const int seombri_inode_hooks_count = ARRAY_SIZE(seombri_inode_hooks);
