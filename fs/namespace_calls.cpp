// The user-facing side of mounts: mount, umount2 and pivot_root, the operations behind them
// (new mount, bind, move, remount, flag and propagation changes), automount attachment, the
// expiry of idle mounts, and the detached trees of open_tree and fsmount that move_mount
// attaches.
#include "mount_internal.h"

#include <asm/page.h>
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/mutex.h>
#include <ombri/file.h>
#include <ombri/fs_context.h>
#include <ombri/fs_struct.h>
#include <ombri/gfp.h>
#include <ombri/namei.h>
#include <ombri/nsfs.h>
#include <ombri/nsproxy.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/time64.h>
#include <ombri/timekeeping.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/fcntl.h>
#include <uapi/ombri/mount.h>

// The capability is asked of the user namespace that owns the caller's mount namespace, so root
// inside a container that owns its mount namespace passes here though it would fail capable().
static bool may_mount(void) { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

// True when the path names the root of its mount, not some directory inside it. Remount, move and
// propagation changes act on a whole mount and refuse other paths.
static bool path_mounted(const struct path *path) { return path->mnt->mnt_root == path->dentry; }

// Mandatory locking is on its way out: say so once, and let only the administrator ask.
static bool may_mandlock(void)
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("======================================================\n"
			"WARNING: the mand mount option is being deprecated and\n"
			"         will be removed in v5.15!\n"
			"======================================================\n");
	}
	// Stricter than may_mount: capable() asks for the privilege in the initial user namespace, so
	// owning a mount namespace is not enough.
	return capable(CAP_SYS_ADMIN);
}

// --- copying arguments in ---

// A user string of at most PATH_MAX - 1 characters: EINVAL when longer, EFAULT unreadable.
char *copy_mount_string(const void __user *data)
{
	// A null argument is no error but comes back as NULL, so callers have three results to tell
	// apart: NULL, an error pointer, or a buffer they must kfree.
	if (!data)
		return NULL;
	char *s = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!s)
		return (char *)ERR_PTR(-ENOMEM);
	long len = strncpy_from_user(s, (const char __user *)data, PATH_MAX);
	if (len < 0) {
		kfree(s);
		return (char *)ERR_PTR(len);
	}
	// strncpy_from_user returns the length without the terminator, or the full limit when it met
	// none. A length equal to PATH_MAX therefore means the buffer holds no terminated string.
	if (len >= PATH_MAX) {
		kfree(s);
		return (char *)ERR_PTR(-EINVAL);
	}
	return s;
}

// The option page: as much of one page as can be read, the rest zeroes. The data need not
// be a string; do_mount terminates it itself.
void *copy_mount_options(const void __user *data)
{
	char *copy;
	unsigned long left;

	if (!data)
		return NULL;
	copy = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);
	// copy_from_user returns the number of bytes it could not copy, so non-zero means the page was
	// only partly readable. That is normal for a short option string near the end of a mapping,
	// hence the retry byte by byte.
	left = copy_from_user(copy, data, PAGE_SIZE);
	if (left) {
		// Stop exactly at the first byte that cannot be read.
		unsigned long i = 0;
		const char __user *p = (const char __user *)data;
		for (; i < PAGE_SIZE; i++)
			if (copy_from_user(copy + i, p + i, 1))
				break;
		// Not even the first byte was readable, so the pointer itself is bad. With 100 readable
		// bytes, i stops at 100, bytes 0 to 99 are kept and the rest of the page is cleared.
		if (i == 0) {
			kfree(copy);
			return ERR_PTR(-EFAULT);
		}
		memset(copy + i, 0, PAGE_SIZE - i);
	}
	return copy;
}

// --- flag changes, remount, bind, move, new mounts ---

