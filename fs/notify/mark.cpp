// Marks and connectors. A mark ties a group to an object; the object's connector holds its
// marks in one list sorted by group order and keeps an inode pinned while it has any. The
// event path walks the lists without locks under the SRCU domain, so a mark leaves its list
// under the connector's lock and both are freed by reapers only after a grace period; the
// mark reaper waits a jiffy so that several marks share one grace period.
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/ratelimit.h>
#include <ombri/slab.h>
#include <ombri/srcu.h>
#include <ombri/wait_bit.h>
#include <ombri/workqueue.h>

#include "../mount_internal.h"
#include "fsnotify_internal.h"

// Carries a mark through its life. fsnotify_init_mark gives it one reference and its group;
// fsnotify_add_mark_locked puts it on the group's list and the object's; fsnotify_detach_mark
// takes it off the group's list and fsnotify_free_mark tells the backend once. It leaves the
// object's list only when fsnotify_put_mark drops the last reference, and the object loses its
// connector with the last mark or in fsnotify_destroy_object_marks. Locks nest as mark_mutex, then
// the mark's lock, then the connector's.
struct kmem_cache *fsnotify_mark_connector_cachep;

static DEFINE_SPINLOCK(fsnotify_destroy_lock); // leaf
static LIST_HEAD(fsnotify_mark_destroy_list);
static struct fsnotify_mark_connector *fsnotify_conn_destroy_list;

static void fsnotify_mark_reaper(struct work_struct *work);
static void fsnotify_connector_reaper(struct work_struct *work);
static struct delayed_work reaper_work;
static DECLARE_WORK(connector_reaper_work, fsnotify_connector_reaper);
static bool reapers_ready;

static void fsnotify_reapers_init(void)
{
	if (reapers_ready)
		return;
	INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_reaper);
	reapers_ready = true;
}

// obj is the address of the field inside the inode that points to the connector, so this needs a
// connector of inode type that is still attached.
static struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn)
{
	return container_of((void **)conn->obj, struct inode, i_fsnotify_marks);
}

static __u32 *fsnotify_conn_mask_p(struct fsnotify_mark_connector *conn)
{
	switch (conn->type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &fsnotify_conn_inode(conn)->i_fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &container_of((void **)conn->obj, struct mount_node, fsnotify_marks)->fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &container_of((void **)conn->obj, struct super_block, s_fsnotify_marks)->s_fsnotify_mask;
	}
	return NULL;
}

__u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn)
{
	if (WARN_ON(conn->type >= FSNOTIFY_OBJ_TYPE_COUNT))
		return 0;
	return *fsnotify_conn_mask_p(conn);
}

static void __fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	// A connector whose object has let go has no mask left to update.
	if (!conn->obj || conn->type >= FSNOTIFY_OBJ_TYPE_COUNT)
		return;
	__u32 new_mask = 0;
	struct fsnotify_mark *mark;
	// The result is the union of the attached marks' masks; a mark that is detached but still
	// referenced stays on the list without counting.
	hlist_for_each_entry(mark, &conn->list, obj_list)
		if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)
			new_mask |= mark->mask;
	WRITE_ONCE(*fsnotify_conn_mask_p(conn), new_mask);
}

void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn)
{
	if (!conn)
		return;
	spin_lock(&conn->lock);
	__fsnotify_recalc_mask(conn);
	spin_unlock(&conn->lock);
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE)
		fsnotify_refresh_child_flags(fsnotify_conn_inode(conn));
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
	WARN_ON_ONCE(!refcount_read(&mark->refcnt));
	refcount_inc(&mark->refcnt);
}

