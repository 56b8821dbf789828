// Reading the ring buffer: the consuming reader swaps its spare page with the ring's head
// page; iterators walk a ring whose CPU does not record meanwhile; whole pages go out as
// they are. Also the per-CPU statistics.
#include "ring_buffer_internal.h"

#include <ombri/err.h>
#include <ombri/preempt.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/signal.h>

// Returns whether the lock was taken; that answer must be handed to rb_reader_unlock. Interrupts
// are left alone here, so callers turn them off first. An NMI only tries the lock: spinning could
// wait forever on a holder that this very NMI interrupted.
bool rb_reader_lock(struct rb_cpu_buffer *cpu_buffer)
{
	if (likely(!in_nmi())) {
		raw_spin_lock(&cpu_buffer->reader_lock);
		return true;
	}
	if (raw_spin_trylock(&cpu_buffer->reader_lock))
		return true;
	// An NMI read is a one-time emergency dump: with a reader interrupted in the middle of
	// an update, stop recording here for good and give up rather than read a torn page.
	atomic_inc_return(&cpu_buffer->record_disabled);
	return false;
}

void rb_reader_unlock(struct rb_cpu_buffer *cpu_buffer, bool locked)
{
	if (locked)
		raw_spin_unlock(&cpu_buffer->reader_lock);
}

// Checks in reading order: the rest of the reader page, then the ring from the head page up to the
// commit page. It takes no lock itself and changes nothing.
bool rb_per_cpu_empty(struct rb_cpu_buffer *cpu_buffer)
{
	struct rb_page_desc *reader = cpu_buffer->reader_page;
	struct rb_page_desc *head = cpu_buffer->head_page;
	struct rb_page_desc *commit = cpu_buffer->commit_page;

	if (unlikely(!head))
		return true;
	if (reader->read != rb_page_commit(reader))
		return false;
	// The reader page is used up and is also where commits land, so the ring behind it holds
	// nothing newer.
	if (commit == reader)
		return true;
	// Commits have moved past the head page, so at least the head page holds unread records.
	if (commit != head)
		return false;
	return rb_page_commit(commit) == 0;
}

// Pages holding unread data: pages touched by writers, less those lost, less those already taken
// by the reader. With 10 touched, 2 lost and 5 read the answer is 3. Inconsistent counters give 0
// rather than a huge unsigned value.
size_t rb_dirty_pages(struct rb_cpu_buffer *cpu_buffer)
{
	long cnt = local_read(&cpu_buffer->pages_touched);
	long lost = local_read(&cpu_buffer->pages_lost);
	long read = local_read(&cpu_buffer->pages_read);

	if (WARN_ON_ONCE(cnt < lost))
		return 0;
	cnt -= lost;
	// The reader page is counted as read before it holds anything.
	if (cnt - read == -1)
		return 0;
	if (WARN_ON_ONCE(cnt < read))
		return 0;
	return (size_t)(cnt - read);
}

namespace {

// Puts page in the ring in place of old with a single cmpxchg on the previous page's next pointer.
// It succeeds only while that pointer still carries the head flag: for old at 0x1000 it expects
// 0x1001, so a writer that has changed it to 0x1002 makes this return false. The new pointer
// carries no flag, as the head moves on to the following page.
unsigned long rb_head_page_replace(struct rb_page_desc *old, struct rb_page_desc *page)
{
	unsigned long *ptr = (unsigned long *)&old->list.prev->next;
	unsigned long val = (unsigned long)&old->list | RB_PAGE_HEAD;
	return cmpxchg(ptr, val, (unsigned long)&page->list) == val;
}

// The page the reader consumes from, swapping in the head page when the current one is done.
struct rb_page_desc *rb_get_reader_page(struct rb_cpu_buffer *cpu_buffer)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct rb_page_desc *reader = NULL;
	unsigned long flags;
	int nr_loops = 0;

