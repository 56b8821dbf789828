// PLACEHOLDER for the checked attribute change (notify_change) and the set-id removal it
// needs (dentry_privs_to_kill), until the attribute-change work lands and deletes this file.
// Its smallest correct form: the set-id kill bits folded into the mode, the times set, and
// the inode's own setattr doing the change; an inode without setattr cannot change its
// attributes yet (-EOPNOTSUPP). No security module or file capability exists, so only the
// mode bits carry privileges.
#include <ombri/capability.h>
#include <ombri/fs.h>

int dentry_privs_to_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	int kill = 0;

	if (inode->i_flags & S_NOSEC)
		return 0;
	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	// Set-group-id without group execute marks mandatory locking, not a privilege.
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	unsigned int ia_valid = attr->ia_valid;

	BUG_ON((ia_valid & ATTR_MODE) && (ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)));
	if ((ia_valid & ATTR_KILL_SUID) && (inode->i_mode & S_ISUID)) {
		ia_valid |= ATTR_MODE;
		attr->ia_mode = (umode_t)(inode->i_mode & ~S_ISUID);
	}
	if ((ia_valid & ATTR_KILL_SGID) && (inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		if (!(ia_valid & ATTR_MODE)) {
			ia_valid |= ATTR_MODE;
			attr->ia_mode = inode->i_mode;
		}
		attr->ia_mode &= (umode_t)~S_ISGID;
	}
	attr->ia_valid = ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV);
	if (!(ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV)))
		return 0;
	struct timespec64 now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	if (!inode->i_op->setattr)
		return -EOPNOTSUPP;
	return inode->i_op->setattr(dentry, attr);
}
