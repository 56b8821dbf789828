// Event triggers: actions attached to an event of one array that run when it fires (tracing
// on or off, a stack trace, another event on or off), each with an optional count and an
// "if" condition evaluated on the record that fired it.
#include "trace_events_filter.h"

#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/irqflags.h>
#include <ombri/kstrtox.h>
#include <ombri/module.h>
#include <ombri/preempt.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/fcntl.h>

namespace {

// Parses commands written to an event's trigger file, keeps the resulting triggers on that event's
// list and runs them when the event fires. A write goes through trigger_run_command to the parse
// of the named command, which builds a trigger_data and hands it to reg; reg links it and
// soft-enables the event. event_triggers_call then walks the list for a firing and returns the
// types that have to wait, which event_triggers_post_call runs. Writes and listings hold
// trace_event_mutex, with trigger_cmd_mutex nested inside it, while the firing walks rely on RCU.
enum event_trigger_type {
	ETT_NONE = 0,
	// The values are separate bits so that event_triggers_call can collect several deferred types
	// in one mask, for example 1 | 4 = 5 for a traceoff and a stacktrace.
	ETT_TRACE_ONOFF = 1 << 0,
	ETT_SNAPSHOT = 1 << 1,
	ETT_STACKTRACE = 1 << 2,
	ETT_EVENT_ENABLE = 1 << 3,
};

// TRIGGER_POST defers a trigger that passed its condition until event_triggers_post_call. Either
// flag makes update_cond_flag mark the event, just as a condition does.
enum { TRIGGER_POST = 1, TRIGGER_NEEDS_REC = 2 };

struct trigger_data;
struct trigger_command;

// The behaviour of one trigger variant. A command has one table for the counted form and one for
// the uncounted form, so fire need not test which it is. Both rec and event may be null when fire
// runs, and the handlers here use neither.
struct trigger_actions {
	void (*fire)(struct trigger_data *data, void *rec, struct ring_buffer_event *event);
	int (*init)(struct trigger_data *data);
	void (*free)(struct trigger_data *data);
	int (*print)(struct seq_file *m, struct trigger_data *data);
};

// One command name and how it is handled. type is what registration compares, so two commands with
// the same type exclude each other on one event.
struct trigger_command {
	struct list_head list;
	const char *name;
	int type;
	int flags;
	int (*parse)(struct trigger_command *cmd, struct trace_event_file *file, char *glob, char *name,
		     char *param);
	// Returns a positive value when the trigger was added, 0 when the event could not be enabled
	// and a negative errno otherwise; register_and_put translates these for the writer.
	int (*reg)(struct trigger_data *data, struct trace_event_file *file);
	// The data passed here is only a pattern: the entry that is removed is the first one on the
	// list that matches it.
	void (*unreg)(struct trigger_data *data, struct trace_event_file *file);
	// Only the presence of count matters here; its text is parsed later by parse_count.
	struct trigger_actions *(*select)(const char *name, char *count);
};

struct trigger_data {
	// Firings left, or count_unlimited. At 0 the trigger stays on the list but does nothing more.
	unsigned long count;
	// One reference belongs to the list entry and one to the running parse; the drop to 0 frees
	// the data.
	int ref;
	struct trigger_actions *ops;
	struct trigger_command *cmd;
	// Null when there is no condition. Firing walks read it through RCU, so it is published with
	// rcu_assign_pointer.
	struct event_filter *filter;
	// Own copy of the condition text without the leading "if", kept for the listing.
	char *filter_str;
	// The trace_event_file the trigger sits on for traceon, traceoff and stacktrace, but an owned
	// trigger_enable_target for enable_event and disable_event. The handlers cast it without a
	// check, so the action table and this pointer must be chosen together.
	void *private_data;
	bool paused;
	struct list_head list;
};

// The event that an enable_event or disable_event trigger acts on, which is separate from the
// event whose list holds the trigger.
struct trigger_enable_target {
	struct trace_event_file *file;
	bool enable;
};

LIST_HEAD(trigger_commands);
// Guards trigger_commands. Writers and the listing take it while they already hold
// trace_event_mutex, so the reverse order could deadlock.
DEFINE_MUTEX(trigger_cmd_mutex);

// The largest unsigned long stands for no limit, and count_take leaves it untouched.
constexpr unsigned long count_unlimited = (unsigned long)-1;

// ---- Firing.

struct trace_array *data_array(struct trigger_data *data)
{
	return ((struct trace_event_file *)data->private_data)->tr;
}

// Uses up one firing and tells whether the action may run. With a count of 2 it returns true
// twice, leaving 1 and then 0, and false from then on.
bool count_take(struct trigger_data *data)
{
	if (!data->count)
		return false;
	if (data->count != count_unlimited)
		data->count--;
	return true;
}

void traceon_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	struct trace_array *tr = data_array(data);
	if (!trace_array_is_recording(tr))
		trace_array_record_on(tr);
}

