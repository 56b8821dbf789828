/* The flip buffers' records: the chunks a line's input travels in and the head of their
 * chain, embedded first in every port. */
#ifndef OMBRI_TTY_BUFFER_H
#define OMBRI_TTY_BUFFER_H

#include <ombri/atomic.h>
#include <ombri/llist.h>
#include <ombri/mutex.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>

struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;
	};
	int used;
	int size;
	int commit;
	int read;
	int flags;
	/* Followed in memory by size characters, then (without TTYB_NORMAL) size flag bytes. */
};

/* The chunk holds no flag area: every character in it is TTY_NORMAL. */
#define TTYB_NORMAL 1

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return (unsigned char *)(b + 1) + ofs;
}

static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return (char *)char_buf_ptr(b, ofs) + b->size;
}

struct tty_bufhead {
	struct tty_buffer *head;
	struct work_struct work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

/* Flag bytes of received characters. */
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

#endif
