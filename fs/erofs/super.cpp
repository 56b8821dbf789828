// EROFS volumes: the superblock reader, mount options, the superblock operations, the
// "erofs" type and its start-up. A volume is read-only for good: every remount forces it.
#define TRACE_EVENT_CREATE
#include "erofs_trace.h"

#include "internal.h"

#include <ombri/blkdev.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/kernel.h>
#include <ombri/parser.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/shrinker.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/xattr.h>

extern "C" {

// Registers the "erofs" type and mounts, remounts and tears down its volumes. erofs_init prepares
// the inode slab, the shrinker and the decompression side before registering the type. A mount
// then runs erofs_fill_super, which reads the superblock, applies the options over the defaults,
// loads the root inode and sets up the cache of compressed blocks. The state of a volume lives in
// the erofs_mount_info at s_fs_info; erofs_put_super drops what it refers to and erofs_kill_sb
// frees it last, after failed mounts too.
void erofs_report_error(struct super_block *sb, const char *function, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("erofs: (device %s): %s: %pV", sb->s_id, function, &vaf);
	va_end(args);
}

void erofs_report_info(struct super_block *sb, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	// %pV expands the caller's format and arguments inside this one print, so prefix and message
	// go out together. args must stay valid until it returns, hence va_end comes last.
	vaf.va = &args;
	pr_info("erofs: (device %s): %pV", sb->s_id, &vaf);
	va_end(args);
}

} // extern "C"

// The newline is joined to fmt at compile time, so fmt must be a string literal; __func__ names
// the function that uses the macro.
#define erofs_err(sb, fmt, ...) erofs_report_error(sb, __func__, fmt "\n", ##__VA_ARGS__)
#define erofs_info(sb, fmt, ...) erofs_report_info(sb, fmt "\n", ##__VA_ARGS__)

