// Tracefs: one super block for every mount, an internal mount pinned by every entry, the
// control files and directories that tracing makes, and the instances directory whose
// mkdir and rmdir become tracing's own calls.
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/fsnotify.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/mount.h>
#include <ombri/namei.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <ombri/tracefs.h>
#include <ombri/user_namespace.h>

namespace {

constexpr umode_t kDefaultMode = 0700;

// The internal mount and its pin count, which simple_pin_fs and simple_release_fs keep together. A
// created entry holds one pin from start_creating until its removal, so the tree stays in being
// even when user space has nothing mounted.
struct vfsmount *tracefs_mount;
int tracefs_mount_count;
bool tracefs_registered;
// The two callbacks behind mkdir and rmdir in the instances directory. tracefs_create_instance_dir
// fills them once, and that they are set is also how it knows the directory was already made.
int (*instance_mkdir)(const char *name);
int (*instance_rmdir)(const char *name);

// What the option text asked for. uid and gid keep their value from one parse to the next, while
// opts is cleared at the start of each parse so that a remount can tell what was named this time.
struct tracefs_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	unsigned int opts; // bit n: token n was seen by the last parse
};

// Hangs off s_fs_info: made in trace_fill_super, freed in trace_kill_sb.
struct tracefs_fs_info {
	struct tracefs_mount_opts mount_opts;
};

// The values double as bit numbers in tracefs_mount_opts.opts, so after "uid=5,mode=755" the set
// is 1 << 0 | 1 << 2 = 5.
enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

// The token a piece names, and where its value starts. A value that is not a number
// is the caller's error, not another option, so only the key decides.
int option_token(const char *piece, const char **value)
{
	// The '=' is part of the key: "uid=5" gives Opt_uid with value at "5", while a bare "uid"
	// matches nothing and is passed over like a foreign option.
	static const struct {
		const char *key;
		int token;
	} keys[] = {{"uid=", Opt_uid}, {"gid=", Opt_gid}, {"mode=", Opt_mode}};
	for (auto &k : keys) {
		size_t len = strlen(k.key);
		if (!strncmp(piece, k.key, len)) {
			*value = piece + len;
			return k.token;
		}
	}
	return Opt_err;
}

ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos) { return 0; }
ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// Claims the whole buffer, since a short count would make many writers try again with the
	// rest.
	return (ssize_t)count;
}
// Any seek succeeds and leaves the position where it was.
loff_t default_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

