// Named trace arrays: each has its own ring buffer, options, tracer, events and control
// files, beside the global array, so that several users trace different things at once.
#include "trace_events_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/tracefs.h>

// Creates and removes named trace arrays, on request from kernel callers through the exported
// functions or from mkdir and rmdir in the instances directory. Both routes meet in the same
// create and remove code, which works on trace_array_list. Each entry point takes
// trace_event_mutex first and tracer_lock second, and holds both until the list and the array
// agree again.
struct dentry *instances_dir;

namespace {

// Call with the list locked. An entry without a name is skipped before strcmp could read a null
// pointer.
struct trace_array *array_named(const char *name)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link)
		if (tr->name && !strcmp(tr->name, name))
			return tr;
	return nullptr;
}

// Also serves half-built arrays: kzalloc left unset pointers null and the option set count at 0,
// so the loop and the kfree calls then do nothing.
void array_free(struct trace_array *tr)
{
	trace_array_free_buffer(tr);
	for (int i = 0; i < tr->tracer_opt_set_count; i++)
		kfree(tr->tracer_opt_sets[i].files);
	kfree(tr->tracer_opt_sets);
	kfree_const(tr->name);
	kfree(tr);
}

// Both locks held.
int trace_instance_remove(struct trace_array *tr)
{
	// The busy test comes before any change, so -EBUSY leaves the array listed and working.
	if (tr->refs || tr->active_tracer->readers)
		return -EBUSY;
	list_del(&tr->link);
	// Fork following goes off whatever the tracer says: its probes have this array as
	// their data, and the array is about to be freed.
	if (tr->option_bits & TRACE_ITER_EVENT_FORK) {
		tr->option_bits &= ~TRACE_ITER_EVENT_FORK;
		event_pid_follow_fork(tr, false);
	}
	// The tracer gives up its user count and is reset while the array's buffer still exists.
	if (tr->active_tracer != &nop_tracer) {
		tr->active_tracer->users--;
		if (tr->active_tracer->reset)
			tr->active_tracer->reset(tr);
		tr->active_tracer = &nop_tracer;
	}
	// Events and control files refer to the array, so both go before its memory does.
	event_instance_remove(tr);
	tracefs_remove_recursive(tr->dir);
	array_free(tr);
	return 0;
}

} // namespace

struct trace_array *trace_array_create(const char *name)
{
	// The result is set ahead of each group of steps: a duplicate name returns -EEXIST, a failed
	// allocation or directory -ENOMEM.
	int ret = -EEXIST;
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	struct trace_array *tr = nullptr;
	if (array_named(name))
		goto out_unlock;
	ret = -ENOMEM;
	tr = (struct trace_array *)kzalloc(sizeof(*tr), GFP_KERNEL);
	if (!tr)
		goto out_unlock;
	tr->name = kstrdup_const(name, GFP_KERNEL);
	if (!tr->name)
		goto out_free;
	// Options start as a copy of the global array's, less fork following, because no fork probes
	// are registered for this array here.
	tr->option_bits = global_trace_array.option_bits & ~TRACE_ITER_EVENT_FORK;
	cpumask_setall(&tr->cpu_filter_mask);
	raw_spin_lock_init(&tr->switch_lock);
	spin_lock_init(&tr->stop_lock);
	tr->active_tracer = &nop_tracer;
	INIT_LIST_HEAD(&tr->link);
	INIT_LIST_HEAD(&tr->subsystem_list);
	INIT_LIST_HEAD(&tr->event_file_list);
	INIT_LIST_HEAD(&tr->err_list);
	// Instances always get full-size buffers, expanded or not.
	if (trace_array_alloc_buffer(tr, default_buffer_bytes))
		goto out_free;
	// Shown as the size asked for, as a resize to it would show it.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		tr->trace_buf.cpu_state[cpu].size_bytes = default_buffer_bytes;
	tr->dir = tracefs_create_dir(name, instances_dir);
	if (!tr->dir)
		goto out_free;
	ret = event_instance_add(tr->dir, tr);
	if (ret) {
		// array_free leaves the directory alone, so it has to be removed here first.
		tracefs_remove_recursive(tr->dir);
		goto out_free;
	}
	trace_array_create_files(tr, tr->dir);
	for (int i = 0; i < 32; i++)
		tr->option_index[i] = (unsigned char)i;
	for (struct tracer *t = tracer_list; t; t = t->next)
		tracer_options_create(tr, t);
	// Listing comes last, so the failure paths have nothing to unlink.
	list_add(&tr->link, &trace_array_list);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return tr;

out_free:
	array_free(tr);
out_unlock:
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return (struct trace_array *)ERR_PTR(ret);
}
EXPORT_SYMBOL_GPL(trace_array_create);

int trace_array_destroy(struct trace_array *tr)
{
	if (!tr)
		return -EINVAL;
	int ret = -ENODEV;
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	struct trace_array *t;
	list_for_each_entry(t, &trace_array_list, link) {
		// The pointer is matched against the list before it is used. An unlisted array, or the
		// global one, gives -ENODEV.
		if (t == tr && tr != &global_trace_array) {
			ret = trace_instance_remove(tr);
			break;
		}
	}
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(trace_array_destroy);

int trace_instance_mkdir(const char *name)
{
	struct trace_array *tr = trace_array_create(name);
	// Turns the pointer result into a status: an array becomes 0, ERR_PTR(-EEXIST) becomes
	// -EEXIST.
	return IS_ERR(tr) ? (int)PTR_ERR(tr) : 0;
}

// Lookup and removal share one hold of the locks, so the array found cannot be removed by another
// caller in between.
int trace_instance_rmdir(const char *name)
{
	int ret = -ENODEV;
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	struct trace_array *tr = array_named(name);
	if (tr)
		ret = trace_instance_remove(tr);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return ret;
}

void trace_instances_dir_create(void)
{
	// These callbacks take both locks themselves, so they must be entered with neither held.
	instances_dir = tracefs_create_instance_dir("instances", nullptr, trace_instance_mkdir, trace_instance_rmdir);
	if (WARN_ON(!instances_dir))
		return;
}