void traceon_count_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	// The state is tested before count_take so that a firing which would change nothing does not
	// use up the count. With "traceon:3", events that arrive while recording is already on leave
	// the 3 as it is.
	if (trace_array_is_recording(data_array(data)))
		return;
	if (count_take(data))
		traceon_fire(data, rec, event);
}

void traceoff_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	struct trace_array *tr = data_array(data);
	if (trace_array_is_recording(tr))
		trace_array_record_off(tr);
}

void traceoff_count_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	// Mirrors the counted traceon: recording that is already off costs no count.
	if (!trace_array_is_recording(data_array(data)))
		return;
	if (count_take(data))
		traceoff_fire(data, rec, event);
}

void stacktrace_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	struct trace_array *tr = data_array(data);
	// An array without a ring has nowhere to put the stack record.
	if (!tr->trace_buf.ring)
		return;
	unsigned long flags;
	local_save_flags(flags);
	trace_stack_record(tr->trace_buf.ring, flags, 4, (int)(preempt_count() & 0xff), nullptr);
}

void stacktrace_count_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	// A stack trace has no state that could already be reached, so each firing takes from the
	// count, even one that stacktrace_fire then drops for want of a ring.
	if (count_take(data))
		stacktrace_fire(data, rec, event);
}

// Only flips the soft-disabled bit of the target. The target was already soft-enabled by
// enable_trigger_parse, so no enabling work that could sleep is needed while an event fires.
void enable_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	auto *target = (struct trigger_enable_target *)data->private_data;
	if (target->enable)
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &target->file->flags);
	else
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &target->file->flags);
}

void enable_count_fire(struct trigger_data *data, void *rec, struct ring_buffer_event *event)
{
	auto *target = (struct trigger_enable_target *)data->private_data;
	// Already in the wanted state: the count is kept.
	if (target->enable == !(target->file->flags & EVENT_FILE_FL_SOFT_DISABLED))
		return;
	if (count_take(data))
		enable_fire(data, rec, event);
}

// ---- References and listing.

int trigger_init(struct trigger_data *data)
{
	data->ref++;
	return 0;
}

// Drops one reference and frees the data with the last. The entry must be off the list by then.
void trigger_free(struct trigger_data *data)
{
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	if (--data->ref)
		return;
	struct event_filter *filter = data->filter;
	rcu_assign_pointer(data->filter, nullptr);
	// Waits for event handlers that may still be walking the list and using this data or its
	// filter. It can sleep, so this must not run from a firing event.
	tracepoint_synchronize_unregister();
	event_filter_free(filter);
	kfree(data->filter_str);
	kfree(data);
}

void enable_trigger_free(struct trigger_data *data)
{
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	// The last reference also gives back what enable_trigger_parse took on the target: its soft
	// enable and its module reference. This has to come before trigger_free, which frees data and
	// with it the way to the target.
	if (data->ref == 1) {
		auto *target = (struct trigger_enable_target *)data->private_data;
		event_file_enable_disable(target->file, 0, 1);
		module_put(target->file->event_call->mod);
		kfree(target);
	}
	trigger_free(data);
}

void print_count_and_condition(struct seq_file *m, struct trigger_data *data)
{
	// Prints what remains, not what was written: "traceoff:3" after one effective firing lists as
	// "traceoff:count=2".
	if (data->count == count_unlimited)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", (long)data->count);
	if (data->filter_str)
		seq_printf(m, " if %s\n", data->filter_str);
	else
		seq_putc(m, '\n');
}

int simple_print(struct seq_file *m, struct trigger_data *data)
{
	seq_puts(m, data->cmd->name);
	print_count_and_condition(m, data);
	return 0;
}

