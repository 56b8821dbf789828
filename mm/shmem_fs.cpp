// The file-system side of tmpfs: mount options and contexts, the superblock with its size
// and inode limits, inodes and directory operations, symlinks, and the start-up that makes
// the internal mount kernel users' files live on.
#include <ombri/security.h>
#include <ombri/shmem_fs.h>
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/dcache.h>
#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/mount.h>
#include <ombri/page_alloc.h>
#include <ombri/page-flags.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/user_namespace.h>
#include <ombri/prandom.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/statfs.h>
#include <ombri/string.h>
#include <ombri/uuid.h>
#include <ombri/wait_bit.h>
#include "shmem_internal.h"

// Mount options pass through an fs_context into a shmem_options, which shmem_fill_super turns into
// the superblock's shmem_sb_info and shmem_reconfigure later applies to a live mount. Inodes come
// from shmem_get_inode, which takes a slot from the inode limit before it allocates; eviction
// gives that slot back. Directories exist only as dentries: each call that makes a name takes an
// extra reference on its dentry, and shmem_unlink drops it. The stat_lock in shmem_sb_info guards
// changes to the limits and the free inode count. shmem_init must create the inode cache before it
// registers and mounts, since a mount allocates its root inode at once.
struct vfsmount *shm_mnt;

namespace {

struct kmem_cache *shmem_inode_cachep;

// Bits for the seen field. They tell an option that was given as 0, which lifts the limit, from
// one that was not given at all.
constexpr unsigned int SHMEM_SEEN_BLOCKS = 1;
constexpr unsigned int SHMEM_SEEN_INODES = 2;
constexpr unsigned int SHMEM_SEEN_HUGE = 4;
constexpr unsigned char SHMEM_HUGE_NEVER = 0;

// The mount context's private part: what the options asked for.
struct shmem_options {
	// Counted in pages, whichever of size and nr_blocks set it; 0 means no limit.
	unsigned long long blocks;
	unsigned long long inodes;
	void *mpol;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	unsigned char huge;
	// Only options with a SHMEM_SEEN bit are looked at on a remount; uid, gid and mode take effect
	// at the first mount alone.
	unsigned int seen;
};

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
};

constexpr struct fs_parameter_spec shmem_param_specs[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_enum("huge", Opt_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_u32("uid", Opt_uid),
	{},
};

constexpr struct fs_parameter_enum shmem_param_enums[] = {
	{Opt_huge, "never", 0},
	{Opt_huge, "always", 1},
	{Opt_huge, "within_size", 2},
	{Opt_huge, "advise", 3},
	{},
};

constexpr struct fs_parameter_description shmem_fs_parameters = {
	.name = "tmpfs",
	.specs = shmem_param_specs,
	.enums = shmem_param_enums,
};

// "size=N%": N percent of RAM, in bytes. The product can exceed 64 bits on a large value;
// that is a bad value, not a small limit.
bool percent_of_ram(unsigned long long percent, unsigned long long *bytes)
{
	unsigned long long ram_bytes;
	// Both products are checked, and the division comes last to keep precision. With 1000 pages of
	// 4096 bytes, 50% gives 4096000 * 50 / 100 = 2048000 bytes, or 500 pages.
	if (__builtin_mul_overflow((unsigned long long)totalram_pages(), (unsigned long long)PAGE_SIZE, &ram_bytes))
		return false;
	if (__builtin_mul_overflow(percent, ram_bytes, bytes))
		return false;
	*bytes /= 100;
	return true;
}

// Rounds up, so a partial page counts as a whole one: with 4096-byte pages, 4097 bytes give 1 + 1
// = 2. Adding the remainder's page after the division avoids the overflow that adding PAGE_SIZE -
// 1 first could cause near the top of the range.
unsigned long long bytes_to_pages(unsigned long long bytes)
{
	return bytes / PAGE_SIZE + (bytes % PAGE_SIZE ? 1 : 0);
}

// Called once per option; it only records values in the context, and nothing reaches a superblock
// until shmem_fill_super or shmem_reconfigure runs. When size and nr_blocks are both given, the
// later one wins because they share ctx->blocks.
int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	struct fs_parse_result result;
	char *rest;
	int opt = fs_parse(fc, &shmem_fs_parameters, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_size: {
		// memparse takes a suffix such as k, m or g and leaves rest at the first character it did
		// not use. Anything still there after an optional '%' makes the whole value bad, so "10%x"
		// is refused.
		unsigned long long size = memparse(param->string, &rest);
		if (*rest == '%') {
			if (!percent_of_ram(size, &size))
				goto bad_value;
			rest++;
		}
		if (*rest)
			goto bad_value;
		ctx->blocks = bytes_to_pages(size);
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	}
	case Opt_nr_blocks:
		ctx->blocks = memparse(param->string, &rest);
		if (*rest)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		ctx->inodes = memparse(param->string, &rest);
		if (*rest)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		// Keeps the permission, set-id and sticky bits; file type bits must not get in, as
		// shmem_fill_super combines this with S_IFDIR.
		ctx->mode = (umode_t)(result.uint_32 & 07777);
		break;
	case Opt_uid:
		// The number is read in the mounter's user namespace. An id with no mapping there is
		// refused, so an invalid owner never reaches the root inode.
		ctx->uid = make_kuid(current_user_ns(), result.uint_32);
		if (!uid_valid(ctx->uid))
			goto bad_value;
		break;
	case Opt_gid:
		ctx->gid = make_kgid(current_user_ns(), result.uint_32);
		if (!gid_valid(ctx->gid))
			goto bad_value;
		break;
	case Opt_huge:
		// No huge pages in this kernel: only "never" is honest.
		if (result.uint_32 != SHMEM_HUGE_NEVER)
			goto unsupported;
		ctx->huge = (unsigned char)result.uint_32;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	case Opt_mpol:
		goto unsupported;
	}
	return 0;

unsupported:
	return invalf(fc, "tmpfs: Unsupported parameter '%s'", param->key);
bad_value:
	return invalf(fc, "tmpfs: Bad value for '%s'", param->key);
}

