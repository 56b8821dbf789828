// Mount name spaces made after boot: the copy a task gets with CLONE_NEWNS, the anonymous
// namespace of a detached tree, a subtree looked up below a private mount, and the
// operations through which setns and namespace files reach a namespace.
#include "mount_internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fs_struct.h>
#include <ombri/namei.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_ns.h>
#include <ombri/sched.h>
#include <ombri/task.h>
#include <uapi/ombri/sched.h>

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs)
{
	if (!(flags & CLONE_NEWNS)) {
		// Tasks made before the first namespace exists share the lack of one.
		if (ns)
			get_mnt_ns(ns);
		return ns;
	}
	if (!ns)
		return (struct mnt_namespace *)ERR_PTR(-EINVAL);

	struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns, false);
	if (IS_ERR(new_ns))
		return new_ns;

	namespace_lock();
	int copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
	// A less privileged owner gets slaves of what was shared, so its mounts do not reach
	// back into ours, and a tree whose pieces it cannot take apart.
	if (user_ns != ns->user_ns)
		copy_flags |= CL_SHARED_TO_SLAVE;
	struct mount_node *old = ns->root;
	struct mount_node *copy = mount_copy_tree(old, old->vfs.mnt_root, copy_flags);
	if (IS_ERR(copy)) {
		namespace_unlock_release();
		free_mnt_ns(new_ns);
		return (struct mnt_namespace *)copy;
	}
	if (user_ns != ns->user_ns) {
		lock_mount_hash();
		lock_mnt_tree(copy);
		unlock_mount_hash();
	}
	new_ns->root = copy;
	// The copies are chained on their first member's link: the namespace's head joins it.
	list_add_tail(&new_ns->mount_list, &copy->ns_link);

	// Both trees in step; old mounts the copy left out (unbindable ones) are passed by.
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount_node *p = old, *q = copy;
	while (p) {
		q->ns = new_ns;
		new_ns->mounts++;
		if (new_fs) {
			if (&p->vfs == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->vfs);
				rootmnt = &p->vfs;
			}
			if (&p->vfs == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->vfs);
				pwdmnt = &p->vfs;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, copy);
		if (!q)
			break;
		while (p->vfs.mnt_root != q->vfs.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock_release();

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	return new_ns;
}

struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
	struct mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns, true);
	if (IS_ERR(new_ns))
		return new_ns;
	struct mount_node *mnt = real_mount(m);
	mnt->ns = new_ns;
	new_ns->root = mnt;
	new_ns->mounts++;
	list_add(&mnt->ns_link, &new_ns->mount_list);
	return new_ns;
}

struct dentry *mount_subtree(struct vfsmount *m, const char *name)
{
	struct mnt_namespace *ns = create_mnt_ns(m);
	if (IS_ERR(ns)) {
		mntput(m);
		return (struct dentry *)ns;
	}
	struct path path;
	// Automounts below the subtree land in the private namespace and go with it.
	int err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
	put_mnt_ns(ns);
	if (err)
		return (struct dentry *)ERR_PTR(err);

	// The mount is gone from every tree; the superblock stays through an active reference.
	struct super_block *s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}

// --- the "mnt" namespace operations ---

static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns)
{
	return container_of(ns, struct mnt_namespace, ns);
}

static struct ns_common *mnt_ns_get(struct task_struct *task)
{
	struct ns_common *ns = nullptr;

	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy && nsproxy->mnt_ns) {
		ns = &nsproxy->mnt_ns->ns;
		get_mnt_ns(nsproxy->mnt_ns);
	}
	task_unlock(task);
	return ns;
}

static void mnt_ns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static int mnt_ns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
	struct path root;
	int err;

	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	if (is_anon_ns(mnt_ns))
		return -EINVAL;
	// A root shared with other tasks would move theirs too.
	if (fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	old_mnt_ns = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;

	err = vfs_path_lookup(mnt_ns->root->vfs.mnt_root, &mnt_ns->root->vfs, "/", LOOKUP_DOWN, &root);
	if (err) {
		nsproxy->mnt_ns = old_mnt_ns;
		put_mnt_ns(mnt_ns);
		return err;
	}
	if (old_mnt_ns)
		put_mnt_ns(old_mnt_ns);

	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

static struct user_namespace *mnt_ns_owner(struct ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNS,
	.get = mnt_ns_get,
	.put = mnt_ns_put,
	.install = mnt_ns_install,
	.owner = mnt_ns_owner,
	.get_parent = nullptr,
};