static bool mnt_flags_change_allowed(struct mount_node *mnt, int mnt_flags)
{
	// Each lock bit pins a restriction in one direction: a locked read-only mount may not become
	// writable, but an unlocked restriction may still be added. Both kinds of remount ask here
	// before changing anything.
	int flags = mnt->vfs.mnt_flags;

	if ((flags & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return false;
	if ((flags & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return false;
	if ((flags & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return false;
	if ((flags & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return false;
	// Access-time modes have no stricter direction, so this lock refuses every difference, not
	// just the loss of a flag.
	if ((flags & MNT_LOCK_ATIME) && ((flags & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return false;
	return true;
}

// A writable mount of a file system whose times end within 30 years gets a warning, so
// the owner hears of it while there is time to move the data.
static void mnt_warn_timestamp_expiry(struct path *mountpoint, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	constexpr time64_t thirty_years = 946080000;

	// The constant is 30 * 365 * 86400 seconds. A file system whose times end at 2147483647, in
	// January 2038, passes silently until the clock exceeds 1201403647, in late January 2008, and
	// warns from then on.
	if (__mnt_is_readonly(mnt) || ktime_get_real_seconds() + thirty_years <= sb->s_time_max)
		return;
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	// Running out of memory or failing to build the path only costs the message its path; the
	// mount itself has already been decided and is not affected.
	char *mntpath = buf ? d_path(mountpoint, buf, PAGE_SIZE) : (char *)ERR_PTR(-ENOMEM);
	struct tm tm;
	time64_to_tm(sb->s_time_max, 0, &tm);
	pr_warn("%s filesystem being %s at %s supports timestamps until %04ld (0x%llx)\n", sb->s_type->name,
		is_mounted(mnt) ? "remounted" : "mounted", IS_ERR(mntpath) ? "(unknown)" : mntpath, tm.tm_year + 1900,
		(unsigned long long)sb->s_time_max);
	kfree(buf);
}

// Kept apart from the other flags because turning a mount read-only can fail. The caller applies
// the remaining flags only after this returns 0, so a refused request leaves the mount's flags as
// they were.
static int change_mount_ro_state(struct mount_node *mnt, unsigned int mnt_flags)
{
	bool readonly_request = (mnt_flags & MNT_READONLY);

	if (readonly_request == __mnt_is_readonly(&mnt->vfs))
		return 0;
	if (readonly_request)
		return mount_make_readonly(mnt);
	// Becoming writable takes no more than clearing the flag, while becoming read-only goes
	// through mount_make_readonly and may be refused.
	lock_mount_hash();
	mnt->vfs.mnt_flags &= ~MNT_READONLY;
	unlock_mount_hash();
	return 0;
}

static void set_mount_attributes(struct mount_node *mnt, unsigned int mnt_flags)
{
	lock_mount_hash();
	// The request replaces the whole user-settable part, so a settable flag it leaves out is
	// cleared. Bits outside the mask, which a caller cannot set this way, are carried over from
	// the mount.
	mnt_flags |= (unsigned)mnt->vfs.mnt_flags & ~MNT_USER_SETTABLE_MASK;
	mnt->vfs.mnt_flags = (int)mnt_flags;
	touch_mnt_namespace(mnt->ns);
	unlock_mount_hash();
}

// Remount combined with bind: it changes the flags of this one mount and leaves the superblock's
// options alone, so other mounts of the same file system keep their behaviour.
static int mount_reconfigure_mnt(struct path *path, unsigned int mnt_flags)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount_node *mnt = real_mount(path->mnt);
	int ret;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (!path_mounted(path))
		return -EINVAL;
	if (!mnt_flags_change_allowed(mnt, (int)mnt_flags))
		return -EPERM;
	// Held for writing across both steps, so that a remount of the superblock, which takes the
	// same lock, cannot run between the read-only change and the other flags.
	down_write(&sb->s_umount);
	ret = change_mount_ro_state(mnt, mnt_flags);
	if (ret == 0)
		set_mount_attributes(mnt, mnt_flags);
	up_write(&sb->s_umount);
	mnt_warn_timestamp_expiry(path, path->mnt);
	return ret;
}

// A plain remount: it reconfigures the superblock, which all its mounts share, and then gives this
// mount its new flags.
static int mount_remount(struct path *path, int ms_flags, int sb_flags, int mnt_flags, void *data)
{
	int err;
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount_node *mnt = real_mount(path->mnt);
	struct fs_context *fc;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (!path_mounted(path))
		return -EINVAL;
	if (!mnt_flags_change_allowed(mnt, mnt_flags))
		return -EPERM;

	// The mask limits which superblock flags the reconfiguration may change; the others keep their
	// present values.
	fc = fs_context_for_reconfigure(path->dentry, (unsigned)sb_flags, MS_RMT_MASK);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	err = parse_monolithic_data(fc, data);
	if (!err) {
		down_write(&sb->s_umount);
		// Preset for a failed capability test below. The test is against the user namespace that
		// owns the superblock, not the caller's mount namespace, because the change reaches every
		// mount of this file system.
		err = -EPERM;
		if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
			// The superblock goes first, and the mount's flags follow only on success. If a later
			// step refuses, the superblock changes already made are not rolled back.
			err = super_reconfigure(fc);
			if (!err && sb->s_op->update_mnt_data) {
				// Options the file system refuses for this mount fail the remount.
				err = sb->s_op->update_mnt_data(mnt->vfs.data, fc);
				if (!err) {
					set_mount_attributes(mnt, (unsigned)mnt_flags);
					// The namespace lock is taken inside s_umount and the mount hash lock inside
					// both, then released in reverse. propagation_remount runs with all three
					// held.
					namespace_lock();
					lock_mount_hash();
					propagation_remount(mnt);
					unlock_mount_hash();
					namespace_unlock_release();
				}
			} else if (!err) {
				set_mount_attributes(mnt, (unsigned)mnt_flags);
			}
		}
		up_write(&sb->s_umount);
		mnt_warn_timestamp_expiry(path, path->mnt);
	}
	put_fs_context(fc);
	return err;
}

// A mount namespace's file may be bound only into an older namespace: a namespace holding
// its own file, or one of a younger namespace that can hold it back, would never be freed.
static bool mnt_ns_loop(struct dentry *dentry)
{
	if (ns_dentry_kind(dentry) != &mntns_operations)
		return false;
	struct mnt_namespace *mnt_ns = container_of((struct ns_common *)d_inode(dentry)->i_private, struct mnt_namespace, ns);
	// With a caller in namespace 7, the file of namespace 9 may be bound, while those of namespace
	// 5 and of 7 itself count as loops. The equal case matters: it is the namespace holding
	// itself.
	return current->nsproxy->mnt_ns->seq >= mnt_ns->seq;
}

// Makes the unattached copy that both mount_bind and open_detached_copy start from. Both call it
// with the mount topology locked, and on success they must attach the copy or tear it down.
static struct mount_node *loopback_copy(struct path *old_path, bool recurse)
{
	struct mount_node *mnt = (struct mount_node *)ERR_PTR(-EINVAL), *old = real_mount(old_path->mnt);

	if (IS_MNT_UNBINDABLE(old))
		return mnt;
	// Namespace files live on the internal nsfs mount, in no namespace; binding one onto a
	// file is how a namespace is kept alive under a name.
	if (!check_mnt(old) && !ns_dentry_kind(old_path->dentry))
		return mnt;
	// Copying only the top mount would expose the directories that locked mounts below cover, so
	// the caller must take the whole tree or nothing.
	if (!recurse && has_locked_children(old, old_path->dentry))
		return mnt;
	if (recurse)
		mnt = mount_copy_tree(old, old_path->dentry, CL_COPY_MNT_NS_FILE);
	else
		mnt = mount_clone(old, old_path->dentry, 0);
	// Only the top of the copy loses the lock, so the new mount can be unmounted again. Copies
	// further down are not unlocked here.
	if (!IS_ERR(mnt))
		mnt->vfs.mnt_flags &= ~MNT_LOCKED;
	return mnt;
}

// Binds a copy of the mount at old_name onto path. For a bind, old_name is the device argument of
// mount, read as a path.
static int mount_bind(struct path *path, const char *old_name, int recurse)
{
	struct path old_path;
	struct mount_node *mnt = NULL, *parent;
	struct mountpoint_entry *mp;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	// From here on old_path holds references, so every later exit has to pass through out.
	err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
	if (err)
		return err;
	err = -EINVAL;
	if (mnt_ns_loop(old_path.dentry))
		goto out;
	// Locks the place to mount on and returns its entry, or an error pointer. The matching
	// mountpoint_unlock has to come after the graft or its clean-up.
	mp = mountpoint_lock(path);
	err = (int)PTR_ERR(mp);
	if (IS_ERR(mp))
		goto out;
	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (!check_mnt(parent))
		goto out2;
	mnt = loopback_copy(&old_path, recurse);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		goto out2;
	}
	// Until this succeeds the copy belongs to this function. On failure the whole copied tree is
	// torn down, since a recursive bind may have cloned many mounts.
	err = mount_graft(mnt, parent, mp);
	if (err) {
		lock_mount_hash();
		mount_umount_tree(mnt, UMOUNT_SYNC);
		unlock_mount_hash();
	}
out2:
	mountpoint_unlock(mp);
out:
	path_put(&old_path);
	return err;
}

// Returns the single requested type, or 0 for a bad request; 0 cannot be mistaken for a type.
static int flags_to_propagation_type(int ms_flags)
{
	// Only the two modifiers are stripped, so any other flag counts as a second type. The test
	// type & (type - 1) drops the lowest set bit: binary 1100 leaves 1000 and is refused, while
	// 0100 leaves 0 and passes.
	int type = ms_flags & ~(MS_REC | MS_SILENT);

	// Exactly one propagation type.
	if (!type || (type & (type - 1)) || (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)))
		return 0;
	return type;
}

// Changes how a mount, or with MS_REC the whole tree below it, shares mount events with its peers.
static int mount_change_propagation_type(struct path *path, int ms_flags)
{
	struct mount_node *m;
	struct mount_node *mnt = real_mount(path->mnt);
	int recurse = ms_flags & MS_REC;
	int type;
	int err = 0;

	if (!path_mounted(path))
		return -EINVAL;
	type = flags_to_propagation_type(ms_flags);
	if (!type)
		return -EINVAL;
	namespace_lock();
	// Becoming shared needs group ids, and getting them can fail. They are all obtained before the
	// first mount is changed, so an error leaves no tree half converted.
	if (type == MS_SHARED) {
		if (recurse) {
			err = mount_tree_set_group_ids(mnt);
		} else if (!mnt->group_id && !IS_MNT_SHARED(mnt)) {
			err = mount_group_id_get(mnt);
		}
		if (err)
			goto out_unlock;
	}
	lock_mount_hash();
	// Without MS_REC the step expression yields NULL and the loop runs once, for the named mount
	// alone.
	for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : NULL))
		mount_set_propagation(m, type);
	unlock_mount_hash();
out_unlock:
	namespace_unlock_release();
	return err;
}

// Attaching under a shared parent makes copies for the parent's peers, and an unbindable mount may
// not be copied. mount_move uses this to refuse such a tree up front.
static bool tree_contains_unbindable(struct mount_node *mnt)
{
	for (struct mount_node *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

// Serves both MS_MOVE and move_mount. The source is either a mount attached in the caller's
// namespace or the root of a detached tree in an anonymous namespace.
static int mount_move(struct path *old_path, struct path *new_path)
{
	struct mnt_namespace *ns;
	struct mount_node *p, *old, *parent;
	struct mountpoint_entry *mp, *old_mp;
	int err;
	bool attached;

	mp = mountpoint_lock(new_path);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);

	// Parent, mountpoint and namespace are noted before the move, because attaching the tree gives
	// it new ones and the old ones still have to be released afterwards.
	old = real_mount(old_path->mnt);
	p = real_mount(new_path->mnt);
	parent = old->parent;
	attached = mnt_has_parent(old);
	old_mp = old->mp;
	ns = old->ns;

	err = -EINVAL;
	if (!check_mnt(p))
		goto out;
	if (!is_mounted(&old->vfs))
		goto out;
	// An attached mount must be in the caller's own namespace. A detached one must be the root of
	// its anonymous namespace, so a tree cannot be taken apart from the inside.
	if (!(attached ? check_mnt(old) : (is_anon_ns(ns) && ns->root == old)))
		goto out;
	// A locked mount covers something its namespace's owner may not see, and moving it away would
	// uncover that.
	if (old->vfs.mnt_flags & MNT_LOCKED)
		goto out;
	if (!path_mounted(old_path))
		goto out;
	// A directory can only cover a directory, and a file only a non-directory.
	if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
		goto out;
	if (attached && IS_MNT_SHARED(parent))
		goto out;
	if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
		goto out;
	err = -ELOOP;
	// Climbs from the destination to the top of its tree. Meeting the moved mount on the way means
	// the destination lies inside it, and attaching there would cut a loop off from the namespace.
	for (; mnt_has_parent(p); p = p->parent)
		if (p == old)
			goto out;
	// The destination mount is worked out again from new_path because the loop above has walked p
	// up to the top.
	err = mount_attach_tree(old, real_mount(new_path->mnt), mp, attached);
	if (err)
		goto out;
	// A mount that somebody moved on purpose is no longer a candidate for automatic expiry.
	list_del_init(&old->expiry_link);
	if (attached) {
		lock_mount_hash_excl();
		mountpoint_put(old_mp);
		unlock_mount_hash_excl();
	}
out:
	mountpoint_unlock(mp);
	if (!err) {
		// Done after the locks are dropped. An attached mount gives back the reference it held on
		// its old parent; a detached one leaves an empty anonymous namespace to free.
		if (attached)
			mntput(&parent->vfs);
		else
			free_mnt_ns(ns);
	}
	return err;
}

// Puts a finished mount in place for mount_new and for automounts. On failure the new mount still
// belongs to the caller, who must drop it.
static int mount_add(struct mount_node *newmnt, struct path *path, int mnt_flags)
{
	struct mountpoint_entry *mp;
	struct mount_node *parent;
	int err;

	// Automounts pass the flags of the mount they land on, internal bits included, and those must
	// not be inherited.
	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	mp = mountpoint_lock(path);
	if (IS_ERR(mp))
		return (int)PTR_ERR(mp);
	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (unlikely(!check_mnt(parent))) {
		// An automount may land on a mount that has already left the namespace.
		if (!(mnt_flags & MNT_SHRINKABLE))
			goto unlock;
		if (!parent->ns)
			goto unlock;
	}
	err = -EBUSY;
	// Refuses to stack a file system directly on the root of another mount of the same superblock,
	// which would only repeat what is already there.
	if (path->mnt->mnt_sb == newmnt->vfs.mnt_sb && path_mounted(path))
		goto unlock;
	err = -EINVAL;
	if (d_is_symlink(newmnt->vfs.mnt_root))
		goto unlock;
	newmnt->vfs.mnt_flags = mnt_flags;
	err = mount_graft(newmnt, parent, mp);
unlock:
	mountpoint_unlock(mp);
	return err;
}

// A mount made by a namespace that a less privileged user owns may not show more of a
// kernel-filled file system (proc, sysfs) than that namespace already sees whole; the mount
// it is measured against lends it its read-only and access-time locks.
static bool mount_too_revealing(struct super_block *sb, int *new_mnt_flags)
{
	const int time_flags = MNT_ATIME_MASK;
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;
	struct mount_node *mnt;
	bool visible = false;

	down_read(&namespace_rwsem);
	list_for_each_entry(mnt, &ns->mount_list, ns_link) {
		struct mount_node *child;
		int mnt_flags;

		if (mnt->vfs.mnt_sb->s_type != sb->s_type)
			continue;
		// Only a mount of the whole superblock shows it all.
		if (mnt->vfs.mnt_root != mnt->vfs.mnt_sb->s_root)
			continue;
		mnt_flags = mnt->vfs.mnt_flags;
		// A read-only superblock counts like a locked read-only mount: otherwise a new mount could
		// ask for write access that the visible one does not give.
		if (sb_rdonly(mnt->vfs.mnt_sb))
			mnt_flags |= MNT_LOCK_READONLY;
		// A mount stricter than the request cannot vouch for it, but the search goes on, since
		// another mount of the same type may. If none does, the request is refused.
		if ((mnt_flags & MNT_LOCK_READONLY) && !(*new_mnt_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & time_flags) != (*new_mnt_flags & time_flags)))
			continue;
		// A locked mount on top hides what lies below it, unless nothing could lie there.
		bool hidden = false;
		// Looks for locked children only. An unlocked one could be unmounted by the namespace's
		// owner, so it hides nothing from them.
		list_for_each_entry(child, &mnt->children, sibling) {
			struct inode *inode = child->mountpoint_dentry->d_inode;
			if (!(child->vfs.mnt_flags & MNT_LOCKED))
				continue;
			if (!is_empty_dir_inode(inode)) {
				hidden = true;
				break;
			}
		}
		if (hidden)
			continue;
		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		// The first mount that qualifies settles it. The caller's flags are touched only in this
		// case, so a refusal leaves them unchanged.
		visible = true;
		break;
	}
	up_read(&namespace_rwsem);
	return !visible;
}

// True means the mount must be refused. On false the flags may have gained lock bits, so callers
// have to use the updated value for the new mount.
bool mount_reveals_too_much(struct super_block *sb, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current->nsproxy->mnt_ns;

	// A namespace owned by the initial user namespace has nothing to be protected from, and the
	// next test passes over file systems not marked for this check.
	if (ns->user_ns == &init_user_ns)
		return false;
	if (!(sb->s_iflags & SB_I_USERNS_VISIBLE))
		return false;
	// File systems under this rule are expected to forbid programs and device nodes. One that does
	// not is refused outright, with a warning once, before any comparison with existing mounts.
	if ((sb->s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}
	return mount_too_revealing(sb, new_mnt_flags);
}

// Creates a mount from a file system type and attaches it at path. The err chain lets each step
// run only if those before it succeeded, and the single put_fs_context at the end covers all
// outcomes.
static int mount_new(struct path *path, const char *fstype, int sb_flags, int mnt_flags, const char *name,
		     void *data)
{
	struct file_system_type *type;
	struct fs_context *fc;
	const char *subtype = NULL;
	struct vfsmount *mnt;
	int err = 0;

	if (!fstype)
		return -EINVAL;
	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	// For a type that allows subtypes, "fuse.sshfs" gives the subtype "sshfs", "fuse" gives none,
	// and "fuse." is refused because the part after the dot is empty.
	if (type->fs_flags & FS_HAS_SUBTYPE) {
		subtype = strchr(fstype, '.');
		if (subtype) {
			subtype++;
			if (!*subtype) {
				put_filesystem(type);
				return -EINVAL;
			}
		}
	}
	fc = fs_context_for_mount(type, (unsigned)sb_flags);
	put_filesystem(type);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	if (subtype)
		err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
	if (!err && name)
		err = vfs_parse_fs_string(fc, "source", name, strlen(name));
	if (!err)
		err = parse_monolithic_data(fc, data);
	// Asked after the options are parsed but before vfs_get_tree, so that an unprivileged caller
	// never gets as far as making a superblock.
	if (!err && !fs_mount_capable(fc))
		err = -EPERM;
	if (!err)
		err = vfs_get_tree(fc);
	// vfs_get_tree returns with the superblock's s_umount held for writing. The refusal path gives
	// it up through fc_drop_locked, the other path through up_write below.
	if (!err) {
		if (mount_reveals_too_much(fc->root->d_sb, &mnt_flags)) {
			err = -EPERM;
			fc_drop_locked(fc);
		}
	}
	if (!err) {
		up_write(&fc->root->d_sb->s_umount);
		mnt = vfs_create_mount(fc);
		if (IS_ERR(mnt)) {
			err = (int)PTR_ERR(mnt);
		} else {
			mnt_warn_timestamp_expiry(path, mnt);
			// Once added, the mount is held by the tree. If adding fails, the reference from
			// vfs_create_mount is still ours to drop.
			err = mount_add(real_mount(mnt), path, mnt_flags);
			if (err)
				mntput(mnt);
		}
	}
	put_fs_context(fc);
	return err;
}

// Splits the flag word into per-mount and superblock flags and picks the one operation it asks
// for. The strings and the option page stay the caller's; dir_name is still a user pointer.
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
	      void *data_page)
{
	struct path path;
	unsigned int mnt_flags = 0, sb_flags;
	int retval = 0;

	// The old calling convention's magic in the top half carries no flags.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	// Requires data_page to be a whole writable page. The last byte is overwritten, so with
	// 4096-byte pages at most 4095 bytes of options count.
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;
	if (flags & MS_NOUSER)
		return -EINVAL;

	retval = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
	if (retval)
		return retval;
	retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
	if (retval)
		goto out;
	if (!may_mount()) {
		retval = -EPERM;
		goto out;
	}
	if ((flags & MS_MANDLOCK) && !may_mandlock()) {
		retval = -EPERM;
		goto out;
	}

	// Relative access times are the default unless MS_NOATIME is given. The strict case comes
	// after both and clears them, so MS_NOATIME with MS_STRICTATIME ends up strict.
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	// A remount that names no access-time mode keeps the mount's present one, so that merely
	// turning it read-only does not switch a noatime mount back to the default.
	if ((flags & MS_REMOUNT) && ((flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) == 0)) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= (unsigned)path.mnt->mnt_flags & MNT_ATIME_MASK;
	}

	// MS_RDONLY lands in both words: a new mount gets a read-only superblock as well as a
	// read-only mount. The remount-with-bind case below ignores sb_flags and so changes only the
	// mount.
	sb_flags = flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_DIRSYNC | SB_SILENT | SB_POSIXACL |
			    SB_LAZYTIME | SB_I_VERSION);

	// The order of the tests matters. Remount with bind must come before each flag alone, or it
	// would be taken for a remount of the whole superblock.
	if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
		retval = mount_reconfigure_mnt(&path, mnt_flags);
	else if (flags & MS_REMOUNT)
		retval = mount_remount(&path, (int)flags, (int)sb_flags, (int)mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = mount_bind(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = mount_change_propagation_type(&path, (int)flags);
	else if (flags & MS_MOVE) {
		struct path old_path;
		// For a move the device argument is the path of the mount to move, so it may not be
		// missing or empty.
		if (!dev_name || !*dev_name) {
			retval = -EINVAL;
		} else {
			retval = kern_path(dev_name, LOOKUP_FOLLOW, &old_path);
			if (!retval) {
				retval = mount_move(&old_path, &path);
				path_put(&old_path);
			}
		}
	} else {
		retval = mount_new(&path, type_page, (int)sb_flags, (int)mnt_flags, dev_name, data_page);
	}
out:
	path_put(&path);
	return retval;
}

// Copies the three user arguments into kernel memory for do_mount. The labels undo in reverse
// order, and each frees only what was copied before the failing step.
long ksys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
		unsigned long flags, void __user *data)
{
	char *kernel_type, *kernel_dev;
	void *options;
	long ret;

	kernel_type = copy_mount_string(type);
	ret = PTR_ERR(kernel_type);
	if (IS_ERR(kernel_type))
		goto out_type;
	kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_dev;
	options = copy_mount_options(data);
	ret = PTR_ERR(options);
	if (IS_ERR(options))
		goto out_data;
	ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
	kfree(options);
out_data:
	kfree(kernel_dev);
out_dev:
	kfree(kernel_type);
out_type:
	return ret;
}

SYSCALL_DEFINE5(mount, char __user *, dev_name, char __user *, dir_name, char __user *, type, unsigned long, flags,
		void __user *, data)
{
	return ksys_mount(dev_name, dir_name, type, flags, data);
}

// --- unmount ---

static void shrink_submounts(struct mount_node *mnt);

// Unmounts one mount for ksys_umount, which keeps its own reference throughout. The flags select a
// normal, forced, lazy or expiring unmount.
static int umount_mount(struct mount_node *mnt, int flags)
{
	struct super_block *sb = mnt->vfs.mnt_sb;
	int retval;

	retval = security_sb_umount(&mnt->vfs, flags);
	if (retval)
		return retval;

	if (flags & MNT_EXPIRE) {
		// Expiry is for idle mounts, so it contradicts force and detach, and the caller's own root
		// is in use by definition.
		if (&mnt->vfs == current->fs->root.mnt || flags & (MNT_FORCE | MNT_DETACH))
			return -EINVAL;
		lock_mount_hash();
		// An idle mount has two references here: the one that keeps it mounted and the one from
		// this call's path lookup. Anything above that is a user.
		if (mnt_get_count(mnt) != 2) {
			unlock_mount_hash();
			return -EBUSY;
		}
		unlock_mount_hash();
		// The first request only marks it; a second one finds it still idle.
		if (!__atomic_exchange_n(&mnt->expiry_mark, 1, __ATOMIC_RELAXED))
			return -EAGAIN;
	}

	// Done before any lock is taken, so the file system can abort requests that are stuck and let
	// their holders release the mount.
	if (flags & MNT_FORCE && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	if (&mnt->vfs == current->fs->root.mnt && !(flags & MNT_DETACH)) {
		// Unmounting the caller's own root is a request to make it read-only.
		if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		down_write(&sb->s_umount);
		if (!sb_rdonly(sb)) {
			struct fs_context *fc = fs_context_for_reconfigure(mnt->vfs.mnt_root, SB_RDONLY, SB_RDONLY);
			if (IS_ERR(fc)) {
				retval = (int)PTR_ERR(fc);
			} else {
				retval = super_reconfigure(fc);
				put_fs_context(fc);
			}
		}
		up_write(&sb->s_umount);
		return retval;
	}

	namespace_lock();
	lock_mount_hash();
	// ksys_umount tested this without the locks, so it is tested again now that the flag can no
	// longer change.
	if (unlikely(mnt->vfs.mnt_flags & MNT_LOCKED)) {
		retval = -EINVAL;
		goto out;
	}
	mount_event_counter++;
	// A lazy unmount does not ask whether the mount is busy. An empty ns_link means it has already
	// left its namespace, and then there is nothing to do and the call succeeds.
	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->ns_link))
			mount_umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		// Idle automounts below would make the mount look busy, so they are removed first. The 2
		// in the busy test again allows for the lookup's reference.
		shrink_submounts(mnt);
		retval = -EBUSY;
		if (!propagation_busy(mnt, 2)) {
			if (!list_empty(&mnt->ns_link))
				mount_umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
out:
	unlock_mount_hash();
	namespace_unlock_release();
	return retval;
}

// Checks flags, privilege and target, then leaves the work to umount_mount. The target must be the
// root of a mount in the caller's namespace and not locked.
long ksys_umount(const char __user *name, int flags)
{
	struct path path;
	struct mount_node *mnt;
	int retval;
	int lookup_flags = 0;

	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= LOOKUP_FOLLOW;
	retval = user_mountpoint_lookup(AT_FDCWD, name, (unsigned)lookup_flags, &path);
	if (retval)
		return retval;
	mnt = real_mount(path.mnt);
	retval = -EINVAL;
	if (path.dentry != path.mnt->mnt_root)
		goto dput_and_out;
	if (!check_mnt(mnt))
		goto dput_and_out;
	if (mnt->vfs.mnt_flags & MNT_LOCKED)
		goto dput_and_out;
	retval = -EPERM;
	// Force acts on the superblock, which mounts in other namespaces may share, so it needs
	// privilege in the initial user namespace.
	if (flags & MNT_FORCE && !capable(CAP_SYS_ADMIN))
		goto dput_and_out;
	retval = umount_mount(mnt, flags);
dput_and_out:
	// Not mntput: that would clear the expiry mark this very call may have set.
	dput(path.dentry);
	mntput_no_expire(mnt);
	return retval;
}

SYSCALL_DEFINE2(umount2, char __user *, name, int, flags) { return ksys_umount(name, flags); }

// --- pivot_root ---

SYSCALL_DEFINE2(pivot_root, const char __user *, new_root, const char __user *, put_old)
{
	struct path new_path, old_path, root;
	struct mount_node *new_mnt, *root_mnt, *old_mnt, *root_parent, *ex_parent;
	struct mountpoint_entry *old_mp, *root_mp;
	int error;

	if (!may_mount())
		return -EPERM;
	error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_path);
	if (error)
		goto out0;
	error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_path);
	if (error)
		goto out1;
	error = security_sb_pivotroot(&old_path, &new_path);
	if (error)
		goto out2;

	get_fs_root(current->fs, &root);
	// The topology is locked from here to out4, so the relations checked below still hold when the
	// mounts are rearranged.
	old_mp = mountpoint_lock(&old_path);
	error = (int)PTR_ERR(old_mp);
	if (IS_ERR(old_mp))
		goto out3;

	error = -EINVAL;
	new_mnt = real_mount(new_path.mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(old_path.mnt);
	ex_parent = new_mnt->parent;
	root_parent = root_mnt->parent;
	// Under a shared parent the rearrangement would have to be repeated on its peers, which a
	// pivot does not do.
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(ex_parent) || IS_MNT_SHARED(root_parent))
		goto out4;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out4;
	if (new_mnt->vfs.mnt_flags & MNT_LOCKED)
		goto out4;
	error = -ENOENT;
	if (d_unlinked(new_path.dentry))
		goto out4;
	error = -EBUSY;
	// The new root must be a different mount from the current one, and put_old must not lie on the
	// current root mount, since the old root would then be attached to itself.
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out4;
	error = -EINVAL;
	// Both the current root and new_root must be whole mounts with a parent: a plain directory
	// cannot be swapped, and a mount without a parent has no place to hand over.
	if (!path_mounted(&root))
		goto out4;
	if (!mnt_has_parent(root_mnt))
		goto out4;
	if (!path_mounted(&new_path))
		goto out4;
	if (!mnt_has_parent(new_mnt))
		goto out4;
	// put_old must lie below new_root, and new_root below the current root.
	if (!path_reachable_from(old_mnt, old_path.dentry, &new_path))
		goto out4;
	if (!path_reachable_from(new_mnt, new_path.dentry, &root))
		goto out4;

	lock_mount_hash();
	// With new_root at /new and put_old at /new/old, the mount at /new takes the place of the old
	// root, and the old root reappears at /old. Both are taken out first and then attached in
	// their new places.
	mount_detach_from_parent(new_mnt);
	root_mp = mount_unhash(root_mnt);
	// The lock belongs to the position, not to the mount, so the mount that takes over the root's
	// place takes over its lock.
	if (root_mnt->vfs.mnt_flags & MNT_LOCKED) {
		new_mnt->vfs.mnt_flags |= MNT_LOCKED;
		root_mnt->vfs.mnt_flags &= ~MNT_LOCKED;
	}
	mount_attach(root_mnt, old_mnt, old_mp);
	mount_attach(new_mnt, root_parent, root_mp);
	// root_parent carried a reference for the old root and got another when new_mnt was attached.
	// It has one child as before, so one of them is given back.
	mnt_add_count(root_parent, -1);
	touch_mnt_namespace(current->nsproxy->mnt_ns);
	// A mount that now serves as the root must not be expired from under its users.
	list_del_init(&new_mnt->expiry_link);
	mountpoint_put(root_mp);
	unlock_mount_hash();
	fs_roots_replace_all(&root, &new_path);
	error = 0;
out4:
	mountpoint_unlock(old_mp);
	// Gives back the reference new_mnt held on its former parent. This waits until the locks are
	// released, because it may be the last one.
	if (!error)
		mntput(&ex_parent->vfs);
out3:
	path_put(&root);
out2:
	path_put(&old_path);
out1:
	path_put(&new_path);
out0:
	return error;
}

// --- automount and expiry ---

int mount_finish_automount(struct vfsmount *m, struct path *path)
{
	struct mount_node *mnt = real_mount(m);
	int err;

	// Takes over two references from the caller: on success they stay with the mounted tree and
	// the path walk, and on failure both are dropped below.
	BUG_ON(mnt_get_count(mnt) < 2);
	// The automount produced the very directory it was triggered from. Mounting it would lead the
	// walk back to the same point again and again.
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		err = -ELOOP;
		goto fail;
	}
	err = mount_add(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	if (!err)
		return 0;
fail:
	// The file system may already have called mnt_set_expiry. The mount has to leave that list
	// before its last reference goes, or the list would point to freed memory.
	if (!list_empty(&mnt->expiry_link)) {
		namespace_lock();
		list_del_init(&mnt->expiry_link);
		namespace_unlock_release();
	}
	mntput(m);
	mntput(m);
	return err;
}

// Puts the mount on a list that its file system keeps and later hands to mark_mounts_for_expiry.
// The namespace lock guards the list in both.
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->expiry_link, expiry_list);
	namespace_unlock_release();
}