const struct file_operations tracefs_file_operations = {
	.llseek = default_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

// A copy of the entry's name that the caller must kfree, or NULL when memory is short. The
// callbacks run with the directory locks let go, so they are given this copy and not the dentry's
// own string.
char *name_of(struct dentry *dentry)
{
	return kmemdup_nul((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
}

// The callbacks make and remove entries in these same directories, so the locks the VFS
// holds around mkdir and rmdir are let go for them.
int tracefs_syscall_mkdir(struct inode *inode, struct dentry *dentry, umode_t mode)
{
	char *name = name_of(dentry);
	if (!name)
		return -ENOMEM;
	inode_unlock(inode);
	int ret = instance_mkdir(name);
	// The VFS unlocks the directory itself after this returns, so the lock must be held again
	// whatever the callback answered.
	inode_lock(inode);
	kfree(name);
	return ret;
}

int tracefs_syscall_rmdir(struct inode *inode, struct dentry *dentry)
{
	char *name = name_of(dentry);
	if (!name)
		return -ENOMEM;
	// For rmdir the VFS holds both the parent and the directory being removed, and the callback's
	// removal has to take these same locks.
	inode_unlock(inode);
	inode_unlock(dentry->d_inode);
	int ret = instance_rmdir(name);
	// Parent first, then the victim, as the VFS does it; the other order could deadlock against a
	// second rmdir. The nested class tells lockdep that two inode locks held at once are meant
	// here.
	inode_lock_nested(inode, I_MUTEX_PARENT);
	inode_lock(dentry->d_inode);
	kfree(name);
	return ret;
}

const struct inode_operations tracefs_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = tracefs_syscall_mkdir,
	.rmdir = tracefs_syscall_rmdir,
};

// Cuts the text at its commas, in place, so data is written to; NULL data is a mount without
// options. "uid=5,,mode=755" gives the pieces "uid=5", "" and "mode=755", and the empty one is
// skipped. uid and gid are not reset here: the first mount relies on kzalloc for zero, and a
// remount keeps the earlier ones.
int tracefs_parse_options(char *data, struct tracefs_mount_opts *opts)
{
	int option;

	opts->mode = kDefaultMode;
	opts->opts = 0;

	char *p = data;
	while (p) {
		char *piece = p;
		char *comma = strchr(p, ',');
		if (comma)
			*comma = '\0';
		p = comma ? comma + 1 : nullptr;
		if (!*piece)
			continue;

		const char *value = nullptr;
		int token = option_token(piece, &value);
		switch (token) {
		case Opt_uid:
		case Opt_gid: {
			// kstrtoint wants the whole piece to be a number, so "5x" and an empty value are
			// refused.
			if (kstrtoint(value, 10, &option))
				return -EINVAL;
			// -1 is the invalid id in either space.
			kuid_t uid = make_kuid(current_user_ns(), option);
			kgid_t gid = make_kgid(current_user_ns(), option);
			// Also catches an id that has no mapping in the caller's user namespace.
			if (token == Opt_uid ? !uid_valid(uid) : !gid_valid(gid))
				return -EINVAL;
			if (token == Opt_uid)
				opts->uid = uid;
			else
				opts->gid = gid;
			break;
		}
		case Opt_mode:
			if (kstrtoint(value, 8, &option))
				return -EINVAL;
			// Keeps the permission, setuid, setgid and sticky bits. File type bits are dropped,
			// since tracefs_apply_options ORs this value into the root's i_mode, which must go on
			// being a directory.
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			// Options meant for others are no error here.
			break;
		}
		opts->opts |= 1U << token;
	}
	return 0;
}

// Every inode of the tree gets the group; children before moving on to their siblings.
void change_gid(struct dentry *dentry, kgid_t gid)
{
	if (!dentry->d_inode)
		return;
	dentry->d_inode->i_gid = gid;
	struct dentry *child;
	spin_lock(&dentry->d_lock);
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		spin_lock(&child->d_lock);
		// The child's d_lock keeps d_inode steady for the test and the store; a dentry already
		// marked killed is on its way out and is left alone.
		if (child->d_inode && !(child->d_flags & DCACHE_DENTRY_KILLED))
			child->d_inode->i_gid = gid;
		spin_unlock(&child->d_lock);
	}
	spin_unlock(&dentry->d_lock);
	list_for_each_entry(child, &dentry->d_subdirs, d_child)
		if (child->d_inode && !list_empty(&child->d_subdirs))
			change_gid(child, gid);
}

// Carries the parsed options over to the inodes. The first mount applies all three, defaults
// included; a remount applies just those whose bit the last parse set, so "uid=5" leaves the mode
// of the root as it was. Mode and uid touch the root alone, gid the whole tree.
int tracefs_apply_options(struct super_block *sb, bool remount)
{
	auto *fsi = static_cast<struct tracefs_fs_info *>(sb->s_fs_info);
	struct inode *inode = sb->s_root->d_inode;
	struct tracefs_mount_opts *opts = &fsi->mount_opts;

	if (!remount || (opts->opts & (1U << Opt_mode))) {
		// The old permission bits go first; OR alone could add rights but not take them away.
		inode->i_mode &= ~S_IALLUGO;
		inode->i_mode |= opts->mode;
	}
	if (!remount || (opts->opts & (1U << Opt_uid)))
		inode->i_uid = opts->uid;
	if (!remount || (opts->opts & (1U << Opt_gid)))
		change_gid(sb->s_root, opts->gid);
	return 0;
}

// Also reached by a later mount of tracefs, because mount_single finds the existing super block
// and reconfigures it.
int tracefs_remount(struct super_block *sb, int *flags, char *data)
{
	auto *fsi = static_cast<struct tracefs_fs_info *>(sb->s_fs_info);
	sync_filesystem(sb);
	int err = tracefs_parse_options(data, &fsi->mount_opts);
	if (err)
		return err;
	return tracefs_apply_options(sb, true);
}

// Prints what differs from the defaults, each with a leading comma because the text is appended to
// the options already shown: uid 5 gives ",uid=5", and uid 0 gives nothing.
int tracefs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *fsi = static_cast<struct tracefs_fs_info *>(root->d_sb->s_fs_info);
	struct tracefs_mount_opts *opts = &fsi->mount_opts;

	if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	if (opts->mode != kDefaultMode)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

const struct super_operations tracefs_super_operations = {
	.statfs = simple_statfs,
	.remount_fs = tracefs_remount,
	.show_options = tracefs_show_options,
};

int trace_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr trace_files[] = {{""}};
	auto *fsi = static_cast<struct tracefs_fs_info *>(kzalloc(sizeof(struct tracefs_fs_info), GFP_KERNEL));
	sb->s_fs_info = fsi;
	int err = -ENOMEM;
	if (!fsi)
		goto fail;
	err = tracefs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		goto fail;
	// Makes the root inode and dentry that tracefs_apply_options needs, and sets s_op to its own
	// table, so the assignment below has to come after it.
	err = simple_fill_super(sb, TRACEFS_MAGIC, trace_files);
	if (err)
		goto fail;
	sb->s_op = &tracefs_super_operations;
	tracefs_apply_options(sb, false);
	return 0;
fail:
	// A failed fill still ends in trace_kill_sb, which frees s_fs_info. Clearing the pointer turns
	// that second kfree into a kfree of NULL.
	kfree(fsi);
	sb->s_fs_info = nullptr;
	return err;
}

