// Writing into the ring buffer: reserve with one atomic add on the tail page, fill, commit.
// Writers nest (task, softirq, hardirq, NMI) on one CPU; commits become visible in
// reservation order when the outermost writer finishes. No locks, no waiting.
#include "ring_buffer_internal.h"

#include <ombri/err.h>
#include <ombri/preempt.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/string.h>

namespace {

struct rb_reserve_info {
	u64 ts;
	u64 delta;
	unsigned long length;
	struct rb_page_desc *tail_page;
	bool add_timestamp;
};

unsigned long rb_calculate_event_length(unsigned long length)
{
	if (!length)
		length++;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	length = ALIGN(length, (unsigned long)RB_ALIGNMENT);
	// A 12-byte record would leave room for nothing but a time record in front of it,
	// which a later discard could not tell apart.
	if (length == RB_LEN_TIME_EXTEND + RB_ALIGNMENT)
		length += RB_ALIGNMENT;
	return length;
}

unsigned long rb_commit_index(struct rb_cpu_buffer *cpu_buffer)
{
	return rb_page_commit(cpu_buffer->commit_page);
}

// Offset of a record in its page's record space, when it lies on that page.
bool rb_event_on_page(struct rb_page_desc *page, struct ring_buffer_event *event, unsigned long *index)
{
	unsigned long addr = (unsigned long)event;
	unsigned long start = (unsigned long)page->page->data;
	if (addr < start || addr >= start + BUF_PAGE_SIZE)
		return false;
	*index = addr - start;
	return true;
}

bool rb_event_is_commit(struct rb_cpu_buffer *cpu_buffer, struct ring_buffer_event *event)
{
	unsigned long index;
	return rb_event_on_page(cpu_buffer->commit_page, event, &index) && rb_commit_index(cpu_buffer) == index;
}

// Returns 0 and holds the context bit, or 1 when this context already writes on this CPU.
int trace_recursive_lock(struct rb_cpu_buffer *cpu_buffer)
{
	unsigned int val = cpu_buffer->current_context;
	unsigned int bit;

	if (in_nmi())
		bit = RB_CTX_NMI;
	else if (in_irq())
		bit = RB_CTX_IRQ;
	else if (in_serving_softirq())
		bit = RB_CTX_SOFTIRQ;
	else
		bit = RB_CTX_NORMAL;

	// An interrupt that has not yet raised the context count looks like the context it
	// interrupted: it gets the transition bit, once.
	if (unlikely(val & (1U << (bit + cpu_buffer->nest)))) {
		bit = RB_CTX_TRANSITION;
		if (val & (1U << (bit + cpu_buffer->nest)))
			return 1;
	}
	val |= 1U << (bit + cpu_buffer->nest);
	cpu_buffer->current_context = val;
	return 0;
}

void trace_recursive_unlock(struct rb_cpu_buffer *cpu_buffer)
{
	cpu_buffer->current_context &= cpu_buffer->current_context - (1U << cpu_buffer->nest);
}

void rb_start_commit(struct rb_cpu_buffer *cpu_buffer)
{
	local_inc(&cpu_buffer->committing);
	local_inc(&cpu_buffer->commits);
}

// Moves the commit page and index up to the tail: only the outermost writer does this.
void rb_set_commit_to_write(struct rb_cpu_buffer *cpu_buffer)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	unsigned long max_count = cpu_buffer->nr_pages * 100;

again:
	while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
		if (RB_WARN_ON(buffer, rb_is_reader_page(cpu_buffer->tail_page)))
			return;
		if (RB_WARN_ON(buffer, --max_count == 0))
			return;
		local_set(&cpu_buffer->commit_page->page->commit, (long)rb_page_write(cpu_buffer->commit_page));
		// A reader that sees the commit page move on must see this page's last commit.
		smp_wmb();
		struct rb_page_desc *next = cpu_buffer->commit_page;
		rb_inc_page(&next);
		WRITE_ONCE(cpu_buffer->commit_page, next);
		if (rb_page_write(cpu_buffer->commit_page))
			cpu_buffer->write_stamp = cpu_buffer->commit_page->page->timestamp;
		barrier();
	}
	while (rb_commit_index(cpu_buffer) != rb_page_write(cpu_buffer->commit_page)) {
		local_set(&cpu_buffer->commit_page->page->commit, (long)rb_page_write(cpu_buffer->commit_page));
		if (RB_WARN_ON(buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~(long)RB_WRITE_MASK))
			return;
		barrier();
	}
	barrier();
	// An interrupting writer may have moved the tail after the check above.
	if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
		goto again;
}

