// inotify instances as files: inotify_init1 makes a group behind an "inotify" file,
// inotify_add_watch puts a mark on the inode a path names and hands out its watch
// descriptor, read drains the queue as 16-byte records with padded names. Instances and
// watches are counted per user against fs.inotify.max_user_instances and max_user_watches.
#include <ombri/anon_inodes.h>
#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/exportfs.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/init.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/poll.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/sysctl.h>
#include <ombri/uaccess.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/inotify.h>
#include <uapi/ombri/ioctls.h>

#include "inotify.h"

// Connects file descriptors, watch descriptors and marks. The watch syscalls accept a descriptor
// only if its file uses inotify_fops, and take the group from private_data. inotify_add_watch
// changes or creates a mark under mark_mutex; the group's idr maps the watch descriptor to the
// mark and owns a reference to it. A live watch's removal runs through
// inotify_ignored_and_remove_idr, which offers the last record to the queue before the descriptor
// and the user's count are given up. Readers take records off the queue under notification_lock
// and copy them to user memory after releasing it.
static_assert(sizeof(struct inotify_event) == 16, "the record header is 16 bytes in both ABIs");
static_assert(ALL_INOTIFY_BITS ==
	      (IN_ALL_EVENTS | IN_UNMOUNT | IN_Q_OVERFLOW | IN_IGNORED | IN_ISDIR | IN_ONLYDIR | IN_DONT_FOLLOW |
	       IN_EXCL_UNLINK | IN_MASK_CREATE | IN_MASK_ADD | IN_ONESHOT),
	      "every user bit");

struct kmem_cache *inotify_inode_mark_cachep;
// Copied into max_events when an instance is made, so a new value affects later instances only.
int inotify_max_queued_events = 16384;

static int inotify_zero = 0;

static struct ctl_table inotify_table[] = {
	{.procname = "max_user_instances", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
	{.procname = "max_user_watches", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
	{.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
	{},
};

static const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};

// The name field a record carries: the name and its NUL, padded to 16 bytes.
static size_t inotify_round_len(int name_len)
{
	if (!name_len)
		return 0;
	// Lengths 1 to 15 give 16, but 16 gives 32, as the NUL needs room: (16 + 1 + 15) & ~15 = 32.
	return ((size_t)name_len + 1 + sizeof(struct inotify_event) - 1) & ~(sizeof(struct inotify_event) - 1);
}

static size_t inotify_record_size(struct fsnotify_event *fse)
{
	return sizeof(struct inotify_event) + inotify_round_len(INOTIFY_E(fse)->name_len);
}

static __poll_t inotify_poll(struct file *file, poll_table *wait)
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
	// Registered before the queue is tested, so an event that arrives in between still wakes the
	// poller.
	poll_wait(file, &group->notification_waitq, wait);
	__poll_t ret = 0;
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = EPOLLIN | EPOLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

// The first record if it fits in count bytes (dequeued), NULL when the queue is empty, or
// -EINVAL when it does not fit. notification_lock held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	struct fsnotify_event *event = fsnotify_peek_first_event(group);
	if (!event)
		return NULL;
	// Left on the queue, so a larger read can still fetch it. A five-letter name makes a record of
	// 16 + 16 = 32 bytes, which a count of 31 refuses.
	if (inotify_record_size(event) > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

// Writes header, name and padding; returns the bytes written or -EFAULT. Call it with
// notification_lock released, since copying to user memory may fault and sleep.
static ssize_t copy_event_to_user(struct fsnotify_event *fsn_event, char __user *buf)
{
	struct inotify_event_record *event = INOTIFY_E(fsn_event);
	size_t name_len = inotify_round_len(event->name_len);
	struct inotify_event inotify_event;
	inotify_event.wd = event->wd;
	inotify_event.mask = event->mask & INOTIFY_REPORTED_MASK;
	inotify_event.cookie = event->cookie;
	// The padded length, by which the reader steps to the next record.
	inotify_event.len = (__u32)name_len;
	if (copy_to_user(buf, &inotify_event, sizeof(inotify_event)))
		return -EFAULT;
	buf += sizeof(inotify_event);
	if (name_len) {
		// At least 1, so the name is always terminated: a name of 5 bytes gets 11 zeros, one of 16
		// gets 16.
		size_t len_to_zero = name_len - (size_t)event->name_len;
		if (copy_to_user(buf, event->name, (size_t)event->name_len))
			return -EFAULT;
		buf += event->name_len;
		if (clear_user(buf, len_to_zero))
			return -EFAULT;
	}
	return (ssize_t)(sizeof(inotify_event) + name_len);
}

static ssize_t inotify_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
	char __user *start = buf;
	ssize_t ret = 0;
	// woken_wake_function records a wake-up in the entry, so one that comes between the queue test
	// and wait_woken is not slept through.
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		spin_lock(&group->notification_lock);
		struct fsnotify_event *kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);
		if (kevent) {
			ret = PTR_ERR_OR_ZERO(kevent);
			if (IS_ERR(kevent))
				break;
			ret = copy_event_to_user(kevent, buf);
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			continue;
		}
		// The queue is empty. ret is set ahead of each test so that it holds the right error if
		// the loop ends there.
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		// Records already copied are returned at once; only a read with nothing to show sleeps.
		if (start != buf)
			break;
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&group->notification_waitq, &wait);
	// Bytes copied win over -EINVAL, -EAGAIN and -ERESTARTSYS. With count 50 and two 32-byte
	// records, the first leaves 18, the second fails with -EINVAL, and the read returns 32.
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

static int inotify_release(struct inode *, struct file *file)
{
	fsnotify_destroy_group((struct fsnotify_group *)file->private_data);
	return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	int send_len = 0;
	struct fsnotify_event *fsn_event;
	spin_lock(&group->notification_lock);
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)inotify_record_size(fsn_event);
	spin_unlock(&group->notification_lock);
	// After the unlock, because put_user may sleep.
	return put_user(send_len, (int __user *)arg);
}

