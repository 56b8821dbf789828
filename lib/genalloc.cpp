// General-purpose pool allocator. The bitmap of a chunk changes only through whole-word
// compare-and-exchange, so concurrent allocators never need the pool lock: a setter that
// finds a bit already taken backs out what it set and lets the placement run again.
#include <ombri/genalloc.h>
#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

namespace {

inline size_t chunk_size(const struct gen_pool_chunk *chunk)
{
	// end_addr is the last byte inside the chunk, hence the + 1.
	return chunk->end_addr - chunk->start_addr + 1;
}

// Readers walk the chunk list under RCU; a chunk is published whole before it is linked.
#define for_each_chunk_rcu(chunk, pool) \
	for (chunk = list_entry(__atomic_load_n(&(pool)->chunks.next, __ATOMIC_ACQUIRE), \
				struct gen_pool_chunk, next_chunk); \
	     &chunk->next_chunk != &(pool)->chunks; \
	     chunk = list_entry(__atomic_load_n(&chunk->next_chunk.next, __ATOMIC_ACQUIRE), \
				struct gen_pool_chunk, next_chunk))

// One word: set (or clear) mask_to_set, failing when any of those bits already is (isn't).
bool set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	// A failed try_cmpxchg reloads val, so the overlap test runs again on the current word before
	// the next attempt.
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	do {
		if (val & mask_to_set)
			return false;
	} while (!try_cmpxchg(addr, &val, val | mask_to_set));
	return true;
}

bool clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = __atomic_load_n(addr, __ATOMIC_RELAXED);
	do {
		// All the bits must still be set, which is how freeing a range twice gets noticed.
		if ((val & mask_to_clear) != mask_to_clear)
			return false;
	} while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
	return true;
}

inline unsigned long first_word_mask(unsigned long start) { return ~0UL << (start % BITS_PER_LONG); }
// For nbits 70 the shift is 58 and the low 6 bits remain. For a multiple of 64 the shift is 0 and
// the whole word remains, with no shift by the full width.
inline unsigned long last_word_mask(unsigned long nbits) { return ~0UL >> (-nbits % BITS_PER_LONG); }

// Word by word over [start, start + nr); returns the bits still to do: 0 on success.
template <bool (*op)(unsigned long *, unsigned long)>
unsigned long bitmap_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	// Start 60 and nr 10 take 4 bits from the first word, then 6 from the next. If the second step
	// fails, 6 is returned, telling the caller that the first 4 bits were changed.
	long bits = (long)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask = first_word_mask(start);
	long left = (long)nr;
	while (left - bits >= 0) {
		if (!op(p, mask))
			return (unsigned long)left;
		left -= bits;
		bits = BITS_PER_LONG;
		mask = ~0UL;
		p++;
	}
	if (left) {
		// Both limits can fall in one word: start 4 and nr 3 leave bits 4 to 6 in the mask.
		mask &= last_word_mask(size);
		if (!op(p, mask))
			return (unsigned long)left;
	}
	return 0;
}

} // namespace

