/* The events' tracefs side shared by its files: system records, the directory tree of an
 * array's events, the pid filter and the event-name word syntax. */
#pragma once

#include <ombri/trace.h>

struct dentry;

/* One per system name, shared by every array. */
struct trace_system_info {
	struct list_head list;
	const char *name;
	struct event_filter *filter;
	int ref_count;
};

/* One system's directory in one array; a record without a system is behind the "enable"
 * file of "events". */
struct trace_subsystem_dir {
	struct list_head list;
	struct trace_system_info *subsystem;
	struct trace_array *tr;
	struct dentry *entry;
	int ref_count;
	int nr_events;
};

__BEGIN_DECLS
extern struct list_head trace_system_info_list;

int event_file_create_dir(struct dentry *parent, struct trace_event_file *file);
/* The file's directory in its array's "events" tree, once the array has one. */
void event_file_add_dir(struct trace_event_file *file);
/* With trace_event_rwsem held: the file, its directory and, with its last event, its system
 * directory go. */
void event_file_remove(struct trace_event_file *file);
/* "system:event", "system", "event", with an empty or "*" side meaning any. */
int ftrace_set_clr_event(struct trace_array *tr, char *text, int set);
void event_pid_filter_clear(struct trace_array *tr); /* trace_event_mutex */
void event_pid_follow_fork(struct trace_array *tr, bool on);
int event_create_toplevel_files(struct dentry *parent, struct trace_array *tr);
/* With trace_event_mutex held: an array's event tree and event files come and go. */
int event_instance_add(struct dentry *parent, struct trace_array *tr);
int event_instance_remove(struct trace_array *tr);
/* The comma-separated list of "trace_event=", walked again as often as needed. */
void event_boot_enable(struct trace_array *tr, char *list, bool disable_first);
int event_trace_tracefs_init(void);
int trace_boot_events_enable(void);

/* Triggers: the event files' "trigger" file, and the commands it takes. */
extern const struct file_operations event_trigger_fops;
void triggers_clear_instance(struct trace_array *tr);
void triggers_clear_file(struct trace_event_file *file);
int trace_trigger_commands_init(void);

/* Arrays user space makes with mkdir in "instances", or modules through these calls. */
extern struct dentry *instances_dir;
struct trace_array *trace_array_create(const char *name);
int trace_array_destroy(struct trace_array *tr);
int trace_instance_mkdir(const char *name);
int trace_instance_rmdir(const char *name);
void trace_instances_dir_create(void);
__END_DECLS
