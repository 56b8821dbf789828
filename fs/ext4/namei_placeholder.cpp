// PLACEHOLDER for the operations of ext4 files and directories (look-up, open, read and
// write, directory listing, symlink bodies in blocks); the "ext4 files and directories"
// work replaces it. Until then a look-up or open on an ext4 volume answers -EOPNOTSUPP:
// the volume mounts, reports and unmounts, but no file of it is reachable.
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>

#include "ext4_internal.h"

namespace {

struct dentry *lookup_unsupported(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-EOPNOTSUPP);
}
int open_unsupported(struct inode *, struct file *) { return -EOPNOTSUPP; }
const char *link_unsupported(struct dentry *, struct inode *, struct delayed_call *)
{
	return (const char *)ERR_PTR(-EOPNOTSUPP);
}

} // namespace

extern "C" {

const struct inode_operations ext4_file_inode_operations = {};
const struct file_operations ext4_file_operations = {.open = open_unsupported};
const struct inode_operations ext4_dir_inode_operations = {.lookup = lookup_unsupported};
const struct file_operations ext4_dir_operations = {.open = open_unsupported};
const struct inode_operations ext4_symlink_inode_operations = {.get_link = link_unsupported};

} // extern "C"
