// Events in the trace instances: the list of known events, one file per event and instance,
// the enable and soft-disable state of a file, lookups by system and event name, and events
// that come and go at run time.
#include "trace_events_internal.h"
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/module.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Connects known events to the trace instances and switches them on and off there. Boot, run-time
// additions and module loading all pass through event_call_register, which puts an event on this
// list; files for it are then created in the instances. Switching goes through
// event_file_enable_disable, which calls the class's callback and keeps the file's flags, its soft
// users, the recorders and the buffered-event pages in step. Removal runs the other way: disable,
// unhash, drop the files, unlink the event, free its fields.
LIST_HEAD(event_call_list);
// The outermost of three locks: the module notifier takes this one, then tracer_lock, then
// trace_event_rwsem. Code that needs more than one must keep that order or it can deadlock against
// a module load.
DEFINE_MUTEX(trace_event_mutex);

namespace {

// Takes a bit number (the _BIT constants), not a mask.
bool file_flag(struct trace_event_file *file, int bit)
{
	return test_bit((unsigned long)bit, &file->flags);
}

// The two RECORDED bits remember that this file holds a use of a recorder. Since they are tested
// and set in one step, a repeated call does not start a recorder twice for the same file.
void recorders_start(struct trace_event_file *file, bool cmd, bool tgid)
{
	if (cmd && !test_and_set_bit(EVENT_FILE_FL_RECORDED_CMD_BIT, &file->flags))
		cmdline_recorder_start();
	if (tgid && !test_and_set_bit(EVENT_FILE_FL_RECORDED_TGID_BIT, &file->flags))
		tgid_recorder_start();
}

// Only what this file started is stopped, so the recorders' user counts stay balanced.
void recorders_stop(struct trace_event_file *file, bool cmd, bool tgid)
{
	if (cmd && test_and_clear_bit(EVENT_FILE_FL_RECORDED_CMD_BIT, &file->flags))
		cmdline_recorder_stop();
	if (tgid && test_and_clear_bit(EVENT_FILE_FL_RECORDED_TGID_BIT, &file->flags))
		tgid_recorder_stop();
}

// Serves two kinds of user. A plain enable wants records; a soft one wants the probe attached but
// silent until something clears SOFT_DISABLED. Soft users are counted in sm_ref, and the probe is
// registered once for both kinds.
int event_file_enable(struct trace_event_file *file, int soft_disable)
{
	struct trace_event_call *call = file->event_call;
	if (!soft_disable) {
		// If soft users already attached the probe, clearing this bit is all a plain enable needs
		// to start recording.
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
	} else {
		// Only the first soft user turns soft mode on.
		if (atomic_inc_return(&file->sm_ref) > 1)
			return 0;
		set_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags);
	}
	// SOFT_DISABLED is left alone here, so a file that already records for a plain user goes on
	// recording when its first soft user arrives.
	if (file_flag(file, EVENT_FILE_FL_ENABLED_BIT))
		return 0;

	// Set before the probe is registered; otherwise hits between the registration and this line
	// would be recorded.
	if (soft_disable)
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
	u32 options = file->tr ? file->tr->option_bits : 0;
	bool cmd = options & TRACE_ITER_RECORD_CMD, tgid = options & TRACE_ITER_RECORD_TGID;
	recorders_start(file, cmd, tgid);
	int ret = call->class_->reg(call, TRACE_REG_REGISTER, file);
	if (ret) {
		// ENABLED was clear on entry, so the recorder bits that are set now come from the start
		// just above.
		recorders_stop(file, cmd, tgid);
		pr_info("event trace: Could not enable event %s\n", trace_event_name(call));
		return ret;
	}
	set_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags);
	// Stays set after a disable: it tells the removal code that the instance's buffer may still
	// hold records of this event.
	set_bit(EVENT_FILE_FL_WAS_ENABLED_BIT, &file->flags);
	return 0;
}