// The options as one string: a comma followed by a digit belongs to the value (a node list
// of "mpol" has them).
int shmem_parse_options(struct fs_context *fc, void *data)
{
	char *options = (char *)data;
	while (options) {
		char *this_char = options;
		for (;;) {
			// In "mpol=bind:0,2,size=1m" the first comma is followed by 2, so the search goes on;
			// the second is followed by s and becomes the end of the first option. With no comma
			// left, options turns null, which ends the outer loop after this last option.
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		// Empty pieces, as from ",," or a trailing comma, are skipped. The string is cut up in
		// place, so the caller's buffer is changed.
		if (*this_char) {
			char *value = strchr(this_char, '=');
			size_t len = 0;
			if (value) {
				*value++ = '\0';
				len = strlen(value);
			}
			int err = vfs_parse_fs_string(fc, this_char, value, len);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

// Applies a remount all or nothing: every check comes before the first assignment, and stat_lock
// is held throughout so the number of inodes in use can't change in between.
int shmem_reconfigure(struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err = nullptr;

	spin_lock(&sbinfo->stat_lock);
	// Inodes in use. With a maximum of 100 and 40 free this is 60: a new limit of 80 leaves 20
	// free, while 50 is refused.
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->max_blocks)
			err = "Cannot retroactively limit size";
		else if (percpu_counter_compare(&sbinfo->used_blocks, (s64)ctx->blocks) > 0)
			err = "Too small a size for current use";
	}
	// A value of 0 skips these checks, since lifting a limit can't conflict with use. The other
	// way round is refused: shmem_reserve_inode counts nothing while max_inodes is 0, so the
	// number in use would be unknown.
	if (!err && (ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes)
			err = "Cannot retroactively limit inodes";
		else if (ctx->inodes < inodes)
			err = "Too few inodes for current use";
	}
	if (!err) {
		if (ctx->seen & SHMEM_SEEN_HUGE)
			sbinfo->huge = ctx->huge;
		if (ctx->seen & SHMEM_SEEN_BLOCKS)
			sbinfo->max_blocks = (unsigned long)ctx->blocks;
		if (ctx->seen & SHMEM_SEEN_INODES) {
			sbinfo->max_inodes = (unsigned long)ctx->inodes;
			sbinfo->free_inodes = (unsigned long)ctx->inodes - inodes;
		}
	}
	spin_unlock(&sbinfo->stat_lock);
	if (err)
		return invalf(fc, "tmpfs: %s", err);
	return 0;
}

// ---- inodes ----

int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

// Also the clean-up for a failed shmem_fill_super. Clearing s_fs_info makes a second call
// harmless, but it must come after the last inode is evicted, because eviction reads the sbinfo to
// return its slot.
void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo)
		return;
	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

namespace {

// A user's mount without limits gets half of RAM for pages and for inodes.
unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }
unsigned long shmem_default_max_inodes(void) { return totalram_pages() / 2; }

} // namespace

