// Swap on /dev/zram0 for in-kernel suites: the device's number, and a node for it.
#pragma once

#include "../../drivers/block/zram/zram_drv.h"

#include <ombri/err.h>
#include <ombri/genhd.h>
#include <ombri/namei.h>
#include <uapi/ombri/fcntl.h>

namespace zram_swap {

inline dev_t zram0_devt(void)
{
	mutex_lock(&zram_index_lock);
	struct zram *z = (struct zram *)idr_find(&zram_index, 0);
	mutex_unlock(&zram_index_lock);
	return z ? disk_devt(z->disk) : 0;
}

// A node of the device at path, with its directory made first when missing.
inline int make_node(const char *dir, const char *path, umode_t mode, dev_t dev)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, dir, &parent, LOOKUP_DIRECTORY);
	if (!IS_ERR(d)) {
		vfs_mkdir(parent.dentry->d_inode, d, 0755);
		done_path_create(&parent, d);
	}
	d = kern_path_create(AT_FDCWD, path, &parent, 0);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	int err = vfs_mknod(parent.dentry->d_inode, d, mode, dev);
	done_path_create(&parent, d);
	return err;
}

} // namespace zram_swap
