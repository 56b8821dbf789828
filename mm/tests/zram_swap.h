// Swap on /dev/zram0 for in-kernel suites: the device's number, a node for it, and the
// whole set-up from mkswap's header page to swapon.
#pragma once

#include "../../drivers/block/zram/zram_drv.h"
#include "../../fs/tests/kernel_mount.h"

#include <ombri/err.h>
#include <ombri/genhd.h>
#include <ombri/fs.h>
#include <ombri/namei.h>
#include <ombri/swap.h>
#include <ombri/swapfile.h>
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

// zram0 sized 64M, given /dev/zram0, the 4096-byte header page mkswap wrote for a 64 MiB
// area (its first page only, as a copy onto the device would leave it), and swapped on:
// 0, or the error of the step *step names.
inline int swapon_zram0(const char *header, const char **step)
{
	kernel_mount sys("sysfs");
	*step = "sysfs";
	if (!sys.mnt)
		return -ENOENT;
	*step = "disksize";
	long n = sys.write("block/zram0/disksize", "64M", 3);
	if (n != 3)
		return n < 0 ? (int)n : -EIO;
	*step = "device";
	dev_t devt = zram0_devt();
	if (!devt)
		return -ENODEV;
	*step = "node";
	int err = make_node("/dev", "/dev/zram0", S_IFBLK | 0600, devt);
	if (err)
		return err;
	*step = "header";
	struct file *f = filp_open("/dev/zram0", O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	n = kernel_write(f, header, 4096, &pos);
	err = n == 4096 ? vfs_fsync_range(f, 0, LLONG_MAX, 0) : n < 0 ? (int)n : -EIO;
	filp_close(f, nullptr);
	if (err)
		return err;
	*step = "swapon";
	f = filp_open("/dev/zram0", O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	return swapon_file("/dev/zram0", f, 0);
}

} // namespace zram_swap