static void fsnotify_mark_final_free(struct fsnotify_mark *mark)
{
	// Read first, since the mark is gone after free_mark. The mark's reference to the group goes
	// last because group->ops is needed for the call.
	struct fsnotify_group *group = mark->group;
	if (WARN_ON_ONCE(!group))
		return;
	group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

// Connector lock held, the list empty: the object forgets its connector. Returns the inode
// to release once the lock is dropped (or NULL).
static struct inode *fsnotify_conn_detach_object(struct fsnotify_mark_connector *conn)
{
	struct inode *inode = NULL;
	// fsnotify_destroy_object_marks got here first; the last mark to go then has just the
	// connector to free.
	if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
		return NULL;
	if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
		inode = fsnotify_conn_inode(conn);
		inode->i_fsnotify_mask = 0;
		// Counted on the superblock until fsnotify_release_object has done its iput.
		atomic_long_inc(&inode->i_sb->s_fsnotify_inode_refs);
	} else if (conn->type < FSNOTIFY_OBJ_TYPE_COUNT) {
		*fsnotify_conn_mask_p(conn) = 0;
	}
	// Clearing the pointer stops new look-ups; the DETACHED type turns away one that read the
	// pointer earlier and is waiting for the lock.
	rcu_assign_pointer(*conn->obj, (struct fsnotify_mark_connector *)NULL);
	conn->obj = NULL;
	conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
	return inode;
}

static void fsnotify_release_object(struct inode *inode)
{
	if (!inode)
		return;
	// Read before iput, after which the inode may be gone.
	struct super_block *sb = inode->i_sb;
	iput(inode);
	if (atomic_long_dec_and_test(&sb->s_fsnotify_inode_refs))
		wake_up_var(&sb->s_fsnotify_inode_refs);
}

static void fsnotify_queue_connector_free(struct fsnotify_mark_connector *conn)
{
	spin_lock(&fsnotify_destroy_lock);
	conn->destroy_next = fsnotify_conn_destroy_list;
	fsnotify_conn_destroy_list = conn;
	spin_unlock(&fsnotify_destroy_lock);
	queue_work(system_unbound_wq, &connector_reaper_work);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
	if (!conn) {
		// Without a connector the mark was never on an object's list, so no walker can be on it
		// and it is freed at once.
		if (refcount_dec_and_test(&mark->refcnt))
			fsnotify_mark_final_free(mark);
		return;
	}
	// The lock is taken only for the last reference. A mark found on the list under that lock
	// therefore has a count above 0, which lets fsnotify_find_mark take a reference.
	if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
		return;
	hlist_del_init_rcu(&mark->obj_list);
	struct inode *inode = NULL;
	bool free_conn = false;
	if (hlist_empty(&conn->list)) {
		inode = fsnotify_conn_detach_object(conn);
		free_conn = true;
	} else {
		__fsnotify_recalc_mask(conn);
	}
	WRITE_ONCE(mark->connector, (struct fsnotify_mark_connector *)NULL);
	spin_unlock(&conn->lock);
	// Outside the lock, because iput may sleep.
	fsnotify_release_object(inode);
	if (free_conn)
		fsnotify_queue_connector_free(conn);

	fsnotify_reapers_init();
	spin_lock(&fsnotify_destroy_lock);
	// g_list is free for reuse: the mark was taken off its group's list before that list's
	// reference was dropped.
	list_add(&mark->g_list, &fsnotify_mark_destroy_list);
	spin_unlock(&fsnotify_destroy_lock);
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

static void fsnotify_connector_reaper(struct work_struct *)
{
	spin_lock(&fsnotify_destroy_lock);
	struct fsnotify_mark_connector *conn = fsnotify_conn_destroy_list;
	// The list is taken whole before the wait, so the grace period covers each connector on it;
	// later ones wait for the next run.
	fsnotify_conn_destroy_list = NULL;
	spin_unlock(&fsnotify_destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	while (conn) {
		struct fsnotify_mark_connector *free = conn;
		conn = conn->destroy_next;
		kmem_cache_free(fsnotify_mark_connector_cachep, free);
	}
}

static void fsnotify_mark_reaper(struct work_struct *)
{
	LIST_HEAD(private_destroy_list);
	spin_lock(&fsnotify_destroy_lock);
	list_splice_init(&fsnotify_mark_destroy_list, &private_destroy_list);
	spin_unlock(&fsnotify_destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	struct fsnotify_mark *mark, *next;
	list_for_each_entry_safe(mark, next, &private_destroy_list, g_list)
	{
		list_del_init(&mark->g_list);
		fsnotify_mark_final_free(mark);
	}
}

void fsnotify_wait_marks_destroyed(void)
{
	// The work must be set up even if no mark was ever freed. flush_delayed_work runs a pending
	// reaper without waiting out its delay.
	fsnotify_reapers_init();
	flush_delayed_work(&reaper_work);
}

void fsnotify_detach_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;
	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
	spin_lock(&mark->lock);
	// The flag lets one caller through, so the list's reference is dropped only once.
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	atomic_dec(&group->num_marks);
	// The reference of the group's list.
	fsnotify_put_mark(mark);
}

void fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct fsnotify_group *group = mark->group;
	spin_lock(&mark->lock);
	if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
	spin_unlock(&mark->lock);
	// Called with neither the mark's lock nor mark_mutex held: inotify's callback can come back
	// into fsnotify_destroy_mark for a one-shot watch, and that takes both.
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	mutex_lock(&group->mark_mutex);
	fsnotify_detach_mark(mark);
	mutex_unlock(&group->mark_mutex);
	// The group list's reference is gone by now, so something else must keep the mark in memory.
	fsnotify_free_mark(mark);
}

// The object's connector with its lock held, or NULL when it has none (or only a detached one).
static struct fsnotify_mark_connector *fsnotify_conn_grab(fsnotify_connp_t *connp)
{
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	struct fsnotify_mark_connector *conn = srcu_dereference(*connp, &fsnotify_mark_srcu);
	if (conn) {
		spin_lock(&conn->lock);
		if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED) {
			spin_unlock(&conn->lock);
			conn = NULL;
		}
	}
	// SRCU covers the gap between reading the pointer and getting the lock; from then on the lock
	// keeps the connector, which is given up for freeing only under it.
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return conn;
}