// Meant to be called at intervals with the same list. A mount goes only if it was marked by one
// call and is still marked and idle at the next.
void mark_mounts_for_expiry(struct list_head *mounts)
{
	struct mount_node *mnt, *next;
	LIST_HEAD(graveyard);

	if (list_empty(mounts))
		return;
	namespace_lock();
	lock_mount_hash();
	// The exchange sets the mark and returns the old one: the first pass reads 0 and skips the
	// mount, the second reads 1 and may take it. The busy limit is 1, not 2, because no path
	// lookup holds a reference here.
	list_for_each_entry_safe(mnt, next, mounts, expiry_link) {
		// Marked last time and unused since: it goes.
		if (!__atomic_exchange_n(&mnt->expiry_mark, 1, __ATOMIC_RELAXED) || propagation_busy(mnt, 1))
			continue;
		list_move(&mnt->expiry_link, &graveyard);
	}
	// Always takes the head again instead of walking on, because unmounting one mount can take
	// others off this list. The loop relies on mount_umount_tree unlinking the entry.
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount_node, expiry_link);
		touch_mnt_namespace(mnt->ns);
		mount_umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	unlock_mount_hash();
	namespace_unlock_release();
}

// Picks one unused shrinkable leaf below parent at a time, as the unmount of parent asks.
static int select_submounts(struct mount_node *parent, struct list_head *graveyard)
{
	// A depth-first walk without recursion, so deep trees cost no stack. this_parent is the mount
	// whose children are being scanned; repeat starts on a new level and resume carries on in an
	// old one.
	struct mount_node *this_parent = parent;
	struct list_head *next;
	int found = 0;

repeat:
	next = this_parent->children.next;
resume:
	while (next != &this_parent->children) {
		struct list_head *tmp = next;
		struct mount_node *mnt = list_entry(tmp, struct mount_node, sibling);

		next = tmp->next;
		if (!(mnt->vfs.mnt_flags & MNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->children)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagation_busy(mnt, 1)) {
			list_move_tail(&mnt->expiry_link, graveyard);
			found++;
		}
	}
	// This level is finished: carry on with the sibling after this_parent, one level up. The walk
	// ends when the level that is done is that of parent itself.
	if (this_parent != parent) {
		next = this_parent->sibling.next;
		this_parent = this_parent->parent;
		goto resume;
	}
	return found;
}

