/* The full mount record and what the VFS files (mount trees, propagation, mount calls, the
 * path walk, path strings) share about it.
 *
 * Lock order: the mount-point inode's lock → namespace_rwsem → mount_seqlock → a dentry's
 * d_lock. A superblock's s_umount is taken outside namespace_rwsem and never under
 * mount_seqlock. */
#ifndef FS_MOUNT_INTERNAL_H
#define FS_MOUNT_INTERNAL_H

#include <ombri/err.h>
#include <ombri/mount.h>
#include <ombri/mnt_namespace.h>
#include <ombri/list.h>
#include <ombri/llist.h>
#include <ombri/task_work.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/seqlock.h>
#include <ombri/dcache.h>

struct mnt_pcp {
	int ref_count;
	int writers;
};

struct mountpoint_entry {
	struct hlist_node hash_node;
	struct dentry *dentry;  /* referenced */
	struct hlist_head mounts;
	int count;
};

struct mount_node {
	struct hlist_node hash_node;
	struct mount_node *parent;          /* itself when not attached */
	struct dentry *mountpoint_dentry;   /* its own root when not attached */
	struct vfsmount vfs;
	union {
		struct rcu_head rcu_head;
		struct llist_node free_link;
	};
	struct mnt_pcp __percpu *pcpu_counts;
	struct list_head children;
	struct list_head sibling;
	struct list_head sb_link;
	const char *devname;
	struct list_head ns_link;
	struct list_head expiry_link;
	struct list_head peer_link;
	struct list_head slaves;
	struct list_head slave_link;
	struct mount_node *master;
	struct mnt_namespace *ns;
	struct mountpoint_entry *mp;
	union {
		struct hlist_node mp_link;
		struct hlist_node umount_link;
	};
	struct list_head umounting_link;
	void *fsnotify_marks;
	u32 fsnotify_mask;
	int id;
	int group_id;
	int expiry_mark;
	struct hlist_head pins;
	struct hlist_head stuck_children;
	struct callback_head cleanup_work; /* task work of the final release */
};

/* The namespace value of long-term kernel mounts: never in a namespace list. */
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

#define UMOUNT_SYNC 1
#define UMOUNT_PROPAGATE 2
#define UMOUNT_CONNECTED 4

static inline struct mount_node *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount_node, vfs); }
static inline bool mnt_has_parent(const struct mount_node *mnt) { return mnt != mnt->parent; }
static inline bool is_mounted(struct vfsmount *mnt)
{
	struct mnt_namespace *ns = real_mount(mnt)->ns;
	return ns && !IS_ERR(ns);
}
static inline bool is_anon_ns(struct mnt_namespace *ns) { return ns->seq == 0; }
static inline bool IS_MNT_SHARED(const struct mount_node *m) { return m->vfs.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount_node *m) { return m->master != NULL; }
static inline bool IS_MNT_NEW(const struct mount_node *m) { return !m->ns || is_anon_ns(m->ns); }
static inline bool IS_MNT_UNBINDABLE(const struct mount_node *m) { return m->vfs.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const struct mount_node *m) { return m->vfs.mnt_flags & MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount_node *m) { return m->vfs.mnt_flags & MNT_LOCKED; }

__BEGIN_DECLS
extern seqlock_t mount_seqlock;
extern struct rw_semaphore namespace_rwsem;
extern u64 mount_event_counter;
extern struct mnt_namespace *init_mnt_ns_ptr;

/* Whether a locked mount sits on dentry or below it among mnt's children. */
bool has_locked_children(struct mount_node *mnt, struct dentry *dentry);

/* Locks of the trees. namespace_lock/namespace_unlock_release bracket every change. */
void namespace_lock(void);
void namespace_unlock_release(void);
void lock_mount_hash(void);
void unlock_mount_hash(void);
/* Exclusion against other writers without telling lockless readers anything moved. */
void lock_mount_hash_excl(void);
void unlock_mount_hash_excl(void);

int mnt_get_count(struct mount_node *mnt);
void mnt_add_count(struct mount_node *mnt, int n);
/* mntput that keeps an expiry mark this reference's user may just have set. */
void mntput_no_expire(struct mount_node *mnt);
/* Takes a mount off its parent and entry; the entry's reference goes to the caller. */
struct mountpoint_entry *mount_unhash(struct mount_node *mnt);
void mount_attach(struct mount_node *mnt, struct mount_node *parent, struct mountpoint_entry *mp);
struct mount_node *mount_hash_find(struct vfsmount *parent, struct dentry *dentry);
int mount_pin_rcu(struct vfsmount *mnt, unsigned seq);
struct mountpoint_entry *mountpoint_get(struct dentry *dentry);
void mountpoint_put(struct mountpoint_entry *mp);
void mount_set_mountpoint(struct mount_node *parent, struct mountpoint_entry *mp, struct mount_node *child);
void mount_change_mountpoint(struct mount_node *parent, struct mountpoint_entry *mp, struct mount_node *mnt);
void mount_detach_from_parent(struct mount_node *mnt);
struct mount_node *mount_clone(struct mount_node *old, struct dentry *root, int flag);
struct mount_node *mount_copy_tree(struct mount_node *mnt, struct dentry *dentry, int flag);
void mount_umount_tree(struct mount_node *mnt, int how);
int mount_make_readonly(struct mount_node *mnt);
int mount_count_reserve(struct mnt_namespace *ns, struct mount_node *mnt);
int mount_attach_tree(struct mount_node *source, struct mount_node *dest, struct mountpoint_entry *dest_mp,
		      bool moving);
struct mountpoint_entry *mountpoint_lock(struct path *path);
void mountpoint_unlock(struct mountpoint_entry *mp);
int mount_graft(struct mount_node *mnt, struct mount_node *parent, struct mountpoint_entry *mp);
bool path_reachable_from(struct mount_node *mnt, struct dentry *dentry, const struct path *root);
struct mount_node *next_mnt(struct mount_node *p, struct mount_node *root);
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void free_mnt_ns(struct mnt_namespace *ns);
void touch_mnt_namespace(struct mnt_namespace *ns);
/* Locks every mount of a tree handed to a less privileged namespace: its flags and its
 * place over what it covers. */
void lock_mnt_tree(struct mount_node *mnt);
bool check_mnt(struct mount_node *mnt);
int mount_group_id_get(struct mount_node *mnt);
void mount_group_id_put(struct mount_node *mnt);
void mount_tree_set_group_ids_undo(struct mount_node *mnt, struct mount_node *end);
int mount_tree_set_group_ids(struct mount_node *mnt);
void mount_expiry_drop(struct mount_node *mnt);
/* Whether a less privileged namespace's new mount of sb would show more than that namespace
 * already sees; it may lend the new flags the read-only and access-time locks. */
bool mount_reveals_too_much(struct super_block *sb, int *new_mnt_flags);
/* The last close of a detached tree's descriptor: the tree goes unless it was attached. */
void detached_tree_dissolve(struct vfsmount *mnt);

/* Propagation */
void mount_set_propagation(struct mount_node *mnt, int type);
int propagation_attach(struct mount_node *dest_mnt, struct mountpoint_entry *dest_mp, struct mount_node *source_mnt,
		       struct hlist_head *copies);
int propagation_busy(struct mount_node *mnt, int refcnt);
void propagation_unlock(struct mount_node *mnt);
int propagation_umount(struct list_head *list);
void propagation_remount(struct mount_node *mnt);
int dominating_group_id(struct mount_node *mnt, const struct path *root);
struct mount_node *propagation_next(struct mount_node *m, struct mount_node *origin);
__END_DECLS

#endif
