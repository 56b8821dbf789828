// The I/O ring's instance and request records, shared by the instance code (setup, rings,
// enter, registration, teardown) and the request code (turning entries into requests and
// running them). Nothing outside io_uring/ sees these.
#pragma once

#include <ombri/blkdev.h>
#include <ombri/completion.h>
#include <ombri/fs.h>
#include <ombri/hrtimer.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu-refcount.h>
#include <ombri/refcount.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/io_uring.h>

struct bio_vec;
struct cred;
struct eventfd_ctx;
struct fasync_struct;
struct files_struct;
struct fs_struct;
struct mm_struct;
struct socket;
struct task_struct;
struct user_struct;

// The shared ring area: the words user space reads and writes, at the offsets setup
// publishes. Each head and tail has a cache line of its own, so that the producer and the
// consumer of a ring do not share one.
struct shared_rings {
	u32 sq_head __attribute__((aligned(64)));
	u32 sq_tail __attribute__((aligned(64)));
	u32 cq_head __attribute__((aligned(64)));
	u32 cq_tail __attribute__((aligned(64)));
	u32 sq_ring_mask __attribute__((aligned(64)));
	u32 cq_ring_mask;
	u32 sq_ring_entries;
	u32 cq_ring_entries;
	u32 sq_dropped;
	u32 sq_flags;
	u32 cq_overflow;
	struct io_uring_cqe cqes[] __attribute__((aligned(64)));
};
static_assert(__builtin_offsetof(struct shared_rings, sq_tail) == 0x40 &&
		      __builtin_offsetof(struct shared_rings, cq_head) == 0x80 &&
		      __builtin_offsetof(struct shared_rings, cq_tail) == 0xc0 &&
		      __builtin_offsetof(struct shared_rings, sq_ring_mask) == 0x100 &&
		      __builtin_offsetof(struct shared_rings, cq_ring_mask) == 0x104 &&
		      __builtin_offsetof(struct shared_rings, sq_ring_entries) == 0x108 &&
		      __builtin_offsetof(struct shared_rings, cq_ring_entries) == 0x10c &&
		      __builtin_offsetof(struct shared_rings, sq_dropped) == 0x110 &&
		      __builtin_offsetof(struct shared_rings, sq_flags) == 0x114 &&
		      __builtin_offsetof(struct shared_rings, cq_overflow) == 0x118 &&
		      __builtin_offsetof(struct shared_rings, cqes) == 0x140,
	      "the ring words sit where setup says they do");

struct fixed_buffer {
	u64 start;
	u64 length;
	struct bio_vec *segments;
	u32 segment_count;
};

#define IORING_MAX_ENTRIES 32768u
#define IORING_MAX_FIXED_FILES 1024u
#define IORING_MAX_FIXED_BUFFERS 1024u
#define IORING_MAX_BUFFER_BYTES (1ULL << 30)
#define IORING_FILES_PER_PACKET 253u

// Reads ([0]) or writes ([1]) punted while a worker of the same direction runs: requests
// that continue where the last one of the same file left off are handed to that worker.
struct seq_merge {
	spinlock_t lock;
	atomic_t active; // workers running requests of this direction
	struct list_head list;
	struct file *last_file;
	loff_t start;
	size_t length;
};

struct io_uring_ctx {
	struct percpu_ref refs;
	u32 setup_flags;
	bool compat;
	bool charge_memlock;
	u32 *sq_index_array;
	u32 sq_consumed;
	u32 sq_entries;
	u32 sq_mask;
	u32 sq_thread_idle;
	u32 sq_dropped_total;
	struct io_uring_sqe *sqes;
	struct list_head deferred;
	struct list_head timeouts;
	struct workqueue_struct *async_wq[2];
	struct task_struct *sq_thread;
	struct mm_struct *owner_mm;
	struct wait_queue_head sqo_wait;
	struct completion sq_thread_started;
	u32 cq_posted;
	atomic_t cq_overflow_total;
	u32 cq_entries;
	u32 cq_mask;
	struct wait_queue_head cq_wait;
	struct fasync_struct *fasync_list;
	struct eventfd_ctx *event_fd;
	atomic_t timeouts_fired;
	struct shared_rings *shared_area;
	struct file **fixed_files;
	u32 fixed_file_count;
	u32 fixed_buffer_count;
	struct fixed_buffer *fixed_buffers;
	struct user_struct *owner_user;
	const struct cred *owner_creds;
	struct completion refs_done;
	struct mutex uring_lock;
	struct wait_queue_head wait;
	spinlock_t cq_lock;
	bool iopoll_multi_file;
	struct list_head iopoll_list;
	struct list_head poll_requests;
	struct socket *ring_socket;
	struct list_head inflight;
	spinlock_t async_inflight_lock;
	struct seq_merge seq_merge[2];
	// Not part of the instance's documented record: what teardown needs to undo.
	unsigned int ring_order; // both allocations are 2^ring_order pages
	unsigned int sqes_order;
	struct file *ring_file;
	bool cancel_all; // teardown began: whatever is handed to a worker from now on is cancelled
};

