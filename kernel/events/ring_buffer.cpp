// The record buffer of a mapped event: writers reserve room with a CPU-local exchange on the
// free-running head, copy, and the outermost writer publishes the head for the reader;
// records that do not fit are counted and reported by one LOST record ahead of the next
// one that does. The AUX area is the PMU's raw trace space beside it.
#include "internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

using namespace perf_internal;

namespace {

// Copied into the buffer byte for byte, so this layout is what the reader parses. The optional id
// trailer is not part of it; output_begin writes that after it.
struct lost_record {
	struct perf_event_header header;
	u64 id;
	u64 lost;
};
static_assert(sizeof(lost_record) == 24, "LOST record body");

// Preemption goes off before the depth is raised, because nest_depth counts writers stacked on one
// CPU and a writer that migrated would break the count. The saved wakeup mark lets
// output_put_handle see whether the mark moved in the meantime.
void output_get_handle(struct perf_output_handle *handle)
{
	struct perf_buffer *rb = handle->rb;
	preempt_disable();
	__atomic_add_fetch(&rb->nest_depth, 1, __ATOMIC_RELAXED);
	handle->wakeup = (unsigned long)local64_read(&rb->wakeup_mark);
}

void output_put_handle(struct perf_output_handle *handle)
{
	struct perf_buffer *rb = handle->rb;
	if (__atomic_load_n(&rb->nest_depth, __ATOMIC_RELAXED) > 1) {
		// An outer writer on this CPU publishes the head when it finishes.
		__atomic_sub_fetch(&rb->nest_depth, 1, __ATOMIC_RELAXED);
		goto out;
	}
	// The outermost writer publishes the head it loaded, drops the depth to 0 and looks again. An
	// interrupt that wrote in between saw a depth above 1 and left publishing to this writer, so
	// if the head moved, the depth returns to 1 and the newer value is published.
	for (;;) {
		u64 head = (u64)local64_read(&rb->write_head);
		// Record bytes must be visible before the head that covers them, or the reader could parse
		// data not yet written.
		__atomic_thread_fence(__ATOMIC_RELEASE);
		WRITE_ONCE(rb->control_page->data_head, head);
		WRITE_ONCE(rb->nest_depth, 0u);
		barrier();
		// A nested writer that finished after our load would have its head hidden.
		if ((u64)local64_read(&rb->write_head) == head)
			break;
		WRITE_ONCE(rb->nest_depth, 1u);
	}
	// A nested writer leaves by the early path without waking the reader, so a mark it moved is
	// picked up here.
	if (handle->wakeup != (unsigned long)local64_read(&rb->wakeup_mark))
		output_wakeup(handle);
out:
	preempt_enable();
}

// On success returns 0 with the RCU read lock held and preemption off until perf_output_end. On
// failure returns -ENOSPC with both released and handle->event null, so perf_output_end must not
// follow.
int output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size, bool backward)
{
	rcu_read_lock();
	// An inherited event writes into its parent's buffer.
	if (event->parent)
		event = event->parent;
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (!rb)
		goto fail;
	if (READ_ONCE(rb->is_paused)) {
		if (rb->data_page_count)
			local64_add(1, &rb->lost_count);
		goto fail;
	}
	{
		handle->rb = rb;
		handle->event = event;
		// Room for the LOST record is reserved together with the caller's, so both fit or neither
		// does; on failure the count stays for a later try.
		bool have_lost = local64_read(&rb->lost_count) != 0;
		if (have_lost) {
			size += sizeof(lost_record);
			if (event->attr.sample_id_all)
				size += event->id_header_size;
		}
		output_get_handle(handle);
		u64 offset, head;
		u64 mask = perf_data_size(rb) - 1;
		do {
			u64 tail = READ_ONCE(rb->control_page->data_tail);
			offset = head = (u64)local64_read(&rb->write_head);
			if (!rb->overwrite_mode) {
				// One byte stays unused so that a full buffer differs from an empty one. With 4096
				// data bytes, tail 0 and head 4000, room is 95 and a 96-byte record is refused.
				// Overwrite mode skips this test and ignores the tail.
				u64 room = backward ? ((offset - tail - 1) & mask) : ((tail - offset - 1) & mask);
				if (room < size)
					goto fail_restore;
			}
			head = backward ? head - size : head + size;
		} while ((u64)local64_cmpxchg(&rb->write_head, (s64)offset, (s64)head) != offset);
		u64 start = offset;
		// A backward head counts down from 0, so the record starts at the new head, and negating
		// the head gives the bytes written so far for the wake-up test.
		if (backward) {
			start = head;
			head = (u64)-(s64)head;
		}
		// With a step of 2048 and a mark of 0, a head of 2049 moves the mark to 2048. One
		// reservation advances the mark by one step at most, even if it spans several.
		if (head - (u64)local64_read(&rb->wakeup_mark) > (u64)rb->wakeup_step)
			local64_add(rb->wakeup_step, &rb->wakeup_mark);
		handle->page = (int)((start >> 12) & (u64)(rb->data_page_count - 1));
		handle->addr = (char *)rb->data_page[handle->page] + (start & 4095);
		handle->size = 4096 - (start & 4095);
		if (have_lost) {
			struct perf_sample_data sample;
			perf_sample_data_init(&sample, 0, 0);
			lost_record lost = {};
			lost.header.type = PERF_RECORD_LOST;
			lost.header.misc = 0;
			lost.header.size = sizeof(lost);
			lost.id = event->id;
			lost.lost = (u64)local64_xchg(&rb->lost_count, 0);
			header_init_id(&lost.header, &sample, event);
			perf_output_put(handle, lost);
			output_id_sample(event, handle, &sample);
		}
		return 0;
	}
fail_restore:
	local64_add(1, &rb->lost_count);
	output_put_handle(handle);
fail:
	rcu_read_unlock();
	handle->event = nullptr;
	return -ENOSPC;
}

