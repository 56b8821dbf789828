// Dynamic events: trace events user space defines at run time by writing commands into
// tracefs. Each kind (uprobe events here) registers its operations; "dynamic_events" takes
// the commands of every kind and lists every event. The list is guarded by
// trace_event_mutex.
#pragma once

#include <ombri/list.h>
#include <ombri/seq_file.h>
#include <ombri/types.h>

struct dyn_event;

struct dyn_event_operations {
	struct list_head list;
	int (*create_cmd)(int argc, const char **argv);
	int (*show_entry)(struct seq_file *m, struct dyn_event *ev);
	bool (*busy_test)(struct dyn_event *ev);
	int (*release_entry)(struct dyn_event *ev);
	bool (*match_entry)(const char *system, const char *event, int argc, const char **argv, struct dyn_event *ev);
};

struct dyn_event {
	struct list_head list;
	struct dyn_event_operations *ops;
};

__BEGIN_DECLS
extern struct list_head dyn_event_list;
int dynevent_register_ops(struct dyn_event_operations *ops);
int dynevent_release(int argc, char **argv, struct dyn_event_operations *type);
int dynevent_create(int argc, char **argv);
int dynevent_release_all(struct dyn_event_operations *type);
int dynevent_init(void);
/* The seq_file walk over the events of the list, for the kinds' own files. */
void *dyn_event_seq_start(struct seq_file *m, loff_t *pos);
void *dyn_event_seq_next(struct seq_file *m, void *v, loff_t *pos);
void dyn_event_seq_stop(struct seq_file *m, void *v);
__END_DECLS

static inline void dyn_event_init(struct dyn_event *ev, struct dyn_event_operations *ops)
{
	INIT_LIST_HEAD(&ev->list);
	ev->ops = ops;
}
static inline void dyn_event_add(struct dyn_event *ev) { list_add_tail(&ev->list, &dyn_event_list); }
static inline void dyn_event_remove(struct dyn_event *ev) { list_del_init(&ev->list); }
