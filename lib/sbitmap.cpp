// Scalable bitmaps. Allocation sets bits in `word` with acquire semantics; freeing only sets
// them in the word's `cleared` mask, so the freeing CPU never writes the hot allocation
// line. A word that looks full has its cleared bits folded back before it is given up.
#include <ombri/sbitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/prandom.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>

namespace {

// Gives out bit numbers from a bitmap split into words of 1 << shift bits, takes them back, and
// wakes sleepers in batches as bits return. A get searches word by word from a hint, and when a
// word has no free bit it folds the freed bits back and searches again before moving on. The queue
// functions add a hint per CPU and SBQ_WAIT_QUEUES wait queues. While ws_active is nonzero, a
// clear counts down wait_cnt of a queue with sleepers; reaching zero wakes up to wake_batch of
// them and moves wake_index on.
bool sbitmap_deferred_clear(struct sbitmap_word *map)
{
	unsigned long flags;
	bool ret = false;
	// Without the lock, a second caller could find `cleared` already emptied while `word` is still
	// full, return false, and make its search give up on a word about to have free bits.
	spin_lock_irqsave(&map->swap_lock, flags);
	if (!map->cleared)
		goto out;
	{
		// The exchange claims the bits freed so far; later frees gather in the emptied mask for
		// the next fold. With word 0b1111 and cleared 0b0101, word becomes 0b1010.
		unsigned long mask = xchg(&map->cleared, 0UL);
		unsigned long val = __atomic_load_n(&map->word, __ATOMIC_RELAXED);
		// Allocators do not take swap_lock. A failed exchange reloads val, so the bits they set
		// meanwhile are kept.
		while (!try_cmpxchg(&map->word, &val, val & ~mask))
			;
		ret = true;
	}
out:
	spin_unlock_irqrestore(&map->swap_lock, flags);
	return ret;
}

// Returns depth when no bit in [from, depth) is zero, which the caller reads as a full word.
unsigned long find_next_zero_in_word(unsigned long word, unsigned long depth, unsigned long from)
{
	for (unsigned long b = from; b < depth; b++)
		if (!(word & (1UL << b)))
			return b;
	return depth;
}

int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	unsigned int orig_hint = hint;
	for (;;) {
		unsigned long nr = find_next_zero_in_word(__atomic_load_n(word, __ATOMIC_RELAXED), depth, hint);
		if (unlikely(nr >= depth)) {
			// Once more from 0 when the search started past it.
			if (orig_hint && hint && wrap) {
				// Clearing orig_hint too makes this second pass the last: the next failed search
				// returns -1.
				hint = orig_hint = 0;
				continue;
			}
			return -1;
		}
		unsigned long bit = 1UL << nr;
		// The search only proposed a bit; this atomic or decides who gets it. If the old value
		// already had the bit, another CPU won it and nothing changed, so the search goes on.
		if (!(__atomic_fetch_or(word, bit, __ATOMIC_ACQUIRE) & bit))
			return (int)nr;
		hint = (unsigned int)nr + 1;
		// In an 8-bit word, losing bit 5 continues at 6, while losing bit 6 or 7 restarts at 0.
		if (hint >= depth - 1)
			hint = 0;
	}
}

// Searches the same word again for as long as a fold had freed bits to return, and gives -1 once
// none were waiting.
int sbitmap_find_bit_in_index(struct sbitmap *sb, int index, unsigned int alloc_hint, bool round_robin)
{
	int nr;
	do {
		nr = __sbitmap_get_word(&sb->map[index].word, sb->map[index].depth, alloc_hint, !round_robin);
		if (nr != -1)
			break;
	} while (sbitmap_deferred_clear(&sb->map[index]));
	return nr;
}

} // namespace

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node)
{
	(void)node;
	if (shift < 0) {
		// Spread the bits over at least four words (cache lines) when there are enough.
		shift = 6;
		if (depth >= 4) {
			// Depth 100 brings shift from 6 to 4, since 4 << 4 is 64 and fits. That makes seven
			// 16-bit words, the last with a depth of 4.
			while ((4U << shift) > depth)
				shift--;
		}
	}
	unsigned int bits_per_word = 1U << shift;
	if (bits_per_word > BITS_PER_LONG)
		return -EINVAL;
	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
	// map_nr follows later resizes, but map_alloc keeps the allocated count and so bounds how far
	// a resize may grow.
	sb->map_alloc = sb->map_nr;
	// An empty map is valid: it has no words, and the get functions return -1 for it.
	if (depth == 0) {
		sb->map = NULL;
		return 0;
	}
	sb->map = (struct sbitmap_word *)kcalloc(sb->map_nr, sizeof(*sb->map), flags);
	if (!sb->map)
		return -ENOMEM;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = min(depth, bits_per_word);
		depth -= (unsigned int)sb->map[i].depth;
		spin_lock_init(&sb->map[i].swap_lock);
	}
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	kfree(sb->map);
	sb->map = NULL;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1U << sb->shift;
	// The words are not reallocated: a depth beyond what they hold would walk past them.
	if (WARN_ON(depth > sb->map_alloc * bits_per_word))
		depth = sb->map_alloc * bits_per_word;
	// This must run before map_nr changes, so that words about to leave the range are folded too.
	// Bits still allocated above a smaller depth stay set.
	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i]);
	sb->depth = depth;
	sb->map_nr = (depth + bits_per_word - 1) / bits_per_word;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = min(depth, bits_per_word);
		depth -= (unsigned int)sb->map[i].depth;
	}
}

