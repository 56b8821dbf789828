// PLACEHOLDER for stripping privileges on write, until attribute changes (notify_change)
// land with the directory-operations work (it deletes this file). A file with no set-id bit
// to drop passes; dropping one needs notify_change, so such a write is refused with
// -EOPNOTSUPP rather than leaving the bit on a file somebody else just changed.
#include <ombri/fs.h>
#include <ombri/capability.h>

int file_remove_privs(struct file *file)
{
	struct inode *inode = file_inode(file);
	if ((inode->i_flags & S_NOSEC) || !S_ISREG(inode->i_mode))
		return 0;
	umode_t mode = inode->i_mode;
	bool kill = (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP));
	if (kill && !capable(CAP_FSETID))
		return -EOPNOTSUPP;
	return 0;
}
