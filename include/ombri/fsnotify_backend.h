/* The file-event bus behind the VFS senders: groups (listeners) with their event queues,
 * marks that attach a group to an inode, a mount or a superblock, and the per-object
 * connectors that hold the marks. The event path walks connector lists under one SRCU read
 * section; marks and connectors are freed only after a grace period of it. */
#ifndef OMBRI_FSNOTIFY_BACKEND_H
#define OMBRI_FSNOTIFY_BACKEND_H

#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/refcount.h>
#include <ombri/spinlock.h>
#include <ombri/srcu.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/idr.h>

// Senders call the bus with an event mask and a data pointer, and it reaches groups through the
// marks on the objects concerned. A mark sits where two lists cross: its group's, and that of the
// connector belonging to one inode, mount or superblock. A group answers through its ops table,
// either deciding at once or queueing an event for a later reader. The inline helpers at the end
// fix the object type to inode, so callers need not handle the connector slot themselves.
struct fasync_struct;
struct ucounts;
struct mem_cgroup;
struct qstr;
struct path;
struct vfsmount;

#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_ATTRIB 0x00000004
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_MOVED_FROM 0x00000040
#define FS_MOVED_TO 0x00000080
#define FS_CREATE 0x00000100
#define FS_DELETE 0x00000200
#define FS_DELETE_SELF 0x00000400
#define FS_MOVE_SELF 0x00000800
#define FS_OPEN_EXEC 0x00001000
#define FS_UNMOUNT 0x00002000
#define FS_Q_OVERFLOW 0x00004000
#define FS_IN_IGNORED 0x00008000
#define FS_OPEN_PERM 0x00010000
#define FS_ACCESS_PERM 0x00020000
#define FS_OPEN_EXEC_PERM 0x00040000
#define FS_EXCL_UNLINK 0x04000000
#define FS_EVENT_ON_CHILD 0x08000000
#define FS_DN_RENAME 0x10000000
#define FS_DN_MULTISHOT 0x20000000
// Qualifies another event and is no event by itself: senders OR it in when the object is a
// directory, and ALL_FSNOTIFY_EVENTS leaves it out.
#define FS_ISDIR 0x40000000
// The top bit makes this constant unsigned, so masks have to travel in u32; a signed int cannot
// represent the value.
#define FS_IN_ONESHOT 0x80000000

#define FS_MOVE (FS_MOVED_FROM | FS_MOVED_TO)
#define ALL_FSNOTIFY_PERM_EVENTS (FS_OPEN_PERM | FS_ACCESS_PERM | FS_OPEN_EXEC_PERM)
// Works out to 0x0007103f. Create, delete and move are absent because senders address those to the
// directory itself, with the entry's name, and not through the parent's copy of a child's event.
#define FS_EVENTS_POSS_ON_CHILD                                                                        \
	(ALL_FSNOTIFY_PERM_EVENTS | FS_ACCESS | FS_MODIFY | FS_ATTRIB | FS_CLOSE_WRITE | FS_CLOSE_NOWRITE | \
	 FS_OPEN | FS_OPEN_EXEC)
// Bits 0 to 18, FS_ACCESS through FS_OPEN_EXEC_PERM, plus FS_DN_RENAME at 0x10000000. The flags
// that only modify a watch, such as FS_EVENT_ON_CHILD and FS_IN_ONESHOT, stay out. A new event bit
// has to be added here by hand, since the value is a literal.
#define ALL_FSNOTIFY_EVENTS 0x1007ffffu

enum fsnotify_obj_type {
	FSNOTIFY_OBJ_TYPE_INODE,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT,
	FSNOTIFY_OBJ_TYPE_SB,
	FSNOTIFY_OBJ_TYPE_COUNT,
	// Shares the value 3 with COUNT, so a detached connector's type matches no real object type
	// and must not index an array sized by COUNT.
	FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT
};

