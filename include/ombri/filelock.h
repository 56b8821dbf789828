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

#endif
