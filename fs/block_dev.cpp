// Block-device files: the device objects of the internal "bdev" file system (each a
// block_device with its inode, whose page cache is the device's buffer cache), their lookup
// by number and path, opening and closing with exclusive claims and the nested open of a
// partition's whole disk, the soft block size, freeze and thaw, size changes and media
// change, and the file and page-cache operations of block-special files.
#include <ombri/backing-dev.h>
#include <ombri/blk-mq.h>
#include <ombri/blkdev.h>
#include <ombri/buffer_head.h>
#include <ombri/cleancache.h>
#include <ombri/dcache.h>
#include <ombri/device_cgroup.h>
#include <ombri/errno.h>
#include <ombri/errseq.h>
#include <ombri/export.h>
#include <uapi/ombri/falloc.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/genhd.h>
#include <ombri/kernel_names.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/pagemap.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/pseudo_fs.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/splice.h>
#include <ombri/swap.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <ombri/wait_bit.h>
#include <ombri/writeback.h>
#include <uapi/ombri/fcntl.h>

// Embeds a block device and its inode in one object, so that either can be reached from the other,
// and manages that object from lookup to last close. Lookups by number or path return a referenced
// object; blkdev_get turns that reference into an open, and blkdev_put ends it. An exclusive open
// is bracketed by a claim on the whole disk, which is finished or aborted once the open's result
// is known. bdev_list_lock guards claims, holders and the links from special inodes, while opener
// counts and disk pointers change under bd_mutex. File operations work on the device inode's page
// cache, which its special files share.
struct bdev_with_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

// One disk stacked on top of this device, kept on bd_holder_disks under bd_mutex. refcnt counts
// repeated links of the same pair, so the two sysfs links are made for the first call and removed
// with the last.
struct bdev_holder_link {
	struct list_head list;
	struct gendisk *disk;
	int refcnt;
};

static struct kmem_cache *bdev_cachep;
struct super_block *blockdev_superblock;
static LIST_HEAD(bdev_list);
// Guards more than the list: i_bdev and i_mapping of special inodes, and bd_holder, bd_holders and
// bd_claiming of devices. It is a spinlock, so whoever waits for a claim must drop it before
// sleeping.
static DEFINE_SPINLOCK(bdev_list_lock);

// The holder of a whole disk one of whose partitions is claimed: an address no caller can
// pass as its own holder.
static char bdev_partition_claim;
#define BDEV_PART_CLAIM ((void *)&bdev_partition_claim)

// Plain pointer arithmetic without a check: the inode must be one embedded in a bdev_with_inode.
// The inode of a device node belongs to another file system and has to go through
// bdev_acquire_for_inode instead.
struct block_device *I_BDEV(struct inode *inode)
{
	return &container_of(inode, struct bdev_with_inode, vfs_inode)->bdev;
}
EXPORT_SYMBOL(I_BDEV);

// ---- the "bdev" file system ----

static struct inode *bdev_alloc(struct super_block *sb)
{
	struct bdev_with_inode *ei = (struct bdev_with_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
	if (!ei)
		return NULL;
	return &ei->vfs_inode;
}

static void bdev_free(struct inode *inode)
{
	kmem_cache_free(bdev_cachep, container_of(inode, struct bdev_with_inode, vfs_inode));
}

// Slab constructor: it runs when the cache sets up an object, not at each allocation. What it sets
// must be back in that state when an object is freed, which is why bdev_evict re-initialises
// bd_list and restores bd_bdi.
static void bdev_init_once(void *p)
{
	struct bdev_with_inode *ei = (struct bdev_with_inode *)p;
	struct block_device *bdev = &ei->bdev;

	memset(bdev, 0, sizeof(*bdev));
	mutex_init(&bdev->bd_mutex);
	INIT_LIST_HEAD(&bdev->bd_list);
	INIT_LIST_HEAD(&bdev->bd_holder_disks);
	bdev->bd_bdi = &noop_backing_dev_info;
	inode_init_once(&ei->vfs_inode);
	mutex_init(&bdev->bd_fsfreeze_mutex);
}

static void bdev_evict(struct inode *inode)
{
	struct block_device *bdev = I_BDEV(inode);

	// The pages go first, because clear_inode insists on an empty mapping.
	truncate_inode_pages_final(&inode->i_data);
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	spin_lock(&bdev_list_lock);
	list_del_init(&bdev->bd_list);
	spin_unlock(&bdev_list_lock);
	inode->i_wb = NULL;
	// A real backing_dev_info carries the reference taken in blkdev_do_open, which outlives the
	// last close and is dropped here. The noop one was assigned without a reference and must not
	// be put.
	if (bdev->bd_bdi != &noop_backing_dev_info) {
		bdi_put(bdev->bd_bdi);
		bdev->bd_bdi = &noop_backing_dev_info;
	}
}

static const struct super_operations bdev_super_ops = {
	.alloc_inode = bdev_alloc,
	.free_inode = bdev_free,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict,
	.statfs = simple_statfs,
};

static int bdev_fs_init_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, BDEVFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	fc->s_iflags |= SB_I_CGROUPWB;
	ctx->ops = &bdev_super_ops;
	return 0;
}

static struct file_system_type bd_type = {
	.name = "bdev",
	.init_fs_context = bdev_fs_init_context,
	.kill_sb = kill_anon_super,
};

