// The event path: an event on an inode (and, through a path, its mount; always its
// superblock) reaches every group that has a mark on one of the three objects. The three
// connector lists share one order of groups, so one merging walk visits each group once with
// all of its marks side by side. Nobody watching costs three pointer tests.
#include <ombri/atomic.h>
#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/init.h>
#include <ombri/panic.h>
#include <ombri/sched.h>
#include <ombri/srcu.h>
#include <ombri/wait_bit.h>

#include "../mount_internal.h"
#include "fsnotify_internal.h"

// Carries inode events to the groups that watch for them and strips marks from inodes, mounts and
// superblocks that are going away. __fsnotify_parent turns a child's event into one on its parent
// directory, carrying the child's name, and hands it to fsnotify. That function filters on the
// masks cached in the objects, then alternates between choosing a group and calling its
// handle_event, all inside one SRCU read section. A flag on each child dentry spares unwatched
// directories the parent lookup and is corrected lazily when found stale.
DEFINE_SRCU(fsnotify_mark_srcu);

static atomic_t fsnotify_cookie_counter;

// The atomic increment gives concurrent callers different values. Counting starts at 1 and repeats
// only after the 32-bit counter wraps.
u32 fsnotify_get_cookie(void) { return (u32)atomic_inc_return(&fsnotify_cookie_counter); }

// Recomputes the flag from the directory's present state, so it serves both to set and to clear.
// The locks nest as inode, then alias dentry, then child dentry.
void fsnotify_refresh_child_flags(struct inode *inode)
{
	if (!S_ISDIR(inode->i_mode))
		return;
	bool watched = fsnotify_inode_watches_children(inode);
	struct dentry *alias;
	spin_lock(&inode->i_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias)
	{
		spin_lock(&alias->d_lock);
		struct dentry *child;
		list_for_each_entry(child, &alias->d_subdirs, d_child)
		{
			if (!child->d_inode)
				continue;
			spin_lock(&child->d_lock);
			if (watched)
				child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
			else
				child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
			spin_unlock(&child->d_lock);
		}
		spin_unlock(&alias->d_lock);
	}
	spin_unlock(&inode->i_lock);
}

// Either argument may stand in for the other: without a dentry the path supplies it, and without a
// path the event carries the child's inode instead.
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
	if (!dentry)
		dentry = path->dentry;
	if (!(dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
		return 0;
	// The reference keeps the parent, and so the inode read from it, in place until the dput at
	// the end, which every branch below must reach.
	struct dentry *parent = dget_parent(dentry);
	struct inode *p_inode = parent->d_inode;
	int ret = 0;
	if (!p_inode) {
		// A parent without an inode watches nothing.
	} else if (!fsnotify_inode_watches_children(p_inode)) {
		// The flag outlived the parent's last child-watching mark: clear it lazily.
		fsnotify_refresh_child_flags(p_inode);
	} else if (mask & p_inode->i_fsnotify_mask & ALL_FSNOTIFY_EVENTS) {
		// A concurrent rename could change the dentry's name while a handler reads it, so the
		// event uses a snapshot held until fsnotify returns.
		struct name_snapshot name;
		take_dentry_name_snapshot(&name, dentry);
		mask |= FS_EVENT_ON_CHILD;
		if (path)
			ret = fsnotify(p_inode, mask, path, FSNOTIFY_EVENT_PATH, &name.name, 0);
		else
			ret = fsnotify(p_inode, mask, dentry->d_inode, FSNOTIFY_EVENT_INODE, &name.name, 0);
		release_dentry_name_snapshot(&name);
	}
	dput(parent);
	return ret;
}

// The caller must hold fsnotify_mark_srcu for reading, and keep holding it while it uses the mark.
// An absent connector and an empty list both give NULL.
static struct fsnotify_mark *fsnotify_first_mark(fsnotify_connp_t *connp)
{
	struct fsnotify_mark_connector *conn = srcu_dereference(*connp, &fsnotify_mark_srcu);
	if (!conn)
		return NULL;
	struct hlist_node *node = READ_ONCE(conn->list.first);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

static struct fsnotify_mark *fsnotify_next_mark(struct fsnotify_mark *mark)
{
	if (!mark)
		return NULL;
	struct hlist_node *node = READ_ONCE(mark->obj_list.next);
	return hlist_entry_safe(node, struct fsnotify_mark, obj_list);
}

// Picks the group that sorts first among the current list heads and sets a report_mask bit for
// each head belonging to it. With heads inode=A, mount=A, superblock=B and A sorting first, it
// returns A with the inode and mount bits set; B waits for a later round.
static struct fsnotify_group *fsnotify_select_report_group(struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_group *max_prio_group = NULL;
	iter_info->report_mask = 0;
	for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (mark && fsnotify_group_order(max_prio_group, mark->group) > 0)
			max_prio_group = mark->group;
	}
	if (!max_prio_group)
		return NULL;
	for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (mark && mark->group == max_prio_group)
			iter_info->report_mask |= 1U << type;
	}
	return max_prio_group;
}

