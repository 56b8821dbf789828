// Groups and their event queues. A full or shut-down queue never blocks the sender: the
// event is refused and the group's one overflow event is queued, at most once until it has
// been read. Queue fields change only under notification_lock, a leaf lock.
#include <ombri/errno.h>
#include <ombri/fcntl.h>
#include <ombri/fsnotify.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/wait.h>
#include <uapi/ombri/siginfo.h>

#include "fsnotify_internal.h"

// Keeps a group alive by reference count and its events in one list guarded by notification_lock.
// Senders come in through fsnotify_add_event, which queues, merges or refuses; readers take the
// lock themselves, peek or remove, then release it before fsnotify_destroy_event.
// fsnotify_destroy_group ends a group in a fixed order: no new events, marks gone, queue emptied,
// then the creator's reference dropped, which frees the group once its marks have given theirs
// back.
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
	auto *group = (struct fsnotify_group *)kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL);
	if (!group)
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->num_marks, 0);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = UINT_MAX;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	return group;
}

void fsnotify_get_group(struct fsnotify_group *group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(struct fsnotify_group *group)
{
	if (!refcount_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_group_stop_queueing(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
}

static void fsnotify_flush_queue(struct fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *event = fsnotify_remove_first_event(group);
		// Dropped for each event because fsnotify_destroy_event may take the lock itself; the loop
		// then tests the queue afresh.
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
	// The marks' last events are refused from here on.
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_ALL_TYPES_MASK);
	// fsnotify_unpin_mark wakes this queue only when shutdown is set, so that flag has to come
	// first. Pinned marks must be let go before the next step, or they might not yet be on the
	// reaper's list it waits for.
	wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
	fsnotify_wait_marks_destroyed();
	fsnotify_flush_queue(group);
	// Freed here by hand, after the flush, because fsnotify_destroy_event passes over it.
	if (group->overflow_event)
		group->ops->free_event(group->overflow_event);
	fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
	// A positive result from fasync_helper becomes 0, and an error becomes -EIO.
	return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	assert_spin_locked(&group->notification_lock);
	return list_empty(&group->notification_list);
}

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	// The overflow event is the group's own and outlives every read of it.
	if (!event || event == group->overflow_event)
		return;
	// The unlocked test spares the usual unlinked event the lock; the second one, under the lock,
	// is exact.
	if (!list_empty(&event->list)) {
		spin_lock(&group->notification_lock);
		WARN_ON(!list_empty(&event->list));
		spin_unlock(&group->notification_lock);
	}
	group->ops->free_event(event);
}

// Returns 0 when the event was queued, merge's non-zero result when it was folded into another, 2
// when refused. On non-zero the event still belongs to the caller, who must destroy it.
int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *))
{
	int ret = 0;
	struct list_head *list = &group->notification_list;
	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}
	// With max_events 16384 and that many queued, the next event is refused and the overflow event
	// makes q_len 16385. A limit of 0 turns each event into an overflow.
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = 2;
		// Only one overflow event is ever queued.
		if (!list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
		goto queue;
	}
	if (!list_empty(list) && merge) {
		ret = merge(list, event);
		if (ret) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
	}
queue:
	group->q_len++;
	list_add_tail(&event->list, list);
	spin_unlock(&group->notification_lock);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

void fsnotify_queue_overflow(struct fsnotify_group *group)
{
	(void)fsnotify_add_event(group, group->overflow_event, NULL);
}

void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
	assert_spin_locked(&group->notification_lock);
	// Re-initialised, so that whether an event is queued is the emptiness of its link.
	list_del_init(&event->list);
	group->q_len--;
}

// The event stays queued, so the pointer is good only while the lock is held.
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
	assert_spin_locked(&group->notification_lock);
	if (list_empty(&group->notification_list))
		return NULL;
	return list_first_entry(&group->notification_list, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);
	if (!event)
		return NULL;
	fsnotify_remove_queued_event(group, event);
	return event;
}