#define FSNOTIFY_OBJ_TYPE_INODE_FL (1U << FSNOTIFY_OBJ_TYPE_INODE)
#define FSNOTIFY_OBJ_TYPE_VFSMOUNT_FL (1U << FSNOTIFY_OBJ_TYPE_VFSMOUNT)
#define FSNOTIFY_OBJ_TYPE_SB_FL (1U << FSNOTIFY_OBJ_TYPE_SB)
// With three object types this is (1 << 3) - 1 = 7, so a type added before COUNT is included
// automatically.
#define FSNOTIFY_OBJ_ALL_TYPES_MASK ((1U << FSNOTIFY_OBJ_TYPE_COUNT) - 1)

// Tells a handler what the untyped data pointer is: the senders pass a struct path with PATH and a
// struct inode with INODE. A wrong tag would make the handler read one structure as the other.
enum {
	FSNOTIFY_EVENT_NONE = 0,
	FSNOTIFY_EVENT_PATH = 1,
	FSNOTIFY_EVENT_INODE = 2,
};

#define FS_PRIO_0 0
#define FS_PRIO_1 1
#define FS_PRIO_2 2

struct fsnotify_group;
struct fsnotify_event;
struct fsnotify_mark;
struct fsnotify_iter_info;

struct fsnotify_ops {
	// For permission events the returned error can become the answer to the open or read; most
	// other senders discard it. file_name is null when the event concerns the object itself, and
	// cookie is nonzero only to pair the two halves of a rename.
	int (*handle_event)(struct fsnotify_group *group, struct inode *inode, u32 mask, const void *data,
			    int data_type, const struct qstr *file_name, u32 cookie,
			    struct fsnotify_iter_info *iter_info);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

// The common head of a queued event: list links it into its group's notification_list, and
// objectid identifies the object it is about.
struct fsnotify_event {
	struct list_head list;
	unsigned long objectid;
};

struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr idr;
	struct ucounts *ucounts;
};

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	refcount_t refcnt;
	spinlock_t notification_lock; // leaf: nothing is taken under it
	struct list_head notification_list;
	struct wait_queue_head notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;
	bool shutdown;
	struct mutex mark_mutex; // before a mark's lock, before a connector's lock
	atomic_t num_marks;
	atomic_t user_waits;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	struct mem_cgroup *memcg; // none: charging waits for memory cgroups
	// Both members share storage, so a group uses one or the other: writing private_ on a group
	// that uses inotify_data would overwrite its lock.
	union {
		void *private_;
		struct inotify_group_private_data inotify_data;
	};
};

#define FSNOTIFY_CONN_FLAG_HAS_FSID 0x01

typedef struct fsnotify_mark_connector *fsnotify_connp_t;

// One object's list of marks. type says which kind of object the connector serves, which is needed
// because obj is only the address of a pointer slot and does not reveal what contains it.
struct fsnotify_mark_connector {
	spinlock_t lock;
	unsigned short type;
	unsigned short flags;
	__u32 fsid[2];
	// obj and destroy_next overlap: once the connector is chained for destruction, obj no longer
	// holds an address and must not be followed.
	union {
		fsnotify_connp_t *obj;
		struct fsnotify_mark_connector *destroy_next;
	};
	struct hlist_head list;
};

#define FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY 0x01
// ALIVE and ATTACHED are separate bits because detaching a mark and freeing it are separate calls;
// one state must not be inferred from the other.
#define FSNOTIFY_MARK_FLAG_ALIVE 0x02
#define FSNOTIFY_MARK_FLAG_ATTACHED 0x04

// Joined to its group by g_list and to the object's connector by obj_list, so removal has to deal
// with both lists. refcnt lets a holder keep using the mark after it has left them.
struct fsnotify_mark {
	__u32 mask;
	refcount_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock;
	struct hlist_node obj_list;
	struct fsnotify_mark_connector *connector;
	__u32 ignored_mask;
	unsigned int flags;
};

// Carries one event's walk: at most one mark per object type. srcu_idx is the value that
// srcu_read_lock returned, and the matching unlock needs the same one.
struct fsnotify_iter_info {
	struct fsnotify_mark *marks[FSNOTIFY_OBJ_TYPE_COUNT];
	unsigned int report_mask;
	int srcu_idx;
};

