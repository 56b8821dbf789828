// Devpts: every mount an instance with its own pty numbers, its "ptmx" node and its
// options; the slave nodes the pty driver makes and removes; and the system-wide limits
// under kernel/pty.
#include <ombri/devpts_fs.h>
#include <ombri/atomic.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/init.h>
#include <ombri/kdev_t.h>
#include <ombri/major.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/nsproxy.h>
#include <ombri/parser.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/user_namespace.h>

int pty_limit = NR_UNIX98_PTY_DEFAULT;
int pty_reserve = NR_UNIX98_PTY_RESERVE;

namespace {

// Numbers taken in all instances together.
atomic_t pty_count = ATOMIC_INIT(0);

struct ctl_table pty_table[] = {
	{.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
	{.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
	{.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
	{},
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_ptmxmode, "ptmxmode=%o"},
	{Opt_newinstance, "newinstance"},
	{Opt_max, "max=%d"},
	{Opt_err, nullptr},
};

enum parse_mode { PARSE_MOUNT, PARSE_REMOUNT };

struct pts_fs_info *DEVPTS_SB(struct super_block *sb) { return (struct pts_fs_info *)sb->s_fs_info; }

bool is_devpts_sb(const struct super_block *sb) { return sb && sb->s_magic == DEVPTS_SUPER_MAGIC; }

// Options not given go back to their defaults, on a remount too; only the reserve right,
// which depends on who mounted, stays as the mount set it.
int parse_mount_options(char *data, enum parse_mode op, struct devpts_options *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	// Only instances of the first mount namespace may use the reserved ptys.
	if (op == PARSE_MOUNT)
		opts->reserve = current->nsproxy->mnt_ns == init_nsproxy.mnt_ns;

	while (data) {
		char *p = data;
		char *comma = strchr(data, ',');
		if (comma)
			*comma = '\0';
		data = comma ? comma + 1 : nullptr;
		substring_t args[MAX_OPT_ARGS];
		int option;
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		}
		case Opt_gid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kgid_t gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		}
		case Opt_mode:
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			(token == Opt_mode ? opts->mode : opts->ptmxmode) = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_newinstance:
			// Every mount is a new instance anyway.
			break;
		case Opt_max:
			if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			// A known option with a bad value is the caller's mistake, not a bogus option.
			static const char *const keys[] = {"uid=", "gid=", "mode=", "ptmxmode=", "max="};
			for (const char *key : keys)
				if (!strncmp(p, key, strlen(key)))
					return -EINVAL;
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

int mknod_ptmx(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct devpts_options *opts = &fsi->mount_opts;
	int rc = 0;

	inode_lock(root->d_inode);
	if (fsi->ptmx_dentry)
		goto out;
	{
		struct dentry *dentry = d_alloc_name(root, "ptmx");
		if (!dentry) {
			pr_err("devpts: Unable to alloc dentry for ptmx node\n");
			rc = -ENOMEM;
			goto out;
		}
		struct inode *inode = new_inode(sb);
		if (!inode) {
			pr_err("devpts: Unable to alloc inode for ptmx node\n");
			dput(dentry);
			rc = -ENOMEM;
			goto out;
		}
		inode->i_ino = 2;
		inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
		init_special_inode(inode, S_IFCHR | opts->ptmxmode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
		inode->i_uid = current_fsuid();
		inode->i_gid = current_fsgid();
		d_add(dentry, inode);
		fsi->ptmx_dentry = dentry;
	}
out:
	inode_unlock(root->d_inode);
	return rc;
}

void update_ptmx_mode(struct pts_fs_info *fsi)
{
	struct inode *inode = fsi->ptmx_dentry ? fsi->ptmx_dentry->d_inode : nullptr;
	if (inode)
		inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
}

// The text of a mount's options is the caller's; a parse cuts it up, so it works on a copy.
int parse_copy(const char *data, enum parse_mode op, struct devpts_options *opts)
{
	char *copy = nullptr;
	if (data) {
		copy = kstrdup(data, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	int err = parse_mount_options(copy, op, opts);
	kfree(copy);
	return err;
}

int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err = parse_copy(data, PARSE_REMOUNT, &fsi->mount_opts);
	// What was parsed before a bad option stands, and ptmx follows it at once.
	update_ptmx_mode(fsi);
	return err;
}

int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct devpts_options *opts = &fsi->mount_opts;
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	s->s_iflags &= ~SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	auto *fsi = (struct pts_fs_info *)kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL);
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->sb = s;
	// Set first, so that a failure below is cleaned up by the unmount path.
	s->s_fs_info = fsi;

	int error = parse_copy((const char *)data, PARSE_MOUNT, &fsi->mount_opts);
	if (error)
		return error;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_mode = S_IFDIR | S_IRUSR | S_IWUSR | S_IXUGO | S_IRUGO;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return mknod_ptmx(s);
}

struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kill_litter_super(sb);
	kfree(fsi);
}

struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

// The devpts mount at "pts" beside a path, across what is mounted there.
int devpts_ptmx_path(struct path *path)
{
	int err = path_pts(path);
	if (err)
		return err;
	if (!is_devpts_sb(path->mnt->mnt_sb) || path->mnt->mnt_root != path->dentry)
		return -ENODEV;
	return 0;
}

} // namespace

extern "C" {

struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path = filp->f_path;
	path_get(&path);

	// A ptmx bind-mounted over a file sits on the mount below it.
	while (path.mnt->mnt_root == path.dentry)
		if (follow_up(&path) == 0)
			break;

	int err = 0;
	if (!is_devpts_sb(path.mnt->mnt_sb) || DEVPTS_SB(path.mnt->mnt_sb) != fsi)
		err = devpts_ptmx_path(&path);
	if (!err && DEVPTS_SB(path.mnt->mnt_sb) != fsi)
		err = -ENODEV;
	dput(path.dentry);
	if (err) {
		mntput(path.mnt);
		return (struct vfsmount *)ERR_PTR(err);
	}
	return path.mnt;
}

struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct path path = filp->f_path;
	path_get(&path);

