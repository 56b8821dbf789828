/* Mount name spaces: a tree of mounts with its own root, shared by the tasks whose
 * namespace set names it. */
#ifndef OMBRI_MNT_NAMESPACE_H
#define OMBRI_MNT_NAMESPACE_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/utsname.h>
#include <ombri/wait.h>

struct mount_node;
struct user_namespace;
struct ucounts;
struct fs_struct;
struct vfsmount;
struct dentry;

struct mnt_namespace {
	atomic_t count;
	struct ns_common ns;
	struct mount_node *root;
	struct list_head mount_list;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	u64 seq;             /* creation sequence; 0 for an anonymous (detached) tree */
	wait_queue_head_t poll;
	u64 event;
	unsigned int mounts;
	unsigned int pending_mounts;
};

__BEGIN_DECLS
void put_mnt_ns(struct mnt_namespace *ns);
/* The namespace a new task or an unsharing one gets: ns itself (one more reference) without
 * CLONE_NEWNS, else a copy of its whole tree onto which new_fs's root and cwd move. */
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs);
/* An anonymous namespace holding mnt alone; it takes the caller's reference on mnt. */
struct mnt_namespace *create_mnt_ns(struct vfsmount *mnt);
/* The dentry of name below mnt, with an active reference on its superblock and s_umount
 * held for writing; mnt's reference is consumed, the mount itself goes away. */
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
__END_DECLS

static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }

#endif