// Builds the superblock from the context. The root inode comes last because shmem_get_inode
// already needs s_fs_info, the inode limit, the initialised lock and s_op.
int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)fc->fs_private;
	auto *sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;

	// The kernel's own mount is unlimited and nobody else can reach it.
	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
	} else {
		sb->s_flags |= SB_NOUSER;
	}
	sb->s_flags |= SB_NOSEC;
	// For the kernel's own mount the zeroed context leaves both limits at 0, which the code here
	// treats as unlimited.
	sbinfo->max_blocks = (unsigned long)ctx->blocks;
	sbinfo->free_inodes = sbinfo->max_inodes = (unsigned long)ctx->inodes;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->mode = ctx->mode;
	sbinfo->huge = ctx->huge;
	sbinfo->mpol = nullptr;
	spin_lock_init(&sbinfo->stat_lock);
	spin_lock_init(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		goto failed;

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_xattr = (const void *const *)shmem_xattr_handlers;
	sb->s_export_op = &shmem_export_ops;
	sb->s_time_gran = 1;
	uuid_gen((uuid_t *)sb->s_uuid);
	{
		struct inode *inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
		if (!inode)
			goto failed;
		inode->i_uid = sbinfo->uid;
		inode->i_gid = sbinfo->gid;
		// d_make_root takes over the inode reference and drops it itself on failure, so the error
		// path must not iput the inode.
		sb->s_root = d_make_root(inode);
		if (!sb->s_root)
			goto failed;
	}
	return 0;

failed:
	shmem_put_super(sb);
	return -ENOMEM;
}

int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	// Without a limit there is no total to report, so the matching fields are left as the caller
	// set them.
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - (u64)percpu_counter_sum(&sbinfo->used_blocks);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

// Only what differs from a plain mount is shown, so the mount table stays short.
int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	// Pages to KiB: with a PAGE_SHIFT of 12 the shift is 2, so 256 pages print as size=1024k.
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (0777 | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	return 0;
}

// The object is not zeroed: only the embedded inode has had its one-time set-up, and
// shmem_get_inode clears the fields in front of it.
struct inode *shmem_alloc_inode(struct super_block *sb)
{
	auto *info = (struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	return info ? &info->vfs_inode : nullptr;
}

// i_link is set only for short targets, from kmemdup; for a long symlink it is null and kfree does
// nothing.
void shmem_free_in_core_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Runs when the last reference goes. Pages are released first, then the swap list entry, the
// xattrs and the inode slot; clear_inode comes last.
void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	// Only regular files and long symlinks have these operations, so inodes with no data of this
	// kind skip the page and swap work.
	if (inode->i_mapping->a_ops == &shmem_aops) {
		// Must come before i_size is set to 0, since the charge is worked out from the file's
		// size.
		shmem_release_size_charge(inode);
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, (loff_t)-1);
		// swapoff may be working on the file without the list's mutex: it goes from the
		// list only once that is done.
		while (!list_empty(&info->swaplist)) {
			wait_var_event(&info->stop_eviction, !atomic_read(&info->stop_eviction));
			mutex_lock(&shmem_swaplist_mutex);
			// Checked again under the mutex because swapoff may have raised the count between the
			// wait and the lock; in that case the entry stays and the loop waits once more.
			if (!atomic_read(&info->stop_eviction))
				list_del_init(&info->swaplist);
			mutex_unlock(&shmem_swaplist_mutex);
		}
	}
	simple_xattrs_free(&info->xattrs);
	WARN_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