// A failure here is fatal, since bdget cannot work without blockdev_superblock; SLAB_PANIC gives
// the cache the same treatment.
void bdev_pseudo_fs_init(void)
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_with_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT |
						SLAB_PANIC,
					bdev_init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	struct vfsmount *mnt = kern_mount(&bd_type);
	if (IS_ERR(mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = mnt->mnt_sb;
}

// ---- lookup and references ----

static inline unsigned long hash_dev(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

static int bdev_test_dev(struct inode *inode, void *data) { return I_BDEV(inode)->bd_dev == *(dev_t *)data; }

// iget5_locked calls this on a fresh inode under the hash lock, so the number is in place before
// another lookup can compare it.
static int bdev_set_dev(struct inode *inode, void *data)
{
	I_BDEV(inode)->bd_dev = *(dev_t *)data;
	return 0;
}

// Returns the hashed object for a number with a reference that bdput drops, or NULL when no inode
// could be allocated. No driver is asked, so an object can exist for a number that has no disk;
// that shows at open, as -ENXIO.
struct block_device *bdget(dev_t dev)
{
	// The hash is just the sum of major and minor, so 8:1 and 7:2 both give 9; bdev_test_dev tells
	// such numbers apart.
	struct inode *inode = iget5_locked(blockdev_superblock, hash_dev(dev), bdev_test_dev, bdev_set_dev, &dev);
	if (!inode)
		return NULL;
	struct block_device *bdev = I_BDEV(inode);
	// I_NEW means that this call created the inode and holds it locked. Other lookups of the
	// number wait until unlock_new_inode, so the fields must all be set before that.
	if (inode->i_state & I_NEW) {
		bdev->bd_contains = NULL;
		bdev->bd_super = NULL;
		bdev->bd_inode = inode;
		bdev->bd_block_size = i_blocksize(inode);
		bdev->bd_part_count = 0;
		bdev->bd_invalidated = 0;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		// The device inode's link to its own device takes no reference, as that would keep the
		// object alive for ever. bd_forget leaves the count alone for such inodes for the same
		// reason.
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &blkdev_aops;
		mapping_set_gfp_mask(&inode->i_data, GFP_USER);
		spin_lock(&bdev_list_lock);
		list_add(&bdev->bd_list, &bdev_list);
		spin_unlock(&bdev_list_lock);
		unlock_new_inode(inode);
	}
	return bdev;
}
EXPORT_SYMBOL(bdget);

// The caller must already hold a reference: ihold raises a live count and cannot revive an object
// that is being freed.
struct block_device *bdgrab(struct block_device *bdev)
{
	ihold(bdev->bd_inode);
	return bdev;
}
EXPORT_SYMBOL(bdgrab);

void bdput(struct block_device *bdev) { iput(bdev->bd_inode); }
EXPORT_SYMBOL(bdput);

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
	struct hd_struct *part = disk_get_part(disk, partno);
	if (!part)
		return NULL;
	struct block_device *bdev = bdget(part_devt(part));
	// The partition was needed just to read its number. The returned object is tied to that number
	// and does not pin the partition.
	disk_put_part(part);
	return bdev;
}
EXPORT_SYMBOL(bdget_disk);

// Caches the device in the special inode, so that later opens of the node need no hash lookup. The
// caller gets a reference of its own, separate from the one that belongs to the cached link.
struct block_device *bdev_acquire_for_inode(struct inode *inode)
{
	struct block_device *bdev;

	spin_lock(&bdev_list_lock);
	bdev = inode->i_bdev;
	// An unhashed object was cut off by bdev_unhash_inode and must not be handed out again. The
	// reference is taken before the lock is released, or a bd_forget running at the same time
	// could drop the last one first.
	if (bdev && !inode_unhashed(bdev->bd_inode)) {
		bdgrab(bdev);
		spin_unlock(&bdev_list_lock);
		return bdev;
	}
	spin_unlock(&bdev_list_lock);

	// The device went away and came back under the same number: the old object is stale.
	if (bdev)
		bd_forget(inode);

	bdev = bdget(inode->i_rdev);
	if (bdev) {
		spin_lock(&bdev_list_lock);
		// bdget may sleep, so it ran without the lock and another opener may have set the link
		// meanwhile. That link then stays, and this caller just uses the reference it got from
		// bdget.
		if (!inode->i_bdev) {
			// One reference for the special inode's link, dropped by bd_forget.
			bdgrab(bdev);
			inode->i_bdev = bdev;
			inode->i_mapping = bdev->bd_inode->i_mapping;
		}
		spin_unlock(&bdev_list_lock);
	}
	return bdev;
}

// Undoes the link made by bdev_acquire_for_inode and points i_mapping back at the inode's own
// pages, so that the inode no longer refers to a device that may be freed.
void bd_forget(struct inode *inode)
{
	struct block_device *bdev = NULL;

	spin_lock(&bdev_list_lock);
	if (!sb_is_blkdev_sb(inode->i_sb))
		bdev = inode->i_bdev;
	inode->i_bdev = NULL;
	inode->i_mapping = &inode->i_data;
	spin_unlock(&bdev_list_lock);
	// Put after the unlock: dropping the last reference leads to bdev_evict, which takes
	// bdev_list_lock itself.
	if (bdev)
		bdput(bdev);
}

// Takes the object out of the hash without ending its present use. Those who hold it keep it,
// while the next bdget for the number makes a new one; the old one is recognised as stale by its
// unhashed inode.
void bdev_unhash_inode(dev_t dev)
{
	struct inode *inode = ilookup5(blockdev_superblock, hash_dev(dev), bdev_test_dev, &dev);
	if (inode) {
		remove_inode_hash(inode);
		iput(inode);
	}
}

unsigned long nr_blockdev_pages(void)
{
	struct block_device *bdev;
	unsigned long ret = 0;

	spin_lock(&bdev_list_lock);
	list_for_each_entry(bdev, &bdev_list, bd_list)
		ret += bdev->bd_inode->i_mapping->nrpages;
	spin_unlock(&bdev_list_lock);
	return ret;
}

// Returns a referenced device or an ERR_PTR, not NULL, so callers test with IS_ERR. A path to
// something else gives -ENOTBLK, and a node on a mount that does not allow devices gives -EACCES.
struct block_device *lookup_bdev(const char *pathname)
{
	struct path path;
	struct block_device *bdev;
	int error;

	if (!pathname || !*pathname)
		return (struct block_device *)ERR_PTR(-EINVAL);
	error = kern_path(pathname, LOOKUP_FOLLOW, &path);
	if (error)
		return (struct block_device *)ERR_PTR(error);

	struct inode *inode = d_backing_inode(path.dentry);
	if (!S_ISBLK(inode->i_mode)) {
		bdev = (struct block_device *)ERR_PTR(-ENOTBLK);
	} else if (!may_open_dev(&path)) {
		bdev = (struct block_device *)ERR_PTR(-EACCES);
	} else {
		bdev = bdev_acquire_for_inode(inode);
		if (!bdev)
			bdev = (struct block_device *)ERR_PTR(-ENOMEM);
	}
	path_put(&path);
	return bdev;
}
EXPORT_SYMBOL(lookup_bdev);

// ---- size, block size, sync ----

void bd_set_size(struct block_device *bdev, loff_t size)
{
	inode_lock(bdev->bd_inode);
	i_size_write(bdev->bd_inode, size);
	inode_unlock(bdev->bd_inode);
}
EXPORT_SYMBOL(bd_set_size);

// Without wait the write-out is merely started, so a result of 0 does not say that the data
// arrived. A NULL device counts as having nothing to write.
int sync_blockdev_maybe_wait(struct block_device *bdev, int wait)
{
	if (!bdev)
		return 0;
	if (!wait)
		return filemap_flush(bdev->bd_inode->i_mapping);
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev) { return sync_blockdev_maybe_wait(bdev, 1); }
EXPORT_SYMBOL(sync_blockdev);

// A mounted file system holds dirty state that has not yet reached the device's page cache, so it
// is synced as a whole. The device's cache is written directly when nothing is mounted.
int fsync_bdev(struct block_device *bdev)
{
	struct super_block *sb = get_super(bdev);
	if (sb) {
		int res = sync_filesystem(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}
EXPORT_SYMBOL(fsync_bdev);

// Throws the pages away, dirty ones included. Callers that care about the data sync first, as
// set_blocksize and blkdev_do_close do.
void kill_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	if (mapping->nrpages == 0 && mapping->nrexceptional == 0)
		return;
	// The per-CPU lookup caches hold references to buffers, which would keep those buffers from
	// being freed with their pages.
	invalidate_bh_lrus();
	truncate_inode_pages(mapping, 0);
}
EXPORT_SYMBOL(kill_bdev);

// Gentler than kill_bdev: invalidate_mapping_pages passes over pages that are dirty, locked or
// mapped, so no unwritten data is lost.
void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	if (mapping->nrpages) {
		invalidate_bh_lrus();
		// Pages waiting in per-CPU LRU batches carry an extra reference and would be skipped as
		// busy, so the batches are emptied first.
		lru_add_drain_all();
		invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
	}
	cleancache_invalidate_inode(mapping);
}
EXPORT_SYMBOL(invalidate_bdev);

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
	struct super_block *sb = get_super(bdev);
	int res = 0;

	if (sb) {
		// Unused dentries pin their inodes, so they go first; otherwise invalidate_sb_inodes would
		// find those inodes busy and report them in the result.
		shrink_dcache_sb(sb);
		res = invalidate_sb_inodes(sb, kill_dirty);
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}
EXPORT_SYMBOL(__invalidate_device);

static unsigned int bdev_logical_size(struct block_device *bdev)
{
	struct request_queue *q = bdev->bd_queue ? bdev->bd_queue : (bdev->bd_disk ? bdev->bd_disk->queue : NULL);
	return q ? queue_logical_block_size(q) : 512;
}

int set_blocksize(struct block_device *bdev, int size)
{
	// size & (size - 1) is zero for powers of two: 1024 & 1023 is 0, while 1536 & 1535 is 1024 and
	// is refused. A page is the upper limit because a buffer has to fit inside one.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if ((unsigned)size < bdev_logical_size(bdev))
		return -EINVAL;
	if (bdev->bd_block_size != (u32)size) {
		// Cached buffers are cut to the old block size. Dirty data is therefore written before the
		// change and the pages are dropped after it, so that new buffers are built with the new
		// i_blkbits.
		sync_blockdev(bdev);
		bdev->bd_block_size = (u32)size;
		bdev->bd_inode->i_blkbits = (u8)blksize_bits((unsigned)size);
		kill_bdev(bdev);
	}
	return 0;
}
EXPORT_SYMBOL(set_blocksize);

// The return value is the reverse of set_blocksize: the new size on success and 0 on failure, with
// the superblock's fields left as they were.
int sb_set_blocksize(struct super_block *sb, int size)
{
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)blksize_bits((unsigned)size);
	return sb->s_blocksize;
}
EXPORT_SYMBOL(sb_set_blocksize);