	struct pts_fs_info *result;
	int err = 0;
	// Usually the ptmx in the device directory, with the instance mounted on "pts" beside it.
	if (!is_devpts_sb(path.mnt->mnt_sb))
		err = devpts_ptmx_path(&path);
	if (err) {
		result = (struct pts_fs_info *)ERR_PTR(err);
	} else {
		struct super_block *sb = path.mnt->mnt_sb;
		// The instance outlives its unmount while its ptys are open.
		atomic_inc(&sb->s_active);
		result = DEVPTS_SB(sb);
	}
	path_put(&path);
	return result;
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(struct pts_fs_info *fsi)
{
	int index = -ENOSPC;
	// Counted first and compared after, so that racing opens never pass the limit together.
	if (atomic_inc_return(&pty_count) >= (pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve)))
		goto out;
	// max 0 allows none (max - 1 would read as the largest unsigned bound).
	if (fsi->mount_opts.max <= 0)
		goto out;
	index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1, GFP_KERNEL);
out:
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct super_block *sb = fsi->sb;
	struct dentry *root = sb->s_root;
	struct devpts_options *opts = &fsi->mount_opts;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	inode->i_ino = (unsigned long)index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned)index));

	char s[12];
	snprintf(s, sizeof(s), "%d", index);
	inode_lock(root->d_inode);
	struct dentry *dentry = d_alloc_name(root, s);
	if (dentry) {
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify_create(root->d_inode, dentry);
	} else {
		iput(inode);
		dentry = (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode_unlock(root->d_inode);
	return dentry;
}

void *devpts_get_priv(struct dentry *dentry)
{
	if (!is_devpts_sb(dentry->d_sb))
		return nullptr;
	return dentry->d_fsdata;
}

void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(!is_devpts_sb(dentry->d_sb));
	struct inode *dir = dentry->d_parent->d_inode;
	inode_lock(dir);
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	fsnotify_unlink(dir, dentry);
	d_drop(dentry);
	inode_unlock(dir);
	// The reference of the node's creation.
	dput(dentry);
}

int devpts_fs_init(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (!err)
		register_sysctl("kernel/pty", pty_table);
	return err;
}
device_initcall(devpts_fs_init);

} // extern "C"
