// PLACEHOLDER for the per-volume keyring of master keys (the add, remove and status
// ioctls, the "._fscrypt", ".fscrypt" and "fscrypt-provisioning" key types), until it is
// built. No master key can be added to a volume yet, so none is ever found: file keys come
// only from the process keyrings (version-1 policies), and the key commands answer "not
// supported".
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/errno.h>

#include "fscrypt_private.h"

extern "C" {

struct key *fscrypt_find_mkey(struct super_block *, const struct fscrypt_key_specifier *) { return (struct key *)ERR_PTR(-ENOKEY); }

// With no key present the caller's claim cannot exist; the owner-override capability
// still lets a privileged caller set the policy, as it does for a key it has not added.
int fscrypt_check_key_added(struct super_block *, const u8 *) { return capable(CAP_FOWNER) ? 0 : -ENOKEY; }

int fscrypt_ioctl_add_key(struct file *, void __user *) { return -EOPNOTSUPP; }
int fscrypt_ioctl_remove_key(struct file *, void __user *) { return -EOPNOTSUPP; }
int fscrypt_ioctl_remove_key_all_users(struct file *, void __user *) { return -EOPNOTSUPP; }
int fscrypt_ioctl_get_key_status(struct file *, void __user *) { return -EOPNOTSUPP; }
void fscrypt_sb_free(struct super_block *) {}

} // extern "C"
