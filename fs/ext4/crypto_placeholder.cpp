// PLACEHOLDER for ext4's encrypted name and contents paths, until they are built: a new
// name in an encrypted directory (create, mkdir, mknod, symlink, link, rename into it) and
// the opening of an encrypted regular file are refused, so that no plaintext name or block
// ever lands under an encryption policy. Without the directory's key the answer is the
// one the finished paths give (-ENOKEY); with it, "not supported" (-EOPNOTSUPP).
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>

#include "ext4_internal.h"

extern "C" {

int ext4_encrypted_refusal(struct inode *inode)
{
	if (!(inode->i_flags & S_ENCRYPTED))
		return 0;
	int err = fscrypt_get_encryption_info(inode);
	if (err)
		return err;
	return inode->i_crypt_info ? -EOPNOTSUPP : -ENOKEY;
}

} // extern "C"