int enable_print(struct seq_file *m, struct trigger_data *data)
{
	auto *target = (struct trigger_enable_target *)data->private_data;
	struct trace_event_call *call = target->file->event_call;
	// Gives the target in the form the command was written in, for example
	// "enable_event:kmem:kmalloc:count=3 if nr_rq > 1".
	seq_printf(m, "%s:%s:%s", data->cmd->name, call->class_->system, trace_event_name(call));
	print_count_and_condition(m, data);
	return 0;
}

struct trigger_actions traceon_actions = { traceon_fire, trigger_init, trigger_free, simple_print };
struct trigger_actions traceon_count_actions = { traceon_count_fire, trigger_init, trigger_free, simple_print };
struct trigger_actions traceoff_actions = { traceoff_fire, trigger_init, trigger_free, simple_print };
struct trigger_actions traceoff_count_actions = { traceoff_count_fire, trigger_init, trigger_free, simple_print };
struct trigger_actions stacktrace_actions = { stacktrace_fire, trigger_init, trigger_free, simple_print };
struct trigger_actions stacktrace_count_actions = { stacktrace_count_fire, trigger_init, trigger_free,
						    simple_print };
struct trigger_actions enable_actions = { enable_fire, trigger_init, enable_trigger_free, enable_print };
struct trigger_actions enable_count_actions = { enable_count_fire, trigger_init, enable_trigger_free,
						enable_print };

// Names other than traceon and traceoff fall through to the stack trace tables, so a new command
// that uses this selector needs its own test above the last line.
struct trigger_actions *select_simple(const char *name, char *count)
{
	if (!strcmp(name, "traceon"))
		return count ? &traceon_count_actions : &traceon_actions;
	if (!strcmp(name, "traceoff"))
		return count ? &traceoff_count_actions : &traceoff_actions;
	return count ? &stacktrace_count_actions : &stacktrace_actions;
}

struct trigger_actions *select_enable(const char *name, char *count)
{
	return count ? &enable_count_actions : &enable_actions;
}

// ---- Registration.

// Publishes a fully linked entry at the head, for walkers under RCU.
void list_add_head_rcu(struct list_head *entry, struct list_head *head)
{
	// The new entry's own links are set before the barrier, and head->next after it, so a walker
	// that sees the entry also sees a valid next. The prev link comes last because forward walkers
	// do not follow it.
	struct list_head *next = head->next;
	entry->next = next;
	entry->prev = head;
	smp_wmb();
	WRITE_ONCE(head->next, entry);
	next->prev = entry;
}

// Recomputes the flag from the whole list, so it must run after each link or unlink. One trigger
// with a condition or a deferring command is enough to set it.
void update_cond_flag(struct trace_event_file *file)
{
	bool cond = false;
	struct trigger_data *data;
	list_for_each_entry(data, &file->triggers, list) {
		if (data->filter || (data->cmd->flags & (TRIGGER_POST | TRIGGER_NEEDS_REC))) {
			cond = true;
			break;
		}
	}
	if (cond)
		set_bit(EVENT_FILE_FL_TRIGGER_COND_BIT, &file->flags);
	else
		clear_bit(EVENT_FILE_FL_TRIGGER_COND_BIT, &file->flags);
}

// Undoes one registration's count on tm_ref. The last trigger to go also takes back the soft
// enable that register_common made for the first.
void trigger_mode_put(struct trace_event_file *file)
{
	if (atomic_dec_and_test(&file->tm_ref)) {
		clear_bit(EVENT_FILE_FL_TRIGGER_MODE_BIT, &file->flags);
		event_file_enable_disable(file, 0, 1);
	}
}

// Compares only the target file and not the direction, so an enable_event and a disable_event for
// one target count as the same trigger.
bool enable_same_target(struct trigger_data *a, struct trigger_data *b)
{
	auto *ta = (struct trigger_enable_target *)a->private_data;
	auto *tb = (struct trigger_enable_target *)b->private_data;
	return ta->file == tb->file;
}

