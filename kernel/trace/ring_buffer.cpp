// The ring buffer's objects: record encoding, creation and destruction of buffers and their
// per-CPU rings, the page-list checks, the self-description texts and the clock settings.
#include "ring_buffer_internal.h"

#include <ombri/kernel.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/trace_clock.h>
#include <ombri/trace_seq.h>

// record_disabled belongs to the whole buffer, so an inconsistency in one CPU's ring stops
// recording on the others too. Nothing in this function's callers here lowers the count again.
void rb_disable_on_fault(struct ring_buffer *buffer)
{
	atomic_inc(&buffer->record_disabled);
	pr_warn("ring buffer: inconsistent page list or counter, recording stopped\n");
}

/* Length of one record as it sits in the page. Null padding has no length: nothing valid
 * follows it on the page. */
unsigned int rb_event_length(struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event))
			return ~0U;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	// A small record codes its length in type_len itself: 3 stands for three RB_ALIGNMENT units
	// plus the header. With type_len 0 the length is in array[0], which counts its own word but
	// not the header.
	default:
		if (event->type_len)
			return event->type_len * RB_ALIGNMENT + RB_EVNT_HDR_SIZE;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	}
}

static bool rb_is_time_record(struct ring_buffer_event *event)
{
	return event->type_len == RINGBUF_TYPE_TIME_EXTEND || event->type_len == RINGBUF_TYPE_TIME_STAMP;
}

static struct ring_buffer_event *rb_skip_time_record(struct ring_buffer_event *event)
{
	if (rb_is_time_record(event))
		return (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
	return event;
}

/* A time record with the data record it belongs to: the two are always copied together. */
unsigned int rb_event_ts_length(struct ring_buffer_event *event)
{
	if (rb_is_time_record(event))
		return RB_LEN_TIME_EXTEND + rb_event_length(rb_skip_time_record(event));
	return rb_event_length(event);
}

// Gives the payload's length as a reader sees it: a leading time record is skipped, then the
// header and, for large records, the length word in array[0] are taken off. Types above the data
// range, such as padding, return their full length.
unsigned int ring_buffer_event_length(struct ring_buffer_event *event)
{
	event = rb_skip_time_record(event);
	unsigned int length = rb_event_length(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return length;
	length -= RB_EVNT_HDR_SIZE;
	if (length > RB_MAX_SMALL_DATA + sizeof(event->array[0]))
		length -= sizeof(event->array[0]);
	return length;
}

// Small records start their data in array[0]. With type_len 0 that word holds the length, so the
// data starts one word later. Asking for the data of a padding record hits the BUG_ON.
void *ring_buffer_event_data(struct ring_buffer_event *event)
{
	event = rb_skip_time_record(event);
	BUG_ON(event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	if (event->type_len)
		return (void *)&event->array[0];
	return (void *)&event->array[1];
}

// time_delta holds the low bits of the time and array[0] the bits above them. With a shift of 27,
// the width of time_delta, an array[0] of 1 and a time_delta of 5 make 134217733.
u64 ring_buffer_event_time_stamp(struct ring_buffer_event *event)
{
	return event->time_delta + ((u64)event->array[0] << TS_SHIFT);
}

// The local field is there only for its member sizes. The result is nonzero when the whole text
// fitted into s and 0 when it was cut.
int ring_buffer_print_page_header(struct trace_seq *s)
{
	struct rb_data_page field;

	trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n",
			 (unsigned int)sizeof(field.timestamp), 0U);
	trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned int)__builtin_offsetof(struct rb_data_page, commit),
			 (unsigned int)sizeof(field.commit), 1U);
	/* The overwrite flag of old readers shares the first byte of commit. */
	trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned int)__builtin_offsetof(struct rb_data_page, commit), 1U, 1U);
	trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
			 (unsigned int)__builtin_offsetof(struct rb_data_page, data),
			 (unsigned int)BUF_PAGE_SIZE, 0U);
	return !trace_seq_has_overflowed(s);
}

