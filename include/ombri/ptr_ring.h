/* A fixed-size ring of non-null pointers with one producer lock and one consumer lock.
 * A slot is free exactly while it holds null, so producer and consumer never share an index:
 * the producer looks only at its own slot, the consumer only at its head. Consumed slots are
 * zeroed in batches (the last one first) so that the two sides do not keep writing to one
 * cache line. Used by the TUN/TAP queues and the veth receive rings. */
#ifndef OMBRI_PTR_RING_H
#define OMBRI_PTR_RING_H

#include <ombri/compiler.h>
#include <ombri/gfp.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>

struct ptr_ring {
	int producer;
	spinlock_t producer_lock;
	int consumer_head; /* next slot to read */
	int consumer_tail; /* first slot not yet zeroed */
	spinlock_t consumer_lock;
	int size;	/* slots; 0 = every produce fails */
	int batch;	/* consumed slots zeroed at once */
	void **queue;
};

/* The largest ring a caller may ask for. */
#define PTR_RING_MAX_SIZE 524288

__BEGIN_DECLS
/* Allocates `size` slots (0 allowed): 0 or -ENOMEM. */
int ptr_ring_init(struct ptr_ring *r, int size, gfp_t gfp);
/* Frees the slots, handing every entry still queued to `destroy` (when non-null). */
void ptr_ring_cleanup(struct ptr_ring *r, void (*destroy)(void *));

/* Callers hold the producer lock: 0, or -ENOSPC when the ring is full or has no slots. */
int __ptr_ring_produce(struct ptr_ring *r, void *ptr);
/* Callers hold the consumer lock: the head entry, or null when the ring is empty. */
void *__ptr_ring_peek(struct ptr_ring *r);
void *__ptr_ring_consume(struct ptr_ring *r);
bool __ptr_ring_empty(struct ptr_ring *r);

/* The same under the locks (bottom halves off, since producers run in softirqs). */
int ptr_ring_produce_bh(struct ptr_ring *r, void *ptr);
void *ptr_ring_consume_bh(struct ptr_ring *r);
bool ptr_ring_empty_bh(struct ptr_ring *r);
/* Whether the producer's slot is occupied (a lock-free hint). */
bool ptr_ring_full(struct ptr_ring *r);

/* Replaces the slots with `size` new ones that take the entries in consumption order;
 * entries beyond the new size go to `destroy`. 0 or -ENOMEM (nothing changed). */
int ptr_ring_resize(struct ptr_ring *r, int size, gfp_t gfp, void (*destroy)(void *));
/* Resizes `n` rings together: either all change or none (-ENOMEM). */
int ptr_ring_resize_multiple(struct ptr_ring **rings, unsigned int n, int size, gfp_t gfp,
			     void (*destroy)(void *));
__END_DECLS

#endif