// Masks are pooled over the group's marks, so an ignored mask on one object suppresses interest
// registered on another. If the inode mark wants FS_MODIFY and the mount mark ignores it without
// the survive flag, the ignored mask is zeroed first and the event is delivered.
static int fsnotify_deliver_to_group(struct inode *to_tell, u32 mask, const void *data, int data_is,
				     const struct qstr *file_name, u32 cookie, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_group *group = NULL;
	__u32 marks_mask = 0, marks_ignored_mask = 0;
	for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		if (!(iter_info->report_mask & (1U << type)))
			continue;
		struct fsnotify_mark *mark = iter_info->marks[type];
		// A modification ends what an ignored mask suppressed, unless it asked to survive.
		if ((mask & FS_MODIFY) && !(mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY))
			mark->ignored_mask = 0;
		group = mark->group;
		marks_mask |= mark->mask;
		marks_ignored_mask |= mark->ignored_mask;
	}
	if (!group)
		return 0;
	if (!(mask & ALL_FSNOTIFY_EVENTS & marks_mask & ~marks_ignored_mask))
		return 0;
	return group->ops->handle_event(group, to_tell, mask, data, data_is, file_name, cookie, iter_info);
}

int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const struct qstr *file_name,
	     u32 cookie)
{
	if (!to_tell)
		return 0;
	struct super_block *sb = to_tell->i_sb;
	struct mount_node *mnt = NULL;
	__u32 mnt_or_sb_mask = sb->s_fsnotify_mask;
	if (data_is == FSNOTIFY_EVENT_PATH) {
		mnt = real_mount(((const struct path *)data)->mnt);
		mnt_or_sb_mask |= mnt->fsnotify_mask;
	}
	// A child's event reaches mount and superblock marks through the child's own event.
	if (mask & FS_EVENT_ON_CHILD)
		mnt_or_sb_mask = 0;
	// These pointers are only compared with NULL here, so no SRCU section is needed yet.
	if (!READ_ONCE(to_tell->i_fsnotify_marks) && !READ_ONCE(sb->s_fsnotify_marks) &&
	    (!mnt || !READ_ONCE(mnt->fsnotify_marks)))
		return 0;
	// A modification is always walked: it may have to clear ignored masks.
	if (!(mask & FS_MODIFY) && !(mask & ALL_FSNOTIFY_EVENTS & (to_tell->i_fsnotify_mask | mnt_or_sb_mask)))
		return 0;

	struct fsnotify_iter_info iter_info = {};
	int ret = 0;
	// SRCU rather than plain RCU lets handlers sleep while the marks they were given stay valid.
	iter_info.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	iter_info.marks[FSNOTIFY_OBJ_TYPE_INODE] = fsnotify_first_mark((fsnotify_connp_t *)&to_tell->i_fsnotify_marks);
	iter_info.marks[FSNOTIFY_OBJ_TYPE_SB] = fsnotify_first_mark((fsnotify_connp_t *)&sb->s_fsnotify_marks);
	if (mnt)
		iter_info.marks[FSNOTIFY_OBJ_TYPE_VFSMOUNT] =
			fsnotify_first_mark((fsnotify_connp_t *)&mnt->fsnotify_marks);

	while (fsnotify_select_report_group(&iter_info)) {
		ret = fsnotify_deliver_to_group(to_tell, mask, data, data_is, file_name, cookie, &iter_info);
		// For a permission event the first nonzero answer ends the walk and is returned. For other
		// events a handler's result is dropped, so one group's failure doesn't keep the event from
		// the rest.
		if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
			goto out;
		ret = 0;
		// Only the lists that took part move on. If the inode list holds A, C and the superblock
		// list B, reporting A advances the inode list to C while B stays put for the next round.
		for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++)
			if (iter_info.report_mask & (1U << type))
				iter_info.marks[type] = fsnotify_next_mark(iter_info.marks[type]);
	}
out:
	srcu_read_unlock(&fsnotify_mark_srcu, iter_info.srcu_idx);
	return ret;
}

void __fsnotify_inode_delete(struct inode *inode)
{
	fsnotify_destroy_object_marks((fsnotify_connp_t *)&inode->i_fsnotify_marks);
}

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
	fsnotify_destroy_object_marks((fsnotify_connp_t *)&real_mount(mnt)->fsnotify_marks);
}

// Every watched inode hears the unmount and loses its marks; then the walk waits until the
// connectors being detached elsewhere have let their inodes go.
static void fsnotify_unmount_inodes(struct super_block *sb)
{
	struct inode *inode, *iput_inode = NULL;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
	{
		spin_lock(&inode->i_lock);
		// Inodes being set up or torn down, or with no users, must not gain a reference here.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		// The reference pins this inode as the walk's place in s_inodes while the list lock is
		// dropped for calls that may sleep.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&sb->s_inode_list_lock);
		// The previous inode can be released now that the current one is pinned; iput may sleep,
		// so it runs outside the list lock.
		if (iput_inode)
			iput(iput_inode);
		(void)fsnotify(inode, FS_UNMOUNT, inode, FSNOTIFY_EVENT_INODE, NULL, 0);
		fsnotify_inode_delete(inode);
		iput_inode = inode;
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	if (iput_inode)
		iput(iput_inode);
}

void fsnotify_sb_delete(struct super_block *sb)
{
	fsnotify_unmount_inodes(sb);
	// Whoever drops the count to zero must also wake this variable, or the unmount hangs here. The
	// superblock's own marks go last, so they can still hear the FS_UNMOUNT events sent above.
	wait_var_event(&sb->s_fsnotify_inode_refs, !atomic_long_read(&sb->s_fsnotify_inode_refs));
	fsnotify_destroy_object_marks((fsnotify_connp_t *)&sb->s_fsnotify_marks);
}

int fsnotify_init(void)
{
	// SLAB_PANIC halts the boot if the cache can't be created, so the result needs no check.
	fsnotify_mark_connector_cachep =
		kmem_cache_create("fsnotify_mark_connector", sizeof(struct fsnotify_mark_connector), 8, SLAB_PANIC, NULL);
	return 0;
}
core_initcall(fsnotify_init);