static void shrink_submounts(struct mount_node *mnt)
{
	LIST_HEAD(graveyard);
	struct mount_node *m;

	// Only leaves are collected, so a chain A/B/C of idle automounts takes three rounds: C, then
	// B, then A. The fourth round finds none and ends the loop. The caller holds the namespace and
	// hash locks.
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			m = list_first_entry(&graveyard, struct mount_node, expiry_link);
			touch_mnt_namespace(m->ns);
			mount_umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
}

// --- detached trees: open_tree, fsmount and move_mount ---

void detached_tree_dissolve(struct vfsmount *m)
{
	struct mount_node *mnt = real_mount(m);
	struct mnt_namespace *ns = NULL;

	// Whether the tree is still detached is decided under the locks, because a move_mount may be
	// attaching it at the same time.
	namespace_lock();
	lock_mount_hash();
	// A tree that move_mount attached has joined a real namespace and stays.
	if (is_mounted(m) && is_anon_ns(mnt->ns)) {
		ns = mnt->ns;
		mount_umount_tree(mnt, UMOUNT_CONNECTED);
	}
	unlock_mount_hash();
	namespace_unlock_release();
	// ns is set only if the tree was still detached; it is freed after the locks, once its mounts
	// are gone. A tree that was moved had its anonymous namespace freed by mount_move.
	if (ns)
		free_mnt_ns(ns);
}