static int fsnotify_conn_attach(fsnotify_connp_t *connp, unsigned int type, __u32 *fsid)
{
	auto *conn = (struct fsnotify_mark_connector *)kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL);
	if (!conn)
		return -ENOMEM;
	spin_lock_init(&conn->lock);
	INIT_HLIST_HEAD(&conn->list);
	conn->type = (unsigned short)type;
	conn->obj = connp;
	if (fsid) {
		conn->fsid[0] = fsid[0];
		conn->fsid[1] = fsid[1];
		conn->flags = FSNOTIFY_CONN_FLAG_HAS_FSID;
	} else {
		conn->fsid[0] = conn->fsid[1] = 0;
		conn->flags = 0;
	}
	// The connector's hold on the inode, given back through fsnotify_conn_detach_object and
	// fsnotify_release_object.
	struct inode *inode = NULL;
	if (type == FSNOTIFY_OBJ_TYPE_INODE)
		inode = igrab(container_of((void **)connp, struct inode, i_fsnotify_marks));
	// Another connector may have won the race; ours goes then.
	if (cmpxchg(connp, (struct fsnotify_mark_connector *)NULL, conn)) {
		if (inode)
			iput(inode);
		kmem_cache_free(fsnotify_mark_connector_cachep, conn);
	}
	// Also 0 after a lost race: fsnotify_add_mark_list looks again and uses the connector it
	// finds.
	return 0;
}