// Visits each word at most once, beginning with the hinted one and wrapping at map_nr. The word
// index taken from alloc_hint is used unchecked, so the hint must lie within the map; queue_get
// ensures this.
int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
	if (!sb->map_nr)
		return -1;
	int index = (int)(alloc_hint >> sb->shift);
	// Without round-robin, a search from 0 of the hinted word covers it once.
	if (round_robin)
		alloc_hint = alloc_hint & ((1U << sb->shift) - 1);
	else
		alloc_hint = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		int nr = sbitmap_find_bit_in_index(sb, index, alloc_hint, round_robin);
		if (nr != -1)
			return nr + (index << sb->shift);
		// The hint's offset belongs to the first word only; later words are searched from bit 0.
		alloc_hint = 0;
		if (++index >= (int)sb->map_nr)
			index = 0;
	}
	return -1;
}

// Like sbitmap_get, but uses only the first shallow_depth bits of each word, leaving the rest to
// full-depth callers. With 64-bit words and a limit of 48, bits 48 to 63 of a word are not given
// out here.
int sbitmap_get_shallow(struct sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
	if (!sb->map_nr)
		return -1;
	int index = (int)(alloc_hint >> sb->shift);
	for (unsigned int i = 0; i < sb->map_nr; i++) {
	again:
		int nr = __sbitmap_get_word(&sb->map[index].word, min(sb->map[index].depth, shallow_depth),
					    alloc_hint & ((1U << sb->shift) - 1), true);
		if (nr != -1)
			return nr + (index << sb->shift);
		if (sbitmap_deferred_clear(&sb->map[index]))
			goto again;
		index++;
		// Points the hint at bit 0 of the next word, so the masking above yields 0.
		alloc_hint = (unsigned int)index << sb->shift;
		if (index >= (int)sb->map_nr) {
			index = 0;
			alloc_hint = 0;
		}
	}
	return -1;
}

// Bits freed but not yet folded count as clear. Nothing is locked, so the answer may be out of
// date on return.
bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (sb->map[i].word & ~sb->map[i].cleared)
			return true;
	return false;
}

bool sbitmap_any_bit_clear(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		unsigned long word = w->word & ~w->cleared;
		// Shifting by the full width of a long is undefined, hence the separate case. A last word
		// of depth 4 gets mask 0xF.
		unsigned long mask = w->depth >= BITS_PER_LONG ? ~0UL : (1UL << w->depth) - 1;
		if ((word & mask) != mask)
			return true;
	}
	return false;
}

unsigned int sbitmap_weight_busy(const struct sbitmap *sb)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		unsigned long mask = w->depth >= BITS_PER_LONG ? ~0UL : (1UL << w->depth) - 1;
		weight += (unsigned int)__builtin_popcountl(w->word & ~w->cleared & mask);
	}
	return weight;
}

namespace {

// Sizes the batch from the bits the shallowest user can get, as sleepers could otherwise wait for
// more frees than can happen. For depth 40, 8-bit words and a shallow limit of 4, 20 bits are
// usable, giving 20 / 8 = 2 before the clamp.
unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int shift = sbq->sb.shift;
	unsigned int bits_per_word = 1U << shift;
	// Enough usable bits to wake all eight queues once.
	unsigned int shallow_depth = min(bits_per_word, sbq->min_shallow_depth);
	unsigned int depth_usable = (depth >> shift) * shallow_depth + min(depth & (bits_per_word - 1), shallow_depth);
	return clamp(depth_usable / SBQ_WAIT_QUEUES, 1U, (unsigned int)SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
	if (sbq->wake_batch != wake_batch) {
		// The batch is written before the counts, so a waker that brings a new count of 1 to zero
		// also reads the new batch.
		WRITE_ONCE(sbq->wake_batch, wake_batch);
		// The new batch takes effect at the next wake-up of every queue.
		smp_mb();
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			atomic_set(&sbq->ws[i].wait_cnt, 1);
	}
}

} // namespace

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
			    bool round_robin, gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
	if (ret)
		return ret;
	sbq->alloc_hint = (unsigned int __percpu *)__alloc_percpu_gfp(sizeof(unsigned int),
								       __alignof__(unsigned int), flags);
	if (!sbq->alloc_hint) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	// Random first hints spread the CPUs over different words.
	if (depth && !round_robin) {
		int i;
		for_each_possible_cpu(i)
			*per_cpu_ptr(sbq->alloc_hint, i) = prandom_u32_max(depth);
	}
	// UINT_MAX means no shallow limit yet. It must be set before the wake batch is worked out from
	// it.
	sbq->min_shallow_depth = UINT_MAX;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	sbq->ws = (struct sbq_wait_state *)kcalloc(SBQ_WAIT_QUEUES, sizeof(*sbq->ws), flags);
	if (!sbq->ws) {
		free_percpu(sbq->alloc_hint);
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		__init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", NULL);
		atomic_set(&sbq->ws[i].wait_cnt, (int)sbq->wake_batch);
	}
	sbq->round_robin = round_robin;
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	free_percpu(sbq->alloc_hint);
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

