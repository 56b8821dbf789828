// The registry of record types: a type number for each event, and the routines that turn a
// record of that type into text.
#include <ombri/trace.h>
#include <ombri/bug.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>

namespace {

constexpr unsigned int EVENT_HASHSIZE = 128;
struct hlist_head event_output_hash[EVENT_HASHSIZE];
unsigned int next_event_type_number = __TRACE_LAST_TYPE + 1;
LIST_HEAD(dynamic_event_type_list);
// Registration writes, output lookups read. A mutex serves both sides until readers
// need to run in parallel.
DEFINE_MUTEX(trace_event_rwsem);

// Once the counter has passed the last number, the first gap in the sorted list.
int trace_search_list(struct list_head **list)
{
	int next = __TRACE_LAST_TYPE + 1;
	if (list_empty(&dynamic_event_type_list))
		return next;
	struct trace_event *e;
	list_for_each_entry(e, &dynamic_event_type_list, list) {
		if (e->type != next)
			break;
		next++;
	}
	if (next > TRACE_EVENT_TYPE_MAX)
		return 0;
	*list = &e->list;
	return next;
}

} // namespace

struct trace_event *trace_output_find_event(int type)
{
	struct trace_event *event;
	hlist_for_each_entry(event, &event_output_hash[(unsigned int)type & (EVENT_HASHSIZE - 1)], node)
		if (event->type == type)
			return event;
	return NULL;
}

void trace_event_output_read_lock(void)
{
	mutex_lock(&trace_event_rwsem);
}

void trace_event_output_read_unlock(void)
{
	mutex_unlock(&trace_event_rwsem);
}

enum print_line_t trace_output_default_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type);
	return trace_handle_return(&iter->seq);
}

int register_trace_event(struct trace_event *event)
{
	int ret = 0;

	mutex_lock(&trace_event_rwsem);
	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		goto out;

	if (!event->type) {
		struct list_head *list = NULL;
		if (next_event_type_number > TRACE_EVENT_TYPE_MAX) {
			event->type = trace_search_list(&list);
			if (!event->type)
				goto out;
		} else {
			event->type = (int)next_event_type_number++;
			list = &dynamic_event_type_list;
		}
		if (WARN_ON(trace_output_find_event(event->type)))
			goto out;
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		// Also an event registered before: its links stay as they are, so that a second
		// registration cannot break the list it is on.
		pr_warn("Need to add type to trace\n");
		WARN_ON(1);
		goto out;
	} else if (trace_output_find_event(event->type)) {
		goto out;
	} else {
		INIT_LIST_HEAD(&event->list);
	}

	if (!event->funcs->trace)
		event->funcs->trace = trace_output_default_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_output_default_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_output_default_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_output_default_print;

	hlist_add_head(&event->node, &event_output_hash[(unsigned int)event->type & (EVENT_HASHSIZE - 1)]);
	ret = event->type;
out:
	mutex_unlock(&trace_event_rwsem);
	return ret;
}

void trace_event_unhash(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del(&event->list);
}

int unregister_trace_event(struct trace_event *event)
{
	mutex_lock(&trace_event_rwsem);
	trace_event_unhash(event);
	mutex_unlock(&trace_event_rwsem);
	return 0;
}