namespace {

// Created by erofs_init before the type is registered; erofs_alloc_inode and erofs_free_inode take
// objects from it and return them.
struct kmem_cache *erofs_inode_cachep;

// Slab constructor: it runs when an object is first set up, not at each allocation. That is why
// erofs_alloc_inode zeroes only the part before vfs_inode and leaves this work intact.
void erofs_inode_init_once(void *ptr)
{
	struct erofs_inode *vi = (struct erofs_inode *)ptr;
	inode_init_once(&vi->vfs_inode);
}

int check_layout_compatibility(struct super_block *sb, const struct erofs_super_block *dsb)
{
	u32 feature = le32_to_cpu(dsb->feature_incompat);
	EROFS_SB(sb)->feature_incompat = feature;
	// One bit outside the known set is enough to refuse the volume, and the message shows just the
	// unknown bits.
	if (feature & ~EROFS_ALL_FEATURE_INCOMPAT) {
		erofs_report_error(sb, "check_layout_compatibility",
				   "unidentified incompatible feature %x, please upgrade kernel version\n",
				   feature & ~EROFS_ALL_FEATURE_INCOMPAT);
		return -EINVAL;
	}
	return 0;
}

// Copies at most size - 1 bytes and a NUL; -E2BIG when the source had no NUL in time.
ssize_t copy_terminated(char *dst, const char *src, size_t size)
{
	size_t n = strnlen(src, size);
	// With size 4, "abc" is copied with its NUL and returns 3, while "abcd" becomes "abc" and
	// returns -E2BIG.
	if (n == size) {
		memcpy(dst, src, size - 1);
		dst[size - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dst, src, n + 1);
	return (ssize_t)n;
}

int erofs_read_superblock(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	// Page 0 of the device comes through the block device's own page cache. __GFP_FS is masked out
	// so that reclaim can't enter a file system during the read.
	struct page *page = read_cache_page_gfp(sb->s_bdev->bd_inode->i_mapping, 0,
						mapping_gfp_constraint(sb->s_bdev->bd_inode->i_mapping, ~__GFP_FS));
	if (IS_ERR(page)) {
		erofs_report_error(sb, "erofs_read_superblock", "cannot read erofs superblock\n");
		return (int)PTR_ERR(page);
	}
	const struct erofs_super_block *dsb =
		(const struct erofs_super_block *)((const u8 *)page_address(page) + EROFS_SUPER_OFFSET);
	// One byte longer than the on-disk field, so the copy is terminated even when the name fills
	// the field.
	char name[sizeof(dsb->volume_name) + 1];
	// The result for the magic and block size checks; later steps set their own.
	int ret = -EINVAL;
	if (le32_to_cpu(dsb->magic) != EROFS_SUPER_MAGIC_V1) {
		erofs_err(sb, "cannot find valid erofs superblock");
		goto out;
	}
	if (dsb->blkszbits != EROFS_BLKSIZ_BITS) {
		erofs_err(sb, "blkszbits %u isn't supported on this platform", dsb->blkszbits);
		goto out;
	}
	ret = check_layout_compatibility(sb, dsb);
	if (ret)
		goto out;
	// meta_blkaddr and islotbits feed iloc, so no inode can be located before these are stored.
	mi->blocks = le32_to_cpu(dsb->blocks);
	mi->meta_blkaddr = le32_to_cpu(dsb->meta_blkaddr);
	mi->xattr_blkaddr = le32_to_cpu(dsb->xattr_blkaddr);
	mi->islotbits = EROFS_ISLOTBITS;
	mi->root_nid = le16_to_cpu(dsb->root_nid);
	mi->inos = le64_to_cpu(dsb->inos);
	mi->build_time = le64_to_cpu(dsb->build_time);
	mi->build_time_nsec = le32_to_cpu(dsb->build_time_nsec);
	memcpy(&sb->s_uuid, dsb->uuid, sizeof(dsb->uuid));
	memcpy(name, dsb->volume_name, sizeof(dsb->volume_name));
	name[sizeof(dsb->volume_name)] = '\0';
	// The in-memory name has 16 bytes: 15 characters fit with their NUL, and a name of 16 fails
	// the mount.
	if (copy_terminated(mi->volume_name, name, sizeof(mi->volume_name)) < 0) {
		erofs_err(sb, "bad volume name without NIL terminator");
		ret = -EFSCORRUPTED;
		goto out;
	}
	ret = 0;
out:
	put_page(page);
	return ret;
}

enum { Opt_user_xattr, Opt_nouser_xattr, Opt_acl, Opt_noacl, Opt_cache_strategy, Opt_err };

// match_token tries the patterns in order, and the null pattern matches whatever is left, so the
// Opt_err entry has to stay last.
const match_table_t erofs_tokens = {
	{Opt_user_xattr, "user_xattr"},
	{Opt_nouser_xattr, "nouser_xattr"},
	{Opt_acl, "acl"},
	{Opt_noacl, "noacl"},
	{Opt_cache_strategy, "cache_strategy=%s"},
	{Opt_err, nullptr},
};

int erofs_build_cache_strategy(struct super_block *sb, substring_t *args)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	// match_strdup returns an allocated copy of the text after "cache_strategy="; it is freed
	// below on the known and the unknown value alike.
	char *cs = match_strdup(args);
	if (!cs) {
		erofs_report_error(sb, "erofs_build_cache_strategy", "Not enough memory to store cache strategy\n");
		return -ENOMEM;
	}
	int err = 0;
	if (!strcmp(cs, "disabled"))
		mi->cache_strategy = EROFS_ZIP_CACHE_DISABLED;
	else if (!strcmp(cs, "readahead"))
		mi->cache_strategy = EROFS_ZIP_CACHE_READAHEAD;
	else if (!strcmp(cs, "readaround"))
		mi->cache_strategy = EROFS_ZIP_CACHE_READAROUND;
	else {
		erofs_err(sb, "Unrecognized cache strategy \"%s\"", cs);
		err = -EINVAL;
	}
	kfree(cs);
	return err;
}

// Splits the string in place by writing a NUL over each comma. Options take effect in order, so in
// "acl,,noacl" the empty piece is skipped and noacl wins. Those before a bad option have already
// been applied when the error is returned.
int erofs_parse_options(struct super_block *sb, char *options)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	if (!options)
		return 0;
	char *p;
	while ((p = options) != nullptr) {
		char *comma = strchr(p, ',');
		if (comma)
			*comma++ = '\0';
		options = comma;
		if (!*p)
			continue;
		substring_t args[MAX_OPT_ARGS];
		int err = 0;
		switch (match_token(p, erofs_tokens, args)) {
		case Opt_user_xattr:
			mi->mount_opt |= EROFS_MOUNT_XATTR_USER;
			break;
		case Opt_nouser_xattr:
			mi->mount_opt &= ~EROFS_MOUNT_XATTR_USER;
			break;
		case Opt_acl:
			mi->mount_opt |= EROFS_MOUNT_POSIX_ACL;
			break;
		case Opt_noacl:
			mi->mount_opt &= ~EROFS_MOUNT_POSIX_ACL;
			break;
		case Opt_cache_strategy:
			err = erofs_build_cache_strategy(sb, args);
			break;
		default:
			erofs_err(sb, "Unrecognized mount option \"%s\" or missing value", p);
			return -EINVAL;
		}
		if (err)
			return err;
	}
	return 0;
}

void erofs_put_super(struct super_block *sb)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	// The volume is unregistered while managed_cache is still held. That pointer is null if the
	// mount failed to create the cache inode, which iput accepts. mi itself stays for
	// erofs_kill_sb.
	if (!mi)
		return;
	erofs_unregister_super(sb);
	iput(mi->managed_cache);
	mi->managed_cache = nullptr;
}