int sb_min_blocksize(struct super_block *sb, int size)
{
	int minsize = (int)bdev_logical_size(sb->s_bdev);
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}
EXPORT_SYMBOL(sb_min_blocksize);

static void bdev_pick_initial_blocksize(struct block_device *bdev)
{
	unsigned int bsize = bdev_logical_size(bdev);
	loff_t size = i_size_read(bdev->bd_inode);

	// Doubles the block for as long as the device size stays a multiple of it, up to a page. With
	// 512-byte sectors and 1049600 bytes (1 MiB + 1024), bit 512 is clear and bit 1024 is set, so
	// the result is 1024. An empty device has no bit set and gets a whole page.
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bdev->bd_block_size = bsize;
	bdev->bd_inode->i_blkbits = (u8)blksize_bits(bsize);
}

void iterate_bdevs(void (*fn)(struct block_device *, void *), void *arg)
{
	struct inode *inode, *old_inode = NULL;
	struct super_block *sb = blockdev_superblock;

	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		struct address_space *mapping = inode->i_mapping;

		spin_lock(&inode->i_lock);
		// Inodes that are being set up or torn down must not be pinned, and a device without
		// cached pages is passed over before its mutex is taken.
		if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW) || mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		// The reference keeps the inode on the list while the list lock is dropped, which is
		// needed because taking bd_mutex may sleep.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		// The previous inode is released only now: its reference kept our place in the list.
		iput(old_inode);
		old_inode = inode;
		struct block_device *bdev = I_BDEV(inode);

		mutex_lock(&bdev->bd_mutex);
		// A last close needs bd_mutex too, so a device found open here stays open while fn runs.
		if (bdev->bd_openers)
			fn(bdev, arg);
		mutex_unlock(&bdev->bd_mutex);

		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(old_inode);
}

// ---- freeze and thaw ----

struct super_block *freeze_bdev(struct block_device *bdev)
{
	struct super_block *sb;
	int error = 0;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	// Freezes nest: the first one does the work and later ones just raise the count, so each
	// successful freeze needs a thaw_bdev of its own.
	if (++bdev->bd_fsfreeze_count > 1) {
		// Already frozen: the caller gets the identity of what is mounted, nothing more.
		sb = get_super(bdev);
		if (sb)
			drop_super(sb);
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return sb;
	}

	// The active reference keeps the file system from being shut down by an unmount while it is
	// being frozen.
	sb = get_active_super(bdev);
	if (!sb)
		goto out;
	if (sb->s_op->freeze_super)
		error = sb->s_op->freeze_super(sb);
	else
		error = freeze_super(sb);
	deactivate_super(sb);
	if (error) {
		bdev->bd_fsfreeze_count--;
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		return (struct super_block *)ERR_PTR(error);
	}
out:
	// Reached after a successful freeze and also when nothing is mounted. In the second case sb is
	// NULL, the count stays raised, and thaw_bdev accepts that NULL.
	sync_blockdev(bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return sb;
}
EXPORT_SYMBOL(freeze_bdev);

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	// Stays -EINVAL for a thaw without a matching freeze. Otherwise the file system is thawed when
	// the count reaches zero, and a NULL sb merely lowers the count.
	int error = -EINVAL;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (!bdev->bd_fsfreeze_count)
		goto out;
	error = 0;
	if (--bdev->bd_fsfreeze_count > 0)
		goto out;
	if (!sb)
		goto out;
	if (sb->s_op->thaw_super)
		error = sb->s_op->thaw_super(sb);
	else
		error = thaw_super(sb);
	// A failed thaw leaves the file system frozen, so the count is raised again and the caller can
	// repeat the call.
	if (error)
		bdev->bd_fsfreeze_count++;
out:
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return error;
}
EXPORT_SYMBOL(thaw_bdev);