int ring_buffer_print_entry_header(struct trace_seq *s)
{
	trace_seq_puts(s, "# compressed entry header\n");
	trace_seq_puts(s, "\ttype_len    :    5 bits\n");
	trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
	trace_seq_puts(s, "\tarray       :   32 bits\n");
	trace_seq_putc(s, '\n');
	trace_seq_printf(s, "\tpadding     : type == %d\n", RINGBUF_TYPE_PADDING);
	trace_seq_printf(s, "\ttime_extend : type == %d\n", RINGBUF_TYPE_TIME_EXTEND);
	trace_seq_printf(s, "\ttime_stamp : type == %d\n", RINGBUF_TYPE_TIME_STAMP);
	trace_seq_printf(s, "\tdata max type_len  == %d\n", RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	return !trace_seq_has_overflowed(s);
}

/* Data pages come from the general allocator, one page each, until the page allocator
 * lands; nothing here depends on their alignment. */
static struct rb_data_page *rb_alloc_data_page(gfp_t gfp)
{
	return (struct rb_data_page *)kzalloc(sizeof(struct rb_data_page), gfp);
}

static void rb_free_data_page(struct rb_data_page *page)
{
	kfree(page);
}

void rb_free_page_desc(struct rb_page_desc *bpage)
{
	rb_free_data_page(bpage->page);
	kfree(bpage);
}

static struct rb_page_desc *rb_alloc_page_desc(gfp_t gfp)
{
	struct rb_page_desc *bpage = (struct rb_page_desc *)kzalloc(sizeof(*bpage), gfp);
	if (!bpage)
		return NULL;
	bpage->page = rb_alloc_data_page(gfp);
	if (!bpage->page) {
		kfree(bpage);
		return NULL;
	}
	INIT_LIST_HEAD(&bpage->list);
	return bpage;
}

/* n pages on a private list, all or nothing. */
int rb_allocate_page_list(long nr_pages, struct list_head *pages, int cpu)
{
	(void)cpu;
	for (long i = 0; i < nr_pages; i++) {
		struct rb_page_desc *bpage = rb_alloc_page_desc(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN);
		if (!bpage) {
			struct rb_page_desc *tmp;
			// The pages made so far are given back, so after -ENOMEM the list is empty again and
			// the caller has nothing to free.
			list_for_each_entry_safe(bpage, tmp, pages, list) {
				list_del_init(&bpage->list);
				rb_free_page_desc(bpage);
			}
			return -ENOMEM;
		}
		list_add(&bpage->list, pages);
	}
	return 0;
}

// The head page is marked in the low bits of the next pointer that leads to it, not in the page
// itself. While a mark is set, that pointer must go through rb_list_head before it is followed.
// The atomic or leaves the address bits as they are.
static void rb_set_list_to_head(struct list_head *list)
{
	unsigned long *ptr = (unsigned long *)&list->next;
	__atomic_fetch_or(ptr, RB_PAGE_HEAD, __ATOMIC_RELAXED);
}

void rb_head_page_activate(struct rb_cpu_buffer *cpu_buffer)
{
	struct rb_page_desc *head = cpu_buffer->head_page;
	if (head)
		rb_set_list_to_head(head->list.prev);
}

static void rb_list_head_clear(struct list_head *list)
{
	unsigned long *ptr = (unsigned long *)&list->next;
	*ptr &= ~RB_FLAG_MASK;
}

// Strips the flag bits from each link of the ring, so that plain list code can walk it. The step
// to the next entry still goes through rb_list_head, because that link may not have been cleared
// yet.
static void rb_head_page_deactivate(struct rb_cpu_buffer *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;
	rb_list_head_clear(head);
	for (struct list_head *hd = rb_list_head(head->next); hd != head; hd = rb_list_head(hd->next))
		rb_list_head_clear(hd);
}

// Searches from the last known head for a page whose incoming link carries a mark, and stores what
// it finds in head_page. Three full rounds without a mark count as corruption: recording stops and
// the result is null.
struct rb_page_desc *rb_set_head_page(struct rb_cpu_buffer *cpu_buffer)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	if (RB_WARN_ON(buffer, !cpu_buffer->head_page))
		return NULL;
	struct list_head *list = cpu_buffer->pages;
	if (RB_WARN_ON(buffer, rb_list_head(list->prev->next) != list))
		return NULL;

	struct rb_page_desc *head = cpu_buffer->head_page;
	struct rb_page_desc *page = head;
	/* A writer moving the head (flag 2) still points at it; the swap's compare-and-swap
	 * waits for the move to finish. */
	for (int i = 0; i < 3; i++) {
		do {
			unsigned long val = (unsigned long)READ_ONCE(page->list.prev->next);
			if ((val & ~RB_FLAG_MASK) == (unsigned long)&page->list && (val & RB_FLAG_MASK)) {
				cpu_buffer->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(buffer, 1);
	return NULL;
}

// Verifies that next and prev agree all the way round. The marks come off first, since a marked
// pointer would fail the comparisons, and the head's mark returns at the end. head_page is
// refreshed before that, as the mark would otherwise go back in front of an outdated page.
int rb_check_pages(struct rb_cpu_buffer *cpu_buffer)
{
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct list_head *head = cpu_buffer->pages;

	if (cpu_buffer->head_page)
		rb_set_head_page(cpu_buffer);
	rb_head_page_deactivate(cpu_buffer);

	if (RB_WARN_ON(buffer, head->next->prev != head) || RB_WARN_ON(buffer, head->prev->next != head))
		return -1;
	struct list_head *p = head;
	do {
		struct list_head *next = p->next;
		if (RB_WARN_ON(buffer, ((unsigned long)next & RB_FLAG_MASK) ||
				       ((unsigned long)p->prev & RB_FLAG_MASK)))
			return -1;
		if (RB_WARN_ON(buffer, next->prev != p) || RB_WARN_ON(buffer, p->prev->next != p))
			return -1;
		p = next;
	} while (p != head);

	rb_head_page_activate(cpu_buffer);
	return 0;
}

static void rb_wake_up_waiters(struct irq_work *work)
{
	struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);

	wake_up_all(&rbwork->waiters);
	// Both flags are cleared before the wake-up, so a waiter that runs and sets its flag again
	// does not have the new request wiped.
	if (rbwork->full_waiters_pending || rbwork->wakeup_full) {
		rbwork->wakeup_full = false;
		rbwork->full_waiters_pending = false;
		wake_up_all(&rbwork->full_waiters);
	}
}

static void rb_init_irq_work(struct rb_irq_work *rbwork)
{
	init_irq_work(&rbwork->work, rb_wake_up_waiters);
	init_waitqueue_head(&rbwork->waiters);
	init_waitqueue_head(&rbwork->full_waiters);
}

// Also takes half-built rings from rb_allocate_cpu_buffer, hence the null tests. The reader page
// is not part of the ring and is freed on its own.
static void rb_free_cpu_buffer(struct rb_cpu_buffer *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;

	if (cpu_buffer->reader_page)
		rb_free_page_desc(cpu_buffer->reader_page);
	if (head) {
		// The marks have to go before the walk, which follows the next pointers as plain addresses
		// and frees what they lead to.
		rb_head_page_deactivate(cpu_buffer);
		struct list_head *p = head->next;
		while (p != head) {
			// The link is read before the page holding it is freed. head itself goes last, after
			// the loop that uses it as its end.
			struct list_head *next = p->next;
			rb_free_page_desc(list_entry(p, struct rb_page_desc, list));
			p = next;
		}
		rb_free_page_desc(list_entry(head, struct rb_page_desc, list));
	}
	kfree(cpu_buffer->free_page);
	kfree(cpu_buffer);
}

static struct rb_cpu_buffer *rb_allocate_cpu_buffer(struct ring_buffer *buffer, long nr_pages, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = (struct rb_cpu_buffer *)kzalloc(sizeof(*cpu_buffer), GFP_KERNEL);
	if (!cpu_buffer)
		return NULL;
	cpu_buffer->cpu = cpu;
	cpu_buffer->buffer = buffer;
	raw_spin_lock_init(&cpu_buffer->reader_lock);
	raw_spin_lock_init(&cpu_buffer->page_swap_lock);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	INIT_WORK(&cpu_buffer->update_pages_work, rb_update_pages_handler);
	rb_init_irq_work(&cpu_buffer->irq_work);

	cpu_buffer->reader_page = rb_alloc_page_desc(GFP_KERNEL);
	if (!cpu_buffer->reader_page)
		goto fail;

	if (WARN_ON(!nr_pages))
		goto fail;
	{
		LIST_HEAD(pages);
		if (rb_allocate_page_list(nr_pages, &pages, cpu))
			goto fail;
		/* The private list's head leaves; the pages close into a ring. */
		cpu_buffer->pages = pages.next;
		list_del(&pages);
	}
	cpu_buffer->nr_pages = (unsigned long)nr_pages;
	// head_page is still null at this point, so rb_check_pages puts no mark on the ring; the
	// activation below does so once head_page is set.
	if (rb_check_pages(cpu_buffer))
		goto fail;

	cpu_buffer->head_page = list_entry(cpu_buffer->pages, struct rb_page_desc, list);
	cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
	rb_head_page_activate(cpu_buffer);
	return cpu_buffer;

fail:
	rb_free_cpu_buffer(cpu_buffer);
	return NULL;
}

// Rounds up to whole pages and never goes below two: size 0 gives 2, and one byte more than two
// full pages gives 3.
static long rb_pages_for(unsigned long size)
{
	long nr_pages = (long)DIV_ROUND_UP(size, BUF_PAGE_SIZE);
	return nr_pages < 2 ? 2 : nr_pages;
}

static bool rb_hotplug_ready;

struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned int flags, void *key)
{
	struct ring_buffer *buffer = (struct ring_buffer *)kzalloc(sizeof(*buffer), GFP_KERNEL);
	if (!buffer)
		return NULL;
	cpumask_clear(&buffer->cpumask);
	long nr_pages = rb_pages_for(size);
	buffer->flags = flags;
	buffer->clock = trace_clock_local;
	buffer->reader_lock_key = key;
	rb_init_irq_work(&buffer->irq_work);
	mutex_init(&buffer->mutex);

	buffer->cpus = (int)nr_cpu_ids;
	buffer->buffers = (struct rb_cpu_buffer **)kcalloc(nr_cpu_ids, sizeof(*buffer->buffers), GFP_KERNEL);
	if (!buffer->buffers)
		goto fail;

	{
		// The current CPU's ring is built first so that trace_rb_cpu_prepare finds a page count to
		// copy for the others; with an empty mask it would fall back to two pages whatever size
		// was asked for.
		unsigned int cpu = raw_smp_processor_id();
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
		if (!buffer->buffers[cpu])
			goto fail;
		cpumask_set_cpu(cpu, &buffer->cpumask);
	}

	/* Joining the hotplug state prepares every other CPU that is up, and every CPU that
	 * comes up later. */
	if (!rb_hotplug_ready) {
		int ret = cpuhp_setup_state_multi(CPUHP_TRACE_RB_PREPARE, "trace/RB:preapre", trace_rb_cpu_prepare,
						  nullptr);
		// Registered once per boot; a host test's second life finds it taken.
		rb_hotplug_ready = ret == 0 || ret == -EBUSY;
	}
	{
		// Every CPU up, or on its way past the prepare step, gets its buffer now; later
		// ones get theirs from the state. Preparing a CPU twice does nothing.
		cpus_read_lock();
		// The instance is added without running its callback, since the loop below prepares the
		// CPUs itself. The hotplug lock is held across both steps, so no CPU can come up unseen
		// between them.
		int err = __cpuhp_state_add_instance_cpuslocked(CPUHP_TRACE_RB_PREPARE, &buffer->node, false);
		// Recorded before the loop, so that a failure there still makes ring_buffer_free take the
		// buffer off the hotplug state.
		buffer->in_hotplug = !err;
		for (unsigned int cpu = 0; !err && cpu < nr_cpu_ids; cpu++)
			if (cpu_online(cpu) || cpuhp_cpu_state(cpu) >= CPUHP_TRACE_RB_PREPARE)
				err = trace_rb_cpu_prepare(cpu, &buffer->node);
		cpus_read_unlock();
		if (err)
			goto fail;
	}
	return buffer;

fail:
	ring_buffer_free(buffer);
	return NULL;
}

struct ring_buffer *ring_buffer_alloc(unsigned long size, unsigned int flags)
{
	static int rb_reader_lock_class;
	return __ring_buffer_alloc(size, flags, &rb_reader_lock_class);
}

// Accepts null and half-built buffers. The hotplug instance is removed first, so that a CPU coming
// up cannot add a ring to a buffer that is being torn down.
void ring_buffer_free(struct ring_buffer *buffer)
{
	if (!buffer)
		return;
	if (buffer->in_hotplug)
		cpuhp_state_remove_instance_nocalls(CPUHP_TRACE_RB_PREPARE, &buffer->node);
	if (buffer->buffers) {
		for (int cpu = 0; cpu < buffer->cpus; cpu++)
			if (buffer->buffers[cpu])
				rb_free_cpu_buffer(buffer->buffers[cpu]);
		kfree(buffer->buffers);
	}
	kfree(buffer);
}

int trace_rb_cpu_prepare(unsigned int cpu, struct hlist_node *node)
{
	struct ring_buffer *buffer = container_of(node, struct ring_buffer, node);

	if (cpu >= (unsigned int)buffer->cpus)
		return -EINVAL;
	if (cpumask_test_cpu(cpu, &buffer->cpumask))
		return 0;

	/* A new CPU gets the size the others agree on; after uneven resizes, the minimum. */
	long nr_pages = 0;
	bool nr_pages_same = true;
	int i;
	// With rings of 8 and 8 pages the new one gets 8; with 8 and 4 the loop stops and it gets 2.
	for_each_cpu(i, &buffer->cpumask) {
		long n = (long)buffer->buffers[i]->nr_pages;
		if (nr_pages && n != nr_pages) {
			nr_pages_same = false;
			break;
		}
		nr_pages = n;
	}
	if (!nr_pages_same || !nr_pages)
		nr_pages = 2;

	struct rb_cpu_buffer *cpu_buffer = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
	if (!cpu_buffer) {
		pr_warn("failed to allocate ring buffer on CPU %u\n", cpu);
		return -ENOMEM;
	}
	WRITE_ONCE(buffer->buffers[cpu], cpu_buffer);
	// The pointer has to be visible before the mask bit, since code that sees the bit may use
	// buffers[cpu] at once.
	smp_wmb();
	cpumask_set_cpu(cpu, &buffer->cpumask);
	return 0;
}

void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val)
{
	mutex_lock(&buffer->mutex);
	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
	mutex_unlock(&buffer->mutex);
}