// The slab constructor: the embedded inode's one-time set-up.
void shmem_init_inode(void *object)
{
	auto *info = (struct shmem_inode_info *)object;
	inode_init_once(&info->vfs_inode);
}

// ---- directories ----

void dir_entry_added(struct inode *dir)
{
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_time(dir);
}

// Common path for files, directories, device nodes and whiteouts. The directory is touched only
// after labelling succeeds, so on an error iput alone undoes everything, inode slot included.
int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	// The modules' labels: none to give is no error.
	int error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, NULL);
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}
	dir_entry_added(dir);
	d_instantiate(dentry, inode);
	// Pinned: in memory, the entry is the file.
	dget(dentry);
	return 0;
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (error)
		return error;
	// The child's ".." is a link to the parent; shmem_rmdir takes it away again.
	inc_nlink(dir);
	return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

// Makes a file without a name, so the directory's size and times stay as they are and no reference
// pins the dentry. d_tmpfile leaves the link count at 0, which shmem_link relies on.
int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, NULL, shmem_initxattrs, NULL);
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}
	d_tmpfile(dentry, inode);
	return 0;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	// Every further name of a file counts against the inode limit; a file made with
	// O_TMPFILE (no links yet) already took its slot.
	if (inode->i_nlink) {
		int ret = shmem_reserve_inode(inode->i_sb);
		if (ret)
			return ret;
	}
	dir_entry_added(dir);
	inode->i_ctime = dir->i_ctime;
	inc_nlink(inode);
	// The new dentry needs its own inode reference, which d_instantiate takes over; the dget pins
	// the name as in shmem_mknod.
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	// Gives back the slot shmem_link took for an extra name. A file with two names holds two
	// slots: the first unlink returns one here, and eviction returns the other. Directories are
	// left out because their count above 1 comes from "." and not from a further name.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	drop_nlink(inode);
	// Drops the pin taken when the name was made; the caller still holds its own reference, so the
	// dentry stays valid here.
	dput(dentry);
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// An empty directory has two links, "." and its name: this drops one and shmem_unlink the
	// other. The parent loses the link from the child's "..".
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	bool old_is_dir = d_is_dir(old_dentry);
	bool new_is_dir = d_is_dir(new_dentry);
	// Sizes need no change, as each directory loses one name and gains one. Link counts move only
	// when a directory trades places with a non-directory across two parents, for then a single
	// ".." changes sides.
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = d_inode(old_dentry)->i_ctime =
		d_inode(new_dentry)->i_ctime = current_time(old_dir);
	return 0;
}

// The whiteout left in the old name: a character device 0:0, hashed while the old entry is
// still in place.
int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	if (!whiteout)
		return -ENOMEM;
	int error = shmem_mknod(old_dir, whiteout, S_IFCHR | 0, 0);
	// On success the pin from shmem_mknod keeps the dentry alive, so it can still be hashed below;
	// on failure this frees it.
	dput(whiteout);
	if (error)
		return error;
	d_rehash(whiteout);
	return 0;
}