// ---- revalidation and media change ----

static void bdev_flush_stale(struct block_device *bdev, bool kill_dirty)
{
	if (__invalidate_device(bdev, kill_dirty)) {
		printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n",
		       bdev->bd_disk ? bdev->bd_disk->disk_name : "");
	}
	// Picked up by the next open, where blkdev_do_open sees the flag and calls
	// bdev_handle_media_change.
	bdev->bd_invalidated = 1;
}

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev, bool verbose)
{
	// The capacity counts 512-byte sectors: 2048 of them, shifted by 9, are 1048576 bytes.
	loff_t disk_size = (loff_t)get_capacity(disk) << 9;
	loff_t bdev_size = i_size_read(bdev->bd_inode);

	if (disk_size == bdev_size)
		return;
	if (verbose)
		printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name,
		       (long long)bdev_size, (long long)disk_size);
	i_size_write(bdev->bd_inode, disk_size);
	// A disk that grew keeps its cached pages, since they still describe the same sectors. After a
	// shrink some may lie past the new end, so the caches are flushed.
	if (bdev_size > disk_size)
		bdev_flush_stale(bdev, false);
}
EXPORT_SYMBOL(check_disk_size_change);

int revalidate_disk(struct gendisk *disk)
{
	int ret = 0;

	if (disk->fops->revalidate_disk)
		ret = disk->fops->revalidate_disk(disk);
	if (disk->flags & GENHD_FL_HIDDEN)
		return ret;
	struct block_device *bdev = bdget_disk(disk, 0);
	if (!bdev)
		return ret;
	mutex_lock(&bdev->bd_mutex);
	check_disk_size_change(disk, bdev, ret == 0);
	bdev->bd_invalidated = 0;
	mutex_unlock(&bdev->bd_mutex);
	bdput(bdev);
	return ret;
}
EXPORT_SYMBOL(revalidate_disk);

// Returns 1 if the medium was changed and 0 if not. An eject request is cleared along with the
// change event but does not count as a change.
int check_disk_change(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);

	if (!(events & DISK_EVENT_MEDIA_CHANGE))
		return 0;
	// Dirty inodes belong to the medium that is gone, so kill_dirty has them discarded instead of
	// counted as busy.
	bdev_flush_stale(bdev, true);
	if (disk->fops->revalidate_disk)
		disk->fops->revalidate_disk(disk);
	return 1;
}
EXPORT_SYMBOL(check_disk_change);

// An invalidated disk reads its partition table again, or drops its partitions when the
// medium is gone; a disk that has no partitions only has its size checked again.
static void bdev_handle_media_change(struct block_device *bdev, bool invalidate)
{
	struct gendisk *disk = bdev->bd_disk;
	if (!disk_part_scan_enabled(disk)) {
		check_disk_size_change(disk, bdev, !invalidate);
		bdev->bd_invalidated = 0;
		return;
	}
	if (invalidate)
		invalidate_partitions(disk, bdev);
	else
		rescan_partitions(disk, bdev);
}

// ---- direct page I/O through the driver ----

int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	// Keeps the queue from being frozen or torn down during the driver's call. Each successful
	// enter needs its blk_queue_exit, also when rw_page fails.
	int result = blk_queue_enter(bdev->bd_queue, 0);
	if (result)
		return result;
	// The driver counts sectors from the start of the disk: sector 8 of a partition that begins at
	// 2048 is passed as 2056.
	result = ops->rw_page(bdev, sector + get_start_sect(bdev), page, REQ_OP_READ);
	blk_queue_exit(bdev->bd_queue);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_read_page);

int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc)
{
	const struct block_device_operations *ops = bdev->bd_disk->fops;
	if (!ops->rw_page)
		return -EOPNOTSUPP;
	int result = blk_queue_enter(bdev->bd_queue, 0);
	if (result)
		return result;
	// The page is marked before the driver sees it, because the write may complete before rw_page
	// returns. On an error the mark is taken back and the page stays locked for the caller; on
	// success it is unlocked here.
	set_page_writeback(page);
	result = ops->rw_page(bdev, sector + get_start_sect(bdev), page, REQ_OP_WRITE);
	if (result) {
		end_page_writeback(page);
	} else {
		clean_page_buffers(page);
		unlock_page(page);
	}
	blk_queue_exit(bdev->bd_queue);
	return result;
}
EXPORT_SYMBOL_GPL(bdev_write_page);

// ---- claiming ----

static bool bdev_claim_allowed(struct block_device *bdev, struct block_device *whole, void *holder)
{
	// The same holder may claim a device repeatedly; bd_holders counts how often.
	if (bdev->bd_holder == holder)
		return true;
	// This also refuses a whole disk while one of its partitions is claimed, since its holder is
	// then BDEV_PART_CLAIM.
	if (bdev->bd_holder != NULL)
		return false;
	if (bdev == whole)
		return true;
	// Partitions of one disk can be claimed side by side by different holders, because the disk
	// then carries the shared marker. A real holder on the whole disk shuts out its partitions in
	// the next test.
	if (whole->bd_holder == BDEV_PART_CLAIM)
		return true;
	if (whole->bd_holder != NULL)
		return false;
	return true;
}

// Called and returns with bdev_list_lock held; drops it while sleeping.
static int bdev_wait_claimable(struct block_device *bdev, struct block_device *whole, void *holder)
{
retry:
	if (!bdev_claim_allowed(bdev, whole, holder))
		return -EBUSY;
	// A claim in progress is waited out, even one by the same holder. Its outcome can change the
	// answer, so all the tests run again from retry.
	if (whole->bd_claiming) {
		wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
		DEFINE_WAIT(wait);

		// The waiter is queued before the lock is dropped. The other way round, the wake-up in
		// bdev_clear_claiming could come in between and be lost.
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&bdev_list_lock);
		schedule();
		finish_wait(wq, &wait);
		spin_lock(&bdev_list_lock);
		goto retry;
	}
	return 0;
}