// Copies across page ends, or with a null buf just advances: 100 bytes with 40 left in the page go
// as 40, then 60 at the start of the next. The page index wraps by masking, hence the power-of-two
// page count. Callers must stay within the size they reserved.
unsigned int output_move(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
	const char *src = static_cast<const char *>(buf);
	while (len) {
		unsigned long n = len < handle->size ? len : handle->size;
		if (src) {
			memcpy(handle->addr, src, n);
			src += n;
		}
		len -= (unsigned int)n;
		handle->addr = (char *)handle->addr + n;
		handle->size -= n;
		if (!handle->size) {
			struct perf_buffer *rb = handle->rb;
			handle->page = (handle->page + 1) & (rb->data_page_count - 1);
			handle->addr = rb->data_page[handle->page];
			handle->size = 4096;
		}
	}
	return 0;
}

} // namespace

int perf_output_begin_forward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	return output_begin(handle, event, size, false);
}

int perf_output_begin_backward(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	return output_begin(handle, event, size, true);
}

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
	return output_begin(handle, event, size, event->attr.write_backward);
}

unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
	return output_move(handle, buf, len);
}

unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len)
{
	return output_move(handle, nullptr, len);
}

void perf_output_end(struct perf_output_handle *handle)
{
	output_put_handle(handle);
	rcu_read_unlock();
}