struct dentry *trace_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	// mount_single keeps one super block for the type: trace_fill_super runs when there is none
	// yet, and otherwise the options go through remount.
	return mount_single(fs_type, flags, data, trace_fill_super);
}

void trace_kill_sb(struct super_block *sb)
{
	// The options are freed after the tree is torn down, since the super block's operations read
	// them while it is live.
	void *fsi = sb->s_fs_info;
	kill_litter_super(sb);
	kfree(fsi);
}

struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.mount = trace_mount,
	.kill_sb = trace_kill_sb,
};

// A negative dentry for the new name, with the parent locked; NULL and nothing held on
// failure.
struct dentry *start_creating(const char *name, struct dentry *parent)
{
	// The pin comes first: it makes the internal mount if there is none, and the default parent is
	// read from that mount.
	int error = simple_pin_fs(&trace_fs_type, &tracefs_mount, &tracefs_mount_count);
	if (error)
		return nullptr;
	// No parent means the root of the file system.
	if (!parent)
		parent = tracefs_mount->mnt_root;

	inode_lock(parent->d_inode);
	struct dentry *dentry = lookup_one_len(name, parent, (int)strlen(name));
	// A positive dentry means the name is taken. It becomes an error here so that both failures
	// share one way out, which undoes the lock and the pin.
	if (!IS_ERR(dentry) && dentry->d_inode) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	if (IS_ERR(dentry)) {
		inode_unlock(parent->d_inode);
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
		return nullptr;
	}
	return dentry;
}

// Undoes start_creating in full, for a caller that could not get an inode. The lock goes before
// dput, because the parent is reached through the dentry.
struct dentry *failed_creating(struct dentry *dentry)
{
	inode_unlock(dentry->d_parent->d_inode);
	dput(dentry);
	simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	return nullptr;
}

// Lets go of the parent's lock alone. The dentry reference and the pin stay with the new entry
// until remove_entry and simple_release_fs give them back.
struct dentry *end_creating(struct dentry *dentry)
{
	inode_unlock(dentry->d_parent->d_inode);
	return dentry;
}

struct inode *tracefs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);
	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

// New entries take their owner and group from the directory they are made in.
void set_owner(struct inode *inode, struct dentry *dentry)
{
	struct inode *dir = dentry->d_parent->d_inode;
	inode->i_uid = dir->i_uid;
	inode->i_gid = dir->i_gid;
}

// Shared by plain directories and the instances directory, which differ just in ops. The mode
// comes to 0755.
struct dentry *create_dir(const char *name, struct dentry *parent, const struct inode_operations *ops)
{
	struct dentry *dentry = start_creating(name, parent);
	if (!dentry)
		return nullptr;
	struct inode *inode = tracefs_get_inode(dentry->d_sb);
	if (!inode)
		return failed_creating(dentry);
	inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
	inode->i_op = ops;
	inode->i_fop = &simple_dir_operations;
	set_owner(inode, dentry);
	// A directory's own "." and its entry in the parent.
	inc_nlink(inode);
	d_instantiate(dentry, inode);
	// The new directory's ".." is a link to its parent.
	inc_nlink(dentry->d_parent->d_inode);
	fsnotify_mkdir(dentry->d_parent->d_inode, dentry);
	return end_creating(dentry);
}