static struct gendisk *bdev_lookup_disk(struct block_device *bdev, int *partno)
{
	// An unhashed inode means the device was removed and created again: this object is stale.
	if (inode_unhashed(bdev->bd_inode))
		return NULL;
	struct gendisk *disk = get_gendisk(bdev->bd_dev, partno);
	if (!disk)
		return NULL;
	// Tested again now that the disk is pinned: the device may have been removed during
	// get_gendisk, and the disk found could then belong to a newer object with the same number.
	if (inode_unhashed(bdev->bd_inode)) {
		put_disk_and_module(disk);
		return NULL;
	}
	return disk;
}

// First step of an exclusive open: bd_claiming reserves the whole disk, so that the open itself
// can sleep without the spinlock. On success the caller owes a bd_finish_claiming or
// bd_abort_claiming and then a bdput of the returned disk; after an error there is nothing to
// undo.
struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
	struct gendisk *disk;
	struct block_device *whole;
	int partno, err;

	disk = bdev_lookup_disk(bdev, &partno);
	if (!disk)
		return (struct block_device *)ERR_PTR(-ENXIO);
	// Each alias of a disk keeps its own object: only a partition looks its disk up.
	if (partno)
		whole = bdget_disk(disk, 0);
	else
		whole = bdgrab(bdev);
	put_disk_and_module(disk);
	if (!whole)
		return (struct block_device *)ERR_PTR(-ENOMEM);

	spin_lock(&bdev_list_lock);
	err = bdev_wait_claimable(bdev, whole, holder);
	if (err == 0) {
		whole->bd_claiming = holder;
		spin_unlock(&bdev_list_lock);
		return whole;
	}
	spin_unlock(&bdev_list_lock);
	bdput(whole);
	return (struct block_device *)ERR_PTR(err);
}
EXPORT_SYMBOL(bd_start_claiming);

static void bdev_clear_claiming(struct block_device *whole, void *holder)
{
	BUG_ON(whole->bd_claiming != holder);
	whole->bd_claiming = NULL;
	wake_up_bit(&whole->bd_claiming, 0);
}

void bd_finish_claiming(struct block_device *bdev, struct block_device *whole, void *holder)
{
	spin_lock(&bdev_list_lock);
	BUG_ON(!bdev_claim_allowed(bdev, whole, holder));
	// For a whole disk both steps land on one object: it counts two, the holder wins.
	whole->bd_holders++;
	// With two claimed partitions the whole disk counts two, and it keeps this marker until
	// blkdev_put has brought the count back to zero.
	whole->bd_holder = BDEV_PART_CLAIM;
	bdev->bd_holders++;
	bdev->bd_holder = holder;
	bdev_clear_claiming(whole, holder);
	spin_unlock(&bdev_list_lock);
}
EXPORT_SYMBOL(bd_finish_claiming);

// For an open that failed after bd_start_claiming: lets waiters go on and leaves holders and their
// counts untouched.
void bd_abort_claiming(struct block_device *bdev, struct block_device *whole, void *holder)
{
	spin_lock(&bdev_list_lock);
	bdev_clear_claiming(whole, holder);
	spin_unlock(&bdev_list_lock);
}
EXPORT_SYMBOL(bd_abort_claiming);

static struct bdev_holder_link *bdev_find_holder_link(struct block_device *bdev, struct gendisk *disk)
{
	struct bdev_holder_link *h;
	list_for_each_entry(h, &bdev->bd_holder_disks, list)
		if (h->disk == disk)
			return h;
	return NULL;
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	struct bdev_holder_link *h;
	int ret = 0;

