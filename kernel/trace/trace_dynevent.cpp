// The dynamic-event kinds and their registry, and "dynamic_events": the file that takes
// the commands of every kind and lists every dynamic event.
#include "trace_dynevent.h"

#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <ombri/tracefs.h>
#include <uapi/ombri/fcntl.h>

// Routes command lines to the registered kinds and walks the shared event list for them. A line
// written to "dynamic_events" reaches dynevent_create, which offers it to the kinds or hands
// removals to dynevent_release. Creating, matching, showing and freeing are left to each kind's
// callbacks. dynevent_ops_lock guards the list of kinds, trace_event_mutex the list of events.
LIST_HEAD(dyn_event_list);

namespace {

DEFINE_MUTEX(dynevent_ops_lock);
LIST_HEAD(dynevent_ops_list);

} // namespace

// All five callbacks are required because they are called without a null check. The structure is
// linked, not copied, so it must stay allocated; registration order is the order in which commands
// are offered.
int dynevent_register_ops(struct dyn_event_operations *ops)
{
	if (!ops || !ops->create_cmd || !ops->show_entry || !ops->busy_test || !ops->release_entry ||
	    !ops->match_entry)
		return -EINVAL;
	INIT_LIST_HEAD(&ops->list);
	mutex_lock(&dynevent_ops_lock);
	list_add_tail(&ops->list, &dynevent_ops_list);
	mutex_unlock(&dynevent_ops_lock);
	return 0;
}

// "-:grp/ev" gives system "grp" and event "ev"; without a slash the system is null. With a null
// type, "-p:ev" also works and names "ev". Every matching event is released until one refuses;
// those already released stay gone. No match returns -ENOENT.
int dynevent_release(int argc, char **argv, struct dyn_event_operations *type)
{
	if (argc < 1 || (argv[0][0] != '-' && argv[0][0] != '!'))
		return -EINVAL;
	const char *name;
	if (argv[0][0] == '-' && argv[0][1] == ':') {
		name = &argv[0][2];
	} else {
		// The generic file also takes "-<anything>:<name>".
		const char *colon = type ? nullptr : strchr(argv[0], ':');
		if (!colon)
			return -EINVAL;
		name = colon + 1;
	}
	// Splitting at the slash writes a terminator, so it works on a copy and leaves the caller's
	// argv intact.
	char *copy = kstrdup(name, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	char *system = nullptr, *event = copy, *slash = strchr(copy, '/');
	if (slash) {
		system = copy;
		*slash = '\0';
		event = slash + 1;
	}
	int ret = -EINVAL;
	if (!*event)
		goto out;
	ret = -ENOENT;
	{
		mutex_lock(&trace_event_mutex);
		struct dyn_event *pos, *n;
		list_for_each_entry_safe(pos, n, &dyn_event_list, list) {
			if (type && type != pos->ops)
				continue;
			if (!pos->ops->match_entry(system, event, argc - 1, (const char **)argv + 1, pos))
				continue;
			ret = pos->ops->release_entry(pos);
			if (ret)
				break;
		}
		trace_reset_pending_arrays();
		mutex_unlock(&trace_event_mutex);
	}
out:
	kfree(copy);
	return ret;
}

// Needs at least one argument, as argv[0] is read unchecked. The lock is held across create_cmd,
// so a kind must not register operations from there.
int dynevent_create(int argc, char **argv)
{
	if (argv[0][0] == '-' || argv[0][0] == '!')
		return dynevent_release(argc, argv, nullptr);
	int ret = -ENODEV;
	mutex_lock(&dynevent_ops_lock);
	struct dyn_event_operations *ops;
	list_for_each_entry(ops, &dynevent_ops_list, list) {
		ret = ops->create_cmd(argc, (const char **)argv);
		// -ECANCELED means the command is not this kind's, so the next one is tried; any other
		// result is final. If all decline, the caller gets -EINVAL, and with no kinds registered
		// -ENODEV.
		if (ret != -ECANCELED)
			break;
	}
	if (ret == -ECANCELED)
		ret = -EINVAL;
	mutex_unlock(&dynevent_ops_lock);
	return ret;
}

int dynevent_release_all(struct dyn_event_operations *type)
{
	int ret = 0;
	mutex_lock(&trace_event_mutex);
	struct dyn_event *pos, *n;
	// Any busy event refuses the whole truncation, before anything goes.
	list_for_each_entry(pos, &dyn_event_list, list) {
		if (type && type != pos->ops)
			continue;
		if (pos->ops->busy_test(pos)) {
			ret = -EBUSY;
			goto out;
		}
	}
	// The safe walk is needed because release_entry may unlink and free the current event.
	list_for_each_entry_safe(pos, n, &dyn_event_list, list) {
		if (type && type != pos->ops)
			continue;
		ret = pos->ops->release_entry(pos);
		if (ret)
			break;
	}
out:
	trace_reset_pending_arrays();
	mutex_unlock(&trace_event_mutex);
	return ret;
}

// Leaves the mutex locked for dyn_event_seq_stop to release. seq_file calls stop even when start
// returns null, so the pair stays balanced.
void *dyn_event_seq_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&trace_event_mutex);
	return seq_list_start(&dyn_event_list, *pos);
}

void *dyn_event_seq_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &dyn_event_list, pos); }

void dyn_event_seq_stop(struct seq_file *m, void *v) { mutex_unlock(&trace_event_mutex); }

namespace {

int dyn_event_seq_show(struct seq_file *m, void *v)
{
	auto *ev = list_entry((struct list_head *)v, struct dyn_event, list);
	return ev->ops->show_entry(m, ev);
}

// Positional, so the order must stay start, stop, next, show.
const struct seq_operations dyn_event_seq_op = {
	dyn_event_seq_start, dyn_event_seq_stop, dyn_event_seq_next, dyn_event_seq_show,
};

// Opening for write with truncation removes every dynamic event first, and a busy one fails the
// open with -EBUSY. The null array takes no reference, so seq_release is enough on close.
int dyn_event_open(struct inode *inode, struct file *file)
{
	int ret = trace_open_check(nullptr);
	if (ret)
		return ret;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		ret = dynevent_release_all(nullptr);
		if (ret)
			return ret;
	}
	return seq_open(file, &dyn_event_seq_op);
}

int dyn_event_create_line(int argc, char **argv) { return dynevent_create(argc, argv); }

ssize_t dyn_event_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	return trace_run_command_lines(file, buffer, count, ppos, dyn_event_create_line);
}

const struct file_operations dynamic_events_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = dyn_event_write,
	.open = dyn_event_open,
	.release = seq_release,
};

} // namespace

int dynevent_init(void)
{
	// Missing tracefs or lockdown returns 0, so the initcall does not count as failed.
	if (!tracefs_initialized() || security_locked_down(LOCKDOWN_TRACEFS))
		return 0;
	// trace_create_file_checked says "Could not create tracefs 'dynamic_events' entry".
	trace_create_file_checked("dynamic_events", 0644, nullptr, nullptr, &dynamic_events_ops);
	return 0;
}
fs_initcall(dynevent_init);