// The file handle part of a watch's fdinfo line; left out when the inode cannot be encoded.
static void inotify_show_fhandle(struct seq_file *m, struct inode *inode)
{
	u32 handle[32]; // 128 bytes
	int size = 32;
	// size goes in as the room in 4-byte words and comes back as the words used, hence the factor
	// of 4 below.
	int type = exportfs_encode_inode_fh(inode, (struct fid *)handle, &size, NULL);
	if (type < 0 || type == FILEID_INVALID) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("Can't encode file handler for inotify: %d\n", type);
		}
		return;
	}
	int bytes = size * 4;
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
	for (int i = 0; i < bytes; i++)
		seq_printf(m, "%02x", ((unsigned char *)handle)[i]);
}

static void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct fsnotify_group *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;
	mutex_lock(&group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list)
	{
		// Skips marks that are on no object, or whose object has already let its connector go.
		if (!mark->connector || mark->connector->type != FSNOTIFY_OBJ_TYPE_INODE)
			continue;
		// obj is the address of the inode's own i_fsnotify_marks field, which leads back to the
		// inode. igrab fails for an inode on its way out, and the watch is then left out.
		struct inode *inode = igrab(container_of((void **)mark->connector->obj, struct inode, i_fsnotify_marks));
		if (!inode)
			continue;
		auto *inode_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", inode_mark->wd, inode->i_ino,
			   (unsigned int)inode->i_sb->s_dev, mark->mask & INOTIFY_USER_MASK);
		inotify_show_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
		// The buffer is full; seq_file throws the output away and calls again with a larger one.
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&group->mark_mutex);
}

// The table's address also serves as the test that a descriptor is an inotify instance.
static const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.fasync = fsnotify_fasync,
	.release = inotify_release,
	.show_fdinfo = inotify_show_fdinfo,
};

static int inotify_add_to_idr(struct idr *idr, spinlock_t *idr_lock, struct inotify_inode_mark *i_mark)
{
	// Memory is set aside here, where sleeping is allowed; under the spinlock idr_alloc_cyclic
	// must not sleep.
	idr_preload(GFP_KERNEL);
	spin_lock(idr_lock);
	// Descriptors start at 1 and move upward before they wrap, so a number just freed is not given
	// at once to a new watch while records naming the old one may still be queued.
	int ret = idr_alloc_cyclic(idr, i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		i_mark->wd = ret;
		// The table's reference.
		fsnotify_get_mark(&i_mark->fsn_mark);
	}
	spin_unlock(idr_lock);
	idr_preload_end();
	return ret < 0 ? ret : 0;
}