static inline struct fsnotify_mark *fsnotify_iter_inode_mark(struct fsnotify_iter_info *iter_info)
{
	// The report bit decides, not the pointer: marks[] may hold an entry that does not belong to
	// the group being told, and that has to read as no mark.
	return (iter_info->report_mask & FSNOTIFY_OBJ_TYPE_INODE_FL) ? iter_info->marks[FSNOTIFY_OBJ_TYPE_INODE]
								      : NULL;
}

static inline struct fsnotify_mark *fsnotify_iter_vfsmount_mark(struct fsnotify_iter_info *iter_info)
{
	return (iter_info->report_mask & FSNOTIFY_OBJ_TYPE_VFSMOUNT_FL)
		       ? iter_info->marks[FSNOTIFY_OBJ_TYPE_VFSMOUNT]
		       : NULL;
}

extern "C" {

extern struct srcu_struct fsnotify_mark_srcu;

/* Senders (the VFS). */
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const struct qstr *file_name,
	     u32 cookie);
// Reached once fsnotify_parent has seen the parent-watched flag. path is null for events known
// only by dentry. A nonzero result stops fsnotify_path_event before the file's own event is sent.
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
// fsnotify_inoderemove calls this after sending FS_DELETE_SELF; in the reverse order the watchers
// would have lost their marks before hearing of the deletion.
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_sb_delete(struct super_block *sb);
// A rename takes one cookie and sends it with both FS_MOVED_FROM and FS_MOVED_TO, which lets a
// listener match the two.
u32 fsnotify_get_cookie(void);
void fsnotify_refresh_child_flags(struct inode *inode);

/* Groups. */
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

/* The event queue. */
int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *));
void fsnotify_queue_overflow(struct fsnotify_group *group);
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

/* Marks. */
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_mark(struct fsnotify_mark *mark, fsnotify_connp_t *connp, unsigned int type, int allow_dups,
		      __u32 *fsid);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, fsnotify_connp_t *connp, unsigned int type,
			     int allow_dups, __u32 *fsid);
struct fsnotify_mark *fsnotify_find_mark(fsnotify_connp_t *connp, struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int type_mask);
void fsnotify_wait_marks_destroyed(void);
__u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info);
void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info);

int fsnotify_init(void);
}

static inline int fsnotify_add_inode_mark_locked(struct fsnotify_mark *mark, struct inode *inode, int allow_dups)
{
	// Passes the address of the inode's slot rather than its content, so a connector can be
	// installed there for the first mark. Inode marks supply no fsid, hence the NULL.
	return fsnotify_add_mark_locked(mark, (fsnotify_connp_t *)&inode->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE,
					allow_dups, NULL);
}

static inline int fsnotify_add_inode_mark(struct fsnotify_mark *mark, struct inode *inode, int allow_dups)
{
	return fsnotify_add_mark(mark, (fsnotify_connp_t *)&inode->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE,
				 allow_dups, NULL);
}

static inline struct fsnotify_mark *fsnotify_find_inode_mark(struct inode *inode, struct fsnotify_group *group)
{
	return fsnotify_find_mark((fsnotify_connp_t *)&inode->i_fsnotify_marks, group);
}

static inline void fsnotify_init_event(struct fsnotify_event *event, unsigned long objectid)
{
	// Points the node at itself, so an emptiness test on an event not yet queued gives a defined
	// answer.
	INIT_LIST_HEAD(&event->list);
	event->objectid = objectid;
}

// A directory wants its children's events when one of its marks asks for them.
static inline bool fsnotify_inode_watches_children(struct inode *inode)
{
	// Without this flag the directory asked only about itself, even if its mask holds events that
	// children can raise.
	if (!(inode->i_fsnotify_mask & FS_EVENT_ON_CHILD))
		return false;
	// The flag alone is not enough. A mask of 0x08000100 (on-child and create) gives 0, so false;
	// 0x08000002 (on-child and modify) gives 2, so true.
	return inode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD;
}

#endif
