/* PLACEHOLDER for file leases, delegations and POSIX locks, until the locking issue lands and
 * replaces this header. No lease or lock can be taken yet, so no inode carries a lock
 * context (i_flctx stays NULL), nothing is ever in the way of an operation, and there is
 * nothing to wait for. */
#ifndef OMBRI_FILELOCK_H
#define OMBRI_FILELOCK_H

#include <ombri/fs.h>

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
