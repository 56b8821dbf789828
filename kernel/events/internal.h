// What the performance-event core shares with its record buffer and call-chain code: the
// buffer of one mapped event and the calls between the three files.
#pragma once

#include <ombri/perf_event.h>
#include <ombri/refcount.h>
#include <ombri/spinlock.h>

struct user_struct;
struct page;

// One mapped event's buffer: a control page and a power-of-two number of data pages, and
// an optional AUX area a PMU writes raw trace data into.
struct perf_buffer {
	refcount_t buffer_refs;
	struct rcu_head free_rcu;
	int data_page_count;
	int overwrite_mode;
	int is_paused;
	atomic_t poll_mask;
	// Samples since the last wake-up, for wakeup_events.
	atomic_t events;
	local64_t write_head;
	unsigned int nest_depth;
	local64_t wakeup_mark;
	local64_t lost_count;
	long wakeup_step;
	long aux_step;
	spinlock_t attach_lock;
	struct list_head attached_events;
	atomic_t mmap_count;
	unsigned long mmap_locked;
	struct user_struct *mmap_user;
	local64_t aux_write_head;
	unsigned int aux_in_use;
	long aux_wakeup_mark;
	unsigned long aux_page_offset;
	int aux_page_count;
	int aux_overwrite_mode;
	atomic_t aux_map_count;
	unsigned long aux_mmap_locked;
	void (*aux_free_fn)(void *);
	refcount_t aux_users;
	void **aux_page;
	void *aux_pmu_private;
	struct perf_event_mmap_page *control_page;
	void *data_page[];
};

#define RING_BUFFER_WRITABLE 0x01

__BEGIN_DECLS
struct perf_buffer *perf_rb_alloc(int nr_pages, long watermark, int cpu, int flags);
void perf_rb_free(struct perf_buffer *rb);
int perf_rb_alloc_aux(struct perf_buffer *rb, struct perf_event *event, pgoff_t pgoff, int nr_pages,
		      long watermark, int flags);
void perf_rb_put_aux(struct perf_buffer *rb);
struct page *perf_rb_page_of(struct perf_buffer *rb, unsigned long pgoff);
__END_DECLS

namespace perf_internal {
// Core services the buffer calls.
struct perf_buffer *ring_buffer_get(struct perf_event *event);
void ring_buffer_put(struct perf_buffer *rb);
void ring_buffer_wakeup(struct perf_event *event);
void output_wakeup(struct perf_output_handle *handle);
// The id trailer of a record written by the buffer (the LOST record).
void header_init_id(struct perf_event_header *header, struct perf_sample_data *data, struct perf_event *event);
void output_id_sample(struct perf_event *event, struct perf_output_handle *handle, struct perf_sample_data *data);
inline unsigned long perf_data_size(struct perf_buffer *rb) { return (unsigned long)rb->data_page_count << 12; }
inline bool rb_has_aux(struct perf_buffer *rb) { return rb->aux_page_count != 0; }
// Whether call-chain users exist (the limit sysctls refuse a change then).
bool callchain_in_use();
// An overflow with (throttle 1) or without the throttle's accounting; 1 asks to stop.
int event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data, struct pt_regs *regs);
// Hands a count to one software-kind event, sampling it when its period is consumed.
void swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data, struct pt_regs *regs);
} // namespace perf_internal
