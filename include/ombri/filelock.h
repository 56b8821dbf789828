/* PLACEHOLDER for file locks and leases, until they land (that work replaces this header
 * with the real one under the same names): no lock, lease or delegation can be taken yet,
 * so there is nothing to remove, break or conflict with. fcntl's lock and lease commands
 * refuse to take one with -ENOLCK; asking which lock or lease is held truly answers
 * "none", and releasing one that is not held succeeds, as it would with locks. */
#ifndef OMBRI_FILELOCK_H
#define OMBRI_FILELOCK_H

#include <ombri/fs.h>
#include <ombri/errno.h>
#include <uapi/ombri/fcntl.h>

static inline void locks_remove_file(struct file *) {}
static inline void locks_remove_posix(struct file *, fl_owner_t) {}
static inline int break_lease(struct inode *, unsigned int) { return 0; }
static inline int locks_mandatory_area(struct inode *, struct file *, loff_t, loff_t, unsigned char) { return 0; }
static inline int locks_verify_truncate(struct inode *, struct file *, loff_t) { return 0; }
static inline int break_deleg(struct inode *inode, unsigned int mode) { return 0; }
/* Breaks a delegation without blocking; one that would block hands the inode back. */
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode) { return 0; }
static inline int break_deleg_wait(struct inode **delegated_inode)
{
	iput(*delegated_inode);
	*delegated_inode = NULL;
	return 0;
}

static inline bool flock_type_valid(short type) { return type == F_RDLCK || type == F_WRLCK || type == F_UNLCK; }

static inline int fcntl_getlk(struct file *, unsigned int cmd, struct flock *fl)
{
	if (fl->l_type != F_RDLCK && fl->l_type != F_WRLCK)
		return -EINVAL;
	if ((cmd == F_OFD_GETLK) && fl->l_pid != 0)
		return -EINVAL;
	fl->l_type = F_UNLCK;
	return 0;
}
static inline int fcntl_setlk(unsigned int, struct file *, unsigned int cmd, struct flock *fl)
{
	if (!flock_type_valid(fl->l_type))
		return -EINVAL;
	if ((cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) && fl->l_pid != 0)
		return -EINVAL;
	return fl->l_type == F_UNLCK ? 0 : -ENOLCK;
}
static inline int fcntl_getlease(struct file *) { return F_UNLCK; }
static inline int fcntl_setlease(unsigned int, struct file *filp, long arg)
{
	if (!S_ISREG(file_inode(filp)->i_mode))
		return -EINVAL;
	if (!flock_type_valid((short)arg) || arg != (short)arg)
		return -EINVAL;
	return arg == F_UNLCK ? 0 : -ENOLCK;
}

#endif
