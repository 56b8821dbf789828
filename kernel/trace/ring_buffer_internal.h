/* The ring buffer's in-memory objects, shared by its writing, reading and resizing code. */
#ifndef KERNEL_TRACE_RING_BUFFER_INTERNAL_H
#define KERNEL_TRACE_RING_BUFFER_INTERNAL_H

#include <ombri/ring_buffer.h>
#include <ombri/workqueue.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/irq_work.h>
#include <ombri/wait.h>
#include <ombri/errno.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/spinlock.h>

/* Flags in the two low bits of a page's next pointer, describing the page pointed to. */
#define RB_PAGE_NORMAL 0UL
#define RB_PAGE_HEAD 1UL
#define RB_PAGE_UPDATE 2UL
#define RB_FLAG_MASK 3UL
/* Not a flag: the pointer no longer points where the caller expected. */
#define RB_PAGE_MOVED 4UL

/* write and entries: bits 0-19 the index or count, each tail move onto the page adds 2^20. */
#define RB_WRITE_MASK 0xfffffUL
#define RB_WRITE_INTCNT (1UL << 20)

/* The record-disable word: temporary disables count below bit 20, bit 20 is the off switch. */
#define RB_BUFFER_OFF (1 << 20)

/* Recursion bits in the per-CPU context mask, shifted by the nest value. */
enum {
	RB_CTX_TRANSITION,
	RB_CTX_NMI,
	RB_CTX_IRQ,
	RB_CTX_SOFTIRQ,
	RB_CTX_NORMAL,
	RB_CTX_MAX,
};

struct rb_page_desc {
	struct list_head list;
	local_t write;
	unsigned int read;
	local_t entries;
	unsigned long real_end;
	struct rb_data_page *page;
};

/* Interrupt work that wakes readers: writers may run in NMI context, so they never wake
 * anyone directly. */
struct rb_irq_work {
	struct irq_work work;
	wait_queue_head_t waiters;	/* readers of any data */
	wait_queue_head_t full_waiters; /* readers waiting for a filled share */
	bool waiters_pending;
	bool full_waiters_pending;
	bool wakeup_full;
};

struct rb_cpu_buffer {
	int cpu;
	atomic_t record_disabled;
	struct ring_buffer *buffer;
	raw_spinlock_t reader_lock;
	raw_spinlock_t page_swap_lock;
	struct rb_data_page *free_page;
	unsigned long nr_pages;
	unsigned int current_context;
	struct list_head *pages;
	struct rb_page_desc *head_page;
	struct rb_page_desc *tail_page;
	struct rb_page_desc *commit_page;
	struct rb_page_desc *reader_page;
	unsigned long lost_events;
	unsigned long last_overrun;
	unsigned long nest;
	local_t entries_bytes;
	local_t entries;
	local_t overrun;
	local_t commit_overrun;
	local_t dropped_events;
	local_t committing;
	local_t commits;
	local_t pages_touched;
	local_t pages_lost;
	local_t pages_read;
	long last_pages_touch;
	size_t shortest_full;
	unsigned long read;
	unsigned long read_bytes;
	u64 write_stamp;
	u64 read_stamp;
	long nr_pages_to_update;
	struct list_head new_pages;
	/* Applies nr_pages_to_update on the CPU itself. */
	struct work_struct update_pages_work;
	struct rb_irq_work irq_work;
};

struct ring_buffer {
	unsigned int flags;
	int cpus;
	atomic_t record_disabled;
	atomic_t resize_disabled;
	struct cpumask cpumask;
	void *reader_lock_key;
	struct mutex mutex;
	struct rb_cpu_buffer **buffers;
	struct hlist_node node;
	bool in_hotplug; /* on the hotplug state's instance list */
	ring_buffer_clock_t clock;
	struct rb_irq_work irq_work;
	bool time_stamp_abs;
};

