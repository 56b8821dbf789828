// I/O ring instances. io_uring_setup makes an anonymous file "[io_uring]" whose instance
// owns two rings shared with the process: a submission ring of indices into an array of
// 64-byte entries, and a completion ring of 16-byte results, both mapped with mmap on the
// file. io_uring_enter consumes submitted entries (or a polling thread does) and waits
// for completions; io_uring_register pins buffers, holds files and attaches an eventfd.
#include "io_uring_internal.h"

#include <ombri/af_unix.h>
#include <ombri/anon_inodes.h>
#include <ombri/blkdev.h>
#include <ombri/bvec.h>
#include <ombri/capability.h>
#include <ombri/compat.h>
#include <ombri/cpumask.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/export.h>
#include <ombri/fasync.h>
#include <ombri/file.h>
#include <ombri/init.h>
#include <ombri/io_uring.h>
#include <ombri/jiffies.h>
#include <ombri/kthread.h>
#include <ombri/log2.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/net.h>
#include <ombri/nsproxy.h>
#include <ombri/page_alloc.h>
#include <ombri/poll.h>
#include <ombri/rwsem.h>
#include <ombri/scm.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/sched_user.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <ombri/vmalloc.h>

// Declared ahead of its definition because the address of this table is what marks a file as a
// ring: io_uring_enter, io_uring_register and io_uring_get_socket compare f_op with it before they
// take private_data as an instance, and file registration uses the same test to refuse rings.
extern const struct file_operations io_uring_fops;

bool io_uring_is_ring_file(const struct file *file) { return file->f_op == &io_uring_fops; }

// The ring words go to user space: nothing is to be read out of order by the compiler.
static u32 ring_read(const u32 *word) { return READ_ONCE(*word); }

/* ---- completions ---- */

void io_uring_post_cqe(struct io_uring_ctx *ctx, u64 user_data, long res)
{
	// Runs with cq_lock held by io_uring_complete. cq_posted and cq_head run freely and are masked
	// only to find a slot, so their unsigned difference is the number of unread results. With 8
	// slots, posted 10 and head 2 the ring is full; with head 3 the result goes to slot 10 & 7 =
	// 2. The entry stays unpublished until io_uring_commit_cq moves cq_tail.
	struct shared_rings *rings = ctx->shared_area;
	if (ctx->cq_posted - ring_read(&rings->cq_head) == ctx->cq_entries) {
		// Full: the completion is lost, and counted.
		WRITE_ONCE(rings->cq_overflow, (u32)atomic_inc_return(&ctx->cq_overflow_total));
		return;
	}
	struct io_uring_cqe *cqe = &rings->cqes[ctx->cq_posted & ctx->cq_mask];
	WRITE_ONCE(cqe->user_data, user_data);
	WRITE_ONCE(cqe->res, (s32)res);
	WRITE_ONCE(cqe->flags, 0u);
	ctx->cq_posted++;
}

// Publishes what io_uring_post_cqe wrote. Posting and publishing are separate steps, so several
// results can be posted and then shown to the process with one move of the tail.
void io_uring_commit_cq(struct io_uring_ctx *ctx)
{
	struct shared_rings *rings = ctx->shared_area;
	io_uring_flush_count_timeouts(ctx);
	// Poll waiters and SIGIO listeners are notified only when the tail really moves; a commit
	// without new entries wakes none of them.
	if (ctx->cq_posted != ring_read(&rings->cq_tail)) {
		// The release store orders the entry's fields before the new tail: a reader that loads the
		// tail with acquire finds the results below it complete.
		smp_store_release(&rings->cq_tail, ctx->cq_posted);
		if (wq_has_sleeper(&ctx->cq_wait)) {
			wake_up_interruptible(&ctx->cq_wait);
			kill_fasync(&ctx->fasync_list, SIGIO, POLL_IN);
		}
	}
	io_uring_release_deferred(ctx);
}

// Wakes three kinds of listener: tasks in io_uring_wait_cq, the polling thread sleeping on
// sqo_wait, and the registered eventfd. io_uring_complete calls it after dropping cq_lock, so the
// wakeups do not lengthen the time that lock is held with interrupts off.
void io_uring_wake_waiters(struct io_uring_ctx *ctx)
{
	if (wq_has_sleeper(&ctx->wait))
		wake_up(&ctx->wait);
	if (wq_has_sleeper(&ctx->sqo_wait))
		wake_up(&ctx->sqo_wait);
	if (ctx->event_fd)
		eventfd_signal(ctx->event_fd, 1);
}

// The whole path for one result: post, publish, then wake. Interrupts are saved and disabled
// around cq_lock, so the caller may already have them off.
void io_uring_complete(struct io_uring_ctx *ctx, u64 user_data, long res)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->cq_lock, flags);
	io_uring_post_cqe(ctx, user_data, res);
	io_uring_commit_cq(ctx);
	spin_unlock_irqrestore(&ctx->cq_lock, flags);
	io_uring_wake_waiters(ctx);
}

// Unread completions as the process sees them, taken from the shared tail and not from cq_posted.
// The subtraction is modulo 2^32, so it survives wrapping: tail 2 and head 0xfffffffe give 4.
static u32 cq_ready(struct io_uring_ctx *ctx)
{
	struct shared_rings *rings = ctx->shared_area;
	return smp_load_acquire(&rings->cq_tail) - ring_read(&rings->cq_head);
}

/* ---- submission ---- */

static bool io_uring_fetch_sqe(struct io_uring_ctx *ctx, struct sqe_submit *s)
{
	// Takes the next index from the submission ring. The acquire load of sq_tail pairs with the
	// process's store of it, so the index and the entry written before that store are seen.
	// sq_consumed is the kernel's own position; sq_head in shared memory is brought up to it later
	// by io_uring_commit_sq.
	struct shared_rings *rings = ctx->shared_area;
	u32 head = ctx->sq_consumed;
	if (head == smp_load_acquire(&rings->sq_tail))
		return false;
	// The index lies in memory the process can rewrite at any time, so it is read once and the
	// same value is both checked and used. A second read could yield a number that had not passed
	// the range check.
	u32 index = READ_ONCE(ctx->sq_index_array[head & ctx->sq_mask]);
	if (index < ctx->sq_entries) {
		s->index = (u16)index;
		s->sqe = &ctx->sqes[index];
		// The free-running position, not the masked slot, serves as the sequence number, so two
		// entries that used the same slot on different laps of the ring still differ.
		s->sequence = head;
		s->opcode = READ_ONCE(s->sqe->opcode);
		ctx->sq_consumed++;
		return true;
	}
	// A slot that names no entry is skipped and counted; this call submits no further.
	ctx->sq_consumed++;
	ctx->sq_dropped_total++;
	WRITE_ONCE(rings->sq_dropped, ctx->sq_dropped_total);
	return false;
}

// Gives the consumed slots back to the process. The release store keeps the kernel's reads of ring
// and entries before the new head, since the process may overwrite a slot as soon as the head has
// passed it.
static void io_uring_commit_sq(struct io_uring_ctx *ctx)
{
	struct shared_rings *rings = ctx->shared_area;
	if (ctx->sq_consumed != ring_read(&rings->sq_head))
		smp_store_release(&rings->sq_head, ctx->sq_consumed);
}