// Drops the probe only when neither kind of user needs it. With a plain and a soft user, the soft
// one leaving finds SOFT_DISABLED clear and recording continues; the plain one leaving first keeps
// the probe but silences it, and the last soft user then takes it off.
void event_file_disable(struct trace_event_file *file, int soft_disable)
{
	struct trace_event_call *call = file->event_call;
	bool disable;
	if (soft_disable) {
		// The probe stays while other soft users remain.
		if (atomic_dec_return(&file->sm_ref) > 0)
			return;
		// Read before the flags change below: a set bit means that nobody wants plain records, so
		// the last soft user takes the probe along.
		disable = file_flag(file, EVENT_FILE_FL_SOFT_DISABLED_BIT);
		clear_bit(EVENT_FILE_FL_SOFT_MODE_BIT, &file->flags);
	} else {
		// A plain disable leaves the probe to the soft users.
		disable = !file_flag(file, EVENT_FILE_FL_SOFT_MODE_BIT);
	}
	if (disable && test_and_clear_bit(EVENT_FILE_FL_ENABLED_BIT, &file->flags)) {
		// Both recorders are named whatever the instance's options say now, since these may have
		// changed since the enable; the file's own bits decide what is stopped.
		recorders_stop(file, true, true);
		call->class_->reg(call, TRACE_REG_UNREGISTER, file);
	}
	if (file_flag(file, EVENT_FILE_FL_SOFT_MODE_BIT))
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
	else
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &file->flags);
}

bool file_matches(struct trace_event_file *file, const char *system, const char *event)
{
	struct trace_event_call *call = file->event_call;
	const char *name = trace_event_name(call);
	if (!name || !call->class_ || !call->class_->system)
		return false;
	return !strcmp(event, name) && !strcmp(system, call->class_->system);
}

// NULL is a normal answer: an instance has no file for the event if its allocation failed, so
// callers skip it.
struct trace_event_file *find_event_file_of(struct trace_array *tr, struct trace_event_call *call)
{
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		if (file->event_call == call)
			return file;
	return NULL;
}

// Both callers hold trace_event_rwsem. An instance that gets no file is passed over and the rest
// still get theirs.
void event_call_add_to_instances(struct trace_event_call *call)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_event_file *file = event_file_create(call, tr);
		if (file)
			event_file_add_dir(file);
	}
}

// Frees the descriptors only; their name and type strings were stored as given, not copied.
// Without a get_fields callback the list belongs to the class, so a later event of the same class
// finds it empty.
void event_destroy_fields(struct trace_event_call *call)
{
	struct list_head *head = trace_get_fields(call);
	while (!list_empty(head)) {
		struct ftrace_event_field *field = list_first_entry(head, struct ftrace_event_field, link);
		list_del(&field->link);
		kfree(field);
	}
}

// With trace_event_rwsem held.
void event_call_remove(struct trace_event_call *call)
{
	// Two walks over the instances: the event is switched off in all of them and its output
	// unhashed before the first file is removed.
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_event_file *file = find_event_file_of(tr, call);
		if (!file)
			continue;
		event_file_enable_disable(file, 0, 0);
		if (file_flag(file, EVENT_FILE_FL_WAS_ENABLED_BIT))
			tr->needs_reset = true;
	}
	if (call->event.funcs)
		trace_event_unhash(&call->event);
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_event_file *file = find_event_file_of(tr, call);
		if (file)
			event_file_remove(file);
	}
	list_del(&call->list);
	event_destroy_fields(call);
	call->filter = NULL;
}

} // namespace

// An enable value other than 0 or 1 changes nothing, and a disable returns 0. The pages follow the
// change of SOFT_MODE, not each call: as soft users go 0, 1, 2, 1, 0 they are taken once at the
// first step and given back once at the last.
int event_file_enable_disable(struct trace_event_file *file, int enable, int soft_disable)
{
	bool was_soft_mode = file_flag(file, EVENT_FILE_FL_SOFT_MODE_BIT);
	int ret = 0;
	if (enable == 1)
		ret = event_file_enable(file, soft_disable);
	else if (enable == 0)
		event_file_disable(file, soft_disable);
	// Soft-disabled files record through the buffered-event pages. A file in soft mode may
	// be soft-disabled at any moment (triggers flip that bit on their own), so it holds the
	// pages for as long as soft mode lasts.
	bool soft_mode = file_flag(file, EVENT_FILE_FL_SOFT_MODE_BIT);
	if (soft_mode != was_soft_mode) {
		if (soft_mode)
			trace_buffered_events_get();
		else
			trace_buffered_events_put();
	}
	return ret;
}

