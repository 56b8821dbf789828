// What the pieces of the event bus share: the connector cache, the group order that every
// connector list keeps, and the teardown of one object's marks.
#pragma once

#include <ombri/fsnotify_backend.h>
#include <ombri/slab.h>

extern "C" {
extern struct kmem_cache *fsnotify_mark_connector_cachep;
void fsnotify_destroy_object_marks(fsnotify_connp_t *connp);
}

// 0 for the same group; positive when b ranks before a (higher priority, then higher
// address). NULL ranks last.
static inline int fsnotify_group_order(const struct fsnotify_group *a, const struct fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority < b->priority)
		return 1;
	if (a->priority > b->priority)
		return -1;
	return (unsigned long)a < (unsigned long)b ? 1 : -1;
}