// Submits up to n entries. locked: the caller holds uring_lock (io_uring_enter); else it
// is the polling thread, which takes files only from the registered table. has_user:
// the submitter's address space is the instance's.
static unsigned io_uring_submit_batch(struct io_uring_ctx *ctx, unsigned n, bool locked, bool has_user)
{
	// The shared batch state is set up only for three or more entries; for one or two, state stays
	// NULL and io_uring_submit_one works without it.
	struct submit_batch batch, *state = NULL;
	if (n > 2) {
		state = &batch;
		io_uring_batch_start(state, n);
	}
	struct io_kiocb *link = NULL, *placeholder = NULL;
	bool prev_was_link = false;
	unsigned submitted = 0;
	for (unsigned i = 0; i < n; i++) {
		struct sqe_submit s;
		if (!io_uring_fetch_sqe(ctx, &s))
			break;
		// A chain is queued when the entry after its last member is fetched. With A and B flagged
		// IOSQE_IO_LINK and C and D not, C still joins because B carried the flag; at D the
		// previous flag is clear while link is set, so the chain A, B, C is queued before D is
		// handled.
		if (!prev_was_link && link) {
			io_uring_queue_chain(ctx, link, placeholder);
			link = NULL;
			placeholder = NULL;
		}
		u8 flags = READ_ONCE(s.sqe->flags);
		prev_was_link = flags & IOSQE_IO_LINK;
		if (link && (flags & IOSQE_IO_DRAIN))
			placeholder = io_uring_drain_placeholder(ctx, placeholder, s.sequence);
		if (!has_user && !locked) {
			// The address space went away: nothing of this entry can be read for it.
			io_uring_complete(ctx, READ_ONCE(s.sqe->user_data), -EFAULT);
			continue;
		}
		s.has_user = has_user;
		s.needs_lock = !locked;
		s.needs_fixed_file = !locked;
		io_uring_submit_one(ctx, &s, state, &link);
		submitted++;
	}
	// A chain whose end came with the last entry of the batch has no following entry to trigger
	// its queueing, so it is queued here, even if its last member still asked for a link.
	if (link)
		io_uring_queue_chain(ctx, link, placeholder);
	if (state)
		io_uring_batch_finish(state);
	// The head moves once, after the entries of this call have been handed on. Moving it earlier
	// would let the process reuse a slot whose entry is still being read.
	io_uring_commit_sq(ctx);
	return submitted;
}

/* ---- waiting ---- */

struct io_wait_queue {
	// Must be embedded, not pointed to: io_uring_wake_fn receives just this entry and gets back to
	// the surrounding record with container_of.
	struct wait_queue_entry wq;
	struct io_uring_ctx *ctx;
	unsigned to_wait;
	unsigned nr_timeouts;
};

// The one condition for both the waiter's own check and the waker's check. Besides enough
// completions, any change of timeouts_fired since the wait began ends it, so a fired timeout
// releases a waiter whose target has not been reached.
static bool io_should_wake(struct io_wait_queue *iowq)
{
	struct io_uring_ctx *ctx = iowq->ctx;
	return cq_ready(ctx) >= iowq->to_wait || (unsigned)atomic_read(&ctx->timeouts_fired) != iowq->nr_timeouts;
}

static int io_uring_wake_fn(struct wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
	struct io_wait_queue *iowq = container_of(curr, struct io_wait_queue, wq);
	// Not enough yet: the walk ends here, so that the waiters behind are not woken either.
	if (!io_should_wake(iowq))
		return -1;
	return autoremove_wake_function(curr, mode, wake_flags, key);
}

// Waits until min completions are unread, a timeout fires or a signal arrives. A min of 0 returns
// at once, because cq_ready is unsigned and cannot be below it; in that case the signal mask is
// not touched either.
static int io_uring_wait_cq(struct io_uring_ctx *ctx, unsigned min, const void __user *sig, size_t sigsz)
{
	if (cq_ready(ctx) >= min)
		return 0;
	if (sig) {
		int ret = is_compat_task() ? set_compat_user_sigmask(sig, sigsz)
					   : set_user_sigmask((const sigset_t __user *)sig, sigsz);
		if (ret)
			return ret;
	}
	struct io_wait_queue iowq;
	init_wait_entry(&iowq.wq, 0);
	iowq.wq.func = io_uring_wake_fn;
	iowq.ctx = ctx;
	iowq.to_wait = min;
	// A snapshot for io_should_wake to compare with. It has to be taken before the first sleep, or
	// a timeout that fired in between would go unnoticed.
	iowq.nr_timeouts = (unsigned)atomic_read(&ctx->timeouts_fired);
	int ret = 0;
	for (;;) {
		// The task is queued and marked sleeping before the condition is tested. In the other
		// order a completion arriving between test and sleep would wake nobody and the task could
		// sleep on. Being exclusive, it is woken through io_uring_wake_fn in queue order.
		prepare_to_wait_exclusive(&ctx->wait, &iowq.wq, TASK_INTERRUPTIBLE);
		if (io_should_wake(&iowq))
			break;
		schedule();
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
	}
	finish_wait(&ctx->wait, &iowq.wq);
	// After an interruption the temporary mask stays in force until the signal has been delivered,
	// so that a signal unblocked just for this wait reaches its handler; otherwise the saved mask
	// is put back here.
	if (sig)
		restore_saved_sigmask_unless(ret == -EINTR);
	// Completions that are ready outrank the interruption: the caller gets 0 and can read them,
	// although fewer than min may be there.
	if (ret == -EINTR && cq_ready(ctx))
		ret = 0;
	return ret;
}

// Under uring_lock. 0 once min is met, 1 when nothing is left to poll or the task should
// give up the processor, or an error.
static int iopoll_reap(struct io_uring_ctx *ctx, unsigned *events, unsigned min)
{
	// With min 0 one polling pass is enough and the result is 0. events adds up over the passes,
	// so a caller asking for 4 that finds 1 and then 3 returns after the second.
	while (!list_empty(&ctx->iopoll_list) && !need_resched()) {
		int ret = iopoll_poll_once(ctx, events, min);
		if (ret < 0)
			return ret;
		if (!min || *events >= min)
			return 0;
	}
	return 1;
}

static int iopoll_wait(struct io_uring_ctx *ctx, unsigned min)
{
	unsigned events = 0, iters = 0;
	int ret = 0;
	struct shared_rings *rings = ctx->shared_area;
	// Results already waiting in the ring end the call without polling the device; the caller can
	// take those first. uring_lock is held by io_uring_enter, as iopoll_reap requires.
	while (smp_load_acquire(&rings->cq_tail) == ring_read(&rings->cq_head)) {
		// Async workers that issue polled requests need the lock now and then.
		if (!(++iters & 7)) {
			mutex_unlock(&ctx->uring_lock);
			mutex_lock(&ctx->uring_lock);
		}
		ret = iopoll_reap(ctx, &events, min);
		if (ret < 0)
			break;
		if (ret == 1) {
			ret = 0;
			break;
		}
		if (!min || events || need_resched())
			break;
	}
	return ret < 0 ? ret : 0;
}