// The event joins the list only after raw_init succeeds, so a failed one leaves nothing to undo
// here. Creating files is left to the callers. -ENOSYS is passed back without a warning.
int event_call_register(struct trace_event_call *call, struct module *mod)
{
	const char *name = trace_event_name(call);
	if (WARN_ON(!name))
		return -EINVAL;
	if (call->class_->raw_init) {
		int ret = call->class_->raw_init(call);
		if (ret < 0) {
			if (ret != -ENOSYS)
				pr_warn("Could not initialize trace events/%s\n", name);
			return ret;
		}
	}
	list_add(&call->list, &event_call_list);
	call->mod = mod;
	return 0;
}

// Zeroed memory means the event starts out disabled. The file is on the instance's list on return,
// but its directory is made separately by event_file_add_dir.
struct trace_event_file *event_file_create(struct trace_event_call *call, struct trace_array *tr)
{
	struct trace_event_file *file = (struct trace_event_file *)kzalloc(sizeof(*file), GFP_KERNEL);
	if (!file)
		return NULL;
	// The bit makes trace_event_buffer_reserve check the pid, so a file added to an instance that
	// already filters must start with it.
	if (tr->filtered_pids)
		set_bit(EVENT_FILE_FL_PID_FILTER_BIT, &file->flags);
	file->event_call = call;
	file->tr = tr;
	atomic_set(&file->sm_ref, 0);
	atomic_set(&file->tm_ref, 0);
	INIT_LIST_HEAD(&file->triggers);
	list_add(&file->list, &tr->event_file_list);
	return file;
}

struct trace_event_file *event_file_find(struct trace_array *tr, const char *system, const char *event)
{
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		if (file_matches(file, system, event))
			return file;
	return NULL;
}

