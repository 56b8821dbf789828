/* Scalable bitmaps: free bit numbers (tags) handed to many CPUs with little cache-line
 * contention, spread over words on their own cache lines, with deferred clearing of freed
 * bits; the queue form adds per-CPU hints and fair, batched wake-ups over eight queues. */
#ifndef OMBRI_SBITMAP_H
#define OMBRI_SBITMAP_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/percpu.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

struct sbitmap_word {
	unsigned long depth; /* usable bits of this word */
	alignas(64) unsigned long word;
	alignas(64) unsigned long cleared; /* freed, not yet removed from word */
	spinlock_t swap_lock;
} __attribute__((aligned(64)));
static_assert(sizeof(struct sbitmap_word) == 192, "three cache lines");

struct sbitmap {
	unsigned int depth;
	unsigned int shift;
	unsigned int map_nr;
	struct sbitmap_word *map;
	unsigned int map_alloc; /* words allocated: the bound of a resize */
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
	atomic_t wait_cnt;
	struct wait_queue_head wait;
} __attribute__((aligned(64)));

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int __percpu *alloc_hint;
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	bool round_robin;
	unsigned int min_shallow_depth;
};

struct sbq_wait {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

__BEGIN_DECLS
int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
bool sbitmap_any_bit_clear(const struct sbitmap *sb);
unsigned int sbitmap_weight_busy(const struct sbitmap *sb);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_queue_free(struct sbitmap_queue *sbq);

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
			    bool round_robin, gfp_t flags, int node);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
__END_DECLS

static inline unsigned int __map_depth(const struct sbitmap *sb, unsigned int index)
{
	return (unsigned int)sb->map[index].depth;
}
/* Freeing only marks the bit in the word's cleared mask. */
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	unsigned long *addr = &sb->map[bitnr >> sb->shift].cleared;
	__atomic_fetch_or(addr, 1UL << (bitnr & ((1U << sb->shift) - 1)), __ATOMIC_RELEASE);
}
static inline bool sbitmap_test_bit(const struct sbitmap *sb, unsigned int bitnr)
{
	const struct sbitmap_word *w = &sb->map[bitnr >> sb->shift];
	return (w->word >> (bitnr & ((1U << sb->shift) - 1))) & 1;
}

#endif
