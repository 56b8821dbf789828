// PLACEHOLDER for the sync calls, until they land with the directory-operations work (it
// deletes this file): syncing a file's range in its smallest correct form, the file's own
// fsync operation.
#include <ombri/fs.h>

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, datasync);
}