	mutex_lock(&bdev->bd_mutex);
	WARN_ON_ONCE(!bdev->bd_holder);
	// Linking needs the directories of both sides.
	if (WARN_ON(!disk->slave_dir || !bdev->bd_part || !bdev->bd_part->holder_dir))
		goto out_unlock;
	h = bdev_find_holder_link(bdev, disk);
	if (h) {
		h->refcnt++;
		goto out_unlock;
	}
	h = (struct bdev_holder_link *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	INIT_LIST_HEAD(&h->list);
	h->disk = disk;
	h->refcnt = 1;
	// The upper disk's slave directory points at this device, and below the device's holder
	// directory points back at the disk. If the second link fails the first is removed, so that no
	// half pair remains.
	ret = sysfs_create_link(disk->slave_dir, &part_to_dev(bdev->bd_part)->kobj,
				kobject_name(&part_to_dev(bdev->bd_part)->kobj));
	if (ret)
		goto out_free;
	ret = sysfs_create_link(bdev->bd_part->holder_dir, &disk_to_dev(disk)->kobj,
				kobject_name(&disk_to_dev(disk)->kobj));
	if (ret)
		goto out_del;
	list_add(&h->list, &bdev->bd_holder_disks);
	goto out_unlock;

out_del:
	sysfs_remove_link(disk->slave_dir, kobject_name(&part_to_dev(bdev->bd_part)->kobj));
out_free:
	kfree(h);
out_unlock:
	mutex_unlock(&bdev->bd_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(bd_link_disk_holder);

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
	mutex_lock(&bdev->bd_mutex);
	struct bdev_holder_link *h = bdev_find_holder_link(bdev, disk);
	// Unlinking a pair that is not on the list gives a warning and changes nothing.
	if (!WARN_ON_ONCE(h == NULL) && !--h->refcnt) {
		sysfs_remove_link(disk->slave_dir, kobject_name(&part_to_dev(bdev->bd_part)->kobj));
		sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
		list_del_init(&h->list);
		kfree(h);
	}
	mutex_unlock(&bdev->bd_mutex);
}
EXPORT_SYMBOL_GPL(bd_unlink_disk_holder);

// ---- opening and closing ----

static void blkdev_do_close(struct block_device *bdev, fmode_t mode, int for_part);

// for_part is 1 when a partition opens its whole disk. It skips the device cgroup check, which was
// made for the partition, gives bd_mutex its own nesting level for lockdep, and counts the open in
// bd_part_count. On failure the caller still owns its reference to bdev.
static int blkdev_do_open(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct gendisk *disk;
	int ret, partno, perm = 0;
	bool first_open = false;

	if (mode & FMODE_READ)
		perm |= MAY_READ;
	if (mode & FMODE_WRITE)
		perm |= MAY_WRITE;
	if (!for_part) {
		ret = devcgroup_inode_permission_blk(bdev->bd_dev, perm);
		if (ret)
			return ret;
	}

restart:
	ret = -ENXIO;
	disk = bdev_lookup_disk(bdev, &partno);
	if (!disk)
		return ret;

	// Checks for media events are held off until the open has ended, on each path out of here.
	disk_block_events(disk);
	mutex_lock_nested(&bdev->bd_mutex, for_part);
	// The first opener fills in the disk, queue and partition fields. Later openers rely on them,
	// and the last close clears the disk and partition again.
	if (!bdev->bd_openers) {
		first_open = true;
		bdev->bd_disk = disk;
		bdev->bd_queue = disk->queue;
		bdev->bd_contains = bdev;
		bdev->bd_partno = (u8)partno;

		if (!partno) {
			ret = -ENXIO;
			bdev->bd_part = disk_get_part(disk, partno);
			if (!bdev->bd_part)
				goto out_clear;
			ret = 0;
			if (disk->fops->open) {
				ret = disk->fops->open(bdev, mode);
				if (ret == -ERESTARTSYS) {
					// Lost a race with the disk's removal: start over from the lookup.
					disk_put_part(bdev->bd_part);
					bdev->bd_part = NULL;
					bdev->bd_disk = NULL;
					bdev->bd_queue = NULL;
					mutex_unlock(&bdev->bd_mutex);
					disk_unblock_events(disk);
					put_disk_and_module(disk);
					goto restart;
				}
			}
			if (!ret) {
				bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
				bdev_pick_initial_blocksize(bdev);
			}
			// A missing medium is handled here although the open fails, because the partitions of
			// the old medium have to go all the same.
			if (bdev->bd_invalidated && (!ret || ret == -ENOMEDIUM))
				bdev_handle_media_change(bdev, ret == -ENOMEDIUM);
			if (ret)
				goto out_clear;
		} else {
			struct block_device *whole = bdget_disk(disk, 0);
			ret = -ENOMEM;
			if (!whole)
				goto out_clear;
			// A partition's first open holds one open of the whole disk, through which the driver
			// gets called. The partition's mutex is held meanwhile, so the lock order is
			// partition, then disk.
			ret = blkdev_do_open(whole, mode, 1);
			if (ret) {
				bdput(whole);
				goto out_clear;
			}
			bdev->bd_contains = whole;
			bdev->bd_part = disk_get_part(disk, partno);
			// The disk may be going down, or the partition may be deleted or empty. bd_contains is
			// already set by now, so out_clear closes the whole disk again.
			if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
				ret = -ENXIO;
				goto out_clear;
			}
			bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
			bdev_pick_initial_blocksize(bdev);
		}
		// Set when the object has no real backing device yet and kept across closes, so a reopened
		// object skips this.
		if (bdev->bd_bdi == &noop_backing_dev_info && disk->queue && disk->queue->backing_dev_info) {
			bdev->bd_bdi = disk->queue->backing_dev_info;
			kref_get(&bdev->bd_bdi->refcnt);
		}
	} else {
		// Each later open of a whole disk reaches the driver too, to match the release call made
		// in every close of one. A later open of a partition does not, as its disk was opened once
		// for all of them.
		if (bdev->bd_contains == bdev) {
			ret = 0;
			if (bdev->bd_disk->fops->open)
				ret = bdev->bd_disk->fops->open(bdev, mode);
			if (bdev->bd_invalidated && (!ret || ret == -ENOMEDIUM))
				bdev_handle_media_change(bdev, ret == -ENOMEDIUM);
			if (ret)
				goto out_unlock;
		}
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	mutex_unlock(&bdev->bd_mutex);
	disk_unblock_events(disk);
	// Only the first opener keeps the disk's reference.
	if (!first_open)
		put_disk_and_module(disk);
	return 0;

out_clear:
	if (bdev->bd_part)
		disk_put_part(bdev->bd_part);
	bdev->bd_disk = NULL;
	bdev->bd_part = NULL;
	bdev->bd_queue = NULL;
	// bd_contains is the device itself until the nested open has succeeded, so this closes just a
	// whole disk that was really opened.
	if (bdev != bdev->bd_contains && bdev->bd_contains)
		blkdev_do_close(bdev->bd_contains, mode, 1);
	bdev->bd_contains = NULL;
out_unlock:
	mutex_unlock(&bdev->bd_mutex);
	disk_unblock_events(disk);
	put_disk_and_module(disk);
	return ret;
}

// Takes over the caller's reference to bdev: the open keeps it on success and it is dropped on
// failure, so callers must not bdput after an error. holder serves as an identity and is compared
// by address.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
	struct block_device *whole = NULL;
	int res;

	WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
	if ((mode & FMODE_EXCL) && holder) {
		whole = bd_start_claiming(bdev, holder);
		if (IS_ERR(whole)) {
			bdput(bdev);
			return (int)PTR_ERR(whole);
		}
	}

	res = blkdev_do_open(bdev, mode, 0);

	if (whole) {
		struct gendisk *disk = whole->bd_disk;

		mutex_lock(&bdev->bd_mutex);
		if (!res)
			bd_finish_claiming(bdev, whole, holder);
		else
			bd_abort_claiming(bdev, whole, holder);
		// An exclusive writer stops the disk's media-event polling for as long as it holds it.
		if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder && disk &&
		    (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
			bdev->bd_write_holder = true;
			disk_block_events(disk);
		}
		mutex_unlock(&bdev->bd_mutex);
		bdput(whole);
	}
	if (res)
		bdput(bdev);
	return res;
}
EXPORT_SYMBOL(blkdev_get);

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	struct block_device *bdev = lookup_bdev(path);
	if (IS_ERR(bdev))
		return bdev;
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	// Whether the device is read-only is known once it is open. The refused open is undone with
	// the same mode, so that an exclusive claim is released too.
	if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
		blkdev_put(bdev, mode);
		return (struct block_device *)ERR_PTR(-EACCES);
	}
	return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_path);

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
	struct block_device *bdev = bdget(dev);
	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENOMEM);
	int err = blkdev_get(bdev, mode, holder);
	if (err)
		return (struct block_device *)ERR_PTR(err);
	return bdev;
}
EXPORT_SYMBOL(blkdev_get_by_dev);

