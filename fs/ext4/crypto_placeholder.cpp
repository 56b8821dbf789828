// PLACEHOLDER for ext4's encrypted contents and symlink paths, until they are built: in an
// encrypted directory only directories are created, linked or moved in (their names
// encrypted, their policy inherited), and an encrypted regular file is not opened, so that
// no plaintext block or link target ever lands under an encryption policy. Without the
// key the answer is the one the finished paths give (-ENOKEY); with it, "not supported"
// (-EOPNOTSUPP).
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>

#include "ext4_internal.h"

namespace {

int key_state(struct inode *inode)
{
	int err = fscrypt_get_encryption_info(inode);
	if (err)
		return err;
	return inode->i_crypt_info ? 0 : -ENOKEY;
}

} // namespace

extern "C" {

int ext4_encrypted_refusal(struct inode *inode)
{
	if (!(inode->i_flags & S_ENCRYPTED))
		return 0;
	int err = key_state(inode);
	return err ? err : -EOPNOTSUPP;
}

int ext4_encrypted_create_check(struct inode *dir, umode_t mode)
{
	if (!(dir->i_flags & S_ENCRYPTED))
		return 0;
	int err = key_state(dir);
	if (err)
		return err;
	return S_ISDIR(mode) ? 0 : -EOPNOTSUPP;
}

} // extern "C"