void rb_end_commit(struct rb_cpu_buffer *cpu_buffer)
{
	if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
		return;
again:
	long commits = local_read(&cpu_buffer->commits);
	barrier();
	if (local_read(&cpu_buffer->committing) == 1)
		rb_set_commit_to_write(cpu_buffer);
	local_dec(&cpu_buffer->committing);
	barrier();
	// A writer that interrupted between the publication and the decrement left its
	// record unpublished: publish it on its behalf.
	if (unlikely(local_read(&cpu_buffer->commits) != commits) && !local_read(&cpu_buffer->committing)) {
		local_inc(&cpu_buffer->committing);
		goto again;
	}
}

struct ring_buffer_event *rb_add_time_record(struct ring_buffer_event *event, u64 value, unsigned int type)
{
	event->type_len = type;
	event->time_delta = (u32)(value & TS_MASK);
	event->array[0] = (u32)(value >> TS_SHIFT);
	return (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
}

void rb_update_event(struct rb_cpu_buffer *cpu_buffer, struct ring_buffer_event *event,
		     struct rb_reserve_info *info)
{
	unsigned long length = info->length;
	u64 delta = info->delta;

	// Interrupting another writer's uncommitted record: that record's time stands for both.
	if (!rb_event_is_commit(cpu_buffer, event))
		delta = 0;

	if (info->add_timestamp) {
		if (ring_buffer_time_stamp_abs(cpu_buffer->buffer))
			event = rb_add_time_record(event, info->ts, RINGBUF_TYPE_TIME_STAMP);
		else
			event = rb_add_time_record(event, delta, RINGBUF_TYPE_TIME_EXTEND);
		length -= RB_LEN_TIME_EXTEND;
		delta = 0;
	}

	event->time_delta = (u32)delta;
	length -= RB_EVNT_HDR_SIZE;
	if (length > RB_MAX_SMALL_DATA) {
		event->type_len = 0;
		event->array[0] = (u32)length;
	} else {
		event->type_len = (u32)DIV_ROUND_UP(length, RB_ALIGNMENT);
	}
}

// The writer overflowed the tail page: close the page behind its last record.
void rb_reset_tail(struct rb_cpu_buffer *cpu_buffer, unsigned long tail, struct rb_reserve_info *info)
{
	struct rb_page_desc *tail_page = info->tail_page;
	unsigned long length = info->length;

	// Someone else crossed the boundary: only take back this writer's share.
	if (tail >= BUF_PAGE_SIZE) {
		if (tail == BUF_PAGE_SIZE)
			tail_page->real_end = 0;
		local_sub((long)length, &tail_page->write);
		return;
	}

	struct ring_buffer_event *event = rb_page_event(tail_page, tail);
	local_add((long)(BUF_PAGE_SIZE - tail), &cpu_buffer->entries_bytes);
	tail_page->real_end = tail;

	if (tail > BUF_PAGE_SIZE - 2 * RB_EVNT_HDR_SIZE) {
		event->type_len = RINGBUF_TYPE_PADDING;
		event->time_delta = 0;
		smp_wmb();
		local_sub((long)length, &tail_page->write);
		return;
	}

	event->array[0] = (u32)(BUF_PAGE_SIZE - tail - RB_EVNT_HDR_SIZE);
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 1;
	smp_wmb();
	local_sub((long)(tail + length - BUF_PAGE_SIZE), &tail_page->write);
}

unsigned long rb_head_page_set(struct rb_page_desc *head, struct rb_page_desc *prev, unsigned long old_flag,
			       unsigned long new_flag)
{
	unsigned long *ptr = (unsigned long *)&prev->list.next;
	unsigned long val = (unsigned long)&head->list;
	unsigned long ret = cmpxchg(ptr, val | old_flag, val | new_flag);
	if ((ret & ~RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return ret & RB_FLAG_MASK;
}

// Overwrite mode: push the head past the page the writer is about to take.
// 0 moved, 1 retry, -1 inconsistent.
int rb_handle_head_page(struct rb_cpu_buffer *cpu_buffer, struct rb_page_desc *tail_page,
			struct rb_page_desc *next_page)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	long entries = (long)rb_page_entries(next_page);
	unsigned long type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);

	switch (type) {
	case RB_PAGE_HEAD:
		local_add(entries, &cpu_buffer->overrun);
		local_sub((long)BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		local_inc(&cpu_buffer->pages_lost);
		break;
	case RB_PAGE_UPDATE:
		// An interrupted writer started the move; finish it on its behalf.
		break;
	case RB_PAGE_NORMAL:
	case RB_PAGE_MOVED:
		return 1;
	default:
		RB_WARN_ON(buffer, 1);
		return -1;
	}

	struct rb_page_desc *new_head = next_page;
	rb_inc_page(&new_head);
	unsigned long ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
	if (RB_WARN_ON(buffer, ret != RB_PAGE_HEAD && ret != RB_PAGE_NORMAL))
		return -1;

	if (ret == RB_PAGE_NORMAL) {
		// Interrupting writers lapped us: the head they set stands, undo ours.
		struct rb_page_desc *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);
		if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
			rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
	}

	if (type == RB_PAGE_HEAD) {
		ret = rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL);
		if (RB_WARN_ON(buffer, ret != RB_PAGE_UPDATE))
			return -1;
	}
	return 0;
}

