// securityfs: a small in-memory file system whose files the security modules create and
// remove. It lives on a private mount pinned by every entry, so it exists whether or not
// user space mounted it; its own file "lsm" lists the active modules.
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_context.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/lsm_hooks.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/securityfs.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

namespace {

// Builds dentries and inodes by hand for kernel callers. The file, directory and symlink creators
// funnel into securityfs_create_dentry, which pins the mount, looks the name up under the parent's
// inode lock and attaches a new inode. Success keeps one pin and two dentry references, and
// securityfs_remove gives them back; failure gives back what was taken. mount and mount_count are
// shared by both paths, and securityfs_init must register the type before the first create.
struct vfsmount *mount;
int mount_count;
struct dentry *lsm_dentry;

// A link's target is the inode's own copy: it goes with the inode.
void securityfs_free_inode(struct inode *inode)
{
	// Other inode types leave i_link unused, so only a symlink has a string to free here.
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	free_inode_nonrcu(inode);
}

const struct super_operations securityfs_super_operations = {
	.statfs = simple_statfs,
	.free_inode = securityfs_free_inode,
};

int securityfs_fill_super(struct super_block *sb, struct fs_context *)
{
	static const struct tree_descr files[] = {{""}};
	int error = simple_fill_super(sb, SECURITYFS_MAGIC, files);
	if (error)
		return error;
	// Has to follow simple_fill_super, which installs its own operations; left in place, those
	// would never free the link targets.
	sb->s_op = &securityfs_super_operations;
	return 0;
}

int securityfs_get_tree(struct fs_context *fc)
{
	// One superblock serves every mount, so a mount made by user space shows the same entries as
	// the internal one.
	return get_tree_single(fc, securityfs_fill_super);
}

const struct fs_context_operations securityfs_context_ops = {
	.get_tree = securityfs_get_tree,
};

int securityfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &securityfs_context_ops;
	return 0;
}

struct file_system_type fs_type = {
	.name = "securityfs",
	.init_fs_context = securityfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

// Every create ends here. A mode without a type is a regular file's permissions.
struct dentry *securityfs_create_dentry(const char *name, umode_t mode, struct dentry *parent, void *data,
					const struct file_operations *fops, const struct inode_operations *iops)
{
	if (!(mode & S_IFMT))
		mode = (mode & S_IALLUGO) | S_IFREG;

	int error = simple_pin_fs(&fs_type, &mount, &mount_count);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	// mount can be read only after the pin, which sets it up on first use; a null parent means the
	// root.
	if (!parent)
		parent = mount->mnt_root;

	struct inode *dir = d_inode(parent);
	inode_lock(dir);
	struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
	// A failed lookup returns no reference, so this exit skips the dput and hands back the
	// lookup's own error.
	if (IS_ERR(dentry))
		goto out;
	if (d_really_is_positive(dentry)) {
		error = -EEXIST;
		goto out1;
	}
	{
		// The inner block keeps this initialisation out of the scope that the gotos above jump
		// into, which C++ requires.
		struct inode *inode = new_inode(dir->i_sb);
		if (!inode) {
			error = -ENOMEM;
			goto out1;
		}
		inode->i_ino = get_next_ino();
		inode->i_mode = mode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		inode->i_private = data;
		if (S_ISDIR(mode)) {
			inode->i_op = &simple_dir_inode_operations;
			inode->i_fop = &simple_dir_operations;
			// A new inode starts with one link, so a directory ends at two, counting its own ".";
			// the parent gains one for the child's "..".
			inc_nlink(inode);
			inc_nlink(dir);
		} else if (S_ISLNK(mode)) {
			inode->i_op = iops ? iops : &simple_symlink_inode_operations;
			inode->i_link = static_cast<char *>(data);
		} else
			inode->i_fop = fops;
		d_instantiate(dentry, inode);
		// This second reference keeps the entry in memory: simple_unlink or simple_rmdir drops one
		// at removal and securityfs_remove drops the other.
		dget(dentry);
	}
	inode_unlock(dir);
	return dentry;

out1:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
out:
	inode_unlock(dir);
	simple_release_fs(&mount, &mount_count);
	return dentry;
}

ssize_t lsm_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	// The position moves on with each read, so later reads continue the list; while lsm_names is
	// null the file reads as empty.
	return simple_read_from_buffer(buf, count, ppos, lsm_names, lsm_names ? strlen(lsm_names) : 0);
}

const struct file_operations lsm_ops = {
	.llseek = generic_file_llseek,
	.read = lsm_read,
};

} // namespace

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops)
{
	return securityfs_create_dentry(name, mode, parent, data, fops, nullptr);
}

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}

struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent, const char *target,
					 const struct inode_operations *iops)
{
	char *link = nullptr;
	if (target) {
		link = kstrdup(target, GFP_KERNEL);
		if (!link)
			return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	struct dentry *dent = securityfs_create_dentry(name, S_IFLNK | 0444, parent, link, nullptr, iops);
	// The inode takes over the copied target only on success; on failure no inode refers to it, so
	// it is freed here.
	if (IS_ERR(dent))
		kfree(link);
	return dent;
}

void securityfs_remove(struct dentry *dentry)
{
	// A failed create holds no pin, so its error pointer can be passed here without upsetting the
	// count.
	if (IS_ERR_OR_NULL(dentry))
		return;
	struct inode *dir = d_inode(dentry->d_parent);
	inode_lock(dir);
	if (simple_positive(dentry)) {
		if (d_is_dir(dentry))
			simple_rmdir(dir, dentry);
		else
			simple_unlink(dir, dentry);
		dput(dentry);
	}
	inode_unlock(dir);
	// Balances the pin from the create, outside the positive check, so it is released even if the
	// entry was already unhooked.
	simple_release_fs(&mount, &mount_count);
}

int securityfs_init(void)
{
	int retval = sysfs_create_mount_point(kernel_kobj, "security");
	if (retval)
		return retval;
	retval = register_filesystem(&fs_type);
	if (retval) {
		// Undoes the first step, so a failed registration leaves no empty mount point in sysfs.
		sysfs_remove_mount_point(kernel_kobj, "security");
		return retval;
	}
	lsm_dentry = securityfs_create_file("lsm", 0444, nullptr, nullptr, &lsm_ops);
	return 0;
}
// In the core level's second half, once the "kernel" directory exists.
core_initcall_sync(securityfs_init);
