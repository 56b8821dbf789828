// Pointer rings: see include/ombri/ptr_ring.h. The producer publishes an entry after a write
// barrier, so a consumer that sees the pointer sees what it points at.
#include <ombri/ptr_ring.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/slab.h>
#include <asm/barrier.h>

namespace {

int ptr_ring_batch_for(int size)
{
	// A small ring zeroes every slot at once: a batch would hide most of it from the producer.
	return size < 32 ? 1 : 16;
}

void **ptr_ring_alloc_queue(int size, gfp_t gfp)
{
	if (size < 0 || size > PTR_RING_MAX_SIZE)
		return nullptr;
	// A ring of no slots still gets an array, so that every ring owns one.
	return (void **)kvzalloc((size_t)(size ? size : 1) * sizeof(void *), gfp);
}

// Moves the entries of `r` into `queue` (of `size` slots) in consumption order; the rest go
// to `destroy`. Both locks are held. Returns the old slots.
void **ptr_ring_swap_queue(struct ptr_ring *r, void **queue, int size, void (*destroy)(void *))
{
	int producer = 0;
	void *ptr;
	while ((ptr = __ptr_ring_consume(r))) {
		if (producer < size)
			queue[producer++] = ptr;
		else if (destroy)
			destroy(ptr);
	}
	if (producer >= size)
		producer = 0;
	void **old = r->queue;
	r->size = size;
	r->batch = ptr_ring_batch_for(size);
	r->producer = producer;
	r->consumer_head = 0;
	r->consumer_tail = 0;
	r->queue = queue;
	return old;
}

} // namespace

int ptr_ring_init(struct ptr_ring *r, int size, gfp_t gfp)
{
	r->queue = ptr_ring_alloc_queue(size, gfp);
	if (!r->queue)
		return -ENOMEM;
	r->size = size;
	r->batch = ptr_ring_batch_for(size);
	r->producer = 0;
	r->consumer_head = 0;
	r->consumer_tail = 0;
	spin_lock_init(&r->producer_lock);
	spin_lock_init(&r->consumer_lock);
	return 0;
}
EXPORT_SYMBOL(ptr_ring_init);

void ptr_ring_cleanup(struct ptr_ring *r, void (*destroy)(void *))
{
	if (!r->queue)
		return;
	void *ptr;
	if (destroy)
		while ((ptr = __ptr_ring_consume(r)))
			destroy(ptr);
	kvfree(r->queue);
	r->queue = nullptr;
	r->size = 0;
}
EXPORT_SYMBOL(ptr_ring_cleanup);

int __ptr_ring_produce(struct ptr_ring *r, void *ptr)
{
	if (unlikely(!r->size) || READ_ONCE(r->queue[r->producer]))
		return -ENOSPC;
	// The entry's contents before the pointer that publishes it.
	smp_wmb();
	WRITE_ONCE(r->queue[r->producer], ptr);
	if (++r->producer >= r->size)
		r->producer = 0;
	return 0;
}
EXPORT_SYMBOL(__ptr_ring_produce);

void *__ptr_ring_peek(struct ptr_ring *r)
{
	if (likely(r->size))
		return READ_ONCE(r->queue[r->consumer_head]);
	return nullptr;
}
EXPORT_SYMBOL(__ptr_ring_peek);

bool __ptr_ring_empty(struct ptr_ring *r) { return !__ptr_ring_peek(r); }
EXPORT_SYMBOL(__ptr_ring_empty);

void *__ptr_ring_consume(struct ptr_ring *r)
{
	void *ptr = __ptr_ring_peek(r);
	if (!ptr)
		return nullptr;
	// Read the entry only after seeing its pointer (pairs with the producer's barrier).
	smp_rmb();
	int head = r->consumer_head + 1;
	if (head - r->consumer_tail >= r->batch || head >= r->size) {
		// Zero from the last consumed slot back to the tail: the producer, which stops at the
		// first occupied slot, never runs into a slot we are about to free.
		for (int i = head - 1; i >= r->consumer_tail; i--)
			WRITE_ONCE(r->queue[i], nullptr);
		r->consumer_tail = head;
	}
	if (head >= r->size) {
		head = 0;
		r->consumer_tail = 0;
	}
	WRITE_ONCE(r->consumer_head, head);
	return ptr;
}
EXPORT_SYMBOL(__ptr_ring_consume);

int ptr_ring_produce_bh(struct ptr_ring *r, void *ptr)
{
	spin_lock_bh(&r->producer_lock);
	int ret = __ptr_ring_produce(r, ptr);
	spin_unlock_bh(&r->producer_lock);
	return ret;
}
EXPORT_SYMBOL(ptr_ring_produce_bh);

void *ptr_ring_consume_bh(struct ptr_ring *r)
{
	spin_lock_bh(&r->consumer_lock);
	void *ptr = __ptr_ring_consume(r);
	spin_unlock_bh(&r->consumer_lock);
	return ptr;
}
EXPORT_SYMBOL(ptr_ring_consume_bh);

bool ptr_ring_empty_bh(struct ptr_ring *r)
{
	spin_lock_bh(&r->consumer_lock);
	bool empty = __ptr_ring_empty(r);
	spin_unlock_bh(&r->consumer_lock);
	return empty;
}
EXPORT_SYMBOL(ptr_ring_empty_bh);

bool ptr_ring_full(struct ptr_ring *r)
{
	return !READ_ONCE(r->size) || READ_ONCE(r->queue[READ_ONCE(r->producer)]);
}
EXPORT_SYMBOL(ptr_ring_full);

int ptr_ring_resize(struct ptr_ring *r, int size, gfp_t gfp, void (*destroy)(void *))
{
	struct ptr_ring *rings[1] = {r};
	return ptr_ring_resize_multiple(rings, 1, size, gfp, destroy);
}
EXPORT_SYMBOL(ptr_ring_resize);

int ptr_ring_resize_multiple(struct ptr_ring **rings, unsigned int n, int size, gfp_t gfp,
			     void (*destroy)(void *))
{
	if (size < 0 || size > PTR_RING_MAX_SIZE)
		return -ENOMEM;
	void ***queues = (void ***)kcalloc(n ? n : 1, sizeof(void **), gfp);
	if (!queues)
		return -ENOMEM;
	unsigned int i;
	for (i = 0; i < n; i++) {
		queues[i] = ptr_ring_alloc_queue(size, gfp);
		if (!queues[i])
			break;
	}
	if (i < n) {
		while (i--)
			kvfree(queues[i]);
		kfree(queues);
		return -ENOMEM;
	}
	for (i = 0; i < n; i++) {
		struct ptr_ring *r = rings[i];
		spin_lock_bh(&r->consumer_lock);
		spin_lock(&r->producer_lock);
		queues[i] = ptr_ring_swap_queue(r, queues[i], size, destroy);
		spin_unlock(&r->producer_lock);
		spin_unlock_bh(&r->consumer_lock);
	}
	for (i = 0; i < n; i++)
		kvfree(queues[i]);
	kfree(queues);
	return 0;
}
EXPORT_SYMBOL(ptr_ring_resize_multiple);