// Adds data to the event's list unless an equivalent trigger is there. Plain commands are
// equivalent by type alone, so traceon is refused with -EEXIST while a traceoff is present; the
// enable pair may repeat as long as the targets differ.
int register_common(struct trigger_data *data, struct trace_event_file *file, bool enable_variant)
{
	struct trigger_data *t;
	list_for_each_entry(t, &file->triggers, list) {
		if (t->cmd->type != data->cmd->type)
			continue;
		if (!enable_variant || enable_same_target(t, data))
			return -EEXIST;
	}
	data->ops->init(data);
	list_add_head_rcu(&data->list, &file->triggers);
	update_cond_flag(file);
	// tm_ref counts the triggers on this event and only the first enables it. With two triggers
	// the count goes 1, 2, and the second registration leaves the event's state alone.
	if (atomic_inc_return(&file->tm_ref) == 1) {
		set_bit(EVENT_FILE_FL_TRIGGER_MODE_BIT, &file->flags);
		if (event_file_enable_disable(file, 1, 1)) {
			// The event could not be enabled, so the entry is unlinked again and 0 tells the
			// caller that nothing was added.
			list_del_rcu(&data->list);
			if (atomic_dec_and_test(&file->tm_ref))
				clear_bit(EVENT_FILE_FL_TRIGGER_MODE_BIT, &file->flags);
			update_cond_flag(file);
			return 0;
		}
	}
	return 1;
}

// Removes the first entry equivalent to test, by the same rule that registration uses, so
// "!traceon" also removes a traceoff. Does nothing when none matches.
void unregister_common(struct trigger_data *test, struct trace_event_file *file, bool enable_variant)
{
	struct trigger_data *data;
	list_for_each_entry(data, &file->triggers, list) {
		if (data->cmd->type != test->cmd->type)
			continue;
		if (enable_variant && !enable_same_target(data, test))
			continue;
		// Leaving the loop right after this entry is freed is what allows the plain list walk;
		// going on would read the freed links.
		list_del_rcu(&data->list);
		trigger_mode_put(file);
		update_cond_flag(file);
		data->ops->free(data);
		return;
	}
}

int trigger_register(struct trigger_data *data, struct trace_event_file *file)
{
	return register_common(data, file, false);
}
void trigger_unregister(struct trigger_data *data, struct trace_event_file *file)
{
	unregister_common(data, file, false);
}
int enable_trigger_register(struct trigger_data *data, struct trace_event_file *file)
{
	return register_common(data, file, true);
}
void enable_trigger_unregister(struct trigger_data *data, struct trace_event_file *file)
{
	unregister_common(data, file, true);
}

// ---- Parsing.

char *skip_blanks(char *s)
{
	while (*s == ' ' || *s == '\t')
		s++;
	return s;
}

// Splits at the first blank: the word stays in s, the rest (blanks skipped, none when
// empty) is returned.
char *split_word(char *s)
{
	char *p = s;
	while (*p && *p != ' ' && *p != '\t')
		p++;
	if (!*p)
		return nullptr;
	*p++ = '\0';
	p = skip_blanks(p);
	return *p ? p : nullptr;
}

// Cuts the text at a further colon and parses the rest in base 0, so "3", "0x10" and "3:x" give 3,
// 16 and 3. Empty text is refused.
int parse_count(char *text, unsigned long *count)
{
	char *colon = strchr(text, ':');
	if (colon)
		*colon = '\0';
	if (!*text)
		return -EINVAL;
	return kstrtoul(text, 0, count) ? -EINVAL : 0;
}

// Takes text of the form "if <filter>" and splits it in place. Fields are looked up in file's own
// event, the one that fires, even when the trigger acts on another event.
int trigger_set_condition(struct trigger_data *data, struct trace_event_file *file, char *text)
{
	char *rest = split_word(text);
	// Both the word "if" and something after it are required, so "if" alone is refused.
	if (strcmp(text, "if") || !rest)
		return -EINVAL;
	struct event_filter *filter = nullptr;
	int ret = event_filter_create(file->tr, file->event_call, rest, false, &filter);
	if (ret) {
		event_filter_free(filter);
		return ret;
	}
	data->filter_str = kstrdup(rest, GFP_KERNEL);
	if (!data->filter_str) {
		event_filter_free(filter);
		return -ENOMEM;
	}
	// Published only after the text copy succeeded, so on any failure data->filter is still null
	// and the filter has been freed here.
	rcu_assign_pointer(data->filter, filter);
	return 0;
}

// Takes a reference for the registration and drops the parse's own.
int register_and_put(struct trigger_command *cmd, struct trigger_data *data, struct trace_event_file *file)
{
	data->ops->init(data);
	int ret = cmd->reg(data, file);
	if (ret == 0) {
		cmd->unreg(data, file);
		ret = -ENOENT;
	} else if (ret > 0) {
		ret = 0;
	}
	data->ops->free(data);
	return ret;
}

