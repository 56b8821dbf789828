// Sysfs for host tests whose fixture resets memory before each test (slab_boot): the node
// caches and the sysfs tree are made again over the new memory, as mnt_init makes them.
#pragma once

#include <ombri/fs.h>
#include <ombri/kernfs.h>
#include <ombri/sysfs.h>

inline int sysfs_boot()
{
	// The type registered by an earlier test goes, with the tree it showed.
	if (struct file_system_type *type = get_fs_type("sysfs")) {
		put_filesystem(type);
		unregister_filesystem(type);
	}
	kernfs_init();
	return sysfs_init();
}