static int bdev_write_inode(struct block_device *bdev)
{
	struct inode *inode = bdev->bd_inode;
	int ret;

	spin_lock(&inode->i_lock);
	// The inode can be dirtied again during the write-out, hence the loop. The result is 0 even
	// after a failure, since a last close cannot be called off.
	while (inode->i_state & I_DIRTY) {
		spin_unlock(&inode->i_lock);
		ret = write_inode_now(inode, true);
		if (ret) {
			char name[BDEVNAME_SIZE];
			pr_warn_ratelimited("VFS: Dirty inode writeback failed for block device %s (err=%d).\n",
					    bdevname(bdev, name), ret);
		}
		spin_lock(&inode->i_lock);
		// A failing write-out leaves the inode dirty: report once and give up rather than spin.
		if (ret)
			break;
	}
	spin_unlock(&inode->i_lock);
	return 0;
}

static void blkdev_do_close(struct block_device *bdev, fmode_t mode, int for_part)
{
	struct gendisk *disk = bdev->bd_disk;
	struct block_device *victim = NULL;

	// A long write-out stays outside the mutex; a wasted sync when an open races in is cheap.
	if (bdev->bd_openers == 1)
		sync_blockdev(bdev);

	mutex_lock_nested(&bdev->bd_mutex, for_part);
	if (for_part)
		bdev->bd_part_count--;

	if (!--bdev->bd_openers) {
		WARN_ON_ONCE(bdev->bd_holders);
		// Pages may have been dirtied after the sync made outside the mutex, and kill_bdev would
		// discard them.
		sync_blockdev(bdev);
		kill_bdev(bdev);
		bdev_write_inode(bdev);
	}
	if (bdev->bd_contains == bdev) {
		if (disk->fops->release)
			disk->fops->release(disk, mode);
	}
	if (!bdev->bd_openers) {
		disk_put_part(bdev->bd_part);
		bdev->bd_part = NULL;
		bdev->bd_disk = NULL;
		if (bdev != bdev->bd_contains)
			victim = bdev->bd_contains;
		bdev->bd_contains = NULL;
		put_disk_and_module(disk);
	}
	mutex_unlock(&bdev->bd_mutex);
	// This may free bdev, so it is not touched again; the whole disk was copied to victim for that
	// reason and is closed without the partition's mutex.
	bdput(bdev);
	if (victim)
		blkdev_do_close(victim, mode, 1);
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
	mutex_lock(&bdev->bd_mutex);
	if (mode & FMODE_EXCL) {
		bool bdev_free;

		spin_lock(&bdev_list_lock);
		// Mirrors bd_finish_claiming. A whole disk is its own bd_contains, so for one claim both
		// steps lower the same counter, from 2 to 0; a partition and its disk go down by one each.
		WARN_ON_ONCE(--bdev->bd_holders < 0);
		WARN_ON_ONCE(--bdev->bd_contains->bd_holders < 0);
		bdev_free = !bdev->bd_holders;
		if (bdev_free)
			bdev->bd_holder = NULL;
		if (!bdev->bd_contains->bd_holders)
			bdev->bd_contains->bd_holder = NULL;
		spin_unlock(&bdev_list_lock);

		// bd_write_holder is set once however many exclusive writers there are, so event polling
		// resumes when the last claim is gone and not with each close.
		if (bdev_free && bdev->bd_write_holder) {
			disk_unblock_events(bdev->bd_disk);
			bdev->bd_write_holder = false;
		}
	}
	// A media change the disk has noticed but not reported yet is looked at now.
	disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
	mutex_unlock(&bdev->bd_mutex);
	blkdev_do_close(bdev, mode, 0);
}
EXPORT_SYMBOL(blkdev_put);

// ---- block-special files ----

static struct inode *bdev_file_inode(struct file *file) { return file->f_mapping->host; }

static loff_t blkdev_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *bd_inode = bdev_file_inode(file);
	inode_lock(bd_inode);
	loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
	inode_unlock(bd_inode);
	return retval;
}

static ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *bd_inode = bdev_file_inode(iocb->ki_filp);
	loff_t size = i_size_read(bd_inode);
	loff_t pos = iocb->ki_pos;

	if (pos >= size)
		return 0;
	size -= pos;
	size_t shorted = 0;
	// A read is cut at the end of the device and the cut part is given back to the iterator. With
	// 8192 bytes asked and 4096 left, 4096 are read and the iterator still shows 4096 outstanding.
	if (iov_iter_count(to) > (size_t)size) {
		shorted = iov_iter_count(to) - (size_t)size;
		iov_iter_truncate(to, (u64)size);
	}
	ssize_t ret = generic_file_read_iter(iocb, to);
	iov_iter_reexpand(to, iov_iter_count(to) + shorted);
	return ret;
}

static ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *bd_inode = bdev_file_inode(file);
	loff_t size = i_size_read(bd_inode);
	struct blk_plug plug;
	size_t shorted = 0;
	ssize_t ret;

	if (bdev_read_only(I_BDEV(bd_inode)))
		return -EPERM;
	if (IS_SWAPFILE(bd_inode))
		return -ETXTBSY;
	if (!iov_iter_count(from))
		return 0;
	// A device cannot grow, so a write at its end fails, where a read there returns 0. Empty
	// writes have already returned above.
	if (iocb->ki_pos >= size)
		return -ENOSPC;
	// A buffered write may block on the page cache, so a non-blocking request is accepted for
	// direct I/O alone.
	if ((iocb->ki_flags & (IOCB_NOWAIT | IOCB_DIRECT)) == IOCB_NOWAIT)
		return -EOPNOTSUPP;

	size -= iocb->ki_pos;
	if (iov_iter_count(from) > (size_t)size) {
		shorted = iov_iter_count(from) - (size_t)size;
		iov_iter_truncate(from, (u64)size);
	}

	blk_start_plug(&plug);
	ret = __generic_file_write_iter(iocb, from);
	if (ret > 0 && (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC))) {
		// A synchronous write is durable before it returns: data only unless full sync was asked.
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
					  (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
		if (err)
			ret = err;
	}
	iov_iter_reexpand(from, iov_iter_count(from) + shorted);
	blk_finish_plug(&plug);
	return ret;
}

static int blkdev_file_iopoll(struct kiocb *kiocb, bool wait)
{
	struct block_device *bdev = I_BDEV(kiocb->ki_filp->f_mapping->host);
	struct request_queue *q = bdev_get_queue(bdev);
	return blk_poll(q, (blk_qc_t)READ_ONCE(kiocb->ki_cookie), wait);
}

static long blkdev_file_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	struct block_device *bdev = I_BDEV(bdev_file_inode(file));
	fmode_t mode = file->f_mode;

	// The non-blocking flag can change through fcntl after the open.
	if (file->f_flags & O_NDELAY)
		mode |= FMODE_NDELAY;
	else
		mode &= ~FMODE_NDELAY;
	return blkdev_ioctl(bdev, mode, cmd, arg);
}

