// Ramfs: an in-memory file system whose files are their page-cache pages and whose
// directory entries are held by the dentry cache alone. Every mount is a new instance.
#include <ombri/security.h>
#include <ombri/dcache.h>
#include <ombri/fs_context.h>
#include <ombri/fs_parser.h>
#include <ombri/init.h>
#include <ombri/pagemap.h>
#include <ombri/ramfs.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/writeback.h>

namespace {

// Builds a mountable file system out of generic VFS helpers. Opening a context allocates the
// options record, parsing fills it, and building the tree hands it to the new super block, whose
// root inode takes its mode from it. From then on the directory operations create entries, and
// ramfs_get_inode is the single source of inodes, choosing their operations by file type. A
// created entry holds an extra dentry reference, which the unlink and rmdir helpers or the
// teardown of the super block must drop.
constexpr umode_t kDefaultMode = 0755;

// Allocated per context, then owned by the super block, where ramfs_show_options reads it and
// ramfs_kill_sb frees it.
struct ramfs_options {
	umode_t mode;
};

const struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
	.set_page_dirty = __set_page_dirty_no_writeback,
};

extern const struct inode_operations ramfs_dir_inode_operations;

// Shared by mknod, mkdir and create. Nothing is attached to the dentry until the inode is
// complete, so a failure needs just the iput.
int ramfs_node_make(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	// ramfs keeps no attributes: the modules label the inode in memory only.
	int error = security_inode_init_security(inode, dir, &dentry->d_name, NULL, NULL);
	// -EOPNOTSUPP means that no module had a label to give, which is no failure.
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	// The dentry cache is the only record of the entry: pin it until unlink or rmdir.
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	return ramfs_node_make(dir, dentry, mode, dev);
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	// The new directory's ".." is a link to its parent, counted once creation has worked: a root
	// with 2 links has 3 after one mkdir.
	int retval = ramfs_node_make(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return ramfs_node_make(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	int error = security_inode_init_security(inode, dir, &dentry->d_name, NULL, NULL);
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}
	// The length includes the terminator, 11 for "sub/target", while the resulting i_size is 10.
	error = page_symlink(inode, symname, (int)strlen(symname) + 1);
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

int ramfs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *opts = static_cast<struct ramfs_options *>(root->d_sb->s_fs_info);
	// The default stays out of the listing: 0755 prints nothing, 01777 prints ",mode=1777".
	if (opts->mode != kDefaultMode)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

enum { Opt_mode };

const struct fs_parameter_spec ramfs_param_specs[] = {
	fsparam_u32oct("mode", Opt_mode),
	{},
};

int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct fs_parse_result result;
	auto *opts = static_cast<struct ramfs_options *>(fc->s_fs_info);

	int opt = fs_parse(fc, &ramfs_fs_parameters, param, &result);
	if (opt < 0) {
		// Options of other file systems (a root mounted as tmpfs, say) are passed over; the
		// source goes on to the VFS, which keeps it as the mount's device name.
		if (opt == -ENOPARAM)
			return strcmp(param->key, "source") == 0 ? -ENOPARAM : 0;
		return opt;
	}
	// Bits outside the permission, setuid, setgid and sticky bits are cut off, so 017777 becomes
	// 07777 and cannot change the root's file type.
	if (opt == Opt_mode)
		opts->mode = (umode_t)(result.uint_32 & S_IALLUGO);
	return 0;
}

int ramfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *opts = static_cast<struct ramfs_options *>(sb->s_fs_info);

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	// The root has no parent directory to inherit a group from, hence the null dir.
	struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | opts->mode, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

// The options record belongs to the context until a super block takes it.
void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = &ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

} // namespace

int init_ramfs_fs(void) { return register_filesystem(&ramfs_fs_type); }

const struct fs_parameter_description ramfs_fs_parameters = {"ramfs", ramfs_param_specs, nullptr};

void ramfs_kill_sb(struct super_block *sb)
{
	// The record must be read out of sb before kill_litter_super, which gives up the super block;
	// that call also drops the references pinning the remaining dentries.
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &ramfs_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	// These pages are the only copy of the data, so reclaim must not touch them.
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// Its own "." entry.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		// A link's text is handed out by kernel address, so its page must lie in directly mapped
		// memory; this narrows the mask set above.
		inode_nohighmem(inode);
		break;
	}
	return inode;
}

int ramfs_init_fs_context(struct fs_context *fc)
{
	auto *opts = static_cast<struct ramfs_options *>(kzalloc(sizeof(struct ramfs_options), GFP_KERNEL));
	if (!opts)
		return -ENOMEM;
	// This must be set before parsing, since an absent "mode" option leaves it as is.
	opts->mode = kDefaultMode;
	fc->s_fs_info = opts;
	fc->ops = &ramfs_context_ops;
	return 0;
}

fs_initcall(init_ramfs_fs);
