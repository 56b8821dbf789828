// Namespace files: a namespace gets one inode and one anonymous dentry in the internal
// "nsfs", found again through its stashed pointer while any path or open file holds it.
#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/mount.h>
#include <ombri/nsfs.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/pseudo_fs.h>
#include <ombri/sprintf.h>
#include <ombri/utsname.h>
#include <ombri/cred.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/sched.h>

// Gives each namespace a file that can be opened, mounted and queried by ioctl. Callers supply a
// way to take a reference to a namespace; ns_path_for turns it into a path, reusing the dentry
// stashed in the namespace or building a new one. The chain of ownership runs from path or file to
// dentry to inode to namespace, while the stashed pointer back to the dentry holds no reference.
// Losing a race to stash gives -EAGAIN, and the callers then loop with a fresh reference.
// nsfs_init has to run first, since paths are built on the mount it creates.
static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);
// A namespace file has no contents to move through.
static loff_t ns_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }
static const struct file_operations ns_file_operations = {
	.llseek = ns_llseek,
	.unlocked_ioctl = ns_ioctl,
};

// Builds the name on demand from the ops in d_fsdata and the inode number: "uts" and 7 give
// "uts:[7]".
static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;
	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

// The dentry leaves the cache: the next path to the namespace makes a new one.
static void ns_prune_dentry(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	// The inode is already gone when the loser of the race in ns_path_for drops its dentry, so the
	// winner's stashed pointer survives.
	if (inode) {
		struct ns_common *ns = (struct ns_common *)inode->i_private;
		atomic_long_set(&ns->stashed, 0);
	}
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = ns_prune_dentry,
	.d_dname = ns_dname,
};

// Recognises a namespace dentry by its operations table and returns the kind stored in d_fsdata,
// or NULL for other dentries.
const struct proc_ns_operations *ns_dentry_kind(const struct dentry *dentry)
{
	if (dentry->d_op != &ns_dentry_operations)
		return NULL;
	return (const struct proc_ns_operations *)dentry->d_fsdata;
}

static void nsfs_evict(struct inode *inode)
{
	// Drops the reference ns_path_for left in i_private; the namespace may go away with it, so
	// this comes last.
	struct ns_common *ns = (struct ns_common *)inode->i_private;
	clear_inode(inode);
	ns->ops->put(ns);
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
};

// The path of ns, whose reference the caller hands over: the inode keeps it from then on.
static int ns_path_for(struct path *path, struct ns_common *ns)
{
	struct vfsmount *mnt = nsfs_mnt;
	struct dentry *dentry;
	struct inode *inode;
	unsigned long d;

	// The stashed pointer is uncounted, so RCU keeps the dentry's memory valid until the lockref
	// is taken; a dentry already dying is refused and replaced.
	rcu_read_lock();
	d = (unsigned long)atomic_long_read(&ns->stashed);
	if (!d)
		goto slow;
	dentry = (struct dentry *)d;
	if (!lockref_get_not_dead(&dentry->d_lockref))
		goto slow;
	rcu_read_unlock();
	// The existing inode already holds a reference, so the caller's is surplus.
	ns->ops->put(ns);
got_it:
	path->mnt = mntget(mnt);
	path->dentry = dentry;
	return 0;
slow:
	rcu_read_unlock();
	inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode) {
		ns->ops->put(ns);
		return -ENOMEM;
	}
	inode->i_ino = ns->inum;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_flags |= S_IMMUTABLE;
	inode->i_mode = S_IFREG | S_IRUGO;
	inode->i_fop = &ns_file_operations;
	inode->i_private = ns;

	dentry = d_alloc_anon(mnt->mnt_sb);
	if (!dentry) {
		// No put here: i_private is set, so evicting the inode drops the namespace reference.
		iput(inode);
		return -ENOMEM;
	}
	d_instantiate(dentry, inode);
	dentry->d_fsdata = (void *)ns->ops;
	// If two tasks both read 0, the first stores its dentry and gets 0 back; the second gets that
	// dentry's address, discards its own and returns -EAGAIN.
	d = (unsigned long)atomic_long_cmpxchg(&ns->stashed, 0, (long)dentry);
	if (d) {
		// Another task published one first: ours goes without touching stashed.
		d_delete(dentry);
		dput(dentry);
		cpu_relax();
		return -EAGAIN;
	}
	goto got_it;
}

int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
	int ret;
	do {
		// Taken anew on each round, because ns_path_for consumes the reference even when it fails.
		struct ns_common *ns = ns_get_cb(private_data);
		if (!ns)
			return -ENOENT;
		ret = ns_path_for(path, ns);
	} while (ret == -EAGAIN);
	return ret;
}

struct ns_get_path_task_args {
	const struct proc_ns_operations *ns_ops;
	struct task_struct *task;
};

static struct ns_common *ns_get_path_task(void *private_data)
{
	struct ns_get_path_task_args *args = (struct ns_get_path_task_args *)private_data;
	return args->ns_ops->get(args->task);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_get_path_task_args args = {
		.ns_ops = ns_ops,
		.task = task,
	};
	return ns_get_path_cb(path, ns_get_path_task, &args);
}

int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	struct path path = {};
	struct file *f;
	int err;
	// Reserved before any other work, so that once the file is open nothing is left that can fail;
	// each error path gives the number back.
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;

	do {
		struct ns_common *relative = get_ns(ns);
		if (IS_ERR(relative)) {
			put_unused_fd((unsigned)fd);
			return (int)PTR_ERR(relative);
		}
		err = ns_path_for(&path, relative);
	} while (err == -EAGAIN);
	if (err) {
		put_unused_fd((unsigned)fd);
		return err;
	}
	f = dentry_open(&path, O_RDONLY, current_cred());
	// The open file holds its own reference to the path.
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned)fd, f);
	return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct ns_common *ns = (struct ns_common *)file_inode(filp)->i_private;

	switch (ioctl) {
	case NS_GET_USERNS: {
		// User namespaces are not built: no namespace has an owner one could be handed.
		int fd = get_unused_fd_flags(O_CLOEXEC);
		if (fd < 0)
			return fd;
		// The descriptor is reserved only so that running out of them is reported ahead of -EPERM.
		put_unused_fd((unsigned)fd);
		return -EPERM;
	}
	case NS_GET_PARENT:
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID:
		// Only a user namespace has an owner id, and none can be opened yet.
		return -EINVAL;
	default:
		return -ENOTTY;
	}
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	// real_ns_name wins when set, so this text can differ from the one ns_dname gives.
	const char *name = ns_ops->real_ns_name ?: ns_ops->name;
	// The result is the full length even if size cut the text short; inum is read before the
	// reference goes.
	int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

// Returns a counted file the caller must fput, or an ERR_PTR: -EBADF for no open file, -EINVAL for
// one that is not a namespace file.
struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	// Gives the dentries of this superblock the table that ns_dentry_kind compares against.
	ctx->dops = &ns_dentry_operations;
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

void nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	// Namespace files may be bind-mounted to keep a namespace alive.
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