void ring_buffer_set_clock(struct ring_buffer *buffer, ring_buffer_clock_t clock)
{
	WRITE_ONCE(buffer->clock, clock);
}

void ring_buffer_set_time_stamp_abs(struct ring_buffer *buffer, bool abs)
{
	WRITE_ONCE(buffer->time_stamp_abs, abs);
}

bool ring_buffer_time_stamp_abs(struct ring_buffer *buffer)
{
	return READ_ONCE(buffer->time_stamp_abs);
}

u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu)
{
	(void)cpu;
	// Keeps the clock call on one CPU, since a clock based on per-CPU time must not migrate in the
	// middle of a reading.
	preempt_disable();
	u64 time = READ_ONCE(buffer->clock)();
	preempt_enable();
	return time;
}

void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts)
{
	(void)buffer;
	(void)cpu;
	(void)ts;
}

unsigned long ring_buffer_nr_pages(struct ring_buffer *buffer, int cpu)
{
	struct rb_cpu_buffer *cpu_buffer = rb_cpu(buffer, cpu);
	return cpu_buffer ? cpu_buffer->nr_pages : 0;
}

// Counts data bytes in the ring's pages only; the separate reader page is not part of nr_pages. A
// CPU without a ring gives 0.
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu)
{
	return ring_buffer_nr_pages(buffer, cpu) * BUF_PAGE_SIZE;
}