struct perf_buffer *perf_rb_alloc(int nr_pages, long watermark, int, int flags)
{
	size_t size = sizeof(struct perf_buffer) + (size_t)nr_pages * sizeof(void *);
	if (size > (4UL << 20))
		return nullptr;
	struct perf_buffer *rb = static_cast<struct perf_buffer *>(kzalloc(size, GFP_KERNEL));
	if (!rb)
		return nullptr;
	rb->control_page = reinterpret_cast<struct perf_event_mmap_page *>(get_zeroed_page(GFP_KERNEL));
	if (!rb->control_page)
		goto fail;
	for (int i = 0; i < nr_pages; i++) {
		rb->data_page[i] = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL));
		if (!rb->data_page[i]) {
			while (--i >= 0)
				free_page((unsigned long)rb->data_page[i]);
			free_page((unsigned long)rb->control_page);
			goto fail;
		}
	}
	rb->data_page_count = nr_pages;
	{
		long max = (long)perf_data_size(rb);
		// A watermark above the data size is cut to it, and zero selects half: 16 pages hold 65536
		// bytes, so 0 gives a step of 32768 and 100000 gives 65536.
		long step = watermark ? (watermark < max ? watermark : max) : 0;
		rb->wakeup_step = step ? step : max / 2;
	}
	rb->overwrite_mode = (flags & RING_BUFFER_WRITABLE) ? 0 : 1;
	refcount_set(&rb->buffer_refs, 1);
	INIT_LIST_HEAD(&rb->attached_events);
	spin_lock_init(&rb->attach_lock);
	// A buffer with only a control page never takes records.
	if (!nr_pages)
		rb->is_paused = 1;
	return rb;
fail:
	kfree(rb);
	return nullptr;
}

void perf_rb_free(struct perf_buffer *rb)
{
	virt_to_page(rb->control_page)->mapping = nullptr;
	free_page((unsigned long)rb->control_page);
	for (int i = 0; i < rb->data_page_count; i++) {
		virt_to_page(rb->data_page[i])->mapping = nullptr;
		free_page((unsigned long)rb->data_page[i]);
	}
	kfree(rb);
}

// Maps an offset in the user mapping to its page. With 8 data pages and 4 AUX pages at offset 16,
// 0 is the control page, 1 to 8 are data, 16 to 19 are AUX, and other offsets yield null.
struct page *perf_rb_page_of(struct perf_buffer *rb, unsigned long pgoff)
{
	if (rb->aux_page_count) {
		unsigned long first = rb->aux_page_offset;
		if (pgoff >= first && pgoff < first + (unsigned long)rb->aux_page_count) {
			unsigned long idx = pgoff - first;
			// Bounded above: a mispredicted branch must not read past the array.
			idx &= (idx < (unsigned long)rb->aux_page_count) ? ~0UL : 0UL;
			return virt_to_page(rb->aux_page[idx]);
		}
		if (pgoff >= first + (unsigned long)rb->aux_page_count)
			return nullptr;
	}
	if (pgoff == 0)
		return virt_to_page(rb->control_page);
	if (pgoff > (unsigned long)rb->data_page_count)
		return nullptr;
	return virt_to_page(rb->data_page[pgoff - 1]);
}

namespace {

// Also undoes a half-finished perf_rb_alloc_aux: aux_page_count covers just the pages stored so
// far, and the PMU's free function runs only if setup_aux succeeded. The PMU's private state goes
// first, while the pages it was given still exist.
void rb_free_aux_pages(struct perf_buffer *rb)
{
	if (rb->aux_pmu_private) {
		rb->aux_free_fn(rb->aux_pmu_private);
		rb->aux_pmu_private = nullptr;
		rb->aux_free_fn = nullptr;
	}
	for (int i = 0; i < rb->aux_page_count; i++) {
		struct page *page = virt_to_page(rb->aux_page[i]);
		ClearPagePrivate(page);
		page->mapping = nullptr;
		set_page_private(page, 0);
		free_page((unsigned long)rb->aux_page[i]);
	}
	kfree(rb->aux_page);
	rb->aux_page = nullptr;
	rb->aux_page_count = 0;
}

unsigned int floor_log2(unsigned long n) { return n ? (unsigned int)(63 - __builtin_clzl(n)) : 0; }

} // namespace