void rb_tail_page_update(struct rb_cpu_buffer *cpu_buffer, struct rb_page_desc *tail_page,
			 struct rb_page_desc *next_page)
{
	long old_entries = local_add_return((long)RB_WRITE_INTCNT, &next_page->entries);
	long old_write = local_add_return((long)RB_WRITE_INTCNT, &next_page->write);

	local_inc(&cpu_buffer->pages_touched);
	barrier();
	if (tail_page == READ_ONCE(cpu_buffer->tail_page)) {
		// Fails when an interrupting writer moved onto the page meanwhile: its records stay.
		local_cmpxchg(&next_page->write, old_write, old_write & ~(long)RB_WRITE_MASK);
		local_cmpxchg(&next_page->entries, old_entries, old_entries & ~(long)RB_WRITE_MASK);
		local_set(&next_page->page->commit, 0);
		cmpxchg(&cpu_buffer->tail_page, tail_page, next_page);
	}
}

struct ring_buffer_event *rb_move_tail(struct rb_cpu_buffer *cpu_buffer, unsigned long tail,
				       struct rb_reserve_info *info)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct rb_page_desc *tail_page = info->tail_page;
	struct rb_page_desc *commit_page = cpu_buffer->commit_page;
	// The page and its head flag from one read: a reader swapping the head away changes the
	// pointer, and the stale page must not be taken as an ordinary one.
	unsigned long next_val = (unsigned long)READ_ONCE(tail_page->list.next);
	struct rb_page_desc *next_page =
		list_entry((struct list_head *)(next_val & ~RB_FLAG_MASK), struct rb_page_desc, list);

	if (unlikely(next_page == commit_page)) {
		local_inc(&cpu_buffer->commit_overrun);
		goto out_reset;
	}

	// Flag 2 is a head move that a writer this one interrupted has not finished.
	if (next_val & RB_FLAG_MASK) {
		if (!rb_is_reader_page(cpu_buffer->commit_page)) {
			if (!(buffer->flags & RB_FL_OVERWRITE)) {
				local_inc(&cpu_buffer->dropped_events);
				goto out_reset;
			}
			int ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
			if (ret < 0)
				goto out_reset;
			if (ret)
				goto out_again;
		} else if (cpu_buffer->tail_page != cpu_buffer->commit_page) {
			// The reader holds the page still being committed, and a small ring wrapped.
			local_inc(&cpu_buffer->commit_overrun);
			goto out_reset;
		}
	}

	rb_tail_page_update(cpu_buffer, tail_page, next_page);

out_again:
	rb_reset_tail(cpu_buffer, tail, info);
	// Publish what is before the boundary, and keep this writer's own commit pending.
	rb_end_commit(cpu_buffer);
	local_inc(&cpu_buffer->committing);
	return (struct ring_buffer_event *)ERR_PTR(-EAGAIN);

out_reset:
	rb_reset_tail(cpu_buffer, tail, info);
	return NULL;
}

struct ring_buffer_event *__rb_reserve_next(struct rb_cpu_buffer *cpu_buffer, struct rb_reserve_info *info)
{
	if (unlikely(info->add_timestamp))
		info->length += RB_LEN_TIME_EXTEND;

	struct rb_page_desc *tail_page = info->tail_page = READ_ONCE(cpu_buffer->tail_page);
	unsigned long write = (unsigned long)local_add_return((long)info->length, &tail_page->write) & RB_WRITE_MASK;
	unsigned long tail = write - info->length;

	// The first record of a page has its time in the page header.
	if (!tail && !ring_buffer_time_stamp_abs(cpu_buffer->buffer))
		info->delta = 0;

	if (unlikely(write > BUF_PAGE_SIZE))
		return rb_move_tail(cpu_buffer, tail, info);

	struct ring_buffer_event *event = rb_page_event(tail_page, tail);
	rb_update_event(cpu_buffer, event, info);
	local_inc(&tail_page->entries);
	if (!tail)
		tail_page->page->timestamp = info->ts;
	local_add((long)info->length, &cpu_buffer->entries_bytes);
	return event;
}