// The descriptor of a detached tree: a path-only file of its root whose last close
// dissolves the tree. It takes no reference of the caller's; on failure the tree goes.
static struct file *detached_tree_file(struct mount_node *mnt, const struct cred *cred)
{
	struct path root = {.mnt = mntget(&mnt->vfs), .dentry = dget(mnt->vfs.mnt_root)};
	struct file *file = dentry_open(&root, O_PATH, cred);
	// These references only served the open; the file holds its own, so they are dropped whether
	// or not it succeeded.
	path_put(&root);
	if (IS_ERR(file)) {
		detached_tree_dissolve(&mnt->vfs);
		return file;
	}
	// Set only on a file that opened. A failed open has no last close to rely on, which is why the
	// branch above dissolves the tree itself.
	file->f_mode |= FMODE_NEED_UNMOUNT;
	return file;
}

// Copies the mount at path, with all below it if recursive, into a new anonymous namespace and
// returns a file for it. The original stays where it is.
static struct file *open_detached_copy(struct path *path, bool recursive)
{
	// Allocated before the locks are taken, and owned by the caller's user namespace like the
	// namespace the tree is copied from.
	struct mnt_namespace *ns = alloc_mnt_ns(current->nsproxy->mnt_ns->user_ns, true);
	if (IS_ERR(ns))
		return (struct file *)ns;