	// Readers already hold reader_lock here; page_swap_lock nests inside it and also covers the
	// spare free_page.
	local_irq_save(flags);
	raw_spin_lock(&cpu_buffer->page_swap_lock);

again:
	// A normal call needs two passes, one to swap and one to find data on the new page. A fourth
	// pass means the list or counters are broken. Retries of a failed swap below stay in the inner
	// loop and do not count.
	if (RB_WARN_ON(buffer, ++nr_loops > 3)) {
		reader = NULL;
		goto out;
	}
	reader = cpu_buffer->reader_page;
	if (reader->read < rb_page_commit(reader))
		goto out;
	if (RB_WARN_ON(buffer, reader->read > rb_page_commit(reader)))
		goto out;

	reader = NULL;
	// Writers still commit to the reader page and all of it has been read: there is nothing to
	// return and nothing to swap.
	if (READ_ONCE(cpu_buffer->commit_page) == cpu_buffer->reader_page)
		goto out;
	if (rb_num_of_entries(cpu_buffer) == 0)
		goto out;
	// The writer publishes the last commit of a page before it moves the commit page on:
	// records committed between the first check and the one above are still to be read.
	smp_rmb();
	if (cpu_buffer->reader_page->read < rb_page_commit(cpu_buffer->reader_page)) {
		reader = cpu_buffer->reader_page;
		goto out;
	}

	// The used-up page goes back into the ring as an empty one, so its counters must be cleared
	// before the cmpxchg below makes it visible to writers.
	local_set(&cpu_buffer->reader_page->write, 0);
	local_set(&cpu_buffer->reader_page->entries, 0);
	local_set(&cpu_buffer->reader_page->page->commit, 0);
	cpu_buffer->reader_page->real_end = 0;

	for (;;) {
		reader = rb_set_head_page(cpu_buffer);
		if (!reader)
			goto out;
		// The spare page gets the head page's neighbours while it is still private. The flag bits
		// are stripped from next so that the head flag can be set afresh.
		cpu_buffer->reader_page->list.next = rb_list_head(reader->list.next);
		cpu_buffer->reader_page->list.prev = reader->list.prev;
		// The anchor must not be the page that leaves the ring.
		cpu_buffer->pages = reader->list.prev;
		// After the swap the page behind the old head becomes the head, so the pointer to it must
		// carry the head flag before the spare page enters the ring. Otherwise a writer could find
		// a ring without a head.
		__atomic_fetch_or((unsigned long *)&cpu_buffer->reader_page->list.next, RB_PAGE_HEAD, __ATOMIC_RELAXED);
		smp_mb();
		// Sampled before the swap is attempted, and again on every retry, so the loss count
		// belongs to the page that is finally taken.
		unsigned long overwrite = (unsigned long)local_read(&cpu_buffer->overrun);

		// Fails while a writer moves the head (flag 2): try again on the new head.
		if (!rb_head_page_replace(reader, cpu_buffer->reader_page))
			continue;

		// Only the forward pointer was swapped atomically; the back pointer follows here. The page
		// taken out keeps its own next pointer, so a writer still on it can find its way into the
		// ring.
		rb_list_head(reader->list.next)->prev = &cpu_buffer->reader_page->list;
		rb_inc_page(&cpu_buffer->head_page);
		local_inc(&cpu_buffer->pages_read);
		cpu_buffer->reader_page = reader;
		cpu_buffer->reader_page->read = 0;
		// Records overwritten since the last swap. With last_overrun at 40 and the counter now at
		// 52, lost_events becomes 12 and last_overrun 52.
		if (overwrite != cpu_buffer->last_overrun) {
			cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
			cpu_buffer->last_overrun = overwrite;
		}
		break;
	}
	// The new reader page may still be empty, so it goes through the same checks as the old one
	// before it is returned.
	goto again;

out:
	// Nothing has been read from this page yet, so event deltas count from the page's own
	// timestamp.
	if (reader && reader->read == 0)
		cpu_buffer->read_stamp = reader->page->timestamp;
	raw_spin_unlock(&cpu_buffer->page_swap_lock);
	local_irq_restore(flags);