struct ring_buffer_event *rb_reserve_next_event(struct ring_buffer *buffer, struct rb_cpu_buffer *cpu_buffer,
						unsigned long length)
{
	struct rb_reserve_info info;
	int nr_loops = 0;

	rb_start_commit(cpu_buffer);
	info.length = rb_calculate_event_length(length);

	for (;;) {
		if (RB_WARN_ON(buffer, ++nr_loops > 1000))
			break;

		info.ts = READ_ONCE(buffer->clock)();
		info.delta = 0;
		info.add_timestamp = false;
		if (ring_buffer_time_stamp_abs(buffer)) {
			info.delta = info.ts;
			info.add_timestamp = true;
		} else if (info.ts >= cpu_buffer->write_stamp) {
			info.delta = info.ts - cpu_buffer->write_stamp;
			info.add_timestamp = info.delta & TS_DELTA_TEST;
		}
		if (unlikely(info.add_timestamp && info.delta > (1ULL << 59)))
			WARN_ONCE(1, "Delta way too big! %llu ts=%llu write stamp = %llu\n%s",
				  (unsigned long long)info.delta, (unsigned long long)info.ts,
				  (unsigned long long)cpu_buffer->write_stamp, "");

		struct ring_buffer_event *event = __rb_reserve_next(cpu_buffer, &info);
		if (event == ERR_PTR(-EAGAIN)) {
			if (info.add_timestamp)
				info.length -= RB_LEN_TIME_EXTEND;
			continue;
		}
		if (event)
			return event;
		break;
	}
	rb_end_commit(cpu_buffer);
	return NULL;
}

// The checks every write starts with; on success preemption is off and the context bit held.
struct rb_cpu_buffer *rb_write_begin(struct ring_buffer *buffer, unsigned long length)
{
	preempt_disable();
	if (atomic_read(&buffer->record_disabled))
		goto out;
	{
		struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, (int)raw_smp_processor_id());
		if (!cpu_buffer || atomic_read(&cpu_buffer->record_disabled))
			goto out;
		if (length > BUF_MAX_DATA_SIZE)
			goto out;
		if (unlikely(trace_recursive_lock(cpu_buffer)))
			goto out;
		return cpu_buffer;
	}
out:
	preempt_enable();
	return NULL;
}

void rb_write_end(struct rb_cpu_buffer *cpu_buffer)
{
	trace_recursive_unlock(cpu_buffer);
	preempt_enable();
}

void rb_update_write_stamp(struct rb_cpu_buffer *cpu_buffer, struct ring_buffer_event *event)
{
	if (!rb_event_is_commit(cpu_buffer, event))
		return;
	unsigned long index;
	rb_event_on_page(cpu_buffer->commit_page, event, &index);
	if (!index)
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->timestamp;
	else if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		cpu_buffer->write_stamp += ring_buffer_event_time_stamp(event);
	else if (event->type_len == RINGBUF_TYPE_TIME_STAMP)
		cpu_buffer->write_stamp = ring_buffer_event_time_stamp(event);
	else
		cpu_buffer->write_stamp += event->time_delta;
}

void rb_wakeups(struct ring_buffer *buffer, struct rb_cpu_buffer *cpu_buffer)
{
	if (buffer->irq_work.waiters_pending) {
		buffer->irq_work.waiters_pending = false;
		irq_work_queue(&buffer->irq_work.work);
	}
	if (cpu_buffer->irq_work.waiters_pending) {
		cpu_buffer->irq_work.waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}

	long touched = local_read(&cpu_buffer->pages_touched);
	if (cpu_buffer->last_pages_touch == touched)
		return;
	if (cpu_buffer->reader_page == cpu_buffer->commit_page)
		return;
	if (!cpu_buffer->irq_work.full_waiters_pending)
		return;
	cpu_buffer->last_pages_touch = touched;

	size_t full = cpu_buffer->shortest_full;
	size_t nr_pages = cpu_buffer->nr_pages;
	size_t dirty = rb_dirty_pages(cpu_buffer);
	if (full && nr_pages && dirty * 100 <= full * nr_pages)
		return;
	cpu_buffer->irq_work.wakeup_full = true;
	cpu_buffer->irq_work.full_waiters_pending = false;
	irq_work_queue(&cpu_buffer->irq_work.work);
}

void rb_commit(struct rb_cpu_buffer *cpu_buffer, struct ring_buffer_event *event)
{
	local_inc(&cpu_buffer->entries);
	rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
}

} // namespace

struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length)
{
	struct rb_cpu_buffer *cpu_buffer = rb_write_begin(buffer, length);
	if (!cpu_buffer)
		return NULL;
	struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
	if (!event)
		rb_write_end(cpu_buffer);
	return event;
}

int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct rb_cpu_buffer *cpu_buffer = buffer->buffers[raw_smp_processor_id()];

	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	rb_write_end(cpu_buffer);
	return 0;
}

void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct rb_cpu_buffer *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	struct ring_buffer_event *data = event;
	if (data->type_len == RINGBUF_TYPE_TIME_EXTEND || data->type_len == RINGBUF_TYPE_TIME_STAMP)
		data = (struct ring_buffer_event *)((char *)data + RB_LEN_TIME_EXTEND);

	// Readers skip padding; its length is the record's.
	data->array[0] = rb_event_length(data) - RB_EVNT_HDR_SIZE;
	data->type_len = RINGBUF_TYPE_PADDING;
	if (!data->time_delta)
		data->time_delta = 1;

	RB_WARN_ON(buffer, !local_read(&cpu_buffer->committing));

	// The record's page: from the commit page on, at most once around the ring.
	{
		struct rb_page_desc *bpage = cpu_buffer->commit_page;
		unsigned long index;
		bool found = false;
		for (unsigned long i = 0; i <= cpu_buffer->nr_pages + 1; i++) {
			if (rb_event_on_page(bpage, event, &index)) {
				local_dec(&bpage->entries);
				found = true;
				break;
			}
			rb_inc_page(&bpage);
		}
		RB_WARN_ON(buffer, !found);
	}

	// The last reservation on the tail page gives its space back.
	bool discarded = false;
	struct rb_page_desc *tail_page = READ_ONCE(cpu_buffer->tail_page);
	unsigned long new_index;
	if (rb_event_on_page(tail_page, event, &new_index)) {
		unsigned long length = rb_event_ts_length(event);
		unsigned long old_index = new_index + length;
		if (rb_page_write(tail_page) == old_index) {
			long write_mask = local_read(&tail_page->write) & ~(long)RB_WRITE_MASK;
			long old = (long)old_index + write_mask;
			if (local_cmpxchg(&tail_page->write, old, (long)new_index + write_mask) == old) {
				// The whole reservation, time record included, leaves the byte count.
				local_sub((long)length, &cpu_buffer->entries_bytes);
				discarded = true;
			}
		}
	}
	if (!discarded)
		rb_update_write_stamp(cpu_buffer, event);

	rb_end_commit(cpu_buffer);
	rb_write_end(cpu_buffer);
}

int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, const void *data)
{
	struct rb_cpu_buffer *cpu_buffer = rb_write_begin(buffer, length);
	if (!cpu_buffer)
		return -EBUSY;
	struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length);
	if (!event) {
		rb_write_end(cpu_buffer);
		return -EBUSY;
	}
	memcpy(ring_buffer_event_data(event), data, length);
	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	rb_write_end(cpu_buffer);
	return 0;
}

void ring_buffer_nest_start(struct ring_buffer *buffer)
{
	preempt_disable();
	struct rb_cpu_buffer *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	cpu_buffer->nest += RB_CTX_MAX;
}

void ring_buffer_nest_end(struct ring_buffer *buffer)
{
	struct rb_cpu_buffer *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	cpu_buffer->nest -= RB_CTX_MAX;
	preempt_enable();
}

void ring_buffer_record_disable(struct ring_buffer *buffer)
{
	atomic_inc_return(&buffer->record_disabled);
}

void ring_buffer_record_enable(struct ring_buffer *buffer)
{
	atomic_dec_return(&buffer->record_disabled);
}

void ring_buffer_record_off(struct ring_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	while (!atomic_try_cmpxchg(&buffer->record_disabled, &rd, rd | RB_BUFFER_OFF))
		;
}

void ring_buffer_record_on(struct ring_buffer *buffer)
{
	int rd = atomic_read(&buffer->record_disabled);
	while (!atomic_try_cmpxchg(&buffer->record_disabled, &rd, rd & ~RB_BUFFER_OFF))
		;
}

bool ring_buffer_record_is_on(struct ring_buffer *buffer)
{
	return !atomic_read(&buffer->record_disabled);
}

bool ring_buffer_record_is_set_on(struct ring_buffer *buffer)
{
	return !(atomic_read(&buffer->record_disabled) & RB_BUFFER_OFF);
}

void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	if (cpu_buffer)
		atomic_inc_return(&cpu_buffer->record_disabled);
}

void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	if (cpu_buffer)
		atomic_dec_return(&cpu_buffer->record_disabled);
}
