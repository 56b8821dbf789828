/* PLACEHOLDER for file locks and leases, until they land (that work replaces this header
 * with the real one under the same names): no lock, lease or delegation can be taken yet,
 * so there is nothing to remove, break or conflict with. */
#ifndef OMBRI_FILELOCK_H
#define OMBRI_FILELOCK_H

#include <ombri/fs.h>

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

#endif