	// A writer that crossed the end of this page may still be writing its padding.
	for (unsigned long nr_waits = 0; reader && rb_page_write(reader) > BUF_PAGE_SIZE; nr_waits++) {
		if (RB_WARN_ON(buffer, nr_waits >= 1000000))
			return NULL;
		// About a microsecond: the writer runs with preemption off and is done well
		// within a second of this.
		for (int i = 0; i < 100; i++)
			cpu_relax();
		smp_rmb();
	}
	// Orders the checks of the page's counters before the caller's reads of its event data.
	smp_rmb();
	return reader;
}

// Valid only after rb_get_reader_page has returned a page; otherwise the read offset may lie at
// the end of the committed data.
struct ring_buffer_event *rb_reader_event(struct rb_cpu_buffer *cpu_buffer)
{
	return rb_page_event(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

// Carries a running timestamp past one event: a time extend or data record adds to it, an absolute
// time stamp replaces it. Padding leaves it unchanged, even when its time_delta is not zero.
void rb_update_stamp(u64 *stamp, struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		return;
	case RINGBUF_TYPE_TIME_EXTEND:
		*stamp += ring_buffer_event_time_stamp(event);
		return;
	case RINGBUF_TYPE_TIME_STAMP:
		*stamp = ring_buffer_event_time_stamp(event);
		return;
	default:
		*stamp += event->time_delta;
		return;
	}
}

// Steps over one event, which must exist: finding no page here is treated as corruption. Only data
// records count towards read, since time records and padding are not entries to the caller.
void rb_advance_reader(struct rb_cpu_buffer *cpu_buffer)
{
	struct rb_page_desc *reader = rb_get_reader_page(cpu_buffer);
	if (RB_WARN_ON(cpu_buffer, !reader))
		return;
	struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
	if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		cpu_buffer->read++;
	rb_update_stamp(&cpu_buffer->read_stamp, event);
	// Null padding has no length: nothing valid follows on the page.
	if (rb_null_event(event))
		reader->read = (unsigned int)rb_page_commit(reader);
	else
		reader->read += rb_event_length(event);
}

// Returns the next data or padding event without consuming it, but does consume time records on
// the way. At most one may come before the data: pass one steps over it, pass two returns the
// data, and a third pass raises the warning.
struct ring_buffer_event *rb_buffer_peek(struct rb_cpu_buffer *cpu_buffer, u64 *ts, unsigned long *lost_events)
{
	for (int nr_loops = 1;; nr_loops++) {
		if (RB_WARN_ON(cpu_buffer, nr_loops > 2))
			return NULL;
		if (!rb_get_reader_page(cpu_buffer))
			return NULL;
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			RB_WARN_ON(cpu_buffer, rb_null_event(event));
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
			rb_advance_reader(cpu_buffer);
			continue;
		case RINGBUF_TYPE_TIME_STAMP:
			if (ts)
				*ts = ring_buffer_event_time_stamp(event);
			rb_advance_reader(cpu_buffer);
			continue;
		default:
			// A nonzero ts was set from an absolute time stamp just passed and must stand. Callers
			// therefore clear ts first. The delta is added here without touching read_stamp, which
			// moves only when the event is consumed.
			if (ts && !*ts)
				*ts = cpu_buffer->read_stamp + event->time_delta;
			if (lost_events)
				*lost_events = cpu_buffer->lost_events;
			return event;
		}
	}
}

// Starts the iterator where the consuming reader stands. The reader page and read count are
// remembered so that rb_iter_peek can tell when a consuming read has moved that position.
void rb_iter_reset(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;

	iter->head_page = cpu_buffer->reader_page;
	iter->head = cpu_buffer->reader_page->read;
	iter->cache_reader_page = iter->head_page;
	iter->cache_read = cpu_buffer->read;
	if (iter->head)
		iter->read_stamp = cpu_buffer->read_stamp;
	else
		iter->read_stamp = iter->head_page->page->timestamp;
}