// One fetched submission entry. sqe points into the shared array until the request
// outlives the submission call; then it points to the request's own copy.
struct sqe_submit {
	const struct io_uring_sqe *sqe;
	u16 index;
	u32 sequence;
	bool has_user;
	bool needs_lock; // the submitter does not hold uring_lock
	bool needs_fixed_file;
	u8 opcode;
};

// The state of one submission call of more than two entries: requests allocated up to 8 at
// a time, and the references of a descriptor that entries in a row name taken at once.
#define IO_BATCH_REQS 8
struct submit_batch {
	struct io_kiocb *reqs[IO_BATCH_REQS];
	unsigned int free_reqs;
	unsigned int cur_req;
	struct file *file;
	int fd;
	unsigned int has_refs;
	unsigned int used_refs;
	unsigned int ios_left;
	struct blk_plug plug;
};

enum {
	IOREQ_NOWAIT = 0x1,
	IOREQ_IOPOLL_DONE = 0x2,
	IOREQ_FIXED_FILE = 0x4,
	IOREQ_SEQ_PREV = 0x8,
	IOREQ_DRAIN = 0x10,
	IOREQ_DRAINED = 0x20,
	IOREQ_LINK = 0x40,
	IOREQ_LINK_DONE = 0x80,
	IOREQ_FAIL_LINK = 0x100,
	IOREQ_SHADOW_DRAIN = 0x200,
	IOREQ_TIMEOUT = 0x400,
	IOREQ_ISREG = 0x800,
	IOREQ_MUST_PUNT = 0x1000,
	IOREQ_TIMEOUT_NOSEQ = 0x2000,
	IOREQ_CANCEL = 0x4000,
};

struct io_poll_state {
	struct file *file;
	struct wait_queue_head *head;
	__poll_t events;
	bool poll_done;
	bool poll_aborted;
	struct wait_queue_entry wait;
};

struct io_timeout_state {
	struct file *file; // always none: keeps the file at the same place as the other forms
	struct hrtimer timer;
};

struct io_kiocb {
	union {
		struct file *file;
		struct kiocb rw;
		struct io_poll_state poll;
		struct io_timeout_state timeout;
	} op;
	struct sqe_submit submit;
	struct io_uring_ctx *ring;
	struct list_head list;
	struct list_head chain;
	u32 flags;
	refcount_t refs;
	unsigned long fsize_limit;
	u64 user_data;
	u32 result;
	u32 sequence;
	struct fs_struct *borrowed_fs;
	struct work_struct work;
	struct task_struct *worker;
	struct files_struct *owner_files;
	struct list_head async_entry;
	// Not part of the documented record: the request's own copy of its entry, once it has one.
	struct io_uring_sqe *sqe_copy;
};

// A user reference on the owner's address space, only while it still has users.
#define io_mm_get_live(mm) atomic_inc_not_zero(&(mm)->mm_users)

__BEGIN_DECLS
// Offered by the instance code to the request code.
void io_uring_post_cqe(struct io_uring_ctx *ctx, u64 user_data, long res);
void io_uring_commit_cq(struct io_uring_ctx *ctx);
void io_uring_wake_waiters(struct io_uring_ctx *ctx);
void io_uring_complete(struct io_uring_ctx *ctx, u64 user_data, long res);
bool io_uring_is_ring_file(const struct file *file);
// Offered by the request code to the instance code.
int io_uring_req_cache_init(void);
void io_uring_submit_one(struct io_uring_ctx *ctx, struct sqe_submit *s, struct submit_batch *state,
			 struct io_kiocb **link);
void io_uring_batch_start(struct submit_batch *state, unsigned entries);
void io_uring_batch_finish(struct submit_batch *state);
void io_uring_queue_chain(struct io_uring_ctx *ctx, struct io_kiocb *head, struct io_kiocb *placeholder);
struct io_kiocb *io_uring_drain_placeholder(struct io_uring_ctx *ctx, struct io_kiocb *placeholder, u32 sequence);
void io_uring_flush_count_timeouts(struct io_uring_ctx *ctx);
void io_uring_release_deferred(struct io_uring_ctx *ctx);
void io_uring_cancel_timeouts(struct io_uring_ctx *ctx);
void io_uring_cancel_polls(struct io_uring_ctx *ctx);
void io_uring_cancel_inflight(struct io_uring_ctx *ctx, struct files_struct *files);
int iopoll_poll_once(struct io_uring_ctx *ctx, unsigned *events, unsigned min);
// Requests alive in every instance, for leak checks.
long io_uring_requests_in_use(void);
__END_DECLS
