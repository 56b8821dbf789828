/* PLACEHOLDER for the ioctl entry points of file-based encryption, until that layer lands
 * (that work replaces this header and keeps the names). No volume here can have encrypted
 * files yet, so every request is answered "not supported". fs-verity's are <ombri/fsverity.h>. */
#ifndef OMBRI_FSCRYPT_H
#define OMBRI_FSCRYPT_H

#include <ombri/errno.h>

#ifndef __user
#define __user
#endif

struct file;

static inline int fscrypt_ioctl_set_policy(struct file *, const void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_get_policy(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_get_policy_ex(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_add_key(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_remove_key(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_remove_key_all_users(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_get_key_status(struct file *, void __user *) { return -EOPNOTSUPP; }
static inline int fscrypt_ioctl_get_nonce(struct file *, void __user *) { return -EOPNOTSUPP; }

#endif