// The reader page is outside the ring and its next pointer may be stale, so the step from it goes
// through the current head page. From any other page the list is simply followed.
void rb_inc_iter(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;

	if (iter->head_page == cpu_buffer->reader_page)
		iter->head_page = rb_set_head_page(cpu_buffer);
	else
		rb_inc_page(&iter->head_page);
	iter->read_stamp = iter->head_page->page->timestamp;
	iter->head = 0;
}

void rb_advance_iter(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;

	// The page is used up. On the commit page the iterator stays put, as no later page has data.
	if (iter->head >= rb_page_commit(iter->head_page)) {
		if (iter->head_page != cpu_buffer->commit_page)
			rb_inc_iter(iter);
		return;
	}
	struct ring_buffer_event *event = rb_page_event(iter->head_page, iter->head);
	// Null padding has no usable length and takes the rest of the page: with a commit of 4000 and
	// head at 3960, the step is 40 bytes.
	unsigned long length = rb_null_event(event) ? rb_page_commit(iter->head_page) - iter->head
						    : rb_event_length(event);
	if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
					   iter->head + length > rb_page_commit(cpu_buffer->commit_page)))
		return;
	rb_update_stamp(&iter->read_stamp, event);
	iter->head += length;
	if (iter->head >= rb_page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
		rb_inc_iter(iter);
}

// Like rb_buffer_peek, but moves only the iterator and leaves the CPU's read counters alone. Data
// stays current until rb_advance_iter; padding with a length is stepped over before it is
// returned, so the caller only has to call again.
struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;

	// A consuming read since the last reset moved the reader position.
	if (iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page)
		rb_iter_reset(iter);

	for (int nr_loops = 1;; nr_loops++) {
		if (ring_buffer_iter_empty(iter))
			return NULL;
		// Three passes allow for a page end, then a time record, then the data itself.
		if (RB_WARN_ON(cpu_buffer, nr_loops > 3))
			return NULL;
		if (rb_per_cpu_empty(cpu_buffer))
			return NULL;
		if (iter->head >= rb_page_commit(iter->head_page)) {
			rb_inc_iter(iter);
			continue;
		}
		struct ring_buffer_event *event = rb_page_event(iter->head_page, iter->head);
		switch (event->type_len) {
		case RINGBUF_TYPE_PADDING:
			if (rb_null_event(event)) {
				rb_inc_iter(iter);
				continue;
			}
			rb_advance_iter(iter);
			return event;
		case RINGBUF_TYPE_TIME_EXTEND:
			rb_advance_iter(iter);
			continue;
		case RINGBUF_TYPE_TIME_STAMP:
			if (ts)
				*ts = ring_buffer_event_time_stamp(event);
			rb_advance_iter(iter);
			continue;
		default:
			if (ts && !*ts)
				*ts = iter->read_stamp + event->time_delta;
			return event;
		}
	}
}

} // namespace

namespace {

// The next data record of a CPU, consumed or not. Padding is stepped over under the lock,
// and the lock dropped before looking again, so that a writer discarding record after
// record cannot hold the reader inside it.
struct ring_buffer_event *rb_read_next(struct ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events,
				       bool consume)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	struct ring_buffer_event *event;
	unsigned long flags;

	if (!cpu_buffer)
		return NULL;
	do {
		if (ts)
			*ts = 0;
		// The lock is held with interrupts off. The returned event still lies in the reader page
		// after the unlock, and stays usable until a later read swaps that page back into the
		// ring.
		preempt_disable();
		local_irq_save(flags);
		bool locked = rb_reader_lock(cpu_buffer);
		// A failed lock, possible only in an NMI, looks like an empty buffer and ends the loop.
		event = locked ? rb_buffer_peek(cpu_buffer, ts, lost_events) : NULL;
		if (event && consume)
			cpu_buffer->lost_events = 0;
		// Padding is consumed even on a peek, or the loop would find the same padding forever.
		if (event && (consume || event->type_len == RINGBUF_TYPE_PADDING))
			rb_advance_reader(cpu_buffer);
		rb_reader_unlock(cpu_buffer, locked);
		local_irq_restore(flags);
		preempt_enable();
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

} // namespace

struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events)
{
	return rb_read_next(buffer, cpu, ts, lost_events, false);
}

struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events)
{
	return rb_read_next(buffer, cpu, ts, lost_events, true);
}

// A CPU without a buffer counts as empty. In an NMI the check goes ahead even without the lock, so
// the answer is then only a snapshot.
bool ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	unsigned long flags;

	if (!cpu_buffer)
		return true;
	local_irq_save(flags);
	bool locked = rb_reader_lock(cpu_buffer);
	bool empty = rb_per_cpu_empty(cpu_buffer);
	rb_reader_unlock(cpu_buffer, locked);
	local_irq_restore(flags);
	return empty;
}

bool ring_buffer_empty(struct ring_buffer *buffer)
{
	int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		if (!ring_buffer_empty_cpu(buffer, cpu))
			return false;
	return true;
}

// While the tail is still on the reader page, that page's timestamp is the one to report;
// otherwise the head page's is used. Returns 0 when there is no CPU buffer or no head page.
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	unsigned long flags;
	u64 ret = 0;

	if (!cpu_buffer)
		return 0;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	struct rb_page_desc *bpage = cpu_buffer->reader_page == cpu_buffer->tail_page ? cpu_buffer->reader_page
										  : rb_set_head_page(cpu_buffer);
	if (bpage)
		ret = bpage->page->timestamp;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

// First of the iterator steps: prepare, ring_buffer_read_prepare_sync, ring_buffer_read_start, and
// at the end ring_buffer_read_finish. The iterator has no position until start. Returns NULL both
// for a CPU without a buffer and when memory runs out.
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu, gfp_t flags)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return NULL;
	struct ring_buffer_iter *iter = (struct ring_buffer_iter *)kzalloc(sizeof(*iter), flags);
	if (!iter)
		return NULL;
	iter->cpu_buffer = cpu_buffer;
	// Both counts stay raised for the iterator's whole life and are dropped in
	// ring_buffer_read_finish; an iterator that is never finished keeps this CPU from recording.
	atomic_inc_return(&buffer->resize_disabled);
	atomic_inc_return(&cpu_buffer->record_disabled);
	return iter;
}

// Writers run with preemption off, so after this wait any writer that had passed the
// record-disabled check before prepare raised the count is done. One call can serve several
// prepared iterators.
void ring_buffer_read_prepare_sync(void)
{
	synchronize_rcu();
}

void ring_buffer_read_start(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	raw_spin_lock(&cpu_buffer->page_swap_lock);
	rb_iter_reset(iter);
	raw_spin_unlock(&cpu_buffer->page_swap_lock);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

// The page list is checked while recording is still disabled, so no writer is moving pages under
// the check. The iterator is freed here and must not be used again.
void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	rb_check_pages(cpu_buffer);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	atomic_dec_return(&cpu_buffer->record_disabled);
	atomic_dec_return(&cpu_buffer->buffer->resize_disabled);
	kfree(iter);
}

void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	rb_iter_reset(iter);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

// Empty in two cases: the iterator stands at the end of the commit page, or it has finished the
// reader page and the only page after it, both head and commit page, has nothing unread. The
// second case spares a move onto an empty page. No lock is taken here.
int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	struct rb_page_desc *reader = cpu_buffer->reader_page;
	struct rb_page_desc *head_page = cpu_buffer->head_page;
	struct rb_page_desc *commit_page = cpu_buffer->commit_page;
	unsigned long commit = rb_page_commit(commit_page);

	return (iter->head_page == commit_page && iter->head == commit) ||
	       (iter->head_page == reader && commit_page == head_page && head_page->read == commit &&
		iter->head == rb_page_commit(reader));
}