static struct inotify_inode_mark *inotify_idr_find_locked(struct fsnotify_group *group, int wd)
{
	// idr_lock must be held: it stops the table's reference from going between the look-up and the
	// get.
	auto *i_mark = (struct inotify_inode_mark *)idr_find(&group->inotify_data.idr, (unsigned long)wd);
	if (i_mark) {
		fsnotify_get_mark(&i_mark->fsn_mark);
		// The table's reference and this one.
		BUG_ON(refcount_read(&i_mark->fsn_mark.refcnt) < 2);
	}
	return i_mark;
}

static struct inotify_inode_mark *inotify_idr_find(struct fsnotify_group *group, int wd)
{
	spin_lock(&group->inotify_data.idr_lock);
	struct inotify_inode_mark *i_mark = inotify_idr_find_locked(group, wd);
	spin_unlock(&group->inotify_data.idr_lock);
	return i_mark;
}

static void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	static bool warned_missing, warned_other;
	struct idr *idr = &group->inotify_data.idr;
	spinlock_t *idr_lock = &group->inotify_data.idr_lock;
	spin_lock(idr_lock);
	int wd = i_mark->wd;
	// -1 marks a watch that is not in the table: the value before inotify_add_to_idr and after
	// this function.
	if (wd == -1) {
		if (!warned_missing) {
			warned_missing = true;
			pr_warn("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark,
				i_mark->wd, i_mark->fsn_mark.group);
		}
		goto out;
	}
	{
		struct inotify_inode_mark *found = inotify_idr_find_locked(group, wd);
		if (unlikely(!found)) {
			if (!warned_missing) {
				warned_missing = true;
				pr_warn("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr",
					i_mark, i_mark->wd, i_mark->fsn_mark.group);
			}
			goto out;
		}
		// The descriptor belongs to another mark, whose entry stays; only the look-up's reference
		// is returned.
		if (unlikely(found != i_mark)) {
			if (!warned_other) {
				warned_other = true;
				pr_warn("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p "
					"found_i_mark->wd=%d found_i_mark->group=%p\n",
					"inotify_remove_from_idr", i_mark, i_mark->wd, i_mark->fsn_mark.group, found,
					found->wd, found->fsn_mark.group);
			}
			fsnotify_put_mark(&found->fsn_mark);
			goto out;
		}
		// The table's reference and the look-up's just taken.
		if (unlikely(refcount_read(&i_mark->fsn_mark.refcnt) < 2)) {
			pr_err("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark,
			       i_mark->wd, i_mark->fsn_mark.group);
			BUG();
		}
		idr_remove(idr, (unsigned long)wd);
		// The table's reference goes.
		fsnotify_put_mark(&i_mark->fsn_mark);
		// And the look-up's.
		fsnotify_put_mark(&i_mark->fsn_mark);
	}
