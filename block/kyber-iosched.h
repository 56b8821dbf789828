/* The kyber scheduler's state, shared by block/kyber-iosched.cpp and its tests. */
#ifndef BLOCK_KYBER_IOSCHED_H
#define BLOCK_KYBER_IOSCHED_H

#include <ombri/atomic.h>
#include <ombri/blkdev.h>
#include <ombri/sbitmap.h>
#include <ombri/spinlock.h>
#include <ombri/time64.h>
#include <ombri/timer.h>

enum {
	KYBER_READ,
	KYBER_WRITE,
	KYBER_DISCARD,
	KYBER_OTHER,
	KYBER_NUM_DOMAINS,
};


enum {
	// Asynchronous requests may use this share of the scheduler tags, in percent.
	KYBER_ASYNC_PERCENT = 75,
};


enum {
	KYBER_LATENCY_SHIFT = 2,
	KYBER_GOOD_BUCKETS = 1 << KYBER_LATENCY_SHIFT,
	KYBER_LATENCY_BUCKETS = 2 << KYBER_LATENCY_SHIFT,
};

enum {
	KYBER_TOTAL_LATENCY,
	KYBER_IO_LATENCY,
};


struct kyber_cpu_latency {
	atomic_t buckets[KYBER_OTHER][2][KYBER_LATENCY_BUCKETS];
};

struct kyber_ctx_queue {
	spinlock_t lock;
	struct list_head rq_list[KYBER_NUM_DOMAINS];
} __attribute__((aligned(64)));

struct kyber_queue_data {
	struct request_queue *q;
	struct sbitmap_queue domain_tokens[KYBER_NUM_DOMAINS];
	unsigned int async_depth;
	struct kyber_cpu_latency __percpu *cpu_latency;
	struct timer_list timer;
	unsigned int latency_buckets[KYBER_OTHER][2][KYBER_LATENCY_BUCKETS];
	unsigned long latency_timeout[KYBER_OTHER];
	int domain_p99[KYBER_OTHER];
	u64 latency_targets[KYBER_OTHER];
};

struct kyber_hctx_data {
	spinlock_t lock;
	struct list_head rqs[KYBER_NUM_DOMAINS];
	unsigned int cur_domain;
	unsigned int batching;
	struct kyber_ctx_queue *kcqs;
	struct sbitmap kcq_map[KYBER_NUM_DOMAINS];
	struct sbq_wait domain_wait[KYBER_NUM_DOMAINS];
	struct sbq_wait_state *domain_ws[KYBER_NUM_DOMAINS];
	atomic_t wait_index[KYBER_NUM_DOMAINS];
};


__BEGIN_DECLS
/* The end of a sampling window: latencies against targets, token pools resized. */
void kyber_timer_fn(struct timer_list *t);
__END_DECLS

#endif
