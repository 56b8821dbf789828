// PLACEHOLDER for sharing extents between files (cloning and deduplicating ranges), until
// the range-remapping calls land (that work deletes this file). No file system here has a
// remap_file_range operation yet, so after the checks any file would fail, the answer is
// "not supported".
#include <ombri/errno.h>
#include <ombri/fs.h>

static int remap_checks(struct file *file_in, struct file *file_out)
{
	struct inode *inode_in = file_inode(file_in), *inode_out = file_inode(file_out);
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	return -EOPNOTSUPP;
}

loff_t vfs_clone_file_range(struct file *file_in, loff_t, struct file *file_out, loff_t, loff_t, unsigned int)
{
	return remap_checks(file_in, file_out);
}

int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *)
{
	return S_ISDIR(file_inode(file)->i_mode) ? -EISDIR : S_ISREG(file_inode(file)->i_mode) ? -EOPNOTSUPP : -EINVAL;
}