// Under the parent's lock. 0 also when there was nothing to remove.
int remove_entry(struct dentry *dentry, struct dentry *parent)
{
	int ret = 0;
	if (simple_positive(dentry)) {
		// simple_rmdir and simple_unlink drop the reference held since creation. This one keeps
		// the dentry usable for the notification and d_delete.
		dget(dentry);
		if (d_is_dir(dentry)) {
			// Fails with -ENOTEMPTY while the directory still has entries; it then stays in place,
			// and callers keep its pin.
			ret = simple_rmdir(parent->d_inode, dentry);
			if (!ret)
				fsnotify_rmdir(parent->d_inode, dentry);
		} else {
			simple_unlink(parent->d_inode, dentry);
			fsnotify_unlink(parent->d_inode, dentry);
		}
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	return ret;
}

} // namespace

// Makes a regular file and returns its dentry, or NULL on lockdown, a taken name or lack of
// memory. data goes to i_private, from where simple_open hands it to the opened file.
struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				   const struct file_operations *fops)
{
	if (security_locked_down(LOCKDOWN_TRACEFS))
		return nullptr;
	// Callers may pass bare permissions: 0444 becomes S_IFREG | 0444. Another file type is a
	// caller's bug and stops at the BUG_ON.
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	struct dentry *dentry = start_creating(name, parent);
	if (!dentry)
		return nullptr;
	struct inode *inode = tracefs_get_inode(dentry->d_sb);
	if (!inode)
		return failed_creating(dentry);
	inode->i_mode = mode;
	inode->i_fop = fops ? fops : &tracefs_file_operations;
	inode->i_private = data;
	set_owner(inode, dentry);
	d_instantiate(dentry, inode);
	fsnotify_create(dentry->d_parent->d_inode, dentry);
	return end_creating(dentry);
}

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return create_dir(name, parent, &simple_dir_inode_operations);
}

// A user's mkdir in this directory goes through tracefs_syscall_mkdir to the mkdir given here, and
// rmdir likewise. The callbacks are kept per file system, not per directory, so a second call
// warns and returns NULL.
struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name), int (*rmdir)(const char *name))
{
	// There is one instances directory.
	if (WARN_ON(instance_mkdir || instance_rmdir))
		return nullptr;
	struct dentry *dentry = create_dir(name, parent, &tracefs_dir_inode_operations);
	if (!dentry)
		return nullptr;
	instance_mkdir = mkdir;
	instance_rmdir = rmdir;
	return dentry;
}

// Removes one entry and gives back its pin. NULL and error pointers are accepted, so the result of
// a failed creation may be passed in. A directory that still has entries stays, with its pin.
void tracefs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	struct dentry *parent = dentry->d_parent;
	inode_lock(parent->d_inode);
	int ret = remove_entry(dentry, parent);
	inode_unlock(parent->d_inode);
	if (!ret)
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}

// Removes a whole tree depth first without recursion, holding one directory's inode lock at a
// time. For a/b/leaf it goes down from a to b, removes leaf, climbs to a, removes b, climbs to the
// parent of a, and removes a last.
void tracefs_remove_recursive(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;

	struct dentry *parent = dentry;
down:
	inode_lock(parent->d_inode);
loop:
	// Entries may go while the list is read: take the first positive one, deal with it,
	// and read the list again from its start.
	spin_lock(&parent->d_lock);
	struct dentry *child;
	list_for_each_entry(child, &parent->d_subdirs, d_child) {
		if (!simple_positive(child))
			continue;
		// Its contents must go first, as simple_rmdir refuses a directory that is not empty.
		if (!list_empty(&child->d_subdirs)) {
			spin_unlock(&parent->d_lock);
			inode_unlock(parent->d_inode);
			parent = child;
			goto down;
		}
		// The spinlock has to go before remove_entry, which may sleep; the inode lock stays.
		spin_unlock(&parent->d_lock);
		if (!remove_entry(child, parent))
			simple_release_fs(&tracefs_mount, &tracefs_mount_count);
		goto loop;
	}
	spin_unlock(&parent->d_lock);
	inode_unlock(parent->d_inode);

	// This directory is done, so climb. The parent's lock is taken here, which is why the jump
	// goes to loop and not to down, where it would be taken twice.
	child = parent;
	parent = parent->d_parent;
	inode_lock(parent->d_inode);
	if (child != dentry)
		goto loop;

	if (!remove_entry(dentry, parent))
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	inode_unlock(parent->d_inode);
}

bool tracefs_initialized(void) { return tracefs_registered; }

int tracefs_fs_init(void)
{
	// The place under sysfs where user space mounts the file system. Without it nothing is
	// registered, and tracefs_initialized stays false.
	if (sysfs_create_mount_point(kernel_kobj, "tracing"))
		return -EINVAL;
	int retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}

// In the core level's second half, once the "kernel" directory exists.
core_initcall_sync(tracefs_fs_init);