static int fsnotify_add_mark_list(struct fsnotify_mark *mark, fsnotify_connp_t *connp, unsigned int type,
				  int allow_dups, __u32 *fsid)
{
	if (WARN_ON(type >= FSNOTIFY_OBJ_TYPE_COUNT))
		return -EINVAL;
	if (fsid && WARN_ON_ONCE(!fsid[0] && !fsid[1]))
		return -ENODEV;
	int err = 0;
	struct fsnotify_mark_connector *conn;
	for (;;) {
		spin_lock(&mark->lock);
		conn = fsnotify_conn_grab(connp);
		if (conn)
			break;
		// Dropped because fsnotify_conn_attach allocates and may sleep. The loop repeats if the
		// connector is detached again before it is grabbed.
		spin_unlock(&mark->lock);
		err = fsnotify_conn_attach(connp, type, fsid);
		if (err)
			return err;
	}
	if (fsid && !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID)) {
		conn->fsid[0] = fsid[0];
		conn->fsid[1] = fsid[1];
		// Keeps the two words ahead of the flag that declares them valid.
		smp_wmb();
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_FSID;
	} else if (fsid && (conn->fsid[0] != fsid[0] || conn->fsid[1] != fsid[1])) {
		pr_warn_ratelimited("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n",
				    "fsnotify_add_mark_list", conn->type, fsid[0], fsid[1], conn->fsid[0],
				    conn->fsid[1]);
		err = -EXDEV;
		goto out;
	}

	if (hlist_empty(&conn->list)) {
		hlist_add_head_rcu(&mark->obj_list, &conn->list);
		goto added;
	}
	{
		struct fsnotify_mark *lmark, *last = NULL;
		hlist_for_each_entry(lmark, &conn->list, obj_list)
		{
			last = lmark;
			// A detached mark of the same group, still listed because someone holds it, does not
			// count as a duplicate.
			if (lmark->group == mark->group && (lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) &&
			    !allow_dups) {
				err = -EEXIST;
				goto out;
			}
			// Stops at the first mark that ranks after the new one or has the same group: priority
			// 1 added to a list of 2, 0 passes 2 and goes in before 0, giving 2, 1, 0.
			if (fsnotify_group_order(lmark->group, mark->group) >= 0) {
				hlist_add_before_rcu(&mark->obj_list, &lmark->obj_list);
				goto added;
			}
		}
		hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
	}
added:
	// Set only on success, so after a failure fsnotify_put_mark takes its path without a
	// connector.
	WRITE_ONCE(mark->connector, conn);
