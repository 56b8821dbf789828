/* Waiting on many files at once: epoll instances are "[eventpoll]" files; the VFS calls
 * eventpoll_release on the final close of every file, which unhooks the file from the
 * instances that watch it. */
#ifndef OMBRI_EVENTPOLL_H
#define OMBRI_EVENTPOLL_H

#include <ombri/compiler.h>
#include <ombri/fs.h>
#include <ombri/list.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/fcntl.h>

#define EPOLL_CLOEXEC O_CLOEXEC
#define EP_MAX_NESTS 4
#define EP_MAX_EVENTS (0x7fffffff / 16)

static_assert(sizeof(struct epoll_event) == 16, "epoll_event is 16 bytes in both ABIs");
static_assert(__builtin_offsetof(struct epoll_event, data) == 8, "epoll_event data");

struct ctl_table;

__BEGIN_DECLS
void eventpoll_release_file(struct file *file);
bool is_file_epoll(struct file *f);
extern long max_user_watches;
extern struct ctl_table epoll_table[];
int eventpoll_init(void);
__END_DECLS

static inline void eventpoll_release(struct file *file)
{
	// Most files were never watched: skip the global mutex for them.
	if (likely(list_empty_careful(&file->f_ep_links)))
		return;
	eventpoll_release_file(file);
}

#endif