// Drains the polled requests when the instance is going away. They are found by asking for them,
// so without this pass their references might never be dropped. An instance set up without
// IORING_SETUP_IOPOLL has nothing to do here.
static void iopoll_reap_all(struct io_uring_ctx *ctx)
{
	if (!(ctx->setup_flags & IORING_SETUP_IOPOLL))
		return;
	mutex_lock(&ctx->uring_lock);
	while (!list_empty(&ctx->iopoll_list)) {
		unsigned events = 0;
		if (iopoll_poll_once(ctx, &events, 0) < 0)
			break;
		cond_resched();
	}
	mutex_unlock(&ctx->uring_lock);
}

/* ---- locked memory ---- */

static int io_account_mem(struct user_struct *user, unsigned long nr_pages)
{
	// Charges pages to the user, not to the ring, so all rings of one user share the limit. A
	// limit of 64 KiB with 4 KiB pages is 16 pages: at 10 charged, 6 more succeed and 7 give
	// -ENOMEM. The compare-and-exchange repeats the check with a fresh count when another task
	// changed it meanwhile.
	unsigned long limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
	long cur;
	do {
		cur = atomic_long_read(&user->locked_vm);
		if ((unsigned long)cur + nr_pages > limit)
			return -ENOMEM;
	} while (atomic_long_cmpxchg(&user->locked_vm, cur, cur + (long)nr_pages) != cur);
	return 0;
}

static void io_unaccount_mem(struct user_struct *user, unsigned long nr_pages)
{
	atomic_long_sub((long)nr_pages, &user->locked_vm);
}

static unsigned int io_order_of(size_t bytes) { return (unsigned)get_order(bytes); }

// Lays out the one allocation that holds both rings: header, completion entries, then the index
// array, starting on the next 64-byte boundary. A first part of 200 bytes becomes (200 + 63) & ~63
// = 256, and the array begins there. A NULL sq_array_off asks for the total alone.
static size_t rings_size(u32 sq_entries, u32 cq_entries, size_t *sq_array_off)
{
	size_t cq_part = sizeof(struct shared_rings) + (size_t)cq_entries * sizeof(struct io_uring_cqe);
	cq_part = (cq_part + 63) & ~(size_t)63;
	if (sq_array_off)
		*sq_array_off = cq_part;
	return cq_part + (size_t)sq_entries * sizeof(u32);
}

/* ---- registration ---- */

static void io_sqe_buffer_unregister_all(struct io_uring_ctx *ctx)
{
	// Goes by fixed_buffer_count, which registration raises only after a buffer is complete. The
	// same routine therefore serves to undo a registration that failed half way, and does no harm
	// on an instance without buffers.
	for (u32 i = 0; i < ctx->fixed_buffer_count; i++) {
		struct fixed_buffer *buf = &ctx->fixed_buffers[i];
		for (u32 j = 0; j < buf->segment_count; j++)
			put_user_pages(&buf->segments[j].bv_page, 1);
		if (ctx->charge_memlock)
			io_unaccount_mem(ctx->owner_user, buf->segment_count);
		kvfree(buf->segments);
	}
	kfree(ctx->fixed_buffers);
	ctx->fixed_buffers = NULL;
	ctx->fixed_buffer_count = 0;
}

static int io_copy_iovec(struct io_uring_ctx *ctx, const void __user *arg, unsigned i, struct iovec *iov)
{
	if (ctx->compat) {
		struct compat_iovec c;
		if (copy_from_user(&c, (const struct compat_iovec __user *)arg + i, sizeof(c)))
			return -EFAULT;
		iov->iov_base = compat_ptr(c.iov_base);
		iov->iov_len = c.iov_len;
		return 0;
	}
	if (copy_from_user(iov, (const struct iovec __user *)arg + i, sizeof(*iov)))
		return -EFAULT;
	return 0;
}

