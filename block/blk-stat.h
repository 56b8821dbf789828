/* Windowed completion-latency statistics of a queue, for the consumers that ask for them
 * (polling and latency-driven schedulers): each consumer's callback buckets every finished
 * request, per CPU, and folds the CPUs' buckets together at the end of its window. */
#pragma once

#include <ombri/blkdev.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/timer.h>

struct blk_stat_callback {
	struct list_head list;
	struct timer_list timer;
	struct blk_rq_stat __percpu *cpu_stat;
	int (*bucket_fn)(const struct request *);
	unsigned int buckets;
	struct blk_rq_stat *stat;
	void (*timer_fn)(struct blk_stat_callback *);
	void *data;
	struct rcu_head rcu;
};

struct blk_queue_stats {
	struct list_head callbacks;
	spinlock_t lock;
	bool enable_accounting;
};

__BEGIN_DECLS
struct blk_queue_stats *blk_alloc_queue_stats(void);
void blk_free_queue_stats(struct blk_queue_stats *stats);
void blk_stat_add(struct request *rq, u64 now);
void blk_stat_enable_accounting(struct request_queue *q);

struct blk_stat_callback *blk_stat_alloc_callback(void (*timer_fn)(struct blk_stat_callback *),
						  int (*bucket_fn)(const struct request *), unsigned int buckets,
						  void *data);
void blk_stat_add_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_remove_callback(struct request_queue *q, struct blk_stat_callback *cb);
void blk_stat_free_callback(struct blk_stat_callback *cb);

void blk_rq_stat_init(struct blk_rq_stat *stat);
void blk_rq_stat_add(struct blk_rq_stat *stat, u64 value);
void blk_rq_stat_sum(struct blk_rq_stat *dst, const struct blk_rq_stat *src);

/* The polling callback's bucket of a request: read/write pairs per power of two of its size
 * in sectors, -1 for none. */
int blk_mq_poll_stats_bkt(const struct request *rq);
/* The adaptive hybrid sleep before polling for rq, in ns (0: none); the first call on a
 * queue registers its polling statistics instead. */
unsigned long blk_mq_poll_nsecs(struct request_queue *q, struct request *rq);
/* Allocates the queue's polling callback (null when out of memory). */
struct blk_stat_callback *blk_mq_alloc_poll_stats(struct request_queue *q);
__END_DECLS

/* A callback counts samples only while its window's timer runs. */
static inline bool blk_stat_is_active(struct blk_stat_callback *cb) { return timer_pending(&cb->timer); }

static inline void blk_stat_activate_msecs(struct blk_stat_callback *cb, unsigned int msecs)
{
	mod_timer(&cb->timer, jiffies + msecs_to_jiffies(msecs));
}
