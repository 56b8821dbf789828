// What inotify's two halves share: its watch and queued-record types and the group callbacks.
#pragma once

#include <ombri/fsnotify_backend.h>
#include <ombri/slab.h>

struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_record {
	struct fsnotify_event fse;
	u32 mask;
	int wd;
	u32 cookie;
	int name_len;
	char name[];
};

// The bits a watch keeps, and the bits a user record carries.
#define INOTIFY_USER_MASK 0x84000fffu
#define INOTIFY_REPORTED_MASK 0x4000efffu
#define ALL_INOTIFY_BITS 0xf700efffu

static inline struct inotify_event_record *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_record, fse);
}

extern "C" {
extern struct kmem_cache *inotify_inode_mark_cachep;
extern int inotify_max_queued_events;

int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, u32 mask, const void *data,
			 int data_type, const struct qstr *file_name, u32 cookie, struct fsnotify_iter_info *iter_info);
void inotify_free_group_priv(struct fsnotify_group *group);
void inotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void inotify_free_event(struct fsnotify_event *fsn_event);
void inotify_free_mark(struct fsnotify_mark *fsn_mark);
void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);
int inotify_user_setup(void);
}