// The pool starts without chunks, so allocations return 0 until memory is added. Returns NULL when
// out of memory.
struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	(void)nid;
	auto *pool = (struct gen_pool *)kmalloc(sizeof(struct gen_pool), GFP_KERNEL);
	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = NULL;
		pool->name = NULL;
	}
	return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
		       int nid, void *owner)
{
	(void)nid;
	// One bit stands for 2^min_alloc_order bytes: 64 KiB at order 8 needs 256 bits.
	unsigned long nbits = size >> pool->min_alloc_order;
	size_t nbytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
	// The bitmap sits behind the header in the same allocation, and zeroed memory marks every unit
	// free.
	auto *chunk = (struct gen_pool_chunk *)vzalloc(nbytes);
	if (unlikely(!chunk))
		return -ENOMEM;
	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_long_set(&chunk->avail, (long)size);

	// The lock orders adders among themselves; list walkers do not take it.
	spin_lock(&pool->lock);
	// Linked at the head, its fields visible first to readers that find it.
	chunk->next_chunk.prev = &pool->chunks;
	chunk->next_chunk.next = pool->chunks.next;
	pool->chunks.next->prev = &chunk->next_chunk;
	__atomic_store_n(&pool->chunks.next, &chunk->next_chunk, __ATOMIC_RELEASE);
	spin_unlock(&pool->lock);
	return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
	struct gen_pool_chunk *chunk;
	// All ones is the answer for an address in no chunk.
	phys_addr_t paddr = (phys_addr_t)-1;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

// Frees chunks at once, with no lock and no wait for readers, so the caller must make sure nobody
// still uses the pool.
void gen_pool_destroy(struct gen_pool *pool)
{
	int order = pool->min_alloc_order;
	struct list_head *p = pool->chunks.next;
	while (p != &pool->chunks) {
		struct gen_pool_chunk *chunk = list_entry(p, struct gen_pool_chunk, next_chunk);
		// Step on before the chunk holding this link is freed.
		p = p->next;
		list_del(&chunk->next_chunk);
		unsigned long end_bit = chunk_size(chunk) >> order;
		BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit); // still allocated
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner)
{
	if (owner)
		*owner = NULL;
	if (size == 0)
		return 0;
	int order = pool->min_alloc_order;
	// Rounds up to whole units: 300 bytes at order 8 take 2 units, or 512 bytes.
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	unsigned long addr = 0;
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		// Only a quick filter: avail is updated apart from the bitmap and says nothing about
		// fragmentation. The bitmap decides.
		if (size > (size_t)atomic_long_read(&chunk->avail))
			continue;
		unsigned long end_bit = chunk_size(chunk) >> order;
	retry:
		// The placement function reserves nothing; it proposes a start bit, and the claim below
		// may still lose to another allocator. A result of end_bit or more means no fit here, so
		// the next chunk is tried.
		unsigned long start_bit = algo(chunk->bits, end_bit, 0, (unsigned int)nbits, data, pool,
					       chunk->start_addr);
		if (start_bit >= end_bit)
			continue;
		unsigned long remain = bitmap_ll<set_bits_ll>(chunk->bits, start_bit, nbits);
		if (remain) {
			// Somebody took a word meanwhile: undo our part and place again.
			remain = bitmap_ll<clear_bits_ll>(chunk->bits, start_bit, nbits - remain);
			// The bits being undone belong to this caller, so finding one already clear means the
			// bitmap is corrupt.
			BUG_ON(remain);
			goto retry;
		}
		addr = chunk->start_addr + ((unsigned long)start_bit << order);
		// avail drops by the rounded size, the same amount the free path gives back.
		size = nbits << order;
		atomic_long_sub((long)size, &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	rcu_read_unlock();
	return addr;
}

// size must round to the same number of units as at allocation: a smaller count leaves units
// taken, a larger one clears a neighbour's or hits the BUG_ON.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	if (owner)
		*owner = NULL;
	int order = pool->min_alloc_order;
	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
			// An allocation lies within one chunk, so a range running past its end cannot be
			// valid.
			BUG_ON(addr + size - 1 > chunk->end_addr);
			unsigned long start_bit = (addr - chunk->start_addr) >> order;
			unsigned long remain = bitmap_ll<clear_bits_ll>(chunk->bits, start_bit, nbits);
			BUG_ON(remain); // a range that was not allocated
			atomic_long_add((long)(nbits << order), &chunk->avail);
			if (owner)
				*owner = chunk->owner;
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	BUG(); // an address in no chunk of this pool
}

namespace {

void *dma_alloc_common(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
		       void *data, bool zero)
{
	if (!pool)
		return NULL;
	unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	// Address 0 means failure, so a chunk must not begin at virtual address 0.
	if (!vaddr)
		return NULL;
	if (dma)
		*dma = gen_pool_virt_to_phys(pool, vaddr);
	// Clears the requested bytes, not the padding up to the unit boundary.
	if (zero)
		memset((void *)vaddr, 0, size);
	return (void *)vaddr;
}

} // namespace

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	// pool is tested here because pool->algo is read before the common helper can do its own
	// check.
	return pool ? dma_alloc_common(pool, size, dma, pool->algo, pool->data, false) : NULL;
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			      genpool_algo_t algo, void *data)
{
	return dma_alloc_common(pool, size, dma, algo, data, false);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	// The alignment record may live on the stack, since the placement function reads it only
	// during this call.
	struct genpool_data_align data = { .align = align };
	return dma_alloc_common(pool, size, dma, gen_pool_first_fit_align, &data, false);
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
	return pool ? dma_alloc_common(pool, size, dma, pool->algo, pool->data, true) : NULL;
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma,
			       genpool_algo_t algo, void *data)
{
	return dma_alloc_common(pool, size, dma, algo, data, true);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	struct genpool_data_align data = { .align = align };
	return dma_alloc_common(pool, size, dma, gen_pool_first_fit_align, &data, true);
}