int erofs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct erofs_mount_info *mi = EROFS_SB(sb);
	buf->f_type = sb->s_magic;
	buf->f_bsize = EROFS_BLKSIZ;
	buf->f_blocks = mi->blocks;
	// A read-only volume has no free space to offer.
	buf->f_bfree = buf->f_bavail = 0;
	buf->f_files = ULLONG_MAX;
	// Files in use are reported as f_files minus f_ffree, so this difference makes them come out
	// as inos.
	buf->f_ffree = ULLONG_MAX - mi->inos;
	buf->f_namelen = EROFS_NAME_LEN;
	buf->f_fsid.val[0] = (int)new_encode_dev(sb->s_bdev->bd_dev);
	buf->f_fsid.val[1] = 0;
	return 0;
}

int erofs_remount(struct super_block *sb, int *flags, char *data)
{
	struct erofs_mount_info *mi = EROFS_SB(sb);
	// Saved because the parser changes mount_opt option by option, and a failure may come after
	// some of them were applied.
	u32 org_mnt_opt = mi->mount_opt;
	int err = erofs_parse_options(sb, data);
	if (err) {
		mi->mount_opt = org_mnt_opt;
		return err;
	}
	// s_flags has to follow mount_opt, since the VFS looks at SB_POSIXACL and not at this file
	// system's own option bits.
	if (erofs_opt_test(mi, EROFS_MOUNT_POSIX_ACL))
		sb->s_flags |= SB_POSIXACL;
	else
		sb->s_flags &= ~SB_POSIXACL;
	*flags |= SB_RDONLY;
	return 0;
}

int erofs_show_options(struct seq_file *seq, struct dentry *root)
{
	struct erofs_mount_info *mi = EROFS_SB(root->d_sb);
	// Each option starts with a comma because the text is appended to the options already printed
	// for the mount.
	seq_puts(seq, erofs_opt_test(mi, EROFS_MOUNT_XATTR_USER) ? ",user_xattr" : ",nouser_xattr");
	seq_puts(seq, erofs_opt_test(mi, EROFS_MOUNT_POSIX_ACL) ? ",acl" : ",noacl");
	switch (mi->cache_strategy) {
	case EROFS_ZIP_CACHE_DISABLED:
		seq_puts(seq, ",cache_strategy=disabled");
		break;
	case EROFS_ZIP_CACHE_READAHEAD:
		seq_puts(seq, ",cache_strategy=readahead");
		break;
	case EROFS_ZIP_CACHE_READAROUND:
		seq_puts(seq, ",cache_strategy=readaround");
		break;
	default:
		seq_puts(seq, ",cache_strategy=(unknown)");
		break;
	}
	return 0;
}

const struct super_operations erofs_sops = {
	.alloc_inode = erofs_alloc_inode,
	.free_inode = erofs_free_inode,
	.put_super = erofs_put_super,
	.statfs = erofs_statfs,
	.remount_fs = erofs_remount,
	.show_options = erofs_show_options,
};

struct dentry *erofs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_bdev(fs_type, flags, dev_name, data, erofs_fill_super);
}

void erofs_kill_sb(struct super_block *sb)
{
	WARN_ON(sb->s_magic != EROFS_SUPER_MAGIC_V1);
	// Must come before the kfree: once a root exists, shutting down calls erofs_put_super, which
	// still reads s_fs_info. After a mount that failed earlier, erofs_put_super isn't called and
	// mi is freed here alone.
	kill_block_super(sb);
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

bool erofs_started;

} // namespace