// The lock is dropped between padding events, and a data event is left in place for the next call.
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	unsigned long flags;

	do {
		if (ts)
			*ts = 0;
		raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
		event = rb_iter_peek(iter, ts);
		raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}

// Peek and advance share one hold of the lock, so the event returned is the one stepped over.
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts)
{
	struct rb_cpu_buffer *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	do {
		if (ts)
			*ts = 0;
		event = rb_iter_peek(iter, ts);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	if (event)
		rb_advance_iter(iter);
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return event;
}

// Gives out a page for ring_buffer_read_page, preferably the CPU's one spare. Failure is an
// ERR_PTR, never NULL. The page should go back through ring_buffer_free_read_page.
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	struct rb_data_page *bpage = NULL;
	unsigned long flags;

	if (!cpu_buffer)
		return ERR_PTR(-ENODEV);
	local_irq_save(flags);
	raw_spin_lock(&cpu_buffer->page_swap_lock);
	if (cpu_buffer->free_page) {
		bpage = cpu_buffer->free_page;
		cpu_buffer->free_page = NULL;
	}
	raw_spin_unlock(&cpu_buffer->page_swap_lock);
	local_irq_restore(flags);

	if (!bpage) {
		// Allocated only after the lock is dropped and interrupts are restored, as GFP_KERNEL may
		// sleep.
		bpage = (struct rb_data_page *)kmalloc(sizeof(*bpage), GFP_KERNEL | __GFP_NORETRY);
		if (!bpage)
			return ERR_PTR(-ENOMEM);
	}
	// A spare or freshly allocated page has old contents in its header; only the header is
	// cleared, not the data.
	bpage->timestamp = 0;
	local_set(&bpage->commit, 0);
	return bpage;
}

// Keeps the page as the CPU's spare if there is none, and frees it otherwise. When the spare slot
// takes it, bpage becomes NULL and kfree does nothing.
void ring_buffer_free_read_page(struct ring_buffer *buffer, int cpu, void *data)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	struct rb_data_page *bpage = (struct rb_data_page *)data;
	unsigned long flags;

	if (cpu_buffer) {
		local_irq_save(flags);
		raw_spin_lock(&cpu_buffer->page_swap_lock);
		if (!cpu_buffer->free_page) {
			cpu_buffer->free_page = bpage;
			bpage = NULL;
		}
		raw_spin_unlock(&cpu_buffer->page_swap_lock);
		local_irq_restore(flags);
	}
	kfree(bpage);
}

