// Anonymous files: one inode on the internal "anon_inodefs" stands behind every file made
// here; each file gets its own dentry, named after what it is ("[fscontext]", "[eventfd]").
#include <ombri/anon_inodes.h>
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/mount.h>
#include <ombri/panic.h>
#include <ombri/path.h>
#include <ombri/pseudo_fs.h>
#include <uapi/ombri/fcntl.h>

// Mounts an internal pseudo file system at boot, allocates one inode on it and wraps that inode in
// a new file on request. The mount and inode are set once by the init call and only read
// afterwards. Getting a descriptor builds on getting a file: a number is reserved first and the
// file attached last.
static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	// A file named "[eventfd]" reads as "anon_inode:[eventfd]".
	return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	if (!anon_inode_inode)
		return (struct file *)ERR_PTR(-ENODEV);
	if (!try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);
	// Each file holds the shared inode through its own dentry.
	ihold(anon_inode_inode);
	// Only the access mode and O_NONBLOCK reach the file; O_CLOEXEC belongs to the descriptor and
	// is dropped here.
	struct file *file =
		alloc_file_pseudo(anon_inode_inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		// No file took over the inode and module references, so both are given back.
		iput(anon_inode_inode);
		module_put(fops->owner);
		return file;
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	// Once installed, the file is visible to other threads, which may close it at once, so every
	// step that can fail comes earlier.
	fd_install((unsigned int)fd, file);
	return fd;
}

int anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	struct inode *inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(inode));
	// Stored only after the error check, so the null test in anon_inode_getfile is enough.
	anon_inode_inode = inode;
	return 0;
}
fs_initcall(anon_inode_init);