int trigger_parse_simple(struct trigger_command *cmd, struct trace_event_file *file, char *glob, char *name,
			 char *param)
{
	char *count_text = nullptr, *cond = param;
	// A leading digit means a count: "3 if x > 1" gives the count "3" and the condition "if x >
	// 1". Anything else is taken as the condition and must then start with "if".
	if (param && isdigit((unsigned char)*param)) {
		count_text = param;
		cond = split_word(param);
	}
	auto *data = (struct trigger_data *)kzalloc(sizeof(struct trigger_data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->count = count_unlimited;
	data->ops = cmd->select(name, count_text);
	data->cmd = cmd;
	data->private_data = file;
	INIT_LIST_HEAD(&data->list);
	// Removal needs only the type, so neither count nor condition is parsed and "!traceoff:0"
	// works whatever the count is. The pattern was never registered, and a plain kfree is enough.
	if (glob[0] == '!') {
		cmd->unreg(data, file);
		kfree(data);
		return 0;
	}
	int ret = 0;
	if (count_text)
		ret = parse_count(count_text, &data->count);
	if (!ret && cond)
		ret = trigger_set_condition(data, file, cond);
	if (ret) {
		event_filter_free(data->filter);
		kfree(data->filter_str);
		kfree(data);
		return ret;
	}
	data->ref = 0;
	return register_and_put(cmd, data, file);
}

// Takes "<system>:<event>[:count] [if <filter>]". From "kmem:kmalloc:3 if nr_rq > 1" come the
// condition "if nr_rq > 1", the system "kmem", the event "kmalloc" and the count "3", all as
// pointers into param.
int enable_trigger_parse(struct trigger_command *cmd, struct trace_event_file *file, char *glob, char *name,
			 char *param)
{
	if (!param)
		return -EINVAL;
	// The condition is cut off first because a filter may itself contain colons.
	char *cond = split_word(param);
	char *system = param;
	char *event = strchr(system, ':');
	if (!event)
		return -EINVAL;
	*event++ = '\0';
	char *count_text = strchr(event, ':');
	if (count_text)
		*count_text++ = '\0';
	if (!*system || !*event)
		return -EINVAL;
	// The target is looked up in the same array as the firing event, so a trigger does not reach
	// into another instance.
	struct trace_event_file *target_file = event_file_find(file->tr, system, event);
	if (!target_file)
		return -EINVAL;
	bool enable = !strcmp(name, "enable_event");
	auto *data = (struct trigger_data *)kzalloc(sizeof(struct trigger_data), GFP_KERNEL);
	auto *target = (struct trigger_enable_target *)kzalloc(sizeof(struct trigger_enable_target), GFP_KERNEL);
	if (!data || !target) {
		kfree(data);
		kfree(target);
		return -ENOMEM;
	}
	target->file = target_file;
	target->enable = enable;
	data->count = count_unlimited;
	data->ops = cmd->select(name, count_text);
	data->cmd = cmd;
	data->private_data = target;
	INIT_LIST_HEAD(&data->list);
	if (glob[0] == '!') {
		cmd->unreg(data, file);
		kfree(data);
		kfree(target);
		return 0;
	}
	int ret = 0;
	if (count_text)
		ret = parse_count(count_text, &data->count);
	if (!ret && cond)
		ret = trigger_set_condition(data, file, cond);
	// Pins the module that owns the target event for as long as the trigger points to it.
	if (!ret && !try_module_get(target_file->event_call->mod))
		ret = -EBUSY;
	if (ret)
		goto fail;
	// Soft-enables the target now, so that firing the trigger only has to flip a bit.
	ret = event_file_enable_disable(target_file, 1, 1);
	if (ret) {
		module_put(target_file->event_call->mod);
		goto fail;
	}
	// From here on the data's free undoes the soft enable and the module reference.
	data->ref = 0;
	return register_and_put(cmd, data, file);
fail:
	// Reached only before registration, so no walker has seen data and it is freed directly,
	// without a grace period.
	event_filter_free(data->filter);
	kfree(data->filter_str);
	kfree(data);
	kfree(target);
	return ret;
}

// The entries are positional: list, name, type, flags, parse, reg, unreg, select. traceoff and
// stacktrace are deferred, so with a record at hand they run after event_triggers_call has
// returned.
struct trigger_command commands[] = {
	{ {}, "traceon", ETT_TRACE_ONOFF, 0, trigger_parse_simple, trigger_register, trigger_unregister,
	  select_simple },
	{ {}, "traceoff", ETT_TRACE_ONOFF, TRIGGER_POST, trigger_parse_simple, trigger_register,
	  trigger_unregister, select_simple },
	{ {}, "stacktrace", ETT_STACKTRACE, TRIGGER_POST, trigger_parse_simple, trigger_register,
	  trigger_unregister, select_simple },
	{ {}, "enable_event", ETT_EVENT_ENABLE, 0, enable_trigger_parse, enable_trigger_register,
	  enable_trigger_unregister, select_enable },
	{ {}, "disable_event", ETT_EVENT_ENABLE, 0, enable_trigger_parse, enable_trigger_register,
	  enable_trigger_unregister, select_enable },
};

// Refuses a second command of the same name with -EBUSY, since trigger_run_command takes the first
// name that matches.
int register_trigger_command(struct trigger_command *cmd)
{
	mutex_lock(&trigger_cmd_mutex);
	struct trigger_command *c;
	list_for_each_entry(c, &trigger_commands, list) {
		if (!strcmp(c->name, cmd->name)) {
			mutex_unlock(&trigger_cmd_mutex);
			return -EBUSY;
		}
	}
	list_add(&cmd->list, &trigger_commands);
	mutex_unlock(&trigger_cmd_mutex);
	return 0;
}

// ---- The "trigger" file.

struct trace_event_file *file_of(struct file *filp) { return (struct trace_event_file *)file_inode(filp)->i_private; }

// Takes trace_event_mutex for the whole listing pass. seq_file calls stop even after a null or
// error return from here, and that is where the mutex is released.
void *trigger_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&trace_event_mutex);
	auto *file = (struct trace_event_file *)READ_ONCE(((struct inode *)m->private_)->i_private);
	if (!file)
		return ERR_PTR(-ENODEV);
	// The value 1 is a marker, not an entry. It makes trigger_show print the available commands
	// when the event has no triggers, and only at position 0, so the listing ends after it.
	if (list_empty(&file->triggers))
		return *pos == 0 ? (void *)1 : nullptr;
	return seq_list_start(&file->triggers, *pos);
}