// Does only the accounting; the VFS moves the dentries once this returns 0. Checks and the
// whiteout, which can fail, come before any count is changed for the move.
int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
		  unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	bool they_are_dirs = S_ISDIR(inode->i_mode);
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & RENAME_WHITEOUT) {
		int error = shmem_whiteout(old_dir, old_dentry);
		if (error)
			return error;
	}
	if (d_really_is_positive(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			// The replaced directory is empty and has two links; shmem_unlink took one and this
			// takes the other. new_dir loses the victim's ".." and gains the moved one, so its
			// count stands, while old_dir loses a link.
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	// If a whiteout was made, shmem_mknod already added its entry to old_dir, so this leaves the
	// size as it was before the rename. Within a single directory the two lines cancel out.
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_time(old_dir);
	return 0;
}

// ---- symlinks ----

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	// Counts the final NUL, which is stored with the target in both forms; i_size leaves it out.
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	int label_error = security_inode_init_security(inode, dir, &dentry->d_name, shmem_initxattrs, NULL);
	if (label_error && label_error != -EOPNOTSUPP) {
		iput(inode);
		return label_error;
	}
	inode->i_size = (loff_t)len - 1;
	if (len <= SHORT_SYMLINK_LEN) {
		inode->i_link = (char *)kmemdup(symname, len, GFP_KERNEL);
		if (!inode->i_link) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		// A long target lives in page 0, with the data side of a regular file.
		struct page *page;
		// Must come before the page is allocated: the target is read through page_address, which
		// needs a page that is permanently mapped.
		inode_nohighmem(inode);
		inode->i_mapping->a_ops = &shmem_aops;
		int error = shmem_getpage(inode, 0, &page, SGP_WRITE);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, len);
		// Set only after the copy, because a lock-free shmem_get_link tests this flag and not the
		// page lock. Marking the page dirty keeps reclaim from dropping the only copy of the
		// target.
		SetPageUptodate(page);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	dir_entry_added(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

void shmem_put_link(void *arg)
{
	auto *page = (struct page *)arg;
	mark_page_accessed(page);
	put_page(page);
}

// Returns a pointer into page 0 itself, so the page reference must last until the caller is done
// with the string; shmem_put_link drops it through the delayed call.
const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct page *page = nullptr;
	if (!dentry) {
		// A lock-free walk takes only what is cached and ready.
		page = find_get_page(inode->i_mapping, 0);
		// -ECHILD makes the path walk start again with references held, which arrives here with a
		// dentry and may sleep.
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		if (!PageUptodate(page)) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		int error = shmem_getpage(inode, 0, &page, SGP_READ);
		if (error)
			return (const char *)ERR_PTR(error);
		// A read of a hole succeeds without a page; a symlink must have its target there, so this
		// is an I/O error.
		if (!page)
			return (const char *)ERR_PTR(-EIO);
		unlock_page(page);
	}
	set_delayed_call(done, shmem_put_link, page);
	return (const char *)page_address(page);
}

} // namespace

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags)
{
	// The slot is taken first and returned by hand only if new_inode fails. Once the inode exists,
	// iput leads to shmem_evict_inode, which returns it, so callers must not free the slot
	// themselves.
	if (shmem_reserve_inode(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_generation = prandom_u32();
	struct shmem_inode_info *info = SHMEM_I(inode);
	// Slab objects keep what their last user left, so everything before vfs_inode is cleared; the
	// inode itself must be spared, as new_inode has just set it up.
	memset((void *)info, 0, offsetof(struct shmem_inode_info, vfs_inode));
	spin_lock_init(&info->lock);
	atomic_set(&info->stop_eviction, 0);
	// Sealing is refused until a memory file asks for it.
	info->seals = F_SEAL_SEAL;
	info->flags = flags & VM_NORESERVE;
	INIT_LIST_HEAD(&info->shrinklist);
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		// new_inode starts at one link; the second is the directory's own ".".
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		// The symlink call picks the operations by the target's length.
		break;
	}
	return inode;
}

// Zeroing leaves seen empty and both limits at 0. The context belongs to fc from here on and is
// released by shmem_free_fc.
int shmem_init_fs_context(struct fs_context *fc)
{
	auto *ctx = (struct shmem_options *)kzalloc(sizeof(struct shmem_options), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->mode = 0777 | S_ISVTX;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
	.tmpfile = shmem_tmpfile,
};

const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.listxattr = shmem_listxattr,
};

const struct inode_operations shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.listxattr = shmem_listxattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.listxattr = shmem_listxattr,
};

// generic_delete_inode has an inode evicted as soon as its last reference goes, since there is no
// disk copy to read it back from.
const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
};

// kill_litter_super drops the extra dentry references that pin the names; a plain kill would find
// those dentries still in use at unmount.
struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = shmem_init_fs_context,
	.parameters = &shmem_fs_parameters,
	.kill_sb = kill_litter_super,
};

int shmem_init(void)
{
	// SLAB_PANIC stops the boot if the cache can't be made, so the result needs no check.
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out2;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		goto out1;
	}
	return 0;

out1:
	unregister_filesystem(&shmem_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	// Users of shm_mnt find an error pointer, not null, after a failed start, so they must test it
	// with IS_ERR.
	shm_mnt = (struct vfsmount *)ERR_PTR(error);
	return error;
}
