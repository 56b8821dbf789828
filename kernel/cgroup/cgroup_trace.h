// Emitting the path-carrying "cgroup" events: the group's path (relative to its hierarchy's
// root, whatever namespace the caller is in) is printed into one shared buffer, under a
// lock that nests inside cgroup_mutex and css_set_lock, and only while the event is on.
#pragma once

#include <ombri/cgroup.h>
#include <ombri/spinlock.h>
#include <trace/events/cgroup.h>

extern "C" {
extern spinlock_t trace_cgroup_path_lock;
extern char trace_cgroup_path[1024];
// How many times a path was printed for an event (tests: none while all are off).
extern unsigned long trace_cgroup_paths_made;
}

#define TRACE_CGROUP_PATH(type, cgrp, ...) \
	do { \
		if (trace_cgroup_##type##_enabled()) { \
			unsigned long __flags; \
			spin_lock_irqsave(&trace_cgroup_path_lock, __flags); \
			cgroup_path((cgrp), trace_cgroup_path, sizeof(trace_cgroup_path)); \
			trace_cgroup_paths_made++; \
			trace_cgroup_##type((cgrp), trace_cgroup_path, ##__VA_ARGS__); \
			spin_unlock_irqrestore(&trace_cgroup_path_lock, __flags); \
		} \
	} while (0)