// Hands out the contents of the reader page, by copy or by exchanging pages. After an exchange
// *data_page is a different page, so the caller must reload its pointer. Returns 0 when data was
// delivered and -1 otherwise.
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	unsigned long flags;
	int ret = -1;

	if (!cpu_buffer || len <= BUF_PAGE_HDR_SIZE || !data_page || !*data_page)
		return -1;
	// len counts the page header too; the check above rejects anything not larger than it, so this
	// cannot wrap.
	len -= BUF_PAGE_HDR_SIZE;
	struct rb_data_page *bpage = (struct rb_data_page *)*data_page;

	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	struct rb_page_desc *reader = rb_get_reader_page(cpu_buffer);
	if (!reader)
		goto out_unlock;
	{
		struct ring_buffer_event *event = rb_reader_event(cpu_buffer);
		unsigned long read = reader->read;
		unsigned long commit = rb_page_commit(reader);
		unsigned long missed_events = cpu_buffer->lost_events;

		if (read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page) {
			// Copy: the page is partly read, too big for the caller, or still written to.
			struct rb_data_page *rpage = cpu_buffer->reader_page->page;
			// With full set, a copy is made only to finish a page that was already partly read,
			// fits, and is no longer written to.
			if (full && (!read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page))
				goto out_unlock;
			if (len > commit - read)
				len = commit - read;
			// If even the first record, with any time record before it, does not fit, nothing has
			// been consumed yet and the call fails.
			size_t size = rb_event_ts_length(event);
			if (len < size)
				goto out_unlock;

			// Saved now because rb_advance_reader moves read_stamp, while the copied page needs
			// the time its first event counts from.
			u64 save_timestamp = cpu_buffer->read_stamp;
			unsigned long rpos = read, pos = 0;
			for (;;) {
				// A time record and its data record go together; the reader steps one at a time.
				size = rb_event_length(event);
				memcpy(bpage->data + pos, rpage->data + rpos, size);
				len -= size;
				rb_advance_reader(cpu_buffer);
				rpos = reader->read;
				pos += size;
				// Nothing committed lies past this point, so no further event may be looked at.
				// With read 120, commit 200 and two 40-byte events, rpos goes 160, 200 and the
				// copy ends with pos 80.
				if (rpos >= commit)
					break;
				event = rb_reader_event(cpu_buffer);
				size = rb_event_ts_length(event);
				if (len < size)
					break;
			}
			local_set(&bpage->commit, (long)pos);
			bpage->timestamp = save_timestamp;
		} else {
			// Swap: the whole unread page goes to the caller, the caller's page takes its place.
			cpu_buffer->read += rb_page_entries(reader);
			cpu_buffer->read_bytes += BUF_PAGE_SIZE;
			// The caller's page joins the ring buffer as an empty page; a leftover commit would
			// make rb_get_reader_page take its old contents for unread data.
			local_set(&bpage->commit, 0);
			bpage->timestamp = 0;
			struct rb_data_page *out = reader->page;
			reader->page = bpage;
			local_set(&reader->write, 0);
			local_set(&reader->entries, 0);
			reader->read = 0;
			*data_page = out;
			bpage = out;
			// When real_end is set, it replaces the commit of the outgoing page, so the caller
			// does not take the bytes behind it for data.
			if (reader->real_end)
				local_set(&bpage->commit, (long)reader->real_end);
		}
		ret = 0;

		cpu_buffer->lost_events = 0;
		// Taken before any flag is added to commit, while commit is still a plain byte count.
		unsigned long used = (unsigned long)local_read(&bpage->commit);
		if (missed_events) {
			// The number of lost events goes behind the data if it fits. With 4 bytes left and an
			// 8-byte long it does not, and only the flag below tells the caller that events are
			// missing.
			if (BUF_PAGE_SIZE - used >= sizeof(missed_events)) {
				memcpy(&bpage->data[used], &missed_events, sizeof(missed_events));
				local_add((long)RB_MISSED_STORED, &bpage->commit);
				used += sizeof(missed_events);
			}
			local_add((long)(int)RB_MISSED_EVENTS, &bpage->commit);
		}
		// Clears the unused tail so that old memory contents do not go out with the page.
		if (used < BUF_PAGE_SIZE)
			memset(&bpage->data[used], 0, BUF_PAGE_SIZE - used);
	}
out_unlock:
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	return ret;
}

size_t ring_buffer_nr_dirty_pages(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? rb_dirty_pages(cpu_buffer) : 0;
}

unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	if (!cpu_buffer)
		return 0;
	return (unsigned long)local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes;
}

// Records written, less those overwritten, less those read: 100 written, 20 overwritten and 30
// read leave 50. Read without a lock, so it is only a snapshot while writers run.
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? rb_num_of_entries(cpu_buffer) : 0;
}

unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->overrun) : 0;
}

unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->commit_overrun) : 0;
}

unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? (unsigned long)local_read(&cpu_buffer->dropped_events) : 0;
}

// Counts data records only. Single reads add one each in rb_advance_reader; a page exchange adds
// the page's entries at once.
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? cpu_buffer->read : 0;
}

// The CPUs are read one after another, so the sum need not match any single moment.
unsigned long ring_buffer_entries(struct ring_buffer *buffer)
{
	unsigned long entries = 0;
	int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		entries += ring_buffer_entries_cpu(buffer, cpu);
	return entries;
}