struct ring_buffer_iter {
	struct rb_cpu_buffer *cpu_buffer;
	unsigned long head;
	struct rb_page_desc *head_page;
	struct rb_page_desc *cache_reader_page;
	unsigned long cache_read;
	u64 read_stamp;
};

/* A broken page list or counter: stop all recording on the buffer and say so. */
#define RB_WARN_ON(b, cond) ({ \
	bool __rb_bad = !!(cond); \
	if (unlikely(__rb_bad)) { \
		rb_disable_on_fault(rb_buffer_of(b)); \
		WARN_ON(1); \
	} \
	__rb_bad; })

static inline struct ring_buffer *rb_buffer_of(struct ring_buffer *b) { return b; }
static inline struct ring_buffer *rb_buffer_of(struct rb_cpu_buffer *b) { return b->buffer; }

/* Page-list helpers: the flags live in the low bits of next pointers. */
static inline struct list_head *rb_list_head(struct list_head *list)
{
	return (struct list_head *)((unsigned long)list & ~RB_FLAG_MASK);
}
static inline void rb_inc_page(struct rb_page_desc **page)
{
	*page = list_entry(rb_list_head((*page)->list.next), struct rb_page_desc, list);
}
static inline unsigned long rb_page_write(struct rb_page_desc *page)
{
	return (unsigned long)local_read(&page->write) & RB_WRITE_MASK;
}
static inline unsigned long rb_page_entries(struct rb_page_desc *page)
{
	return (unsigned long)local_read(&page->entries) & RB_WRITE_MASK;
}
static inline unsigned long rb_page_commit(struct rb_page_desc *page)
{
	return (unsigned long)local_read(&page->page->commit);
}
static inline struct ring_buffer_event *rb_page_event(struct rb_page_desc *page, unsigned long index)
{
	return (struct ring_buffer_event *)(page->page->data + index);
}
static inline bool rb_null_event(struct ring_buffer_event *event)
{
	return event->type_len == RINGBUF_TYPE_PADDING && !event->time_delta;
}
static inline unsigned long rb_num_of_entries(struct rb_cpu_buffer *cpu_buffer)
{
	return (unsigned long)local_read(&cpu_buffer->entries) -
	       ((unsigned long)local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}
/* The reader page is off the ring: its neighbours do not point back at it. */
static inline bool rb_is_reader_page(struct rb_page_desc *page)
{
	return rb_list_head(page->list.prev->next) != &page->list;
}

/* The CPU's ring, or none when the CPU has no buffer (yet). */
static inline struct rb_cpu_buffer *rb_cpu(struct ring_buffer *buffer, int cpu)
{
	if (cpu < 0 || cpu >= buffer->cpus || !cpumask_test_cpu((unsigned int)cpu, &buffer->cpumask))
		return NULL;
	return buffer->buffers[cpu];
}

__BEGIN_DECLS
void rb_disable_on_fault(struct ring_buffer *buffer);
unsigned int rb_event_length(struct ring_buffer_event *event);
unsigned int rb_event_ts_length(struct ring_buffer_event *event);
struct rb_page_desc *rb_set_head_page(struct rb_cpu_buffer *cpu_buffer);
void rb_head_page_activate(struct rb_cpu_buffer *cpu_buffer);
int rb_check_pages(struct rb_cpu_buffer *cpu_buffer);
int rb_allocate_page_list(long nr_pages, struct list_head *pages, int cpu);
void rb_free_page_desc(struct rb_page_desc *bpage);
bool rb_per_cpu_empty(struct rb_cpu_buffer *cpu_buffer);
size_t rb_dirty_pages(struct rb_cpu_buffer *cpu_buffer);
bool rb_reader_lock(struct rb_cpu_buffer *cpu_buffer);
void rb_reader_unlock(struct rb_cpu_buffer *cpu_buffer, bool locked);
void rb_reset_cpu(struct rb_cpu_buffer *cpu_buffer);
void rb_update_pages_handler(struct work_struct *work);
__END_DECLS

#endif