extern "C" {

struct inode *erofs_alloc_inode(struct super_block *sb)
{
	(void)sb;
	struct erofs_inode *vi = (struct erofs_inode *)kmem_cache_alloc(erofs_inode_cachep, GFP_KERNEL);
	if (!vi)
		return nullptr;
	// Everything before the VFS inode is this file system's and starts from zero.
	memset(vi, 0, offsetof(struct erofs_inode, vfs_inode));
	return &vi->vfs_inode;
}

// The VFS calls this after an RCU grace period, so a path walk still reading i_link under RCU
// doesn't lose the text.
void erofs_free_inode(struct inode *inode)
{
	struct erofs_inode *vi = EROFS_I(inode);
	trace_erofs_destroy_inode(inode);
	// A fast symlink keeps its text in memory of its own.
	if (inode->i_op == &erofs_fast_symlink_iops)
		kfree(inode->i_link);
	// Null unless a list was attached, as erofs_alloc_inode zeroed the field.
	kfree(vi->xattr_shared_xattrs);
	kmem_cache_free(erofs_inode_cachep, vi);
}

int erofs_fill_super(struct super_block *sb, void *data, int silent)
{
	(void)silent;
	// Set before anything can fail, because erofs_kill_sb checks the magic after a failed mount as
	// well.
	sb->s_magic = EROFS_SUPER_MAGIC_V1;
	if (!sb_set_blocksize(sb, EROFS_BLKSIZ)) {
		erofs_report_error(sb, "erofs_fill_super", "failed to set erofs blksize\n");
		return -EINVAL;
	}
	struct erofs_mount_info *mi = (struct erofs_mount_info *)kzalloc(sizeof(*mi), GFP_KERNEL);
	if (!mi)
		return -ENOMEM;
	// From here on erofs_kill_sb owns mi, so the error returns below don't free it.
	sb->s_fs_info = mi;
	int err = erofs_read_superblock(sb);
	if (err)
		return err;

	sb->s_maxbytes = LLONG_MAX;
	sb->s_flags |= SB_RDONLY | SB_NOATIME;
	sb->s_op = &erofs_sops;
	sb->s_xattr = (const void *const *)erofs_xattr_handlers;
	sb->s_time_gran = 1;
	// Defaults go in before parsing, so that the options given at mount override them.
	mi->cache_strategy = EROFS_ZIP_CACHE_READAROUND;
	mi->max_sync_decompress_pages = 3;
	mi->mount_opt |= EROFS_MOUNT_XATTR_USER | EROFS_MOUNT_POSIX_ACL;

	err = erofs_parse_options(sb, (char *)data);
	if (err)
		return err;
	if (erofs_opt_test(mi, EROFS_MOUNT_POSIX_ACL))
		sb->s_flags |= SB_POSIXACL;
	else
		sb->s_flags &= ~SB_POSIXACL;
	// The tree, locks and list head must be ready before erofs_register_super makes the volume
	// known outside this function.
	INIT_RADIX_TREE(&mi->workstn_tree, GFP_ATOMIC);
	spin_lock_init(&mi->workstn_lock);
	mutex_init(&mi->umount_mutex);
	INIT_LIST_HEAD(&mi->list);

	struct inode *inode = erofs_inode_by_nid(sb, mi->root_nid, true);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	if (!S_ISDIR(inode->i_mode)) {
		erofs_err(sb, "rootino(nid %llu) is not a directory(i_mode %o)", (unsigned long long)mi->root_nid,
			  inode->i_mode);
		// No dentry owns the root inode yet, so its reference is dropped by hand.
		iput(inode);
		return -EINVAL;
	}
	sb->s_root = d_make_root(inode);
	// d_make_root releases the inode itself when it fails, so no iput is needed here.
	if (!sb->s_root)
		return -ENOMEM;

	erofs_register_super(sb);
	// The cache of compressed blocks: an inode of its own whose page cache is indexed by
	// physical block. Its pages are taken without file-system recursion.
	struct inode *cache = new_inode(sb);
	// s_root is set by now, so the shutdown after this failure goes through erofs_put_super, which
	// undoes the registration above.
	if (!cache)
		return -ENOMEM;
	set_nlink(cache, 1);
	cache->i_size = LLONG_MAX;
	cache->i_mapping->a_ops = &managed_cache_aops;
	mapping_set_gfp_mask(cache->i_mapping, GFP_NOFS | __GFP_HIGHMEM | __GFP_MOVABLE);
	mi->managed_cache = cache;

	erofs_info(sb, "mounted with opts: %s, root inode @ nid %llu.", data ? (const char *)data : "",
		   (unsigned long long)mi->root_nid);
	return 0;
}

struct file_system_type erofs_fs_type = {
	.name = "erofs",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = erofs_mount,
	.kill_sb = erofs_kill_sb,
};

int erofs_init(void)
{
	// A repeated call after success does nothing. A failed start undoes its steps and leaves the
	// flag false, so a later call begins again from the slab cache.
	if (erofs_started)
		return 0;
	erofs_inode_cachep = kmem_cache_create("erofs_inode", sizeof(struct erofs_inode), 0, SLAB_RECLAIM_ACCOUNT,
					       erofs_inode_init_once);
	if (!erofs_inode_cachep)
		return -ENOMEM;
	int err = register_shrinker(&erofs_shrinker_info);
	if (err)
		goto shrinker_err;
	err = z_erofs_init_zip_subsystem();
	if (err)
		goto zip_err;
	// Registered last, because a mount may arrive at once and needs the slab, the shrinker and the
	// decompression side.
	err = register_filesystem(&erofs_fs_type);
	if (err)
		goto fs_err;
	erofs_started = true;
	return 0;
// The labels undo the steps in reverse order, each falling through to the next, so a failure
// enters at the last step that succeeded.
fs_err:
	z_erofs_exit_zip_subsystem();
zip_err:
	unregister_shrinker(&erofs_shrinker_info);
shrinker_err:
	kmem_cache_destroy(erofs_inode_cachep);
	erofs_inode_cachep = nullptr;
	return err;
}
device_initcall(erofs_init);

} // extern "C"