unsigned long ring_buffer_overruns(struct ring_buffer *buffer)
{
	unsigned long overruns = 0;
	int cpu;
	for_each_cpu(cpu, &buffer->cpumask)
		overruns += ring_buffer_overrun_cpu(buffer, cpu);
	return overruns;
}

namespace {

// Whether a waiter for a filled share may go: the reader page is not the one being written,
// and more than full percent of the pages hold unread data. Lowers the CPU's watermark so
// that writers wake the most eager waiter in time.
bool rb_full_enough(struct rb_cpu_buffer *cpu_buffer, int full)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
	bool pagebusy = cpu_buffer->reader_page == cpu_buffer->commit_page;
	size_t nr_pages = cpu_buffer->nr_pages;
	size_t dirty = rb_dirty_pages(cpu_buffer);
	// Zero means no watermark is set. Waiters asking for 75 and then 50 leave it at 50.
	if (!cpu_buffer->shortest_full || cpu_buffer->shortest_full > (size_t)full)
		cpu_buffer->shortest_full = (size_t)full;
	raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
	// With 8 pages and full at 50, 4 dirty pages give 400, which is not more than 400; the fifth
	// lets the waiter go.
	return !pagebusy && (!nr_pages || dirty * 100 > (size_t)full * nr_pages);
}

} // namespace

// Sleeps until there is data to read. A wait on all CPUs ignores full and ends at the first CPU
// with data. Returns 0, -EINTR on a signal, or -ENODEV for a CPU without a buffer.
int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full)
{
	struct rb_cpu_buffer *cpu_buffer = NULL;
	struct rb_irq_work *work;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
		full = 0;
	} else {
		cpu_buffer = rb_cpu(buffer, cpu);
		if (!cpu_buffer)
			return -ENODEV;
		work = &cpu_buffer->irq_work;
	}

	wait_queue_head_t *queue = full ? &work->full_waiters : &work->waiters;
	DEFINE_WAIT(wait);
	int ret = 0;
	for (;;) {
		// The task joins the queue before the buffer is tested, so a wakeup between the test and
		// schedule() is not lost.
		prepare_to_wait(queue, &wait, TASK_INTERRUPTIBLE);
		// Writers look at the flag after committing, so a record committed from here on
		// wakes this waiter.
		if (full)
			WRITE_ONCE(work->full_waiters_pending, true);
		else
			WRITE_ONCE(work->waiters_pending, true);
		// Makes the pending flag visible before the buffer is tested; without it a writer could
		// miss the flag while this task misses the record.
		smp_mb();
		// Tested before the data, so a pending signal ends the wait even if records are there.
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (cpu == RING_BUFFER_ALL_CPUS) {
			if (!ring_buffer_empty(buffer))
				break;
		} else if (!ring_buffer_empty_cpu(buffer, cpu) && (!full || rb_full_enough(cpu_buffer, full))) {
			break;
		}
		schedule();
	}
	finish_wait(queue, &wait);
	return ret;
}

__poll_t ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
			       struct poll_table_struct *poll_table)
{
	struct rb_irq_work *work;
	if (cpu == RING_BUFFER_ALL_CPUS) {
		work = &buffer->irq_work;
	} else {
		struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
		if (!cpu_buffer)
			return (__poll_t)-EINVAL;
		work = &cpu_buffer->irq_work;
	}
	// The same order as in ring_buffer_wait: join the queue, set the flag, pass the barrier, then
	// test for data. Only the queue for any data is used, so a poll does not wait for a filled
	// share.
	poll_wait(filp, &work->waiters, poll_table);
	WRITE_ONCE(work->waiters_pending, true);
	smp_mb();
	bool empty = cpu == RING_BUFFER_ALL_CPUS ? ring_buffer_empty(buffer) : ring_buffer_empty_cpu(buffer, cpu);
	return empty ? 0 : EPOLLIN | EPOLLRDNORM;
}