out:
	spin_unlock(&conn->lock);
	spin_unlock(&mark->lock);
	return err;
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, fsnotify_connp_t *connp, unsigned int type,
			     int allow_dups, __u32 *fsid)
{
	struct fsnotify_group *group = mark->group;
	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
	spin_lock(&mark->lock);
	// Set before the mark can be found on the object, or fsnotify_find_mark would pass over it.
	mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	atomic_inc(&group->num_marks);
	fsnotify_get_mark(mark); // for the group's list
	spin_unlock(&mark->lock);

	int ret = fsnotify_add_mark_list(mark, connp, type, allow_dups, fsid);
	if (ret) {
		spin_lock(&mark->lock);
		mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
		list_del_init(&mark->g_list);
		spin_unlock(&mark->lock);
		atomic_dec(&group->num_marks);
		fsnotify_put_mark(mark);
		return ret;
	}
	if (mark->mask)
		fsnotify_recalc_mask(mark->connector);
	return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, fsnotify_connp_t *connp, unsigned int type, int allow_dups,
		      __u32 *fsid)
{
	struct fsnotify_group *group = mark->group;
	mutex_lock(&group->mark_mutex);
	int ret = fsnotify_add_mark_locked(mark, connp, type, allow_dups, fsid);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

struct fsnotify_mark *fsnotify_find_mark(fsnotify_connp_t *connp, struct fsnotify_group *group)
{
	struct fsnotify_mark_connector *conn = fsnotify_conn_grab(connp);
	if (!conn)
		return NULL;
	struct fsnotify_mark *mark;
	hlist_for_each_entry(mark, &conn->list, obj_list)
	{
		if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
			fsnotify_get_mark(mark);
			spin_unlock(&conn->lock);
			return mark;
		}
	}
	spin_unlock(&conn->lock);
	return NULL;
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int type_mask)
{
	LIST_HEAD(clear_list);
	struct list_head *head = &clear_list;
	if (type_mask == FSNOTIFY_OBJ_ALL_TYPES_MASK) {
		head = &group->marks_list;
	} else {
		struct fsnotify_mark *mark, *next;
		mutex_lock(&group->mark_mutex);
		// The chosen marks move to a private list through the same link, so fsnotify_detach_mark
		// can take them off either list.
		list_for_each_entry_safe(mark, next, &group->marks_list, g_list)
		{
			if ((1U << mark->connector->type) & type_mask)
				list_move(&mark->g_list, &clear_list);
		}
		mutex_unlock(&group->mark_mutex);
	}
	for (;;) {
		// Taken anew for each mark, and the list read from its head again, since the backend
		// callback runs unlocked and others may remove marks meanwhile.
		mutex_lock(&group->mark_mutex);
		if (list_empty(head)) {
			mutex_unlock(&group->mark_mutex);
			break;
		}
		struct fsnotify_mark *mark = list_first_entry(head, struct fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		mutex_unlock(&group->mark_mutex);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_destroy_object_marks(fsnotify_connp_t *connp)
{
	// The common case, an object nobody watches, takes no lock.
	if (!READ_ONCE(*connp))
		return;
	struct fsnotify_mark_connector *conn = fsnotify_conn_grab(connp);
	if (!conn)
		return;
	// The reference held on the mark last visited keeps the connector alive while unlocked.
	struct fsnotify_mark *old_mark = NULL;
	struct hlist_node *node = conn->list.first;
	while (node) {
		struct fsnotify_mark *mark = hlist_entry(node, struct fsnotify_mark, obj_list);
		// While referenced, the mark stays on the object's list even after its destruction, so its
		// next link can be followed once the lock is back.
		fsnotify_get_mark(mark);
		spin_unlock(&conn->lock);
		if (old_mark)
			fsnotify_put_mark(old_mark);
		old_mark = mark;
		fsnotify_destroy_mark(mark, mark->group);
		spin_lock(&conn->lock);
		node = mark->obj_list.next;
	}
	// Marks still referenced elsewhere stay on the list; the object lets go regardless.
	struct inode *inode = fsnotify_conn_detach_object(conn);
	spin_unlock(&conn->lock);
	if (old_mark)
		fsnotify_put_mark(old_mark);
	fsnotify_release_object(inode);
}

void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
	// Clears the whole mark, so fields such as mask must be set after this call.
	memset(mark, 0, sizeof(*mark));
	spin_lock_init(&mark->lock);
	refcount_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_HLIST_NODE(&mark->obj_list);
	fsnotify_get_group(group);
	mark->group = group;
}

static bool fsnotify_try_pin_mark(struct fsnotify_mark *mark)
{
	if (!mark)
		return true;
	// SRCU keeps the mark's memory but not its count, which may already be 0.
	if (!refcount_inc_not_zero(&mark->refcnt))
		return false;
	spin_lock(&mark->lock);
	if (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) {
		// Raised under the same lock that fsnotify_detach_mark clears the flag under, so a group
		// teardown that has detached its marks sees the pin and waits for it.
		atomic_inc(&mark->group->user_waits);
		spin_unlock(&mark->lock);
		return true;
	}
	spin_unlock(&mark->lock);
	fsnotify_put_mark(mark);
	return false;
}

static void fsnotify_unpin_mark(struct fsnotify_mark *mark)
{
	if (!mark)
		return;
	struct fsnotify_group *group = mark->group;
	// Done before user_waits falls, so that a mark losing its last reference here is already with
	// the reaper when fsnotify_destroy_group goes on.
	fsnotify_put_mark(mark);
	if (atomic_dec_and_test(&group->user_waits) && group->shutdown)
		wake_up(&group->notification_waitq);
}

// Enter with the SRCU read lock held. On true it has been released and fsnotify_finish_user_wait
// must follow; on false it is still held and no pin is left.
bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info)
{
	int type;
	for (type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		if (!fsnotify_try_pin_mark(iter_info->marks[type]))
			goto fail;
	}
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
	return true;
fail:
	// Unpins just the slots before the one that failed: a failure at type 2 undoes 1 and 0.
	for (type--; type >= 0; type--)
		fsnotify_unpin_mark(iter_info->marks[type]);
	return false;
}

void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info)
{
	// Taken before the unpinning, so that the marks' memory and links outlast the dropped
	// references.
	iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	for (int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++)
		fsnotify_unpin_mark(iter_info->marks[type]);
}