int perf_rb_alloc_aux(struct perf_buffer *rb, struct perf_event *event, pgoff_t pgoff, int nr_pages, long watermark,
		      int flags)
{
	if (!event->pmu->setup_aux)
		return -EOPNOTSUPP;
	bool overwrite = !(flags & RING_BUFFER_WRITABLE);
	// Largest block to ask for: 8 pages give order 3 in overwrite mode, but order 2 for a writable
	// area, which then comes as at least two blocks of 4.
	int max_order = (int)floor_log2((unsigned long)nr_pages);
	if (!overwrite) {
		// Two chunks at least, so that the PMU can double-buffer.
		if (!max_order)
			return -EINVAL;
		max_order--;
	}
	rb->aux_page = static_cast<void **>(kcalloc((size_t)nr_pages, sizeof(void *), GFP_KERNEL));
	if (!rb->aux_page)
		return -ENOMEM;
	rb->aux_free_fn = event->pmu->free_aux;
	int ret = -ENOMEM;
	for (rb->aux_page_count = 0; rb->aux_page_count < nr_pages;) {
		int order = (int)floor_log2((unsigned long)(nr_pages - rb->aux_page_count));
		if (order > max_order)
			order = max_order;
		if (order > 11)
			order = 11;
		struct page *page = nullptr;
		for (; order >= 0; order--) {
			page = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN | __GFP_NORETRY, (unsigned int)order);
			if (page)
				break;
		}
		if (!page)
			goto out;
		if (order) {
			split_page(page, (unsigned int)order);
			SetPagePrivate(page);
			set_page_private(page, (unsigned long)order);
		}
		for (int last = rb->aux_page_count + (1 << order); rb->aux_page_count < last; page++)
			rb->aux_page[rb->aux_page_count++] = page_address(page);
	}
	// Such a PMU needs an overwrite area in one piece, so 8 pages must have come as a single
	// order-3 block; the order was stored on the block's first page.
	if (overwrite && (event->pmu->capabilities & PERF_PMU_CAP_AUX_NO_SG)) {
		struct page *page = virt_to_page(rb->aux_page[0]);
		if (page_private(page) != (unsigned long)max_order)
			goto out;
	}
	rb->aux_pmu_private = event->pmu->setup_aux(event, rb->aux_page, nr_pages, overwrite);
	if (!rb->aux_pmu_private)
		goto out;
	ret = 0;
	refcount_set(&rb->aux_users, 1);
	rb->aux_overwrite_mode = overwrite;
	rb->aux_step = watermark;
	if (!rb->aux_step && !overwrite)
		rb->aux_step = (long)nr_pages << 11;
	rb->aux_page_offset = pgoff;
out:
	if (ret)
		rb_free_aux_pages(rb);
	return ret;
}

void perf_rb_put_aux(struct perf_buffer *rb)
{
	if (refcount_dec_and_test(&rb->aux_users))
		rb_free_aux_pages(rb);
}

// On success the caller holds a buffer reference, an aux_users reference and aux_in_use, which
// perf_aux_output_end gives back. A null return holds none of them and leaves handle->event null.
void *perf_aux_output_begin(struct perf_output_handle *handle, struct perf_event *output_event)
{
	struct perf_event *event = output_event->parent ? output_event->parent : output_event;
	struct perf_buffer *rb = ring_buffer_get(event);
	if (!rb)
		goto fail;
	if (!rb_has_aux(rb) || !atomic_read(&rb->aux_map_count) || !refcount_inc_not_zero(&rb->aux_users))
		goto err;
	if (WARN_ON_ONCE(READ_ONCE(rb->aux_in_use)))
		goto err_put;
	WRITE_ONCE(rb->aux_in_use, 1u);
	handle->rb = rb;
	handle->event = event;
	handle->size = 0;
	handle->aux_flags = 0;
	handle->head = (unsigned long)local64_read(&rb->aux_write_head);
	if (!rb->aux_overwrite_mode) {
		unsigned long aux_size = (unsigned long)rb->aux_page_count << 12;
		handle->wakeup = (unsigned long)rb->aux_wakeup_mark + (unsigned long)rb->aux_step;
		unsigned long tail = READ_ONCE(rb->control_page->aux_tail);
		// Keeps one byte free, as output_begin does: 4 pages with head 4096 and tail 0 leave
		// 12287. If head and tail are a whole area or more apart, size stays 0 and the area is
		// treated as full.
		if (handle->head - tail < aux_size)
			handle->size = (tail - handle->head - 1) & (aux_size - 1);
		if (!handle->size) {
			// Full: stop the event and let the reader drain the area.
			event->pending_disable = (int)smp_processor_id();
			output_wakeup(handle);
			WRITE_ONCE(rb->aux_in_use, 0u);
			goto err_put;
		}
	}
	return handle->rb->aux_pmu_private;
err_put:
	perf_rb_put_aux(rb);
err:
	ring_buffer_put(rb);
fail:
	handle->event = nullptr;
	return nullptr;
}