// func runs inside the RCU read section and so must not sleep.
void gen_pool_for_each_chunk(struct gen_pool *pool,
			     void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
			     void *data)
{
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool addr_in_gen_pool(struct gen_pool *pool, unsigned long start, size_t size)
{
	bool found = false;
	unsigned long end = start + size - 1;
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool) {
		if (start >= chunk->start_addr && start <= chunk->end_addr) {
			// The whole range must fit in one chunk; one that spans two adjacent chunks is
			// reported as outside.
			if (end <= chunk->end_addr) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

// Sums free bytes over all chunks without stopping allocators, so the total is a snapshot, and a
// request below it can still fail.
size_t gen_pool_avail(struct gen_pool *pool)
{
	size_t avail = 0;
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		avail += (size_t)atomic_long_read(&chunk->avail);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
	size_t size = 0;
	struct gen_pool_chunk *chunk;
	rcu_read_lock();
	for_each_chunk_rcu(chunk, pool)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

// A NULL algo restores first fit. Only the data pointer is kept, so what it points to must outlive
// its use by the pool.
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, struct gen_pool *pool,
				 unsigned long start_addr)
{
	(void)data, (void)pool, (void)start_addr;
	return bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, struct gen_pool *pool,
				       unsigned long start_addr)
{
	auto *alignment = (struct genpool_data_align *)data;
	int order = pool->min_alloc_order;
	// Alignment in units, less one: 4096 at order 8 gives 16 - 1 = 15, and an alignment below one
	// unit gives 0. The mask works only for powers of two.
	unsigned long align_mask = (((unsigned long)alignment->align + (1UL << order) - 1) >> order) - 1;
	// Aligns the address, not only the bit index, when the chunk itself is not aligned.
	unsigned long align_off = (start_addr & ((unsigned long)alignment->align - 1)) >> order;
	// With that mask and a chunk address ending in 0x300, align_off is 3 and the first candidate
	// is bit 13, since 0x300 + 13 * 0x100 = 0x1000.
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, struct gen_pool *pool,
				   unsigned long start_addr)
{
	(void)start_addr;
	auto *fixed = (struct genpool_data_fixed *)data;
	int order = pool->min_alloc_order;
	unsigned long offset_bit = fixed->offset >> order;
	// An offset inside a unit cannot be expressed as a bit, so it is refused as no fit.
	if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
		return size;
	unsigned long start_bit = bitmap_find_next_zero_area_off(map, size, start + offset_bit, nr, 0, 0);
	// The search may slide on to a later hole; anything but the exact position counts as failure.
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     struct gen_pool *pool, unsigned long start_addr)
{
	(void)data, (void)pool, (void)start_addr;
	// Five units round up to 8, so the run may start at bit 0, 8, 16 and so on, counted from the
	// start of the chunk rather than from address 0.
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, struct gen_pool *pool,
				unsigned long start_addr)
{
	(void)data, (void)pool, (void)start_addr;
	// len starts above any possible hole, so the first candidate is accepted; start_bit stays at
	// size, meaning no fit, if there is none.
	unsigned long start_bit = size, len = size + 1;
	unsigned long index = bitmap_find_next_zero_area_off(map, size, start, nr, 0, 0);
	while (index < size) {
		// Measures the hole from index to the next set bit or the end of the map. For nr 4 with
		// holes of 10 at bit 0 and 6 at bit 20, len goes from 10 to 6 and bit 20 wins.
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			// An exact fit cannot be beaten, so the search stops early.
			if (len == nr)
				return start_bit;
		}
		// next_bit is taken or past the end, so the next hole can begin only after it.
		index = bitmap_find_next_zero_area_off(map, size, next_bit + 1, nr, 0, 0);
	}
	return start_bit;
}