out:
	i_mark->wd = -1;
	spin_unlock(idr_lock);
}

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	// A hand-made iterator naming just this mark, so that inotify_handle_event can build the
	// removal record. That has to happen before the descriptor is taken back, since the record
	// copies wd, which inotify_remove_from_idr sets to -1.
	struct fsnotify_iter_info iter_info = {};
	iter_info.marks[FSNOTIFY_OBJ_TYPE_INODE] = fsn_mark;
	iter_info.report_mask = FSNOTIFY_OBJ_TYPE_INODE_FL;
	(void)inotify_handle_event(group, NULL, FS_IN_IGNORED, NULL, FSNOTIFY_EVENT_NONE, NULL, 0, &iter_info);
	auto *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
	inotify_remove_from_idr(group, i_mark);
	dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(inode, group);
	if (!fsn_mark)
		return -ENOENT;
	if (arg & IN_MASK_CREATE) {
		fsnotify_put_mark(fsn_mark);
		return -EEXIST;
	}
	u32 new_bits = (arg & INOTIFY_USER_MASK) | FS_IN_IGNORED | FS_UNMOUNT | FS_EVENT_ON_CHILD;
	spin_lock(&fsn_mark->lock);
	u32 old_mask = fsn_mark->mask;
	// Without IN_MASK_ADD the new bits replace the old: a watch on IN_CREATE updated with
	// IN_DELETE keeps only the second of the two; with it, both.
	if (arg & IN_MASK_ADD)
		new_bits |= old_mask;
	fsn_mark->mask = new_bits;
	spin_unlock(&fsn_mark->lock);
	// Dropped bits, or bits the inode lacks, change what the inode must report.
	if (old_mask != new_bits) {
		u32 dropped = old_mask & ~new_bits;
		bool do_inode = dropped || (new_bits & ~inode->i_fsnotify_mask);
		if (do_inode)
			fsnotify_recalc_mask(fsn_mark->connector);
	}
	int ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	auto *tmp_i_mark = (struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	if (unlikely(!tmp_i_mark))
		return -ENOMEM;
	fsnotify_init_mark(&tmp_i_mark->fsn_mark, group);
	tmp_i_mark->fsn_mark.mask = (arg & INOTIFY_USER_MASK) | FS_IN_IGNORED | FS_UNMOUNT | FS_EVENT_ON_CHILD;
	tmp_i_mark->wd = -1;
	// The descriptor is assigned before the mark goes on the inode, since an event may arrive as
	// soon as it is there and copies wd into its record.
	int ret = inotify_add_to_idr(&group->inotify_data.idr, &group->inotify_data.idr_lock, tmp_i_mark);
	if (ret)
		goto out_err;
	// Charged to the user who made the instance, whoever adds the watch. Over the limit the watch
	// is refused with -ENOSPC.
	if (!inc_ucount(group->inotify_data.ucounts->ns, group->inotify_data.ucounts->uid, UCOUNT_INOTIFY_WATCHES)) {
		inotify_remove_from_idr(group, tmp_i_mark);
		ret = -ENOSPC;
		goto out_err;
	}
	ret = fsnotify_add_inode_mark_locked(&tmp_i_mark->fsn_mark, inode, 0);
	if (ret) {
		inotify_remove_from_idr(group, tmp_i_mark);
		dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
		goto out_err;
	}
	ret = tmp_i_mark->wd;
out_err:
	// The reference of fsnotify_init_mark.
	fsnotify_put_mark(&tmp_i_mark->fsn_mark);
	// On success the table's and the group list's references remain; on failure the put was the
	// last and freed the mark.
	return ret;
}

static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	// Held over look-up and creation, or two calls for one inode could both find no mark and each
	// try to add one.
	mutex_lock(&group->mark_mutex);
	int ret = inotify_update_existing_watch(group, inode, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, inode, arg);
	mutex_unlock(&group->mark_mutex);
	return ret;
}

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
	if (IS_ERR(group))
		return group;
	auto *oevent = (struct inotify_event_record *)kmalloc(sizeof(struct inotify_event_record), GFP_KERNEL);
	if (unlikely(!oevent)) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
	}
	// The overflow record is made in advance, so reporting lost events needs no memory. Its wd of
	// -1 ties it to no watch.
	group->overflow_event = &oevent->fse;
	fsnotify_init_event(group->overflow_event, 0);
	oevent->mask = FS_Q_OVERFLOW;
	oevent->wd = -1;
	oevent->cookie = 0;
	oevent->name_len = 0;
	group->max_events = max_events;
	group->memcg = NULL; // charging waits for memory cgroups
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);
	// The watches of this instance are later charged to the same ucounts. If it stays NULL,
	// inotify_free_group_priv skips the decrement.
	group->inotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
	if (!group->inotify_data.ucounts) {
		fsnotify_destroy_group(group);
		return (struct fsnotify_group *)ERR_PTR(-EMFILE);
	}
	return group;
}