	namespace_lock();
	struct mount_node *mnt = loopback_copy(path, recursive);
	if (IS_ERR(mnt)) {
		namespace_unlock_release();
		free_mnt_ns(ns);
		return (struct file *)mnt;
	}
	lock_mount_hash();
	// Each copied mount must point to the namespace and be counted in it: mount_move and
	// detached_tree_dissolve both recognise a detached tree by this pointer.
	for (struct mount_node *p = mnt; p; p = next_mnt(p, mnt)) {
		p->ns = ns;
		ns->mounts++;
	}
	ns->root = mnt;
	// The copies are chained on their root's link: the namespace's head joins the chain.
	list_add_tail(&ns->mount_list, &mnt->ns_link);
	unlock_mount_hash();
	namespace_unlock_release();
	return detached_tree_file(mnt, current_cred());
}

SYSCALL_DEFINE3(open_tree, int, dfd, const char __user *, filename, unsigned int, flags)
{
	bool detached = flags & OPEN_TREE_CLONE;
	unsigned int lookup_flags = LOOKUP_AUTOMOUNT | LOOKUP_FOLLOW;
	struct file *file;
	struct path path;
	int fd, err;

	if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE |
		      OPEN_TREE_CLOEXEC))
		return -EINVAL;
	// Only a copy can take the mounts below along.
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	if (flags & AT_NO_AUTOMOUNT)
		lookup_flags &= ~LOOKUP_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	if (detached && !may_mount())
		return -EPERM;

	// The descriptor is reserved before the file exists, so no step after the copy can fail for
	// lack of one; fd_install cannot fail. Passing the flag straight on requires OPEN_TREE_CLOEXEC
	// to equal O_CLOEXEC.
	fd = get_unused_fd_flags(flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	err = user_path_at(dfd, filename, lookup_flags, &path);
	if (err) {
		put_unused_fd((unsigned int)fd);
		return err;
	}
	// Without OPEN_TREE_CLONE this only opens a path handle on the existing mount. Nothing is
	// copied, so no mount privilege was asked for above.
	if (detached)
		file = open_detached_copy(&path, flags & AT_RECURSIVE);
	else
		file = dentry_open(&path, O_PATH, current_cred());
	path_put(&path);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

// The mount flags fsmount's attribute word asks for, or -EINVAL.
static int mount_attr_to_mnt_flags(unsigned int attr_flags)
{
	int mnt_flags = 0;

	if (attr_flags & ~0xFFu)
		return -EINVAL;
	if (attr_flags & MOUNT_ATTR_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (attr_flags & MOUNT_ATTR_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (attr_flags & MOUNT_ATTR_NODEV)
		mnt_flags |= MNT_NODEV;
	if (attr_flags & MOUNT_ATTR_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (attr_flags & MOUNT_ATTR_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	// The access-time modes are values of one field, not separate bits, so a mixture falls to the
	// default case. Strict has no flag of its own: it is the absence of the other two.
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MNT_RELATIME;
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNT_NOATIME;
		break;
	case MOUNT_ATTR_STRICTATIME:
		break;
	default:
		return -EINVAL;
	}
	return mnt_flags;
}

// Under the context's user-interface mutex: the mount of the superblock the context made,
// alone in a fresh anonymous namespace.
static struct file *fsmount_locked(struct fs_context *fc, int mnt_flags)
{
	// The root is set once the context has made its superblock; before that there is nothing to
	// mount.
	if (!fc->root)
		return (struct file *)ERR_PTR(-EINVAL);
	// May add lock bits to mnt_flags, so it has to run before the flags are stored in the new
	// mount.
	if (mount_reveals_too_much(fc->root->d_sb, &mnt_flags)) {
		pr_warn("VFS: Mount too revealing\n");
		return (struct file *)ERR_PTR(-EPERM);
	}
	// Refuses a context in any other phase with EBUSY, such as one that is not ready for its mount
	// yet.
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		return (struct file *)ERR_PTR(-EBUSY);
	if ((fc->sb_flags & SB_MANDLOCK) && !may_mandlock())
		return (struct file *)ERR_PTR(-EPERM);

	struct vfsmount *newmount = vfs_create_mount(fc);
	if (IS_ERR(newmount))
		return (struct file *)newmount;
	newmount->mnt_flags = mnt_flags;
	fs_context_clean(fc);
	// On success the anonymous namespace holds the mount, and dissolving the tree releases both.
	// On failure the mount is still ours to drop.
	struct mnt_namespace *ns = create_mnt_ns(newmount);
	if (IS_ERR(ns)) {
		mntput(newmount);
		return (struct file *)ns;
	}
	return detached_tree_file(real_mount(newmount), fc->cred);
}

SYSCALL_DEFINE3(fsmount, int, fs_fd, unsigned int, flags, unsigned int, attr_flags)
{
	if (!may_mount())
		return -EPERM;
	if (flags & ~FSMOUNT_CLOEXEC)
		return -EINVAL;
	int mnt_flags = mount_attr_to_mnt_flags(attr_flags);
	if (mnt_flags < 0)
		return mnt_flags;

	struct fd f = fdget((unsigned int)fs_fd);
	if (!f.file)
		return -EBADF;
	long ret = -EINVAL;
	// The operations table is what proves the descriptor is a file system context; only then may
	// private_data be read as one.
	if (f.file->f_op == &fscontext_fops) {
		struct fs_context *fc = (struct fs_context *)f.file->private_data;
		ret = mutex_lock_interruptible(&fc->uapi_mutex);
		if (!ret) {
			struct file *file = fsmount_locked(fc, mnt_flags);
			mutex_unlock(&fc->uapi_mutex);
			ret = PTR_ERR(file);
			if (!IS_ERR(file)) {
				// Here the descriptor comes after the file. If none is free, fput is the last
				// close and dissolves the tree, and the negative fd becomes the result.
				int fd = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
				if (fd < 0)
					fput(file);
				else
					fd_install((unsigned int)fd, file);
				ret = fd;
			}
		}
	}
	fdput(f);
	return ret;
}

// How move_mount looks one side up: links and automounts followed and an empty path taken
// only when asked.
static int move_mount_lookup(int dfd, const char __user *name, unsigned int flags, unsigned int symlinks,
			     unsigned int automounts, unsigned int empty, struct path *path)
{
	// Each side of move_mount has its own three flag bits. The caller passes those of its side, so
	// one function serves both.
	unsigned int lookup_flags = 0;
	if (flags & symlinks)
		lookup_flags |= LOOKUP_FOLLOW;
	if (flags & automounts)
		lookup_flags |= LOOKUP_AUTOMOUNT;
	if (flags & empty)
		lookup_flags |= LOOKUP_EMPTY;
	return user_path_at(dfd, name, lookup_flags, path);
}

SYSCALL_DEFINE5(move_mount, int, from_dfd, const char __user *, from_pathname, int, to_dfd,
		const char __user *, to_pathname, unsigned int, flags)
{
	struct path from_path, to_path;
	int ret;

	if (!may_mount())
		return -EPERM;
	if (flags & ~MOVE_MOUNT__MASK)
		return -EINVAL;
	// An empty path with the descriptor from open_tree or fsmount names the detached tree itself,
	// which is how such a tree gets attached.
	ret = move_mount_lookup(from_dfd, from_pathname, flags, MOVE_MOUNT_F_SYMLINKS, MOVE_MOUNT_F_AUTOMOUNTS,
				MOVE_MOUNT_F_EMPTY_PATH, &from_path);
	if (ret < 0)
		return ret;
	ret = move_mount_lookup(to_dfd, to_pathname, flags, MOVE_MOUNT_T_SYMLINKS, MOVE_MOUNT_T_AUTOMOUNTS,
				MOVE_MOUNT_T_EMPTY_PATH, &to_path);
	if (ret < 0)
		goto out_from;
	ret = security_move_mount(&from_path, &to_path);
	// Shares its checks with MS_MOVE. Once a detached tree is attached it belongs to the target's
	// namespace, so closing its descriptor later no longer dissolves it.
	if (!ret)
		ret = mount_move(&from_path, &to_path);
	path_put(&to_path);
out_from:
	path_put(&from_path);
	return ret;
}
