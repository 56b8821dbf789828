/* The trace ring buffer: per-CPU rings of pages holding variable-length binary records.
 * Writers on a CPU reserve, fill and commit without locks, nesting across interrupt levels;
 * one consuming reader per CPU swaps a spare page into the ring; iterators walk a ring with
 * recording on its CPU off; whole pages go out to user space unchanged.
 *
 * The page and record encodings below are read by user-space tools and must not change. */
#ifndef OMBRI_RING_BUFFER_H
#define OMBRI_RING_BUFFER_H

#include <ombri/types.h>
#include <ombri/local.h>
#include <asm/page.h>
#include <uapi/ombri/eventpoll.h>

struct trace_seq;

/* Record types in the 5-bit type_len field; 1..28 are data records with a short length. */
enum ring_buffer_type {
	RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
	RINGBUF_TYPE_PADDING,
	RINGBUF_TYPE_TIME_EXTEND,
	RINGBUF_TYPE_TIME_STAMP,
};

/* One record header: bits 0-4 type_len, bits 5-31 time_delta, in the CPU's byte order. */
struct ring_buffer_event {
	u32 type_len : 5, time_delta : 27;
	u32 array[];
};
static_assert(sizeof(struct ring_buffer_event) == 4, "record header is one word");

#define BUF_PAGE_HDR_SIZE 16
#define BUF_PAGE_SIZE (PAGE_SIZE - BUF_PAGE_HDR_SIZE)
/* Largest payload: the page's record space minus a header and a length word. */
#define BUF_MAX_DATA_SIZE (BUF_PAGE_SIZE - 2 * sizeof(u32))
#define RB_ALIGNMENT 4U
#define RB_MAX_SMALL_DATA (RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
#define RB_EVNT_HDR_SIZE (sizeof(u32))
#define RB_LEN_TIME_EXTEND 8
#define RB_LEN_TIME_STAMP 8
#define TS_SHIFT 27
#define TS_MASK ((1ULL << TS_SHIFT) - 1)
#define TS_DELTA_TEST (~TS_MASK)

/* Flags a reader finds in the commit word of a page it was handed. */
#define RB_MISSED_EVENTS (1UL << 31)
#define RB_MISSED_STORED (1UL << 30)

/* The unit that readers copy out or receive whole. */
struct rb_data_page {
	u64 timestamp;
	local_t commit;
	unsigned char data[BUF_PAGE_SIZE];
};
static_assert(sizeof(struct rb_data_page) == PAGE_SIZE, "a data page fills a page");
static_assert(__builtin_offsetof(struct rb_data_page, commit) == 8, "data page layout");
static_assert(__builtin_offsetof(struct rb_data_page, data) == BUF_PAGE_HDR_SIZE, "data page layout");

#define RB_FL_OVERWRITE (1U << 0)
#define RING_BUFFER_ALL_CPUS -1

struct ring_buffer;
struct ring_buffer_iter;
struct hlist_node;

typedef u64 (*ring_buffer_clock_t)(void);

__BEGIN_DECLS
unsigned int ring_buffer_event_length(struct ring_buffer_event *event);
void *ring_buffer_event_data(struct ring_buffer_event *event);
u64 ring_buffer_event_time_stamp(struct ring_buffer_event *event);

struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned int flags, void *key);
struct ring_buffer *ring_buffer_alloc(unsigned long size, unsigned int flags);
void ring_buffer_free(struct ring_buffer *buffer);
int trace_rb_cpu_prepare(unsigned int cpu, struct hlist_node *node);

int ring_buffer_print_page_header(struct trace_seq *s);
int ring_buffer_print_entry_header(struct trace_seq *s);

void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
void ring_buffer_set_clock(struct ring_buffer *buffer, ring_buffer_clock_t clock);
void ring_buffer_set_time_stamp_abs(struct ring_buffer *buffer, bool abs);
bool ring_buffer_time_stamp_abs(struct ring_buffer *buffer);
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);
unsigned long ring_buffer_nr_pages(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);

/* Writing. */
struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, const void *data);
void ring_buffer_nest_start(struct ring_buffer *buffer);
void ring_buffer_nest_end(struct ring_buffer *buffer);
void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
bool ring_buffer_record_is_on(struct ring_buffer *buffer);
bool ring_buffer_record_is_set_on(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);

/* Consuming reads. */
struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
					   unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
					      unsigned long *lost_events);
bool ring_buffer_empty(struct ring_buffer *buffer);
bool ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);

/* Iterators. */
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu, gfp_t flags);
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);

/* Whole pages. */
void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, int cpu, void *data);
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);

/* How much of a CPU's ring readers have not taken yet, in pages. */
size_t ring_buffer_nr_dirty_pages(struct ring_buffer *buffer, int cpu);
/* Sleeps until the ring (of one CPU, or of any) has data, or, with full non-zero, until more
 * than full percent of the CPU's pages hold unread data. */
int ring_buffer_wait(struct ring_buffer *buffer, int cpu, int full);
struct file;
struct poll_table_struct;
__poll_t ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
			       struct poll_table_struct *poll_table);

/* Statistics. */
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);

/* Resizing and reset. */
int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu);
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);
int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu);
__END_DECLS

#endif