// Pins the pages of each user vector and keeps them as segments, so that later requests need no
// pinning of their own. All or nothing: when vector i fails, the code in the loop undoes that
// vector and the call after the loop undoes the ones before it.
static int io_sqe_buffer_register(struct io_uring_ctx *ctx, const void __user *arg, unsigned nr_args)
{
	if (ctx->fixed_buffers)
		return -EBUSY;
	if (!nr_args || nr_args > IORING_MAX_FIXED_BUFFERS)
		return -EINVAL;
	ctx->fixed_buffers = (struct fixed_buffer *)kcalloc(nr_args, sizeof(struct fixed_buffer), GFP_KERNEL);
	if (!ctx->fixed_buffers)
		return -ENOMEM;
	struct page **pages = NULL;
	struct vm_area_struct **vmas = NULL;
	unsigned long room = 0;
	int ret = 0;
	for (unsigned i = 0; i < nr_args; i++) {
		struct iovec iov;
		ret = io_copy_iovec(ctx, arg, i, &iov);
		if (ret)
			break;
		unsigned long ubuf = (unsigned long)iov.iov_base;
		if (!ubuf || !iov.iov_len || iov.iov_len > IORING_MAX_BUFFER_BYTES || ubuf + iov.iov_len < ubuf) {
			ret = -EFAULT;
			break;
		}
		// Pages touched, not length divided by page size. With 4 KiB pages, 0x20 bytes at 0x1ff0
		// give first 1 and end 3, so two pages are pinned and charged although the buffer is tiny.
		unsigned long first = ubuf >> PAGE_SHIFT;
		unsigned long end = (ubuf + iov.iov_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long nr_pages = end - first;
		if (ctx->charge_memlock) {
			ret = io_account_mem(ctx->owner_user, nr_pages);
			if (ret)
				break;
		}
		// The two scratch arrays are kept from one vector to the next and replaced only when a
		// larger vector comes. room falls back to 0 on failure because the arrays can then no
		// longer be relied on.
		if (nr_pages > room) {
			kvfree(pages);
			kvfree(vmas);
			pages = (struct page **)kvmalloc_node(nr_pages * sizeof(*pages), GFP_KERNEL, -1);
			vmas = (struct vm_area_struct **)kvmalloc_node(nr_pages * sizeof(*vmas), GFP_KERNEL, -1);
			room = nr_pages;
			if (!pages || !vmas) {
				room = 0;
				ret = -ENOMEM;
			}
		}
		auto *segments = ret ? nullptr : (struct bio_vec *)kvmalloc_node(nr_pages * sizeof(struct bio_vec), GFP_KERNEL, -1);
		if (!ret && !segments)
			ret = -ENOMEM;
		long pinned = 0;
		if (!ret) {
			// mmap_sem is held past the pinning, until the vmas have been looked at: the vma
			// pointers stay valid only as long as the lock keeps the mappings from changing.
			down_read(&current->mm->mmap_sem);
			pinned = get_user_pages(ubuf, nr_pages, FOLL_WRITE | FOLL_LONGTERM, pages, vmas);
			if (pinned == (long)nr_pages) {
				// Pages of a file may be truncated or written back under the pin.
				for (unsigned long j = 0; j < nr_pages; j++) {
					if (vmas[j]->vm_file) {
						ret = -EOPNOTSUPP;
						break;
					}
				}
			} else {
				ret = pinned < 0 ? (int)pinned : -EFAULT;
			}
			up_read(&current->mm->mmap_sem);
		}
		if (ret) {
			// A partial pin still holds references, so exactly the pinned pages are released,
			// while the charge is returned in full because it was taken for all nr_pages. This
			// buffer is not yet in fixed_buffer_count, so the rollback after the loop does not
			// release it a second time.
			if (pinned > 0)
				put_user_pages(pages, (unsigned long)pinned);
			if (ctx->charge_memlock)
				io_unaccount_mem(ctx->owner_user, nr_pages);
			kvfree(segments);
			break;
		}
		// Only the first segment starts inside its page; the later ones start at 0, and the last
		// takes what is left. The 0x20 bytes at 0x1ff0 become 0x10 bytes at offset 0xff0 and 0x10
		// bytes at offset 0.
		size_t off = ubuf & ~PAGE_MASK, left = iov.iov_len;
		for (unsigned long j = 0; j < nr_pages; j++) {
			size_t seg = min_t(size_t, left, PAGE_SIZE - off);
			segments[j].bv_page = pages[j];
			segments[j].bv_len = (unsigned)seg;
			segments[j].bv_offset = (unsigned)off;
			off = 0;
			left -= seg;
		}
		struct fixed_buffer *buf = &ctx->fixed_buffers[i];
		buf->start = ubuf;
		buf->length = iov.iov_len;
		buf->segments = segments;
		buf->segment_count = (u32)nr_pages;
		ctx->fixed_buffer_count++;
	}
	kvfree(pages);
	kvfree(vmas);
	if (ret)
		io_sqe_buffer_unregister_all(ctx);
	return ret;
}

// The table holds plain pointers: the files are held by the file lists of the packets on
// the ring's own socket, where the collector of files in flight sees them.
static void io_sqe_files_unregister_all(struct io_uring_ctx *ctx)
{
	// Purging the queue runs io_uring_socket_destructor on each packet, and that drops the file
	// references. It has to come before the table is freed, as workers that may still use the
	// files are flushed there. ring_socket can be NULL when setup failed before making the socket.
	if (ctx->ring_socket)
		skb_queue_purge(&ctx->ring_socket->sk->sk_receive_queue);
	kfree(ctx->fixed_files);
	ctx->fixed_files = NULL;
	ctx->fixed_file_count = 0;
}

static void io_uring_socket_destructor(struct sk_buff *skb)
{
	// The context comes from sk_user_data, set when the socket is made. During io_uring_free the
	// queues are already destroyed and their pointers cleared, which is why each one is tested
	// before flushing.
	auto *ctx = (struct io_uring_ctx *)skb->sk->sk_user_data;
	// No worker may still use a file of this list.
	for (auto *wq : ctx->async_wq)
		if (wq)
			flush_workqueue(wq);
	unix_destruct_scm(skb);
}

// Hands the registered files to packets on the ring's socket, at most 253 a packet, each
// file referenced by its packet and counted in flight; then drops the references the
// registration took, so that each file is held once.
static int io_uring_files_to_socket(struct io_uring_ctx *ctx)
{
	struct sock *sk = ctx->ring_socket->sk;
	u32 done = 0;
	int ret = 0;
	while (done < ctx->fixed_file_count) {
		// 600 files become packets of 253, 253 and 94. Each packet takes references of its own, so
		// for a moment a file is held twice, and dropping the registration's references below
		// cannot free it.
		u32 nr = min(ctx->fixed_file_count - done, IORING_FILES_PER_PACKET);
		auto *fpl = (struct scm_fp_list *)kzalloc(sizeof(struct scm_fp_list), GFP_KERNEL);
		if (!fpl) {
			ret = -ENOMEM;
			break;
		}
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		if (!skb) {
			kfree(fpl);
			ret = -ENOMEM;
			break;
		}
		skb->sk = sk;
		fpl->user = get_uid(ctx->owner_user);
		for (u32 i = 0; i < nr; i++) {
			fpl->fp[i] = get_file(ctx->fixed_files[done + i]);
			unix_inflight(fpl->user, fpl->fp[i]);
		}
		fpl->max = fpl->count = (short)nr;
		UNIXCB(skb).fp = fpl;
		skb_set_scm_io_uring(skb);
		skb->destructor = io_uring_socket_destructor;
		refcount_add(skb->truesize, &sk->sk_wmem_alloc);
		skb_queue_head(&sk->sk_receive_queue, skb);
		done += nr;
	}
	// The references of the registration go; what a failed batch did not hand over goes too.
	for (u32 i = 0; i < ctx->fixed_file_count; i++)
		fput(ctx->fixed_files[i]);
	// After a failed allocation the earlier packets still hold their files. Purging the queue
	// releases those, and the table goes too, so a failure leaves no half-registered set.
	if (ret)
		io_sqe_files_unregister_all(ctx);
	return ret;
}

// Copies the descriptor numbers, takes a reference to each file and then moves them to the socket.
// Every number must name an open file; one bad entry fails the whole call.
static int io_sqe_files_register(struct io_uring_ctx *ctx, const void __user *arg, unsigned nr_args)
{
	if (ctx->fixed_files)
		return -EBUSY;
	if (!nr_args)
		return -EINVAL;
	if (nr_args > IORING_MAX_FIXED_FILES)
		return -EMFILE;
	ctx->fixed_files = (struct file **)kcalloc(nr_args, sizeof(struct file *), GFP_KERNEL);
	if (!ctx->fixed_files)
		return -ENOMEM;
	int ret = 0;
	for (unsigned i = 0; i < nr_args; i++) {
		s32 fd;
		if (copy_from_user(&fd, (const s32 __user *)arg + i, sizeof(fd))) {
			ret = -EFAULT;
			break;
		}
		struct file *file = fget((unsigned)fd);
		if (!file) {
			ret = -EBADF;
			break;
		}
		// An instance holding another (or itself) could never be torn down.
		if (io_uring_is_ring_file(file)) {
			fput(file);
			ret = -EBADF;
			break;
		}
		ctx->fixed_files[ctx->fixed_file_count++] = file;
	}
	if (ret) {
		// No packet exists yet, so the references taken by fget are dropped by hand;
		// io_sqe_files_unregister_all frees just the pointer table in this case.
		for (u32 i = 0; i < ctx->fixed_file_count; i++)
			fput(ctx->fixed_files[i]);
		io_sqe_files_unregister_all(ctx);
		return ret;
	}
	return io_uring_files_to_socket(ctx);
}

static int io_eventfd_register(struct io_uring_ctx *ctx, const void __user *arg, unsigned nr_args)
{
	if (nr_args != 1)
		return -EINVAL;
	if (ctx->event_fd)
		return -EBUSY;
	s32 fd;
	if (copy_from_user(&fd, arg, sizeof(fd)))
		return -EFAULT;
	// The eventfd's context is referenced, not the descriptor, so the process may close its
	// descriptor and still have completions counted. The reference is dropped on unregistering or
	// in io_uring_free.
	struct eventfd_ctx *ev = eventfd_ctx_fdget(fd);
	if (IS_ERR(ev))
		return (int)PTR_ERR(ev);
	ctx->event_fd = ev;
	return 0;
}

// Runs under uring_lock after io_uring_register has drained the instance, so the handlers may
// replace tables without further locking. The unregister operations insist on a null argument and
// a count of 0, and give -ENXIO when there is nothing to remove.
static long io_uring_register_op(struct io_uring_ctx *ctx, unsigned opcode, void __user *arg, unsigned nr_args)
{
	switch (opcode) {
	case IORING_REGISTER_BUFFERS:
		return io_sqe_buffer_register(ctx, arg, nr_args);
	case IORING_UNREGISTER_BUFFERS:
		if (arg || nr_args)
			return -EINVAL;
		if (!ctx->fixed_buffers)
			return -ENXIO;
		io_sqe_buffer_unregister_all(ctx);
		return 0;
	case IORING_REGISTER_FILES:
		return io_sqe_files_register(ctx, arg, nr_args);
	case IORING_UNREGISTER_FILES:
		if (arg || nr_args)
			return -EINVAL;
		if (!ctx->fixed_files)
			return -ENXIO;
		io_sqe_files_unregister_all(ctx);
		return 0;
	case IORING_REGISTER_EVENTFD:
		return io_eventfd_register(ctx, arg, nr_args);
	case IORING_UNREGISTER_EVENTFD:
		if (arg || nr_args)
			return -EINVAL;
		if (!ctx->event_fd)
			return -ENXIO;
		eventfd_ctx_put(ctx->event_fd);
		ctx->event_fd = NULL;
		return 0;
	default:
		return -EINVAL;
	}
}

/* ---- the polling thread ---- */

static int sq_thread_main(void *data)
{
	auto *ctx = (struct io_uring_ctx *)data;
	struct shared_rings *rings = ctx->shared_area;
	complete(&ctx->sq_thread_started);
	// The thread acts with the creator's credentials, since it carries out the creator's entries;
	// they are reverted before it parks.
	const struct cred *old_creds = override_creds(ctx->owner_creds);
	struct mm_struct *cur_mm = NULL;
	unsigned long deadline = jiffies + ctx->sq_thread_idle;
	unsigned inflight = 0;
	while (!kthread_should_park()) {
		// Without IOPOLL the thread has nothing to reap, so the count is simply cleared. When it
		// reaches 0 the idle period starts afresh, so the thread spins for sq_thread_idle after
		// the last work before it sleeps.
		if (inflight) {
			if (ctx->setup_flags & IORING_SETUP_IOPOLL) {
				mutex_lock(&ctx->uring_lock);
				unsigned events = 0;
				if (!list_empty(&ctx->iopoll_list))
					iopoll_reap(ctx, &events, 0);
				else
					inflight = 0;
				mutex_unlock(&ctx->uring_lock);
				inflight -= min(inflight, events);
			} else {
				inflight = 0;
			}
			if (!inflight)
				deadline = jiffies + ctx->sq_thread_idle;
		}
		u32 entries = smp_load_acquire(&rings->sq_tail) - ctx->sq_consumed;
		if (!entries) {
			// The address space is given up as soon as there is nothing to submit, before any
			// sleep, so an idle ring does not keep the process's memory alive.
			if (cur_mm) {
				unuse_mm(cur_mm);
				mmput(cur_mm);
				cur_mm = NULL;
			}
			if (inflight || !time_after(jiffies, deadline)) {
				cond_resched();
				continue;
			}
			DEFINE_WAIT(wait);
			prepare_to_wait(&ctx->sqo_wait, &wait, TASK_INTERRUPTIBLE);
			// The process stores its tail and then reads this flag; the thread sets the flag and
			// then reads the tail. With the full barrier between its two steps, and one on the
			// process's side, at least one of them sees the other, so an entry is not left behind
			// a sleeping thread.
			WRITE_ONCE(rings->sq_flags, ring_read(&rings->sq_flags) | IORING_SQ_NEED_WAKEUP);
			smp_mb();
			entries = smp_load_acquire(&rings->sq_tail) - ctx->sq_consumed;
			if (entries) {
				finish_wait(&ctx->sqo_wait, &wait);
				WRITE_ONCE(rings->sq_flags, ring_read(&rings->sq_flags) & ~IORING_SQ_NEED_WAKEUP);
			} else {
				if (kthread_should_park()) {
					finish_wait(&ctx->sqo_wait, &wait);
					break;
				}
				if (signal_pending(current))
					flush_signals(current);
				schedule();
				finish_wait(&ctx->sqo_wait, &wait);
				WRITE_ONCE(rings->sq_flags, ring_read(&rings->sq_flags) & ~IORING_SQ_NEED_WAKEUP);
				continue;
			}
		}
		// The address space is borrowed again for each burst of work. If its users are gone,
		// cur_mm stays NULL and io_uring_submit_batch answers the entries with -EFAULT.
		if (!cur_mm && io_mm_get_live(ctx->owner_mm)) {
			use_mm(ctx->owner_mm);
			cur_mm = ctx->owner_mm;
		}
		// The tail is written by the process and may be any number, so the amount taken in one
		// round is limited to the size of the ring.
		inflight += io_uring_submit_batch(ctx, min(entries, ctx->sq_entries), false, cur_mm != NULL);
	}
	if (cur_mm) {
		unuse_mm(cur_mm);
		mmput(cur_mm);
	}
	revert_creds(old_creds);
	// Waits here for io_uring_free or the error path of io_uring_start_offload, which first park
	// the thread and then stop it. The loop below keeps the function from returning before the
	// stop request has come.
	kthread_parkme();
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

/* ---- the instance ---- */

static void io_ring_ctx_ref_free(struct percpu_ref *ref)
{
	// Runs when the last reference goes after a kill, whether for the final teardown or for a
	// pause in io_uring_register; whoever killed the count is waiting on refs_done.
	struct io_uring_ctx *ctx = container_of(ref, struct io_uring_ctx, refs);
	complete(&ctx->refs_done);
}

static void io_uring_free(struct io_uring_ctx *ctx)
{
	// The submitting thread goes before the work queues, because it could still hand work to them.
	// Waiting for sq_thread_started first makes sure that it has entered sq_thread_main before it
	// is parked.
	if (ctx->sq_thread) {
		wait_for_completion(&ctx->sq_thread_started);
		kthread_park(ctx->sq_thread);
		kthread_stop(ctx->sq_thread);
		ctx->sq_thread = NULL;
	}
	for (auto &wq : ctx->async_wq) {
		if (wq)
			destroy_workqueue(wq);
		wq = NULL;
	}
	if (ctx->owner_mm)
		mmdrop(ctx->owner_mm);
	iopoll_reap_all(ctx);
	io_sqe_buffer_unregister_all(ctx);
	io_sqe_files_unregister_all(ctx);
	if (ctx->event_fd)
		eventfd_ctx_put(ctx->event_fd);
	if (ctx->ring_socket) {
		// The socket's file is the instance's own, which is going: the release frees the
		// socket's inode only when the socket names no file.
		ctx->ring_socket->file = NULL;
		sock_release(ctx->ring_socket);
		ctx->ring_socket = NULL;
	}
	if (ctx->shared_area)
		free_pages((unsigned long)ctx->shared_area, ctx->ring_order);
	if (ctx->sqes)
		free_pages((unsigned long)ctx->sqes, ctx->sqes_order);
	// The same sum of two rounded-up allocations that io_uring_new_instance charged, so exactly
	// that amount is returned. It comes before free_uid because the user record is still needed.
	if (ctx->charge_memlock)
		io_unaccount_mem(ctx->owner_user, (1UL << ctx->ring_order) + (1UL << ctx->sqes_order));
	free_uid(ctx->owner_user);
	percpu_ref_exit(&ctx->refs);
	put_cred(ctx->owner_creds);
	kfree(ctx);
}

// Ends an instance, also one that setup could not finish. New references are refused first, then
// requests that might wait indefinitely are cancelled and polled ones reaped; only then can the
// wait for the last reference end and the memory be freed.
static void io_uring_teardown(struct io_uring_ctx *ctx)
{
	mutex_lock(&ctx->uring_lock);
	percpu_ref_kill(&ctx->refs);
	mutex_unlock(&ctx->uring_lock);
	io_uring_cancel_inflight(ctx, NULL);
	io_uring_cancel_timeouts(ctx);
	io_uring_cancel_polls(ctx);
	iopoll_reap_all(ctx);
	wait_for_completion(&ctx->refs_done);
	io_uring_free(ctx);
}

static __poll_t io_uring_file_poll(struct file *file, struct poll_table_struct *wait)
{
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	struct shared_rings *rings = ctx->shared_area;
	poll_wait(file, &ctx->cq_wait, wait);
	smp_rmb();
	__poll_t mask = 0;
	// Writable means that the submission ring has a free slot, measured from the kernel's own
	// position. The readable test uses the kernel's cq_posted in the same way, against the head
	// that the process moves.
	if (ring_read(&rings->sq_tail) - ctx->sq_consumed != ctx->sq_entries)
		mask |= EPOLLOUT | EPOLLWRNORM;
	if (ring_read(&rings->cq_head) != READ_ONCE(ctx->cq_posted))
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

static int io_uring_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	unsigned long long offset = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	unsigned long size = vma->vm_end - vma->vm_start;
	void *ptr;
	unsigned order;
	// The page offset selects the area. Both ring offsets lead to the same memory, so older
	// programs can map it twice and newer ones once, as IORING_FEAT_SINGLE_MMAP tells them. A
	// mapping may be shorter than the area, not longer.
	switch (offset) {
	case IORING_OFF_SQ_RING:
	case IORING_OFF_CQ_RING:
		ptr = ctx->shared_area;
		order = ctx->ring_order;
		break;
	case IORING_OFF_SQES:
		ptr = ctx->sqes;
		order = ctx->sqes_order;
		break;
	default:
		return -EINVAL;
	}
	if (size > (PAGE_SIZE << order))
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, virt_to_phys(ptr) >> PAGE_SHIFT, size, vma->vm_page_prot);
}

static int io_uring_file_flush(struct file *file, fl_owner_t id)
{
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	// Only a dying owner's requests are cancelled: a live one may close a duplicate.
	if (fatal_signal_pending(current) || (current->flags & PF_EXITING))
		io_uring_cancel_inflight(ctx, (struct files_struct *)id);
	return 0;
}

static int io_uring_file_release(struct inode *, struct file *file)
{
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	file->private_data = NULL;
	io_uring_teardown(ctx);
	return 0;
}

static int io_uring_file_fasync(int fd, struct file *file, int on)
{
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	return fasync_helper(fd, file, on, &ctx->fasync_list);
}

const struct file_operations io_uring_fops = {
	.poll = io_uring_file_poll,
	.mmap = io_uring_file_mmap,
	.flush = io_uring_file_flush,
	.release = io_uring_file_release,
	.fasync = io_uring_file_fasync,
};


// Gives the socket whose queue holds the registered files, or NULL for a file that is no ring.
// private_data is tested as well because release clears it.
struct sock *io_uring_get_socket(struct file *file)
{
	if (!io_uring_is_ring_file(file))
		return NULL;
	auto *ctx = (struct io_uring_ctx *)file->private_data;
	return ctx && ctx->ring_socket ? ctx->ring_socket->sk : NULL;
}
EXPORT_SYMBOL(io_uring_get_socket);

static int io_uring_alloc_rings(struct io_uring_ctx *ctx, struct io_uring_params *p)
{
	size_t array_off;
	size_t size = rings_size(p->sq_entries, p->cq_entries, &array_off);
	if (!array_off)
		return -EOVERFLOW;
	const gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY;
	// The allocation is rounded up to a power-of-two number of pages, physically contiguous, which
	// io_uring_file_mmap relies on when it maps the area from one starting address. Zeroing
	// matters too: the memory becomes visible to the process, and its heads and tails must start
	// at 0.
	ctx->ring_order = io_order_of(size);
	ctx->shared_area = (struct shared_rings *)__get_free_pages(gfp, ctx->ring_order);
	if (!ctx->shared_area)
		return -ENOMEM;
	struct shared_rings *rings = ctx->shared_area;
	ctx->sq_index_array = (u32 *)((char *)rings + array_off);
	// The masks and sizes are stored twice. The shared copies inform the process, which can
	// overwrite them; the kernel indexes with those in ctx.
	rings->sq_ring_mask = p->sq_entries - 1;
	rings->cq_ring_mask = p->cq_entries - 1;
	rings->sq_ring_entries = p->sq_entries;
	rings->cq_ring_entries = p->cq_entries;
	ctx->sq_mask = p->sq_entries - 1;
	ctx->cq_mask = p->cq_entries - 1;
	ctx->sq_entries = p->sq_entries;
	ctx->cq_entries = p->cq_entries;
	ctx->sqes_order = io_order_of((size_t)p->sq_entries * sizeof(struct io_uring_sqe));
	ctx->sqes = (struct io_uring_sqe *)__get_free_pages(gfp, ctx->sqes_order);
	if (!ctx->sqes) {
		free_pages((unsigned long)ctx->shared_area, ctx->ring_order);
		// Cleared so that the teardown after this failure does not free the pages again.
		ctx->shared_area = NULL;
		return -ENOMEM;
	}
	return 0;
}

static int io_uring_start_offload(struct io_uring_ctx *ctx, struct io_uring_params *p)
{
	// Keeps the mm structure but not its mappings: a ring that held the mappings could hold the
	// memory of an exited process. Whoever wants to read user memory later must first get a live
	// reference.
	mmgrab(current->mm);
	ctx->owner_mm = current->mm;
	int ret;
	if (ctx->setup_flags & IORING_SETUP_SQPOLL) {
		ret = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto err;
		ctx->sq_thread_idle = (u32)msecs_to_jiffies(p->sq_thread_idle);
		if (!ctx->sq_thread_idle)
			ctx->sq_thread_idle = HZ;
		if (ctx->setup_flags & IORING_SETUP_SQ_AFF) {
			unsigned cpu = p->sq_thread_cpu;
			ret = -EINVAL;
			if (cpu >= nr_cpu_ids || !cpu_online(cpu))
				goto err;
			ctx->sq_thread = kthread_create_on_cpu(sq_thread_main, ctx, cpu, "io_uring-sq");
		} else {
			ctx->sq_thread = kthread_create(sq_thread_main, ctx, "io_uring-sq");
		}
		if (IS_ERR(ctx->sq_thread)) {
			ret = (int)PTR_ERR(ctx->sq_thread);
			ctx->sq_thread = NULL;
			goto err;
		}
		wake_up_process(ctx->sq_thread);
	} else if (ctx->setup_flags & IORING_SETUP_SQ_AFF) {
		ret = -EINVAL;
		goto err;
	}
	{
		// A one-entry ring still needs a worker: 0 would read as the queue's default.
		int max_active = (int)min(ctx->sq_entries - 1, 2 * num_online_cpus());
		if (max_active < 1)
			max_active = 1;
		ret = -ENOMEM;
		ctx->async_wq[0] = alloc_workqueue("io_ring-wq", WQ_UNBOUND | WQ_FREEZABLE, max_active);
		if (!ctx->async_wq[0])
			goto err;
		ctx->async_wq[1] = alloc_workqueue("io_ring-write-wq", WQ_UNBOUND | WQ_FREEZABLE, 2);
		if (!ctx->async_wq[1])
			goto err;
	}
	return 0;
err:
	if (ctx->sq_thread) {
		wait_for_completion(&ctx->sq_thread_started);
		// Leaves the context as if nothing had been started. The pointers are cleared because the
		// caller goes on to io_uring_teardown, whose final step would otherwise release thread,
		// queues and mm again.
		kthread_park(ctx->sq_thread);
		kthread_stop(ctx->sq_thread);
		ctx->sq_thread = NULL;
	}
	for (auto &wq : ctx->async_wq) {
		if (wq)
			destroy_workqueue(wq);
		wq = NULL;
	}
	mmdrop(ctx->owner_mm);
	ctx->owner_mm = NULL;
	return ret;
}

static long io_uring_new_instance(u32 entries, struct io_uring_params *p, struct io_uring_params __user *up)
{
	if (!entries || entries > IORING_MAX_ENTRIES)
		return -EINVAL;
	// Powers of two let a mask replace a division. A request for 5 entries gives 8 submission and
	// 16 completion slots, and the process learns both numbers from the returned parameters.
	p->sq_entries = (u32)roundup_pow_of_two(entries);
	p->cq_entries = 2 * p->sq_entries;
	struct user_struct *user = get_uid(current_user());
	// Callers with CAP_IPC_LOCK are not charged. The answer is stored in the instance, so later
	// releases follow the decision made here even if the task's capabilities change.
	bool charge = !capable(CAP_IPC_LOCK);
	size_t ring_bytes = rings_size(p->sq_entries, p->cq_entries, NULL);
	unsigned long pages = (1UL << io_order_of(ring_bytes)) +
			      (1UL << io_order_of((size_t)p->sq_entries * sizeof(struct io_uring_sqe)));
	if (charge) {
		int ret = io_account_mem(user, pages);
		if (ret) {
			free_uid(user);
			return ret;
		}
	}
	auto *ctx = (struct io_uring_ctx *)kzalloc(sizeof(struct io_uring_ctx), GFP_KERNEL);
	if (!ctx || percpu_ref_init(&ctx->refs, io_ring_ctx_ref_free, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL)) {
		kfree(ctx);
		if (charge)
			io_unaccount_mem(user, pages);
		free_uid(user);
		return -ENOMEM;
	}
	// From here on failures go through io_uring_teardown, so locks, lists, wait queues and
	// completions are all set up before the first step that can fail.
	ctx->setup_flags = p->flags;
	init_waitqueue_head(&ctx->sqo_wait);
	init_waitqueue_head(&ctx->cq_wait);
	init_waitqueue_head(&ctx->wait);
	init_completion(&ctx->sq_thread_started);
	init_completion(&ctx->refs_done);
	mutex_init(&ctx->uring_lock);
	spin_lock_init(&ctx->cq_lock);
	spin_lock_init(&ctx->async_inflight_lock);
	INIT_LIST_HEAD(&ctx->deferred);
	INIT_LIST_HEAD(&ctx->timeouts);
	INIT_LIST_HEAD(&ctx->iopoll_list);
	INIT_LIST_HEAD(&ctx->poll_requests);
	INIT_LIST_HEAD(&ctx->inflight);
	for (auto &m : ctx->seq_merge) {
		spin_lock_init(&m.lock);
		atomic_set(&m.active, 0);
		INIT_LIST_HEAD(&m.list);
	}
	ctx->charge_memlock = charge;
	ctx->owner_user = user;
	ctx->compat = is_compat_task();
	ctx->owner_creds = get_cred(current_cred());
	long ret = io_uring_alloc_rings(ctx, p);
	if (ret) {
		// Nothing was charged for rings that do not exist: give the charge back here.
		if (charge)
			io_unaccount_mem(user, pages);
		ctx->charge_memlock = false;
		goto err;
	}
	ret = io_uring_start_offload(ctx, p);
	if (ret)
		goto err;
	// Tells the process where each word lies inside the mapping, so that it need not know the
	// kernel's structure. The index array's offset is computed, because it depends on the number
	// of completion slots.
	memset(&p->sq_off, 0, sizeof(p->sq_off));
	p->sq_off.head = __builtin_offsetof(struct shared_rings, sq_head);
	p->sq_off.tail = __builtin_offsetof(struct shared_rings, sq_tail);
	p->sq_off.ring_mask = __builtin_offsetof(struct shared_rings, sq_ring_mask);
	p->sq_off.ring_entries = __builtin_offsetof(struct shared_rings, sq_ring_entries);
	p->sq_off.flags = __builtin_offsetof(struct shared_rings, sq_flags);
	p->sq_off.dropped = __builtin_offsetof(struct shared_rings, sq_dropped);
	p->sq_off.array = (u32)((char *)ctx->sq_index_array - (char *)ctx->shared_area);
	memset(&p->cq_off, 0, sizeof(p->cq_off));
	p->cq_off.head = __builtin_offsetof(struct shared_rings, cq_head);
	p->cq_off.tail = __builtin_offsetof(struct shared_rings, cq_tail);
	p->cq_off.ring_mask = __builtin_offsetof(struct shared_rings, cq_ring_mask);
	p->cq_off.ring_entries = __builtin_offsetof(struct shared_rings, cq_ring_entries);
	p->cq_off.overflow = __builtin_offsetof(struct shared_rings, cq_overflow);
	p->cq_off.cqes = __builtin_offsetof(struct shared_rings, cqes);
	p->features = IORING_FEAT_SINGLE_MMAP;
	{
		// The descriptor is reserved, the parameters copied, and only then installed: a
		// copy that faults leaves no descriptor that another thread may already use.
		ret = sock_create_kern(current->nsproxy->net_ns, PF_UNIX, SOCK_RAW, 0, &ctx->ring_socket);
		if (ret) {
			ctx->ring_socket = NULL;
			goto err;
		}
		ctx->ring_socket->sk->sk_user_data = ctx;
		int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
		if (fd < 0) {
			ret = fd;
			goto err;
		}
		struct file *file = anon_inode_getfile("[io_uring]", &io_uring_fops, ctx, O_RDWR | O_CLOEXEC);
		if (IS_ERR(file)) {
			put_unused_fd((unsigned)fd);
			ret = PTR_ERR(file);
			goto err;
		}
		ctx->ring_file = file;
		ctx->ring_socket->file = file;
		if (copy_to_user(up, p, sizeof(*p))) {
			put_unused_fd((unsigned)fd);
			fput(file); // its release tears the instance down
			return -EFAULT;
		}
		// The last step that involves the instance: once installed, another thread can close the
		// descriptor and free ctx, so nothing after this line touches it.
		fd_install((unsigned)fd, file);
		return fd;
	}
err:
	io_uring_teardown(ctx);
	return ret;
}

static long io_uring_setup(u32 entries, struct io_uring_params __user *params)
{
	struct io_uring_params p;
	if (copy_from_user(&p, params, sizeof(p)))
		return -EFAULT;
	for (u32 word : p.resv)
		if (word)
			return -EINVAL;
	if (p.flags & ~(IORING_SETUP_IOPOLL | IORING_SETUP_SQPOLL | IORING_SETUP_SQ_AFF))
		return -EINVAL;
	return io_uring_new_instance(entries, &p, params);
}

static long io_uring_enter(unsigned fd, u32 to_submit, u32 min_complete, u32 flags, const void __user *sig,
			   size_t sigsz)
{
	if (flags & ~(IORING_ENTER_GETEVENTS | IORING_ENTER_SQ_WAKEUP))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = -EOPNOTSUPP;
	long submitted = 0;
	if (!io_uring_is_ring_file(f.file))
		goto out_fput;
	{
		auto *ctx = (struct io_uring_ctx *)f.file->private_data;
		ret = -ENXIO;
		// Fails while io_uring_register has the count killed as well as during teardown, so a call
		// to enter that meets a registration gets -ENXIO and does not wait.
		if (!percpu_ref_tryget_live(&ctx->refs))
			goto out_fput;
		ret = 0;
		if (ctx->setup_flags & IORING_SETUP_SQPOLL) {
			if (flags & IORING_ENTER_SQ_WAKEUP)
				wake_up(&ctx->sqo_wait);
			// With a polling thread the call consumes nothing itself. It reports the requested
			// number as submitted, and the thread takes the entries in its own time.
			submitted = to_submit;
		} else if (to_submit) {
			// Entries name buffers of the creator's address space, read with its rights.
			if (current->mm != ctx->owner_mm || current_cred() != ctx->owner_creds) {
				ret = -EPERM;
				goto out_ctx;
			}
			to_submit = min(to_submit, ctx->sq_entries);
			mutex_lock(&ctx->uring_lock);
			submitted = io_uring_submit_batch(ctx, to_submit, true, true);
			mutex_unlock(&ctx->uring_lock);
			// After a short submission the wait is skipped: the caller may have counted on
			// completions of entries that were not taken, and they would never come.
			if ((u32)submitted != to_submit)
				goto out_ctx;
		}
		if (flags & IORING_ENTER_GETEVENTS) {
			// The ring cannot show more unread results than it has slots, so a larger target could
			// not be reached.
			unsigned min = min(min_complete, ctx->cq_entries);
			if (ctx->setup_flags & IORING_SETUP_IOPOLL) {
				mutex_lock(&ctx->uring_lock);
				ret = iopoll_wait(ctx, min);
				mutex_unlock(&ctx->uring_lock);
			} else {
				ret = io_uring_wait_cq(ctx, min, sig, sigsz);
			}
		}
	out_ctx:
		percpu_ref_put(&ctx->refs);
	}
out_fput:
	fdput(f);
	// A count of submitted entries hides an error from the wait, because the caller must learn
	// that those entries are gone from the ring. The error is returned when nothing was submitted.
	return submitted ? submitted : ret;
}

static long io_uring_register(unsigned fd, unsigned opcode, void __user *arg, unsigned nr_args)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = -EOPNOTSUPP;
	if (io_uring_is_ring_file(f.file)) {
		auto *ctx = (struct io_uring_ctx *)f.file->private_data;
		mutex_lock(&ctx->uring_lock);
		if (percpu_ref_is_dying(&ctx->refs)) {
			ret = -ENXIO;
		} else {
			// Every submission and every request in progress ends first: the tables do
			// not change under them.
			percpu_ref_kill(&ctx->refs);
			// The lock is let go during the wait because io_uring_enter holds a reference while it
			// waits for this same lock; keeping it would block both. A second registration
			// arriving meanwhile finds the count dying and gets -ENXIO.
			mutex_unlock(&ctx->uring_lock);
			wait_for_completion(&ctx->refs_done);
			mutex_lock(&ctx->uring_lock);
			ret = io_uring_register_op(ctx, opcode, arg, nr_args);
			// The completion is reset before the count comes alive again, so that the next kill,
			// here or in teardown, waits for its own signal and not for this one.
			reinit_completion(&ctx->refs_done);
			percpu_ref_reinit(&ctx->refs);
		}
		mutex_unlock(&ctx->uring_lock);
	}
	fdput(f);
	return ret;
}