static int do_inotify_init(int flags)
{
	// These two share their values with O_CLOEXEC and O_NONBLOCK, so flags can go straight into
	// anon_inode_getfd.
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	struct fsnotify_group *group = inotify_new_group((unsigned int)inotify_max_queued_events);
	if (IS_ERR(group))
		return (int)PTR_ERR(group);
	int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	// On success the file owns the group and inotify_release destroys it; without a file it must
	// go here.
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

SYSCALL_DEFINE1(inotify_init1, int, flags) { return do_inotify_init(flags); }

SYSCALL_DEFINE0(inotify_init) { return do_inotify_init(0); }

static int inotify_find_inode(const char __user *dirname, struct path *path, unsigned int flags, u32 mask)
{
	int error = user_path_at(AT_FDCWD, dirname, flags, path);
	if (error)
		return error;
	// Watching needs read permission on the object itself. The path reference passes to the caller
	// only on success.
	error = inode_permission(path->dentry->d_inode, MAY_READ);
	if (!error)
		error = security_path_notify(path, mask, FSNOTIFY_OBJ_TYPE_INODE);
	if (error)
		path_put(path);
	return error;
}

SYSCALL_DEFINE3(inotify_add_watch, int, fd, const char __user *, pathname, u32, mask)
{
	if (unlikely(mask & ~ALL_INOTIFY_BITS))
		return -EINVAL;
	// After the test above this catches a mask of 0; a mask with just a flag such as IN_ONLYDIR
	// passes.
	if (unlikely(!(mask & ALL_INOTIFY_BITS)))
		return -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	if (unlikely(!f.file))
		return -EBADF;
	int ret;
	if (unlikely((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE))) {
		ret = -EINVAL;
		goto fput_and_out;
	}
	if (unlikely(f.file->f_op != &inotify_fops)) {
		ret = -EINVAL;
		goto fput_and_out;
	}
	{
		unsigned int flags = 0;
		if (!(mask & IN_DONT_FOLLOW))
			flags |= LOOKUP_FOLLOW;
		if (mask & IN_ONLYDIR)
			flags |= LOOKUP_DIRECTORY;
		struct path path;
		ret = inotify_find_inode(pathname, &path, flags, mask & IN_ALL_EVENTS);
		if (ret)
			goto fput_and_out;
		// A stacked file system's file is watched on the lower file system.
		if (path.dentry->d_op && path.dentry->d_op->d_canonical_path) {
			struct path alter;
			// alter replaces path, whose own reference goes back here; the path_put at the end
			// releases alter's.
			path.dentry->d_op->d_canonical_path(&path, &alter);
			path_put(&path);
			path = alter;
		}
		struct fsnotify_group *group = (struct fsnotify_group *)f.file->private_data;
		ret = inotify_update_watch(group, path.dentry->d_inode, mask);
		path_put(&path);
	}
fput_and_out:
	fdput(f);
	return ret;
}

SYSCALL_DEFINE2(inotify_rm_watch, int, fd, __s32, wd)
{
	struct fd f = fdget((unsigned int)fd);
	if (unlikely(!f.file))
		return -EBADF;
	int ret = -EINVAL;
	if (unlikely(f.file->f_op != &inotify_fops))
		goto out;
	{
		struct fsnotify_group *group = (struct fsnotify_group *)f.file->private_data;
		struct inotify_inode_mark *i_mark = inotify_idr_find(group, wd);
		if (!i_mark)
			goto out;
		ret = 0;
		// Offers the IN_IGNORED record and frees the descriptor through inotify_freeing_mark. If
		// two calls find the same mark, that callback still runs once and both return 0.
		fsnotify_destroy_mark(&i_mark->fsn_mark, group);
		fsnotify_put_mark(&i_mark->fsn_mark);
	}
out:
	fdput(f);
	return ret;
}

int inotify_user_setup(void)
{
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(struct inotify_inode_mark), 8,
						      SLAB_PANIC | SLAB_ACCOUNT, NULL);
	inotify_max_queued_events = 16384;
	// Starting limits per user, which the sysctl table above allows to be changed.
	init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = 8192;
	register_sysctl("fs/inotify", inotify_table);
	return 0;
}
fs_initcall(inotify_user_setup);
