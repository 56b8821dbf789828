/* Polling a file: the poll table through which a file's poll operation puts the caller on
 * the wait queues that will report readiness, and the per-call registration record of
 * select and poll. Every poll handler calls poll_wait() before it samples its state, so a
 * change that follows the sample wakes the caller. */
#ifndef OMBRI_POLL_H
#define OMBRI_POLL_H

#include <ombri/wait.h>
#include <ombri/fs.h>
#include <ombri/time64.h>
#include <uapi/ombri/eventpoll.h>
#include <uapi/ombri/poll.h>

struct file;
struct poll_table_struct;
struct page;

/* What a file without a poll operation reports: it never blocks either way. */
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)
/* Asks socket handlers whether busy polling is possible; they answer in the same bit. */
#define POLL_BUSY_LOOP ((__poll_t)0x8000)

/* The stack a select or poll call may use: the front end keeps 256 bytes of its 768, the
 * registrations get the rest. */
#define MAX_STACK_ALLOC 768
#define FRONTEND_STACK_ALLOC 256
#define SELECT_STACK_ALLOC FRONTEND_STACK_ALLOC
#define POLL_STACK_ALLOC FRONTEND_STACK_ALLOC

typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc _qproc;   /* NULL: report readiness without registering */
	__poll_t _key;            /* the events the caller wants; all ones for every event */
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_table *p) { return p == NULL || p->_qproc == NULL; }

static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~(__poll_t)0; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~(__poll_t)0;
}

static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
	if (!file->f_op->poll)
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

/* One registration: the file stays referenced while the entry is queued on its head. */
struct poll_table_entry {
	struct file *filp;
	__poll_t key;
	struct wait_queue_entry wait;
	struct wait_queue_head *wait_address;
};

/* One select or poll call's registrations, on the caller's stack; past the inline entries
 * they go to whole pages, newest first. */
struct poll_table_page;
#define N_INLINE_POLL_ENTRIES ((MAX_STACK_ALLOC - FRONTEND_STACK_ALLOC) / sizeof(struct poll_table_entry))

struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;   /* the next free one */
	struct poll_table_entry entries[];
};
#define POLL_TABLE_FULL(table) \
	((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

/* How select_poll_finish writes the time left back. */
enum poll_time_kind {
	PT_TIMEVAL = 0,
	PT_OLD_TIMEVAL = 1,
	PT_TIMESPEC = 2,
	PT_OLD_TIMESPEC = 3,
};

/* The readiness each select set counts; all three count a descriptor closed meanwhile. */
#define POLLIN_SET (EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLNVAL)
#define POLLOUT_SET (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL)
#define POLLEX_SET (EPOLLPRI | EPOLLNVAL)

struct restart_block;
__BEGIN_DECLS
/* Microseconds a poll may spin on a socket before it sleeps; 0 turns busy polling off
 * (net.core.busy_poll, net/core/sysctl_net_core.cpp). */
extern unsigned int sysctl_net_busy_poll;

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
void pollwait_register(struct file *filp, struct wait_queue_head *wait_address, poll_table *p);
int pollwait_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);
int poll_sleep_until(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
u64 select_estimate_accuracy(struct timespec64 *tv);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
/* The sets are bitmaps of n bits in whole longs, each pointer may be null. */
int core_sys_select(int n, unsigned long __user *inp, unsigned long __user *outp, unsigned long __user *exp,
		    struct timespec64 *end_time);
long poll_sys_common(struct pollfd __user *ufds, unsigned int nfds, struct timespec64 *end_time);
long select_poll_finish(struct timespec64 *end_time, void __user *p, enum poll_time_kind pt_type, long ret);
long poll_restart(struct restart_block *restart_block);
__END_DECLS

#endif
