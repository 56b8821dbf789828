/* Completions: a count of "done" events and a wait queue. Each wait consumes one event;
 * complete_all makes every present and future wait succeed until re-initialised. */
#ifndef OMBRI_COMPLETION_H
#define OMBRI_COMPLETION_H

#include <ombri/wait.h>

struct completion {
	unsigned int done; /* UINT_MAX: completed for everybody; guarded by wait.lock */
	struct wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void __init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}
#define init_completion(x) __init_completion(x)

static inline void reinit_completion(struct completion *x) { x->done = 0; }

__BEGIN_DECLS
void complete(struct completion *x);
void complete_all(struct completion *x);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void wait_for_completion(struct completion *x);
unsigned long __must_check wait_for_completion_timeout(struct completion *x, unsigned long timeout);
void wait_for_completion_io(struct completion *x);
unsigned long __must_check wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int __must_check wait_for_completion_interruptible(struct completion *x);
long __must_check wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int __must_check wait_for_completion_killable(struct completion *x);
long __must_check wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
__END_DECLS

#endif
