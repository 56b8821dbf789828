/* Polling a file: the poll table through which a file's poll operation puts the caller on
 * the wait queues that will report readiness.
 *
 * PLACEHOLDER until the file system's poll and select land (that work replaces this header):
 * the table and poll_wait() are in their final form; the callers that supply a queueing
 * procedure come with it, and until then a table without one queues nothing. */
#ifndef OMBRI_POLL_H
#define OMBRI_POLL_H

#include <ombri/wait.h>
#include <uapi/ombri/eventpoll.h>

struct file;
struct poll_table_struct;
/* What a file that cannot block reports: readable and writable. */
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc _qproc;
	__poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

#endif