namespace {

template <typename F> int queue_get(struct sbitmap_queue *sbq, F get)
{
	unsigned int depth = sbq->sb.depth;
	// Only a hint: a task that moves to another CPU meanwhile reads or writes the old
	// CPU's slot, which costs that CPU at most one extra search.
	unsigned int *hintp = raw_cpu_ptr(sbq->alloc_hint);
	unsigned int hint = READ_ONCE(*hintp);
	// A hint can be left over from before the depth was reduced, so it is drawn again within
	// range.
	if (unlikely(hint >= depth)) {
		hint = depth ? prandom_u32_max(depth) : 0;
		WRITE_ONCE(*hintp, hint);
	}
	// If the bit found is not the hinted one, the hint stays as it is, except with round-robin.
	int nr = get(hint);
	if (nr == -1) {
		WRITE_ONCE(*hintp, 0); // the map is full
	} else if (nr == (int)hint || unlikely(sbq->round_robin)) {
		// Walk forward; a hint that was taken from under us may be freed back soon.
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*hintp, hint);
	}
	return nr;
}

} // namespace

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return queue_get(sbq, [sbq](unsigned int hint) { return sbitmap_get(&sbq->sb, hint, sbq->round_robin); });
}

int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	// The wake batch was sized for min_shallow_depth; a smaller limit leaves fewer usable bits
	// than it assumes.
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return queue_get(sbq, [sbq, shallow_depth](unsigned int hint) {
		return sbitmap_get_shallow(&sbq->sb, hint, shallow_depth);
	});
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

namespace {

// Finds the first queue with sleepers, starting at wake_index, and stores where it stopped. The
// ws_active test spares a free with no waiters the scan.
struct sbq_wait_state *sbq_wake_ptr(struct sbitmap_queue *sbq)
{
	if (!atomic_read(&sbq->ws_active))
		return NULL;
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait)) {
			if (wake_index != atomic_read(&sbq->wake_index))
				atomic_set(&sbq->wake_index, wake_index);
			return ws;
		}
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
	return NULL;
}

// One decrement of the next waited-on queue; true when another round is wanted.
bool __sbq_wake_up(struct sbitmap_queue *sbq)
{
	struct sbq_wait_state *ws = sbq_wake_ptr(sbq);
	if (!ws)
		return false;
	int wait_cnt = atomic_dec_return(&ws->wait_cnt);
	if (wait_cnt <= 0) {
		unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
		smp_mb__before_atomic();
		// Only the caller that resets the count wakes the queue; a loser still owes
		// its decrement to some queue.
		int ret = atomic_cmpxchg(&ws->wait_cnt, wait_cnt, (int)wake_batch);
		// The index moves on before the wake-up, so later frees count against the following queue.
		if (ret == wait_cnt) {
			int old = atomic_read(&sbq->wake_index);
			while (!atomic_try_cmpxchg(&sbq->wake_index, &old, (old + 1) % SBQ_WAIT_QUEUES))
				;
			__wake_up(&ws->wait, TASK_NORMAL, (int)wake_batch, NULL);
			return false;
		}
		return true;
	}
	return false;
}

} // namespace

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq)
{
	while (__sbq_wake_up(sbq))
		;
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	// Pairs with the waiters' task-state barrier: a waiter that saw no free bit is woken.
	smp_mb__before_atomic();
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	smp_mb__after_atomic();
	sbitmap_queue_wake_up(sbq);
	// The freed bit becomes the next hint of the given CPU, unless the depth has since dropped to
	// or below it.
	if (likely(!sbq->round_robin && nr < sbq->sb.depth))
		*per_cpu_ptr(sbq->alloc_hint, cpu) = nr;
}

// Leaves wait_cnt and wake_index alone, and wakes at most one exclusive waiter per queue.
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			__wake_up(&ws->wait, TASK_NORMAL, 1, NULL);
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	// A set sbq_wait->sbq means this waiter is already counted in ws_active, so a second call
	// neither counts nor queues it again.
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = NULL;
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		// Counted before it is queued; otherwise a clear could find ws_active zero and skip a
		// waiter already on the queue.
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	// The count is dropped only if this waiter raised it, which keeps ws_active balanced when the
	// call is repeated.
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = NULL;
	}
}