int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	// The argument points into kernel memory: the address limit is raised for the call.
	kernel_names kernel;
	return blkdev_ioctl(bdev, 0, cmd, arg);
}
EXPORT_SYMBOL(ioctl_by_bdev);

static int blkdev_file_open(struct inode *inode, struct file *filp)
{
	// Block devices are larger than 2 GiB as often as not.
	filp->f_flags |= O_LARGEFILE;
	filp->f_mode |= FMODE_NOWAIT;
	if (filp->f_flags & O_NDELAY)
		filp->f_mode |= FMODE_NDELAY;
	if (filp->f_flags & O_EXCL)
		filp->f_mode |= FMODE_EXCL;
	// Access mode 3 is the Linux extension for a descriptor that allows neither reading nor
	// writing, just ioctl; the flag lets a driver recognise it.
	if ((filp->f_flags & O_ACCMODE) == 3)
		filp->f_mode |= FMODE_WRITE_IOCTL;

	struct block_device *bdev = bdev_acquire_for_inode(inode);
	if (bdev == NULL)
		return -ENOMEM;
	// Every node with this number thus shares the device's one page cache. Release, fsync and
	// ioctl find the device again through this mapping.
	filp->f_mapping = bdev->bd_inode->i_mapping;
	filp->f_wb_err = errseq_sample(&filp->f_mapping->wb_err);
	// The open file is the holder, so two O_EXCL opens of one device conflict even within a single
	// process.
	return blkdev_get(bdev, filp->f_mode, filp);
}

static int blkdev_file_release(struct inode *inode, struct file *filp)
{
	blkdev_put(I_BDEV(bdev_file_inode(filp)), filp->f_mode);
	return 0;
}

static int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
	struct block_device *bdev = I_BDEV(bdev_file_inode(filp));
	int error = file_write_and_wait_range(filp, start, end);
	if (error)
		return error;
	// The write-out above brings the data to the device, where it may still sit in a volatile
	// cache; the flush makes it durable.
	error = blkdev_issue_flush(bdev, GFP_KERNEL, NULL);
	// A device without a volatile cache has nothing to flush.
	if (error == -EOPNOTSUPP)
		error = 0;
	return error;
}

#define BLKDEV_FALLOC_FL_SUPPORTED \
	(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_NO_HIDE_STALE)

static long blkdev_file_fallocate(struct file *file, int mode, loff_t start, loff_t len)
{
	struct block_device *bdev = I_BDEV(bdev_file_inode(file));
	loff_t end = start + len - 1;
	int error;

	if (mode & ~BLKDEV_FALLOC_FL_SUPPORTED)
		return -EOPNOTSUPP;
	loff_t isize = i_size_read(bdev->bd_inode);
	if (start >= isize)
		return -EINVAL;
	// With FALLOC_FL_KEEP_SIZE the range is trimmed: start 4096 and length 8192 on an 8192-byte
	// device become length 4096 and end 8191. start was found to be inside the device, so the
	// trimmed length is above zero.
	if (end >= isize) {
		if (mode & FALLOC_FL_KEEP_SIZE) {
			len = isize - start;
			end = start + len - 1;
		} else {
			return -EINVAL;
		}
	}
	unsigned lbs = bdev_logical_block_size(bdev);
	// The OR tests both values at once, after any trimming. With 512-byte blocks, start 4096 and
	// length 1000 leave low bits set and are refused.
	if ((start | len) & (loff_t)(lbs - 1))
		return -EINVAL;

	struct address_space *mapping = bdev->bd_inode->i_mapping;
	truncate_inode_pages_range(mapping, start, end);

	switch (mode) {
	case FALLOC_FL_ZERO_RANGE:
	case FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE:
		// Zeroing a range must keep its blocks allocated, so the device may not unmap them to get
		// the zeroes.
		error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP);
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
		// A hole is worth punching if the device can do it by itself, so this fails instead of
		// writing zeroes out block by block.
		error = blkdev_issue_zeroout(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK);
		break;
	case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | FALLOC_FL_NO_HIDE_STALE:
		// The caller accepts stale data here, so a plain discard will do, which does not promise
		// what is read back.
		error = blkdev_issue_discard(bdev, (u64)start >> 9, (u64)len >> 9, GFP_KERNEL, 0);
		break;
	default:
		return -EOPNOTSUPP;
	}
	if (error)
		return error;
	// A page dirtied again since the drop would hide what the device now holds.
	return invalidate_inode_pages2_range(mapping, (pgoff_t)(start >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
}

const struct file_operations def_blk_fops = {
	.llseek = blkdev_file_llseek,
	.read_iter = blkdev_read_iter,
	.write_iter = blkdev_write_iter,
	.iopoll = blkdev_file_iopoll,
	.unlocked_ioctl = blkdev_file_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_file_open,
	.release = blkdev_file_release,
	.fsync = blkdev_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.fallocate = blkdev_file_fallocate,
};

// ---- the device's page cache ----

// Soft blocks map one to one onto device blocks; nothing is ever allocated.
static int blkdev_map_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, blkdev_map_block, wbc);
}

static int blkdev_readpage(struct file *file, struct page *page) { return block_read_full_page(page, blkdev_map_block); }

static int blkdev_readpages(struct file *file, struct address_space *mapping, struct list_head *pages,
			    unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, blkdev_map_block);
}

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned flags, struct page **pagep, void **fsdata)
{
	return block_write_begin(mapping, pos, len, flags, pagep, blkdev_map_block);
}

static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			    unsigned copied, struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// blkdev_write_begin handed the page out locked and with a reference; block_write_end leaves
	// both to its caller.
	unlock_page(page);
	put_page(page);
	return ret;
}

static int bdev_release_page(struct page *page, gfp_t wait)
{
	// A mounted file system may keep state of its own on the device's buffers, so it decides first
	// whether the page can be freed.
	struct super_block *super = I_BDEV(page->mapping->host)->bd_super;
	if (super && super->s_op->bdev_try_to_free_page)
		return super->s_op->bdev_try_to_free_page(super, page, wait);
	return try_to_free_buffers(page);
}

const struct address_space_operations blkdev_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.writepages = generic_writepages,
	.set_page_dirty = __set_page_dirty_buffers,
	.readpages = blkdev_readpages,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidatepage = block_invalidatepage,
	.releasepage = bdev_release_page,
	.direct_IO = blkdev_direct_IO,
	.is_partially_uptodate = block_is_partially_uptodate,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};