void *trigger_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *file = (struct trace_event_file *)((struct inode *)m->private_)->i_private;
	if (v == (void *)1) {
		(*pos)++;
		return nullptr;
	}
	return seq_list_next(v, &file->triggers, pos);
}

void trigger_stop(struct seq_file *m, void *v) { mutex_unlock(&trace_event_mutex); }

int trigger_show(struct seq_file *m, void *v)
{
	if (v == (void *)1) {
		seq_puts(m, "# Available triggers:\n#");
		// Registered at the head of the list: the oldest is last.
		mutex_lock(&trigger_cmd_mutex);
		struct trigger_command *c;
		list_for_each_entry_reverse(c, &trigger_commands, list)
			seq_printf(m, " %s", c->name);
		seq_putc(m, '\n');
		mutex_unlock(&trigger_cmd_mutex);
		return 0;
	}
	struct trigger_data *data = list_entry((struct list_head *)v, struct trigger_data, list);
	return data->ops->print(m, data);
}

const struct seq_operations trigger_seq_ops = {
	.start = trigger_start,
	.stop = trigger_stop,
	.next = trigger_next,
	.show = trigger_show,
};

int trigger_open(struct inode *inode, struct file *filp)
{
	// Kernel lockdown refuses the file for reading and writing alike.
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	// Truncation would run every command's remove-all; no command has one.
	if (filp->f_mode & FMODE_READ) {
		// seq_open stores its seq_file in private_data, so the inode goes into private_. The inode
		// is kept, and not the event file, so that trigger_start can see whether i_private is
		// still set.
		ret = seq_open(filp, &trigger_seq_ops);
		if (!ret)
			((struct seq_file *)filp->private_data)->private_ = inode;
	}
	return ret;
}

int trigger_release(struct inode *inode, struct file *filp)
{
	// A write-only open made no seq_file, so there is none to release.
	if (filp->f_mode & FMODE_READ)
		return seq_release(inode, filp);
	return 0;
}