struct trace_event_file *event_file_find_enableable(struct trace_array *tr, const char *system, const char *event)
{
	struct trace_event_file *file = event_file_find(tr, system, event);
	// class_ needs no check of its own: file_matches does not match an event without one.
	if (!file || !file->event_call->class_->reg || (file->event_call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
		return NULL;
	return file;
}

// A NULL argument matches anything. match may name an event or a system, while sub and event must
// each fit their own part: a match of "sched" takes the whole system "sched" and also any event
// called "sched".
int event_set_clr_matching(struct trace_array *tr, const char *match, const char *sub, const char *event, int set)
{
	struct trace_event_file *file;
	int ret = -EINVAL, first_error = 0;
	list_for_each_entry(file, &tr->event_file_list, list) {
		struct trace_event_call *call = file->event_call;
		const char *name = trace_event_name(call);
		if (!name || !call->class_ || !call->class_->reg || (call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
			continue;
		const char *system = call->class_->system;
		if (match && strcmp(match, name) && (!system || strcmp(match, system)))
			continue;
		if (sub && (!system || strcmp(sub, system)))
			continue;
		if (event && strcmp(event, name))
			continue;
		int err = event_file_enable_disable(file, set, 0);
		if (err && !first_error)
			first_error = err;
		// Replaces -EINVAL once something matched. Results of 0, -ENOMEM and 0 give -ENOMEM, with
		// the third event still switched.
		ret = first_error;
	}
	return ret;
}

// Acts on the top instance alone and takes trace_event_mutex itself, so the caller must not hold
// it.
int trace_set_clr_event(const char *system, const char *event, int set)
{
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return -ENODEV;
	mutex_lock(&trace_event_mutex);
	int ret = event_set_clr_matching(tr, NULL, system, event, set);
	mutex_unlock(&trace_event_mutex);
	return ret;
}

int trace_add_event_call(struct trace_event_call *call)
{
	mutex_lock(&tracer_lock);
	int ret = event_call_register(call, NULL);
	if (!ret) {
		mutex_lock(&trace_event_rwsem);
		event_call_add_to_instances(call);
		mutex_unlock(&trace_event_rwsem);
	}
	mutex_unlock(&tracer_lock);
	return ret;
}

// Answers -EBUSY and leaves the event in place while perf uses it or its file in some instance is
// enabled.
int trace_remove_event_call(struct trace_event_call *call)
{
	int ret = 0;
	mutex_lock(&tracer_lock);
	mutex_lock(&trace_event_rwsem);
	if (call->perf_refcount) {
		ret = -EBUSY;
		goto out;
	}
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_event_file *file = find_event_file_of(tr, call);
		if (!file)
			continue;
		if (file_flag(file, EVENT_FILE_FL_ENABLED_BIT)) {
			// The event stays, so the reset marks set in earlier rounds are withdrawn. Reusing tr
			// is fine because the goto leaves the outer loop.
			list_for_each_entry(tr, &trace_array_list, link)
				tr->needs_reset = false;
			ret = -EBUSY;
			goto out;
		}
		if (file_flag(file, EVENT_FILE_FL_WAS_ENABLED_BIT))
			tr->needs_reset = true;
	}
	event_call_remove(call);
out:
	mutex_unlock(&trace_event_rwsem);
	mutex_unlock(&tracer_lock);
	return ret;
}

namespace {

// cmd picks one of the two recorders. Disabled files are skipped because event_file_enable reads
// the options afresh when they are switched on.
void event_files_record(bool enable, bool cmd)
{
	struct trace_array *tr;
	list_for_each_entry(tr, &trace_array_list, link) {
		struct trace_event_file *file;
		list_for_each_entry(file, &tr->event_file_list, list) {
			if (!file_flag(file, EVENT_FILE_FL_ENABLED_BIT))
				continue;
			if (enable)
				recorders_start(file, cmd, !cmd);
			else
				recorders_stop(file, cmd, !cmd);
		}
	}
}

} // namespace

void event_files_record_cmdline(bool enable)
{
	event_files_record(enable, true);
}

void event_files_record_tgid(bool enable)
{
	event_files_record(enable, false);
}

int trace_event_init(void)
{
	// The section holds pointers to events. One that fails to register is not on the list, so the
	// loop below makes no file for it.
	for (auto *const *p = __start__ftrace_events; p < __stop__ftrace_events; p++) {
		event_call_register(*p, NULL);
	}
	struct trace_array *tr = top_trace_array();
	if (!tr)
		return 0;
	struct trace_event_call *call;
	list_for_each_entry(call, &event_call_list, list) {
		if (WARN_ON_ONCE(call->mod))
			continue;
		if (!event_file_create(call, tr))
			pr_warn("Could not create early event %s\n", trace_event_name(call));
	}
	// Events named on the command line record from here on; their directories come later.
	event_boot_enable(tr, boot_event_list, false);
	return 0;
}

namespace {

// Taints that still let a module's events in: staging code, out-of-tree and unsigned.
constexpr unsigned long trace_module_taint_ok =
	(1UL << TAINT_CRAP) | (1UL << TAINT_OOT_MODULE) | (1UL << TAINT_UNSIGNED_MODULE);

void trace_module_add_events(struct module *mod)
{
	if (!mod->num_trace_events)
		return;
	// A module tainted only as out-of-tree leaves 0 here and passes; any bit outside the mask
	// keeps out all of its events.
	if (mod->taints & ~trace_module_taint_ok) {
		pr_err("%s: module has bad taint, not creating trace events\n", mod->name);
		return;
	}
	for (unsigned int i = 0; i < mod->num_trace_events; i++) {
		struct trace_event_call *call = mod->trace_events[i];
		if (event_call_register(call, mod))
			continue;
		mutex_lock(&trace_event_rwsem);
		event_call_add_to_instances(call);
		mutex_unlock(&trace_event_rwsem);
	}
}

void trace_module_remove_events(struct module *mod)
{
	struct trace_event_call *call, *next;
	mutex_lock(&trace_event_rwsem);
	// The safe walk is needed because event_call_remove unlinks the current entry.
	list_for_each_entry_safe(call, next, &event_call_list, list)
		if (call->mod == mod)
			event_call_remove(call);
	mutex_unlock(&trace_event_rwsem);
	// Records of the module's events would print through code that is going away.
	trace_reset_pending_arrays();
}

// Other states fall through, and the answer is NOTIFY_OK even when events could not be added, so
// tracing does not block a module load.
int trace_event_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	mutex_lock(&trace_event_mutex);
	mutex_lock(&tracer_lock);
	if (val == MODULE_STATE_COMING)
		trace_module_add_events(mod);
	else if (val == MODULE_STATE_GOING)
		trace_module_remove_events(mod);
	mutex_unlock(&tracer_lock);
	mutex_unlock(&trace_event_mutex);
	return NOTIFY_OK;
}

} // namespace

struct notifier_block trace_event_module_nb = { trace_event_module_notify, NULL, 1 };

// Modules' events join and leave the event files as their modules come and go.
int trace_module_events_init(void) { return register_module_notifier(&trace_event_module_nb); }
core_initcall(trace_module_events_init);