namespace {
bool aux_crossed_mark(struct perf_buffer *rb)
{
	unsigned long head = (unsigned long)local64_read(&rb->aux_write_head);
	if (head - (unsigned long)rb->aux_wakeup_mark < (unsigned long)rb->aux_step)
		return false;
	// The mark snaps down to a multiple of the step: with step 8192 and mark 0, a head of 20000
	// sets it to 16384, so the next wake-up is due at 24576.
	rb->aux_wakeup_mark = rb->aux_step ? (long)(head - head % (unsigned long)rb->aux_step) : 0;
	return true;
}
} // namespace

void perf_aux_output_end(struct perf_output_handle *handle, unsigned long size)
{
	struct perf_buffer *rb = handle->rb;
	bool wakeup = !!(handle->aux_flags & PERF_AUX_FLAG_TRUNCATED);
	unsigned long aux_head;
	// In overwrite mode handle->head is stored as the new position. Otherwise size is added to the
	// head, and aux_head keeps the old value, which is where the new data begins.
	if (rb->aux_overwrite_mode) {
		handle->aux_flags |= PERF_AUX_FLAG_OVERWRITE;
		aux_head = handle->head;
		local64_set(&rb->aux_write_head, (s64)aux_head);
	} else {
		handle->aux_flags &= ~(u64)PERF_AUX_FLAG_OVERWRITE;
		aux_head = (unsigned long)local64_read(&rb->aux_write_head);
		local64_add((s64)size, &rb->aux_write_head);
	}
	if (size || (handle->aux_flags & ~(u64)PERF_AUX_FLAG_OVERWRITE))
		perf_event_aux_event(handle->event, aux_head, size, handle->aux_flags);
	WRITE_ONCE(rb->control_page->aux_head, (u64)local64_read(&rb->aux_write_head));
	if (!rb->aux_overwrite_mode && aux_crossed_mark(rb))
		wakeup = true;
	if (wakeup) {
		if (handle->aux_flags & PERF_AUX_FLAG_TRUNCATED)
			handle->event->pending_disable = (int)smp_processor_id();
		output_wakeup(handle);
	}
	// aux_in_use is cleared while both references still pin the buffer; ring_buffer_put comes last
	// because rb must not be touched after it.
	handle->event = nullptr;
	WRITE_ONCE(rb->aux_in_use, 0u);
	perf_rb_put_aux(rb);
	ring_buffer_put(rb);
}

int perf_aux_output_skip(struct perf_output_handle *handle, unsigned long size)
{
	struct perf_buffer *rb = handle->rb;
	if (size > handle->size)
		return -ENOSPC;
	local64_add((s64)size, &rb->aux_write_head);
	WRITE_ONCE(rb->control_page->aux_head, (u64)local64_read(&rb->aux_write_head));
	if (!rb->aux_overwrite_mode && aux_crossed_mark(rb)) {
		output_wakeup(handle);
		handle->wakeup = (unsigned long)rb->aux_wakeup_mark + (unsigned long)rb->aux_step;
	}
	handle->head = (unsigned long)local64_read(&rb->aux_write_head);
	handle->size -= size;
	return 0;
}

void perf_aux_output_flag(struct perf_output_handle *handle, u64 flags)
{
	// The end of the transaction decides the overwrite flag.
	if (WARN_ON_ONCE(flags & PERF_AUX_FLAG_OVERWRITE))
		return;
	handle->aux_flags |= flags;
}

void *perf_get_aux(struct perf_output_handle *handle)
{
	return handle->event ? handle->rb->aux_pmu_private : nullptr;
}
