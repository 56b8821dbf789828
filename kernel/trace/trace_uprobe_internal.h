// The records of a uprobe event, shared with its tests: the definition with its consumer,
// and the perf filter record at the end of its event.
#pragma once

#include <ombri/path.h>
#include <ombri/spinlock.h>
#include <ombri/uprobes.h>

#include "trace_dynevent.h"
#include "trace_probe.h"

// Who uses the event through perf: perf events bound to no task, and the task-bound ones,
// whose address spaces alone keep the breakpoint.
struct uprobe_trace_filter {
	rwlock_t lock;
	int systemwide_count;
	struct list_head perf_event_list;
};
static_assert(sizeof(struct uprobe_trace_filter) <= 32, "the filter record is the event's 32-byte tail");

struct trace_uprobe {
	struct dyn_event devent;
	struct uprobe_consumer consumer;
	struct path path;
	struct inode *inode;
	char *filename;
	unsigned long offset;
	unsigned long ref_ctr_offset;
	unsigned long hit_count;
	struct probe_event_def tp; /* last: its arguments follow */
};

