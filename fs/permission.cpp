// Permission checks on inodes: the mode bits, access control lists where the file system
// keeps them, and the capability overrides, as every path walk and directory operation asks
// them.
#include <ombri/bpf-cgroup.h>
#include <ombri/kdev_t.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/posix_acl.h>
#include <ombri/security.h>
#include <ombri/user_namespace.h>

// A capability counts for an inode only when the caller's namespace maps its owner and group.
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	struct user_namespace *ns = current_user_ns();

	return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

// The access list, where the inode has one, decides for everyone but the owner; -EAGAIN
// when it has none, and the mode bits decide.
static int acl_check_inode(struct inode *inode, int mask) { return posix_acl_check_inode(inode, mask); }

static int mode_permission_check(struct inode *inode, int mask)
{
	unsigned int mode = inode->i_mode;

	if (likely(uid_eq(current_fsuid(), inode->i_uid))) {
		mode >>= 6;
	} else {
		if (IS_POSIXACL(inode) && (mode & S_IRWXG)) {
			int error = acl_check_inode(inode, mask);
			if (error != -EAGAIN)
				return error;
		}
		if (in_group_p(inode->i_gid))
			mode >>= 3;
	}
	if ((mask & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int generic_permission(struct inode *inode, int mask)
{
	int ret = mode_permission_check(inode, mask);

	if (ret != -EACCES)
		return ret;
	if (S_ISDIR(inode->i_mode)) {
		// Directories: reading and searching are one capability, everything else another.
		if (!(mask & MAY_WRITE))
			if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
				return 0;
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
		return -EACCES;
	}
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	if (mask == MAY_READ)
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
			return 0;
	// Overriding does not make a file nobody may execute executable.
	if (!(mask & MAY_EXEC) || (inode->i_mode & S_IXUGO))
		if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
			return 0;
	return -EACCES;
}

static int do_inode_permission(struct inode *inode, int mask)
{
	if (unlikely(!(inode->i_opflags & IOP_FASTPERM))) {
		if (likely(inode->i_op->permission))
			return inode->i_op->permission(inode, mask);
		// Remember that this inode has no permission operation of its own.
		spin_lock(&inode->i_lock);
		inode->i_opflags |= IOP_FASTPERM;
		spin_unlock(&inode->i_lock);
	}
	return generic_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask)
{
	int retval;

	if (unlikely(mask & MAY_WRITE)) {
		umode_t mode = inode->i_mode;
		if (sb_rdonly(inode->i_sb) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
			return -EROFS;
		if (IS_IMMUTABLE(inode))
			return -EPERM;
		// Writing would create or change an object whose owner cannot be represented.
		if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
			return -EACCES;
	}
	retval = do_inode_permission(inode, mask);
	if (retval)
		return retval;
	// Device nodes: the programs of the caller's group may refuse the access.
	short access = (short)(((mask & MAY_WRITE) ? BPF_DEVCG_ACC_WRITE : 0) | ((mask & MAY_READ) ? BPF_DEVCG_ACC_READ : 0));
	retval = bpf_cgroup_check_device(inode->i_mode, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
	if (retval)
		return retval;
	return security_inode_permission(inode, mask);
}
