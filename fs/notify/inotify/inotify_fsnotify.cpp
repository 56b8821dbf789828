// inotify's side of the event bus: an event becomes a queued record naming the watch, the
// bits, the rename cookie and the child's name; a record identical to the last one queued is
// folded into it; a removed watch leaves an IN_IGNORED record behind.
#include <ombri/dcache.h>
#include <ombri/fsnotify.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/inotify.h>

#include "inotify.h"

// Turns events into inotify records and takes down an instance's private state.
// inotify_handle_event builds a record and offers it to fsnotify_add_event with inotify_merge,
// which compares it with the tail of the queue; a merged or refused record is freed at once. The
// same function also writes the removal record, called with a NULL inode from
// inotify_ignored_and_remove_idr, which the bus reaches through inotify_freeing_mark.
static bool inotify_event_compare(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	struct inotify_event_record *old_e = INOTIFY_E(old_fsn), *new_e = INOTIFY_E(new_fsn);
	// Removal records are built with a NULL inode and wd is not compared here, so those of two
	// watches would look alike and one would be lost.
	if (old_e->mask & FS_IN_IGNORED)
		return false;
	if (old_e->mask != new_e->mask || old_fsn->objectid != new_fsn->objectid || old_e->name_len != new_e->name_len)
		return false;
	return !old_e->name_len || !strcmp(old_e->name, new_e->name);
}

static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	// The list has an entry here: fsnotify_add_event calls merge only then, with the lock held.
	struct fsnotify_event *last_event = list_entry(list->prev, struct fsnotify_event, list);
	return inotify_event_compare(last_event, event);
}

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, u32 mask, const void *data,
			 int data_type, const struct qstr *file_name, u32 cookie, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = fsnotify_iter_inode_mark(iter_info);
	if (WARN_ON(fsnotify_iter_vfsmount_mark(iter_info)))
		return 0;
	if (!inode_mark)
		return 0;
	if ((inode_mark->mask & FS_EXCL_UNLINK) && data_type == FSNOTIFY_EVENT_PATH) {
		const struct path *path = (const struct path *)data;
		if (d_unlinked(path->dentry))
			return 0;
	}
	struct inotify_inode_mark *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
	int len = 0;
	size_t alloc_len = sizeof(struct inotify_event_record);
	if (file_name) {
		len = (int)file_name->len;
		// One more byte for the name's NUL, which name_len leaves out.
		alloc_len += (size_t)len + 1;
	}
	auto *event = (struct inotify_event_record *)kmalloc(alloc_len, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
	if (unlikely(!event)) {
		// The reader learns that something was lost.
		fsnotify_queue_overflow(group);
		return -ENOMEM;
	}
	// The watched object's own deletion or move says nothing of directories.
	if (mask & (IN_MOVE_SELF | IN_DELETE_SELF))
		mask &= ~IN_ISDIR;
	fsnotify_init_event(&event->fse, (unsigned long)inode);
	event->mask = mask;
	event->wd = i_mark->wd;
	event->cookie = cookie;
	event->name_len = len;
	if (len)
		memcpy(event->name, file_name->name, (size_t)len + 1);
	// Non-zero means merged or refused, and the record is still ours to free.
	if (fsnotify_add_event(group, &event->fse, inotify_merge))
		fsnotify_destroy_event(group, &event->fse);
	// The removal record of a one-shot watch comes through here too; the recursion ends because
	// fsnotify_destroy_mark then finds the mark neither attached nor alive.
	if (inode_mark->mask & IN_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	inotify_ignored_and_remove_idr(fsn_mark, group);
}

static int idr_callback(int id, void *p, void *data)
{
	auto *fsn_mark = (struct fsnotify_mark *)p;
	static bool warned;
	// Only the first left-over entry is reported; the rest pass in silence.
	if (warned)
		return 0;
	warned = true;
	pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id,
		p, data);
	if (fsn_mark)
		pr_warn("fsn_mark->group=%p wd=%d\n", fsn_mark->group,
			container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd);
	return 0;
}

void inotify_free_group_priv(struct fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, idr_callback, group);
	idr_destroy(&group->inotify_data.idr);
	// ucounts is NULL when inotify_new_group failed before or while counting the instance, so
	// there is nothing to give back.
	if (group->inotify_data.ucounts)
		dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(struct fsnotify_event *fsn_event) { kfree(INOTIFY_E(fsn_event)); }

void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}
