// Start-up of the VFS caches: the hash tables early in start_kernel, the object caches
// later, in the order their users need them.
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/cdev.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/backing-dev.h>
#include <ombri/slab.h>
#include <ombri/seq_file.h>

struct kmem_cache *names_cachep;

void vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
}

void vfs_caches_init(void)
{
	names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
						  PATH_MAX, NULL);
	dcache_init();
	inode_init();
	noop_bdi_setup();
	files_init();
	files_maxfiles_init();
	// The mount caches and the first name space, whose root the init task starts in.
	mnt_init();
	// The device objects of block-special files, and the buffer heads of their caches.
	bdev_pseudo_fs_init();
	buffer_init();
	seq_file_init();
	chrdev_init();
}