// Splits "[!]<command>[: ]<param>" in place. "traceoff:3 if x > 1" becomes the command "traceoff"
// with the param "3 if x > 1", and a missing or blank param becomes null. An unknown name gives
// -EINVAL.
int trigger_run_command(struct trace_event_file *file, char *buf)
{
	char *glob = skip_blanks(buf);
	char *p = glob;
	// The test of *p is needed because strchr also finds the terminating zero of its string.
	while (*p && !strchr(": \t", *p))
		p++;
	char *param = nullptr;
	if (*p) {
		*p++ = '\0';
		param = skip_blanks(p);
		if (!*param)
			param = nullptr;
	}
	// name skips the "!" for the lookup, while glob keeps it so that parse can tell a removal.
	char *name = glob[0] == '!' ? glob + 1 : glob;
	int ret = -EINVAL;
	mutex_lock(&trigger_cmd_mutex);
	struct trigger_command *c;
	list_for_each_entry(c, &trigger_commands, list) {
		if (!strcmp(c->name, name)) {
			ret = c->parse(c, file, glob, name, param);
			break;
		}
	}
	mutex_unlock(&trigger_cmd_mutex);
	return ret;
}

char *trim_text(char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	size_t n = strlen(s);
	while (n && isspace((unsigned char)s[n - 1]))
		s[--n] = '\0';
	return s;
}

ssize_t trigger_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (!cnt)
		return 0;
	// One write carries one whole command, so longer text is refused instead of being cut.
	if (cnt >= 4096)
		return -EINVAL;
	char *buf = (char *)kmalloc(cnt + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, cnt)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[cnt] = '\0';
	// Held from reading the inode's event file to the end of the command, which keeps other
	// writers and listings away from the trigger list.
	mutex_lock(&trace_event_mutex);
	struct trace_event_file *file = file_of(filp);
	int ret = file ? trigger_run_command(file, trim_text(buf)) : -ENODEV;
	mutex_unlock(&trace_event_mutex);
	kfree(buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

} // namespace

const struct file_operations event_trigger_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = trigger_write,
	.open = trigger_open,
	.release = trigger_release,
};

// Must run inside an RCU read-side section. Returns the mask of types whose triggers passed their
// condition but have to wait, or 0 when there are none.
unsigned int event_triggers_call(struct trace_event_file *file, void *rec, struct ring_buffer_event *event)
{
	unsigned int deferred = 0;
	struct trigger_data *data;
	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		// Without a record no condition can be checked and nothing is deferred, so each trigger
		// that is not paused fires at once.
		if (!rec) {
			data->ops->fire(data, rec, event);
			continue;
		}
		struct event_filter *filter = rcu_dereference(data->filter);
		if (filter && !filter_match_preds(filter, rec))
			continue;
		if (data->cmd->flags & TRIGGER_POST) {
			deferred |= (unsigned int)data->cmd->type;
			continue;
		}
		data->ops->fire(data, rec, event);
	}
	return deferred;
}

// Fires by type without checking the condition again. That works because register_common allows
// only one trigger of each deferred type on an event, so a type bit names exactly one trigger that
// already passed.
void event_triggers_post_call(struct trace_event_file *file, unsigned int types)
{
	struct trigger_data *data;
	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		if ((unsigned int)data->cmd->type & types)
			data->ops->fire(data, nullptr, nullptr);
	}
}

void triggers_clear_file(struct trace_event_file *file)
{
	struct trigger_data *data, *next;
	// The safe variant fetches the next entry first, because free may release the current one.
	list_for_each_entry_safe(data, next, &file->triggers, list) {
		list_del_rcu(&data->list);
		trigger_mode_put(file);
		update_cond_flag(file);
		data->ops->free(data);
	}
}

void triggers_clear_instance(struct trace_array *tr)
{
	struct trace_event_file *file;
	list_for_each_entry(file, &tr->event_file_list, list)
		triggers_clear_file(file);
}

// Must run once before any trigger is written. It stops at the first failure and leaves the
// commands registered so far in place.
int trace_trigger_commands_init(void)
{
	for (auto &cmd : commands) {
		INIT_LIST_HEAD(&cmd.list);
		int ret = register_trigger_command(&cmd);
		if (ret)
			return ret;
	}
	return 0;
}