SYSCALL_DEFINE2(io_uring_setup, u32, entries, struct io_uring_params __user *, params)
{
	return io_uring_setup(entries, params);
}

SYSCALL_DEFINE6(io_uring_enter, unsigned int, fd, u32, to_submit, u32, min_complete, u32, flags,
		const sigset_t __user *, sig, size_t, sigsz)
{
	return io_uring_enter(fd, to_submit, min_complete, flags, sig, sigsz);
}

SYSCALL_DEFINE4(io_uring_register, unsigned int, fd, unsigned int, opcode, void __user *, arg, unsigned int,
		nr_args)
{
	return io_uring_register(fd, opcode, arg, nr_args);
}

// The records are the same in both ABIs; the 32-bit layouts of vectors, buffer
// descriptions and message headers follow from the instance's creator.
COMPAT_SYSCALL_DEFINE2(io_uring_setup, u32, entries, compat_uptr_t, params)
{
	return io_uring_setup(entries, (struct io_uring_params __user *)compat_ptr(params));
}

COMPAT_SYSCALL_DEFINE6(io_uring_enter, unsigned int, fd, u32, to_submit, u32, min_complete, u32, flags,
		       compat_uptr_t, sig, u32, sigsz)
{
	// The signal mask keeps its 32-bit layout here; io_uring_wait_cq asks is_compat_task and
	// chooses the matching reader.
	return io_uring_enter(fd, to_submit, min_complete, flags, compat_ptr(sig), sigsz);
}

COMPAT_SYSCALL_DEFINE4(io_uring_register, unsigned int, fd, unsigned int, opcode, compat_uptr_t, arg,
		       unsigned int, nr_args)
{
	return io_uring_register(fd, opcode, compat_ptr(arg), nr_args);
}

// Prepares the request cache during boot and passes its result on as the result of the initcall.
int io_uring_init(void) { return io_uring_req_cache_init(); }
fs_initcall(io_uring_init);
