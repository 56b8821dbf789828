// Requests of the I/O ring: each fetched entry becomes an io_kiocb, which is tried once
// without blocking in the submitter's context and, when it would block, handed to one of
// the instance's two workqueues. Drain and link flags order requests; polls sit on their
// file's wait queue and timeouts on a high-resolution timer until they fire. Every request
// ends with exactly one completion entry.
#include "io_uring_internal.h"

#include <ombri/bvec.h>
#include <ombri/compat.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/eventfd.h>
#include <ombri/fdtable.h>
#include <ombri/fs_struct.h>
#include <ombri/file.h>
#include <ombri/ioprio.h>
#include <ombri/ktime.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/net.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/poll.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/socket_calls.h>
#include <ombri/time64.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>

#define IO_POLL_EVENTS_MASK 0x27e7u
#define IO_POLL_RESULT_MASK 0x27ffu
#define IO_TIMEOUT_NEVER_SEC 9223372036LL

static struct kmem_cache *req_cachep;
static atomic_long_t requests_in_use;

int io_uring_req_cache_init(void)
{
	req_cachep = kmem_cache_create("io_kiocb", sizeof(struct io_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, NULL);
	return req_cachep ? 0 : -ENOMEM;
}

long io_uring_requests_in_use(void) { return atomic_long_read(&requests_in_use); }

static u32 io_completed_count(struct io_uring_ctx *ctx)
{
	return ctx->sq_dropped_total + ctx->cq_posted + (u32)atomic_read(&ctx->cq_overflow_total);
}

/* ---- allocation and release ---- */

static struct io_kiocb *io_alloc_req(struct io_uring_ctx *ctx, struct submit_batch *state)
{
	// A dying instance (registration or teardown in progress) takes no new requests.
	if (!percpu_ref_tryget_live(&ctx->refs))
		return NULL;
	constexpr gfp_t gfp = GFP_KERNEL | __GFP_NOWARN;
	struct io_kiocb *req = NULL;
	if (state && state->free_reqs) {
		req = state->reqs[state->cur_req++];
		state->free_reqs--;
	} else if (state) {
		size_t want = clamp_t(size_t, state->ios_left, 1, IO_BATCH_REQS);
		int got = kmem_cache_alloc_bulk(req_cachep, gfp, want, (void **)state->reqs);
		if (got > 0) {
			req = state->reqs[0];
			state->cur_req = 1;
			state->free_reqs = (unsigned)got - 1;
		}
	}
	if (!req)
		req = (struct io_kiocb *)kmem_cache_alloc(req_cachep, gfp);
	if (!req) {
		percpu_ref_put(&ctx->refs);
		return NULL;
	}
	memset(req, 0, sizeof(*req));
	req->ring = ctx;
	INIT_LIST_HEAD(&req->list);
	INIT_LIST_HEAD(&req->chain);
	INIT_LIST_HEAD(&req->async_entry);
	refcount_set(&req->refs, 2);
	atomic_long_inc(&requests_in_use);
	return req;
}

void io_uring_batch_start(struct submit_batch *state, unsigned entries)
{
	blk_start_plug(&state->plug);
	state->free_reqs = 0;
	state->cur_req = 0;
	state->file = NULL;
	state->fd = -1;
	state->has_refs = 0;
	state->used_refs = 0;
	state->ios_left = entries;
}

// The references a batch took for entries that did not come.
static void io_batch_put_file(struct submit_batch *state)
{
	if (!state->file)
		return;
	unsigned unused = state->has_refs - state->used_refs;
	if (unused)
		fput_many(state->file, unused);
	state->file = NULL;
}

void io_uring_batch_finish(struct submit_batch *state)
{
	blk_finish_plug(&state->plug);
	io_batch_put_file(state);
	if (state->free_reqs)
		kmem_cache_free_bulk(req_cachep, state->free_reqs, (void **)&state->reqs[state->cur_req]);
	state->free_reqs = 0;
}

// A descriptor's file: within a batch, the entries that name the same descriptor in a row
// share references taken in one step for every entry left.
static struct file *io_file_get(struct submit_batch *state, int fd)
{
	if (!state)
		return fget((unsigned)fd);
	if (state->file) {
		if (state->fd == fd && state->used_refs < state->has_refs) {
			state->used_refs++;
			return state->file;
		}
		io_batch_put_file(state);
	}
	unsigned refs = max(state->ios_left, 1u);
	state->file = fget_many((unsigned)fd, refs);
	if (!state->file)
		return NULL;
	state->fd = fd;
	state->has_refs = refs;
	state->used_refs = 1;
	return state->file;
}

static void io_put_request_final(struct io_kiocb *req)
{
	struct io_uring_ctx *ctx = req->ring;
	if (req->borrowed_fs) {
		struct fs_struct *fs = req->borrowed_fs;
		spin_lock(&fs->lock);
		bool last = !--fs->users;
		spin_unlock(&fs->lock);
		if (last)
			free_fs_struct(fs);
	}
	if (req->op.file && !(req->flags & IOREQ_FIXED_FILE))
		fput(req->op.file);
	kfree(req->sqe_copy);
	atomic_long_dec(&requests_in_use);
	kmem_cache_free(req_cachep, req);
	percpu_ref_put(&ctx->refs);
}

static void io_queue_async(struct io_uring_ctx *ctx, struct io_kiocb *req);

// The last reference of a request: a chain goes on with its next member, or, when it
// failed, every member left is cancelled. Never called under cq_lock for a request that
// may head a chain (cancelling members posts their completions).
static void io_uring_free_request(struct io_kiocb *req)
{
	if ((req->flags & IOREQ_LINK) && !list_empty(&req->chain)) {
		struct io_uring_ctx *ctx = req->ring;
		if (req->flags & IOREQ_FAIL_LINK) {
			while (!list_empty(&req->chain)) {
				struct io_kiocb *m = list_first_entry(&req->chain, struct io_kiocb, list);
				list_del_init(&m->list);
				io_uring_complete(ctx, m->user_data, -ECANCELED);
				io_put_request_final(m);
			}
		} else {
			struct io_kiocb *nxt = list_first_entry(&req->chain, struct io_kiocb, list);
			list_del_init(&nxt->list);
			list_splice_init(&req->chain, &nxt->chain);
			nxt->flags |= IOREQ_LINK | IOREQ_LINK_DONE;
			io_queue_async(ctx, nxt);
		}
	}
	io_put_request_final(req);
}

static void io_put_req(struct io_kiocb *req)
{
	if (refcount_dec_and_test(&req->refs))
		io_uring_free_request(req);
}

// Posts the request's completion and drops the completion reference.
static void io_req_done(struct io_kiocb *req, long res)
{
	io_uring_complete(req->ring, req->user_data, res);
	io_put_req(req);
}

// A request that failed before it was issued: its chain, if it heads one, is cancelled.
static void io_fail_req(struct io_kiocb *req, long err)
{
	io_uring_complete(req->ring, req->user_data, err);
	req->flags |= IOREQ_FAIL_LINK;
	io_uring_free_request(req);
}

static int io_copy_sqe(struct io_kiocb *req)
{
	if (req->sqe_copy)
		return 0;
	auto *copy = (struct io_uring_sqe *)kmalloc(sizeof(struct io_uring_sqe), GFP_KERNEL | __GFP_NOWARN);
	if (!copy)
		return -EAGAIN;
	memcpy(copy, req->submit.sqe, sizeof(*copy));
	req->sqe_copy = copy;
	req->submit.sqe = copy;
	return 0;
}

/* ---- reads and writes ---- */

static bool io_ring_iopoll(const struct io_uring_ctx *ctx) { return ctx->setup_flags & IORING_SETUP_IOPOLL; }

static void io_complete_rw(struct kiocb *kiocb, long res, long)
{
	struct io_kiocb *req = container_of(kiocb, struct io_kiocb, op.rw);
	if ((kiocb->ki_flags & IOCB_WRITE) && (req->flags & IOREQ_ISREG))
		sb_end_write(file_inode(kiocb->ki_filp)->i_sb);
	if ((req->flags & IOREQ_LINK) && res != (long)req->result)
		req->flags |= IOREQ_FAIL_LINK;
	io_req_done(req, res);
}

static void io_complete_rw_iopoll(struct kiocb *kiocb, long res, long)
{
	struct io_kiocb *req = container_of(kiocb, struct io_kiocb, op.rw);
	if ((kiocb->ki_flags & IOCB_WRITE) && (req->flags & IOREQ_ISREG))
		sb_end_write(file_inode(kiocb->ki_filp)->i_sb);
	if ((req->flags & IOREQ_LINK) && res != (long)req->result)
		req->flags |= IOREQ_FAIL_LINK;
	req->result = (u32)res;
	if (res != -EAGAIN) {
		smp_wmb();
		req->flags |= IOREQ_IOPOLL_DONE;
	}
}

static int io_prep_rw(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	const struct io_uring_sqe *sqe = s->sqe;
	struct io_uring_ctx *ctx = req->ring;
	struct kiocb *kiocb = &req->op.rw;
	struct file *file = kiocb->ki_filp;
	if (!file)
		return -EBADF;
	umode_t mode = file_inode(file)->i_mode;
	if (S_ISREG(mode))
		req->flags |= IOREQ_ISREG;
	if (force_nonblock) {
		req->fsize_limit = rlimit(RLIMIT_FSIZE);
		// Pipes, sockets and rings may block whatever the flags say: a worker runs them.
		if ((!S_ISBLK(mode) && !S_ISCHR(mode) && !S_ISREG(mode)) || io_uring_is_ring_file(file)) {
			req->flags |= IOREQ_MUST_PUNT;
			return -EAGAIN;
		}
	}
	kiocb->ki_pos = (loff_t)READ_ONCE(sqe->off);
	int flags = 0;
	if (file->f_flags & O_APPEND)
		flags |= IOCB_APPEND;
	if (file->f_flags & O_DIRECT)
		flags |= IOCB_DIRECT;
	if ((file->f_flags & O_DSYNC) || IS_SYNC(file->f_mapping->host))
		flags |= IOCB_DSYNC;
	if (file->f_flags & __O_SYNC)
		flags |= IOCB_SYNC;
	kiocb->ki_flags = flags;
	kiocb->ki_hint = 0;
	u16 ioprio = READ_ONCE(sqe->ioprio);
	if (ioprio) {
		int ret = ioprio_check_cap(ioprio);
		if (ret)
			return ret;
	}
	kiocb->ki_ioprio = ioprio;
	int ret = kiocb_set_rw_flags(kiocb, (int)READ_ONCE(sqe->rw_flags));
	if (ret)
		return ret;
	if ((kiocb->ki_flags & IOCB_NOWAIT) || (file->f_flags & O_NONBLOCK))
		req->flags |= IOREQ_NOWAIT;
	if (force_nonblock)
		kiocb->ki_flags |= IOCB_NOWAIT;
	if (io_ring_iopoll(ctx)) {
		if (!(kiocb->ki_flags & IOCB_DIRECT) || !file->f_op->iopoll)
			return -EOPNOTSUPP;
		kiocb->ki_flags |= IOCB_HIPRI;
		kiocb->ki_complete = io_complete_rw_iopoll;
		req->result = 0;
	} else {
		if (kiocb->ki_flags & IOCB_HIPRI)
			return -EINVAL;
		kiocb->ki_complete = io_complete_rw;
	}
	return 0;
}

static void io_rw_done(struct kiocb *kiocb, ssize_t ret)
{
	switch (ret) {
	case -EIOCBQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		// A request is not restarted: the process sees that it was interrupted.
		ret = -EINTR;
		[[fallthrough]];
	default:
		kiocb->ki_complete(kiocb, ret, 0);
	}
}

static ssize_t io_import_fixed(struct io_uring_ctx *ctx, int rw, const struct io_uring_sqe *sqe,
			       struct iov_iter *iter)
{
	if (!ctx->fixed_buffers)
		return -EFAULT;
	u16 index = READ_ONCE(sqe->buf_index);
	if (index >= ctx->fixed_buffer_count)
		return -EFAULT;
	struct fixed_buffer *buf = &ctx->fixed_buffers[index];
	u64 addr = READ_ONCE(sqe->addr);
	size_t len = READ_ONCE(sqe->len);
	if (addr + len < addr)
		return -EFAULT;
	if (addr < buf->start || addr + len > buf->start + buf->length)
		return -EFAULT;
	size_t offset = addr - buf->start;
	iov_iter_bvec(iter, rw, buf->segments, buf->segment_count, offset + len);
	if (offset) {
		const struct bio_vec *first = &buf->segments[0];
		if (offset <= first->bv_len) {
			iov_iter_advance(iter, offset);
		} else {
			// Every segment after the first is a whole page: no walk is needed.
			size_t beyond = offset - first->bv_len;
			unsigned long skip = 1 + (beyond >> PAGE_SHIFT);
			iter->bvec += skip;
			iter->nr_segs -= skip;
			iter->count -= offset;
			iter->iov_offset = beyond & ~PAGE_MASK;
		}
	}
	return (ssize_t)len;
}

static ssize_t io_import_buffers(struct io_kiocb *req, int rw, const struct sqe_submit *s, struct iovec **iovec,
				 struct iov_iter *iter)
{
	struct io_uring_ctx *ctx = req->ring;
	const struct io_uring_sqe *sqe = s->sqe;
	if (s->opcode == IORING_OP_READ_FIXED || s->opcode == IORING_OP_WRITE_FIXED) {
		ssize_t ret = io_import_fixed(ctx, rw, sqe, iter);
		*iovec = NULL;
		return ret;
	}
	if (!s->has_user)
		return -EFAULT;
	void __user *buf = (void __user *)(uintptr_t)READ_ONCE(sqe->addr);
	unsigned nr = READ_ONCE(sqe->len);
	if (ctx->compat)
		return compat_import_iovec(rw, (const struct compat_iovec __user *)buf, nr, UIO_FASTIOV, iovec, iter);
	return import_iovec(rw, (const struct iovec __user *)buf, nr, UIO_FASTIOV, iovec, iter);
}

// Files with only a plain read or write: one call per segment at the request's position.
static ssize_t io_uring_rw_loop(int rw, struct kiocb *kiocb, struct iov_iter *iter)
{
	if (kiocb->ki_flags & IOCB_HIPRI)
		return -EOPNOTSUPP;
	if (kiocb->ki_flags & IOCB_NOWAIT)
		return -EAGAIN;
	struct file *file = kiocb->ki_filp;
	ssize_t done = 0;
	while (iov_iter_count(iter)) {
		ssize_t n;
		size_t len;
		if (iov_iter_is_bvec(iter)) {
			const struct bio_vec *bv = iter->bvec;
			len = min_t(size_t, iov_iter_count(iter), bv->bv_len - iter->iov_offset);
			char *base = (char *)page_address(bv->bv_page) + bv->bv_offset + iter->iov_offset;
			n = rw == READ ? kernel_read(file, base, len, &kiocb->ki_pos)
				       : kernel_write(file, base, len, &kiocb->ki_pos);
		} else {
			const struct iovec *iov = iter->iov;
			len = min_t(size_t, iov_iter_count(iter), iov->iov_len - iter->iov_offset);
			char __user *base = (char __user *)iov->iov_base + iter->iov_offset;
			n = rw == READ ? file->f_op->read(file, base, len, &kiocb->ki_pos)
				       : file->f_op->write(file, base, len, &kiocb->ki_pos);
		}
		if (n < 0) {
			if (!done)
				done = n;
			break;
		}
		done += n;
		if ((size_t)n != len)
			break;
		iov_iter_advance(iter, (size_t)n);
	}
	return done;
}

static int io_uring_note_issue(struct io_kiocb *req);

// Under uring_lock: a request that starts where the last punted one of its direction on the
// same file ended (to page granularity) is marked to follow it, as long as the run stays
// within eight read-ahead windows of the file.
static void io_uring_note_sequential(struct io_kiocb *req, int dir, size_t len)
{
	struct seq_merge *m = &req->ring->seq_merge[dir];
	struct file *file = req->op.rw.ki_filp;
	loff_t pos = req->op.rw.ki_pos;
	unsigned long ra_pages = file->f_ra.ra_pages;
	size_t limit = ra_pages ? (size_t)ra_pages * 32768 : (size_t)4 << 20;
	if (m->last_file == file && pos >= (loff_t)(m->start & PAGE_MASK) &&
	    pos <= (loff_t)PAGE_ALIGN((u64)m->start + m->length) && m->length + len <= limit) {
		req->flags |= IOREQ_SEQ_PREV;
		m->length += len;
		return;
	}
	m->last_file = file;
	m->start = pos;
	m->length = len;
}

static int io_read(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	if (s->opcode == IORING_OP_READV && READ_ONCE(s->sqe->buf_index))
		return -EINVAL;
	int ret = io_prep_rw(req, s, force_nonblock);
	if (ret)
		return ret;
	struct kiocb *kiocb = &req->op.rw;
	struct file *file = kiocb->ki_filp;
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	ssize_t sret = io_import_buffers(req, READ, s, &iovec, &iter);
	if (sret < 0)
		return (int)sret;
	size_t expected = iov_iter_count(&iter);
	if (req->flags & IOREQ_LINK)
		req->result = (u32)expected;
	ret = rw_verify_area(READ, file, &kiocb->ki_pos, expected);
	if (!ret) {
		ssize_t n;
		if (file->f_op->read_iter)
			n = file->f_op->read_iter(kiocb, &iter);
		else if (file->f_op->read)
			n = io_uring_rw_loop(READ, kiocb, &iter);
		else
			n = -EINVAL;
		// A short read of a cached file may be a cache miss: the worker reads it all.
		if (force_nonblock && n > 0 && (size_t)n < expected && (req->flags & IOREQ_ISREG) &&
		    !(req->flags & IOREQ_NOWAIT))
			n = -EAGAIN;
		if (n == -EAGAIN) {
			if (force_nonblock && !s->needs_lock)
				io_uring_note_sequential(req, 0, expected);
			ret = -EAGAIN;
		} else {
			io_rw_done(kiocb, n);
		}
	}
	kfree(iovec);
	return ret;
}

static int io_write(struct io_kiocb *req, const struct sqe_submit *s, bool force_nonblock)
{
	if (s->opcode == IORING_OP_WRITEV && READ_ONCE(s->sqe->buf_index))
		return -EINVAL;
	int ret = io_prep_rw(req, s, force_nonblock);
	if (ret)
		return ret;
	struct kiocb *kiocb = &req->op.rw;
	struct file *file = kiocb->ki_filp;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	ssize_t sret = io_import_buffers(req, WRITE, s, &iovec, &iter);
	if (sret < 0)
		return (int)sret;
	size_t expected = iov_iter_count(&iter);
	if (req->flags & IOREQ_LINK)
		req->result = (u32)expected;
	if (force_nonblock && !(kiocb->ki_flags & IOCB_DIRECT)) {
		// A buffered write may wait for memory or locks: it always runs in a worker, also
		// on a file opened O_NONBLOCK (which a plain write would still carry out).
		req->flags |= IOREQ_MUST_PUNT;
		if (!s->needs_lock)
			io_uring_note_sequential(req, 1, expected);
		kfree(iovec);
		return -EAGAIN;
	}
	ret = rw_verify_area(WRITE, file, &kiocb->ki_pos, expected);
	if (!ret && !file->f_op->write_iter && !file->f_op->write)
		ret = -EINVAL;
	if (!ret) {
		if (req->flags & IOREQ_ISREG)
			sb_start_write(file_inode(file)->i_sb);
		kiocb->ki_flags |= IOCB_WRITE;
		struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
		if (!force_nonblock)
			fsize->rlim_cur = req->fsize_limit;
		ssize_t n = file->f_op->write_iter ? file->f_op->write_iter(kiocb, &iter)
						   : io_uring_rw_loop(WRITE, kiocb, &iter);
		if (!force_nonblock)
			fsize->rlim_cur = RLIM_INFINITY;
		if (n == -EAGAIN) {
			if (req->flags & IOREQ_ISREG)
				sb_end_write(file_inode(file)->i_sb);
			if (force_nonblock && !s->needs_lock)
				io_uring_note_sequential(req, 1, expected);
			ret = -EAGAIN;
		} else {
			io_rw_done(kiocb, n);
		}
	}
	kfree(iovec);
	return ret;
}

/* ---- syncs and messages ---- */

static int io_fsync(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool force_nonblock)
{
	u32 fsync_flags = READ_ONCE(sqe->fsync_flags);
	if (fsync_flags & ~IORING_FSYNC_DATASYNC)
		return -EINVAL;
	struct file *file = req->op.file;
	if (!file)
		return -EBADF;
	if (io_ring_iopoll(req->ring) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->buf_index))
		return -EINVAL;
	if (force_nonblock)
		return -EAGAIN;
	loff_t start = (loff_t)READ_ONCE(sqe->off);
	loff_t end = start + READ_ONCE(sqe->len);
	long ret = vfs_fsync_range(file, start, end > 0 ? end : LLONG_MAX, fsync_flags & IORING_FSYNC_DATASYNC);
	if (ret < 0 && (req->flags & IOREQ_LINK))
		req->flags |= IOREQ_FAIL_LINK;
	io_req_done(req, ret);
	return 0;
}

static int io_sync_file_range(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool force_nonblock)
{
	struct file *file = req->op.file;
	if (!file)
		return -EBADF;
	if (io_ring_iopoll(req->ring) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->buf_index))
		return -EINVAL;
	if (force_nonblock)
		return -EAGAIN;
	long ret = sync_file_range(file, (loff_t)READ_ONCE(sqe->off), READ_ONCE(sqe->len),
				   READ_ONCE(sqe->sync_range_flags));
	if (ret < 0 && (req->flags & IOREQ_LINK))
		req->flags |= IOREQ_FAIL_LINK;
	io_req_done(req, ret);
	return 0;
}

static int io_sendrecvmsg(struct io_kiocb *req, const struct io_uring_sqe *sqe, bool send, bool force_nonblock)
{
	struct io_uring_ctx *ctx = req->ring;
	if (io_ring_iopoll(ctx))
		return -EINVAL;
	int err = -ENOTSOCK;
	struct socket *sock = sock_from_file(req->op.file, &err);
	long ret = err;
	if (sock) {
		unsigned flags = READ_ONCE(sqe->msg_flags);
		if ((flags & MSG_DONTWAIT) || (req->op.file->f_flags & O_NONBLOCK))
			req->flags |= IOREQ_NOWAIT;
		if (force_nonblock)
			flags |= MSG_DONTWAIT;
		if (ctx->compat)
			flags |= MSG_CMSG_COMPAT;
		auto *msg = (struct user_msghdr __user *)(uintptr_t)READ_ONCE(sqe->addr);
		ret = !req->submit.has_user ? -EFAULT : send ? __sys_sendmsg_sock(sock, msg, flags) : __sys_recvmsg_sock(sock, msg, flags);
		if (force_nonblock && ret == -EAGAIN)
			return -EAGAIN;
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
	}
	// A failed message does not cancel the rest of its chain.
	io_req_done(req, ret);
	return 0;
}

/* ---- polls ---- */

struct io_poll_table {
	struct poll_table_struct pt;
	struct io_kiocb *req;
	bool queued;
	int error;
};

static void io_poll_complete_locked(struct io_kiocb *req, __poll_t mask)
{
	struct io_uring_ctx *ctx = req->ring;
	list_del_init(&req->list);
	req->op.poll.poll_done = true;
	io_uring_post_cqe(ctx, req->user_data, (long)(mask & IO_POLL_RESULT_MASK));
	io_uring_commit_cq(ctx);
}

static void io_poll_retry(struct work_struct *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_uring_ctx *ctx = req->ring;
	struct io_poll_state *poll = &req->op.poll;
	const struct cred *old = override_creds(ctx->owner_creds);
	for (;;) {
		__poll_t mask = 0;
		if (!READ_ONCE(poll->poll_aborted)) {
			struct poll_table_struct pt = {};
			pt._key = poll->events;
			mask = vfs_poll(poll->file, &pt) & poll->events;
		}
		spin_lock_irq(&ctx->cq_lock);
		if (!mask && !poll->poll_aborted) {
			add_wait_queue(poll->head, &poll->wait);
			// Once queued, a wake-up may complete and free the request: it is held
			// until the look below is done.
			refcount_inc(&req->refs);
			spin_unlock_irq(&ctx->cq_lock);
			// An event that came between the poll above and the re-arm woke nobody: look
			// once more, and take the entry back if it is still ours.
			struct poll_table_struct pt = {};
			pt._key = poll->events;
			bool ours = false;
			if (vfs_poll(poll->file, &pt) & poll->events) {
				spin_lock_irq(&ctx->cq_lock);
				struct wait_queue_head *head = smp_load_acquire(&poll->head);
				if (head) {
					spin_lock(&head->lock);
					ours = !list_empty(&poll->wait.entry) && !poll->poll_aborted;
					if (ours)
						list_del_init(&poll->wait.entry);
					spin_unlock(&head->lock);
				}
				spin_unlock_irq(&ctx->cq_lock);
			}
			if (!ours) {
				revert_creds(old);
				io_put_req(req);
				return;
			}
			refcount_dec(&req->refs);
			continue;
		}
		io_poll_complete_locked(req, mask);
		spin_unlock_irq(&ctx->cq_lock);
		io_uring_wake_waiters(ctx);
		revert_creds(old);
		io_put_req(req);
		return;
	}
}

static int io_poll_wake(struct wait_queue_entry *wait, unsigned, int, void *key)
{
	struct io_poll_state *poll = container_of(wait, struct io_poll_state, wait);
	struct io_kiocb *req = container_of(poll, struct io_kiocb, op.poll);
	struct io_uring_ctx *ctx = req->ring;
	__poll_t mask = key_to_poll(key);
	if (mask && !(mask & poll->events))
		return 0;
	list_del_init(&poll->wait.entry);
	unsigned long flags;
	// The wait queue's lock is held: cq_lock may only be tried. An eventfd signalled from
	// inside another counter's wake-up is refused, so that case goes to the worker too.
	if (mask && !(ctx->event_fd && eventfd_signal_count()) && spin_trylock_irqsave(&ctx->cq_lock, flags)) {
		io_poll_complete_locked(req, mask);
		spin_unlock_irqrestore(&ctx->cq_lock, flags);
		io_uring_wake_waiters(ctx);
		io_put_req(req);
		return 1;
	}
	if (mask & POLLFREE) {
		// The queue is freed once this wake-up returns: neither the worker nor a
		// cancellation may touch it again, and the worker completes the poll as cancelled.
		WRITE_ONCE(poll->poll_aborted, true);
		smp_store_release(&poll->head, (struct wait_queue_head *)NULL);
	}
	queue_work(ctx->async_wq[0], &req->work);
	return 1;
}

static void io_poll_queue_proc(struct file *, struct wait_queue_head *head, struct poll_table_struct *p)
{
	struct io_poll_table *pt = container_of(p, struct io_poll_table, pt);
	struct io_poll_state *poll = &pt->req->op.poll;
	// One wait queue per request.
	if (unlikely(pt->queued)) {
		pt->error = -EINVAL;
		return;
	}
	pt->queued = true;
	pt->error = 0;
	poll->head = head;
	add_wait_queue(head, &poll->wait);
}

static int io_poll_add(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_uring_ctx *ctx = req->ring;
	struct io_poll_state *poll = &req->op.poll;
	if (io_ring_iopoll(ctx) || READ_ONCE(sqe->addr) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->off) ||
	    READ_ONCE(sqe->len) || READ_ONCE(sqe->buf_index))
		return -EINVAL;
	if (!poll->file)
		return -EBADF;
	INIT_WORK(&req->work, io_poll_retry);
	poll->events = ((__poll_t)READ_ONCE(sqe->poll_events) & IO_POLL_EVENTS_MASK) | EPOLLERR | EPOLLHUP;
	poll->head = NULL;
	poll->poll_done = false;
	poll->poll_aborted = false;
	INIT_LIST_HEAD(&poll->wait.entry);
	init_waitqueue_func_entry(&poll->wait, io_poll_wake);
	struct io_poll_table ipt;
	ipt.pt._qproc = io_poll_queue_proc;
	ipt.pt._key = poll->events;
	ipt.req = req;
	ipt.queued = false;
	ipt.error = -EINVAL; // no wait queue at all: only an event ready now can complete it
	__poll_t mask = vfs_poll(poll->file, &ipt.pt) & poll->events;
	spin_lock_irq(&ctx->cq_lock);
	if (likely(ipt.queued)) {
		// A queue that announced its end took the entry off and forgot itself.
		struct wait_queue_head *head = smp_load_acquire(&poll->head);
		if (head)
			spin_lock(&head->lock);
		if (!head || list_empty(&poll->wait.entry)) {
			// Woken already: the wake-up or its worker finishes the request.
			if (ipt.error)
				poll->poll_aborted = true;
			ipt.error = 0;
			mask = 0;
		}
		if (mask || ipt.error)
			list_del_init(&poll->wait.entry);
		else if (!poll->poll_done)
			list_add_tail(&req->list, &ctx->poll_requests);
		if (head)
			spin_unlock(&head->lock);
	} else if (mask) {
		// A file that names no wait queue but is ready completes once, with its events;
		// reporting the arm error as well would complete the request twice.
		ipt.error = 0;
	}
	if (mask)
		io_poll_complete_locked(req, mask);
	spin_unlock_irq(&ctx->cq_lock);
	if (mask) {
		io_uring_wake_waiters(ctx);
		io_put_req(req);
	}
	return ipt.error;
}

// Under cq_lock: the poll completes with 0 from its worker.
static void io_uring_poll_cancel(struct io_kiocb *req)
{
	struct io_poll_state *poll = &req->op.poll;
	// A queue that announced its end has no entry of ours and no lock to take.
	struct wait_queue_head *head = smp_load_acquire(&poll->head);
	if (head)
		spin_lock(&head->lock);
	WRITE_ONCE(poll->poll_aborted, true);
	if (head && !list_empty(&poll->wait.entry)) {
		list_del_init(&poll->wait.entry);
		queue_work(req->ring->async_wq[0], &req->work);
	}
	if (head)
		spin_unlock(&head->lock);
	list_del_init(&req->list);
}

static int io_poll_remove(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_uring_ctx *ctx = req->ring;
	if (io_ring_iopoll(ctx) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->off) || READ_ONCE(sqe->len) ||
	    READ_ONCE(sqe->buf_index) || READ_ONCE(sqe->poll_events))
		return -EINVAL;
	u64 target = READ_ONCE(sqe->addr);
	long ret = -ENOENT;
	spin_lock_irq(&ctx->cq_lock);
	struct io_kiocb *p;
	list_for_each_entry(p, &ctx->poll_requests, list) {
		if (p->user_data == target) {
			io_uring_poll_cancel(p);
			ret = 0;
			break;
		}
	}
	spin_unlock_irq(&ctx->cq_lock);
	io_req_done(req, ret);
	return 0;
}

void io_uring_cancel_polls(struct io_uring_ctx *ctx)
{
	spin_lock_irq(&ctx->cq_lock);
	while (!list_empty(&ctx->poll_requests))
		io_uring_poll_cancel(list_first_entry(&ctx->poll_requests, struct io_kiocb, list));
	spin_unlock_irq(&ctx->cq_lock);
}

/* ---- timeouts ---- */

static enum hrtimer_restart io_uring_timeout_fire(struct hrtimer *timer)
{
	struct io_kiocb *req = container_of(timer, struct io_kiocb, op.timeout.timer);
	struct io_uring_ctx *ctx = req->ring;
	atomic_inc(&ctx->timeouts_fired);
	unsigned long flags;
	spin_lock_irqsave(&ctx->cq_lock, flags);
	// Its completion moves the count the earlier count timeouts wait for.
	for (struct io_kiocb *prev = list_prev_entry(req, list); &prev->list != &ctx->timeouts;
	     prev = list_prev_entry(prev, list))
		prev->sequence++;
	list_del_init(&req->list);
	io_uring_post_cqe(ctx, req->user_data, -ETIME);
	io_uring_commit_cq(ctx);
	spin_unlock_irqrestore(&ctx->cq_lock, flags);
	io_uring_wake_waiters(ctx);
	io_put_req(req);
	return HRTIMER_NORESTART;
}

// Under cq_lock. A timeout has no chain (its entry may carry no flags), so freeing it here
// posts nothing more.
static bool io_uring_kill_timeout(struct io_kiocb *req)
{
	struct io_uring_ctx *ctx = req->ring;
	if (hrtimer_try_to_cancel(&req->op.timeout.timer) == -1)
		return false; // firing now: the callback completes it
	atomic_inc(&ctx->timeouts_fired);
	list_del_init(&req->list);
	io_uring_post_cqe(ctx, req->user_data, 0);
	io_put_req(req);
	return true;
}

void io_uring_flush_count_timeouts(struct io_uring_ctx *ctx)
{
	while (!list_empty(&ctx->timeouts)) {
		struct io_kiocb *req = list_first_entry(&ctx->timeouts, struct io_kiocb, list);
		if (req->flags & IOREQ_TIMEOUT_NOSEQ)
			break;
		if (req->sequence != io_completed_count(ctx))
			break;
		if (!io_uring_kill_timeout(req))
			break;
	}
}

void io_uring_cancel_timeouts(struct io_uring_ctx *ctx)
{
	spin_lock_irq(&ctx->cq_lock);
	struct io_kiocb *req, *tmp;
	list_for_each_entry_safe(req, tmp, &ctx->timeouts, list)
		io_uring_kill_timeout(req);
	io_uring_commit_cq(ctx);
	spin_unlock_irq(&ctx->cq_lock);
	io_uring_wake_waiters(ctx);
}

static int io_timeout(struct io_kiocb *req, const struct sqe_submit *s)
{
	const struct io_uring_sqe *sqe = s->sqe;
	struct io_uring_ctx *ctx = req->ring;
	if (io_ring_iopoll(ctx) || READ_ONCE(sqe->flags) || READ_ONCE(sqe->ioprio) || READ_ONCE(sqe->buf_index) ||
	    READ_ONCE(sqe->timeout_flags) || READ_ONCE(sqe->len) != 1)
		return -EINVAL;
	if (!s->has_user)
		return -EFAULT;
	struct timespec64 ts;
	if (get_timespec64(&ts, (const struct __kernel_timespec __user *)(uintptr_t)READ_ONCE(sqe->addr)))
		return -EFAULT;
	req->flags |= IOREQ_TIMEOUT;
	u32 count = (u32)READ_ONCE(sqe->off);
	req->result = count;
	hrtimer_init(&req->op.timeout.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	req->op.timeout.timer.function = io_uring_timeout_fire;
	spin_lock_irq(&ctx->cq_lock);
	if (!count) {
		req->flags |= IOREQ_TIMEOUT_NOSEQ;
		list_add_tail(&req->list, &ctx->timeouts);
	} else {
		req->sequence = ctx->sq_consumed + count - 1;
		// Sorted by the completion count each waits for; the walk starts at the tail,
		// where a new timeout usually belongs.
		struct io_kiocb *pos;
		u32 passed = 0;
		list_for_each_entry_reverse(pos, &ctx->timeouts, list) {
			if (pos->flags & IOREQ_TIMEOUT_NOSEQ)
				continue;
			u32 h = pos->sequence - pos->result + 1;
			u64 target = (u64)(u32)(h + pos->result - 1);
			u64 t = (u64)(u32)(ctx->sq_consumed + count - 1);
			if (h > ctx->sq_consumed)
				t += 0xffffffffULL; // the counter wrapped
			if (t > target)
				break;
			pos->sequence++;
			passed++;
		}
		req->sequence -= passed;
		list_add(&req->list, &pos->list);
	}
	if (ts.tv_sec < IO_TIMEOUT_NEVER_SEC)
		hrtimer_start_range_ns(&req->op.timeout.timer, timespec64_to_ktime(ts), 0, HRTIMER_MODE_REL);
	spin_unlock_irq(&ctx->cq_lock);
	return 0;
}

/* ---- execution ---- */

static int io_uring_execute(struct io_kiocb *req, struct sqe_submit *s, bool force_nonblock)
{
	struct io_uring_ctx *ctx = req->ring;
	if (s->index >= ctx->sq_entries)
		return -EINVAL;
	int ret;
	switch (s->opcode) {
	case IORING_OP_NOP:
		if (io_ring_iopoll(ctx))
			return -EINVAL;
		io_req_done(req, 0);
		return 0;
	case IORING_OP_READV:
	case IORING_OP_READ_FIXED:
		ret = io_read(req, s, force_nonblock);
		break;
	case IORING_OP_WRITEV:
	case IORING_OP_WRITE_FIXED:
		ret = io_write(req, s, force_nonblock);
		break;
	case IORING_OP_FSYNC:
		return io_fsync(req, s->sqe, force_nonblock);
	case IORING_OP_POLL_ADD:
		return io_poll_add(req, s->sqe);
	case IORING_OP_POLL_REMOVE:
		return io_poll_remove(req, s->sqe);
	case IORING_OP_SYNC_FILE_RANGE:
		return io_sync_file_range(req, s->sqe, force_nonblock);
	case IORING_OP_SENDMSG:
	case IORING_OP_RECVMSG:
		return io_sendrecvmsg(req, s->sqe, s->opcode == IORING_OP_SENDMSG, force_nonblock);
	case IORING_OP_TIMEOUT:
		return io_timeout(req, s);
	default:
		return -EINVAL;
	}
	if (ret)
		return ret;
	if (io_ring_iopoll(ctx))
		return io_uring_note_issue(req);
	return 0;
}

// An issued polled request waits on iopoll_list until a reap finds it done.
static int io_uring_note_issue(struct io_kiocb *req)
{
	struct io_uring_ctx *ctx = req->ring;
	if ((int)req->result == -EAGAIN && !(req->flags & IOREQ_IOPOLL_DONE))
		return -EAGAIN;
	bool lock = req->submit.needs_lock;
	if (lock)
		mutex_lock(&ctx->uring_lock);
	if (list_empty(&ctx->iopoll_list)) {
		ctx->iopoll_multi_file = false;
	} else if (!ctx->iopoll_multi_file) {
		struct io_kiocb *first = list_first_entry(&ctx->iopoll_list, struct io_kiocb, list);
		if (first->op.rw.ki_filp != req->op.rw.ki_filp)
			ctx->iopoll_multi_file = true;
	}
	if (req->flags & IOREQ_IOPOLL_DONE)
		list_add(&req->list, &ctx->iopoll_list);
	else
		list_add_tail(&req->list, &ctx->iopoll_list);
	if (lock)
		mutex_unlock(&ctx->uring_lock);
	return 0;
}

int iopoll_poll_once(struct io_uring_ctx *ctx, unsigned *events, unsigned min)
{
	bool spin = !ctx->iopoll_multi_file && *events < min;
	LIST_HEAD(done);
	int ret = 0;
	struct io_kiocb *req, *tmp;
	list_for_each_entry_safe(req, tmp, &ctx->iopoll_list, list) {
		if (req->flags & IOREQ_IOPOLL_DONE) {
			smp_rmb();
			list_move_tail(&req->list, &done);
			continue;
		}
		if (!list_empty(&done))
			break;
		struct kiocb *kiocb = &req->op.rw;
		ret = kiocb->ki_filp->f_op->iopoll(kiocb, spin);
		if (ret < 0)
			break;
		if (ret && spin)
			spin = false;
		ret = 0;
	}
	if (list_empty(&done))
		return ret;
	spin_lock_irq(&ctx->cq_lock);
	list_for_each_entry(req, &done, list) {
		io_uring_post_cqe(ctx, req->user_data, (long)(int)req->result);
		(*events)++;
	}
	io_uring_commit_cq(ctx);
	spin_unlock_irq(&ctx->cq_lock);
	io_uring_wake_waiters(ctx);
	while (!list_empty(&done)) {
		req = list_first_entry(&done, struct io_kiocb, list);
		list_del_init(&req->list);
		io_put_req(req);
	}
	return ret;
}

/* ---- workers ---- */

// The merge list a punted request's worker serves: reads and writes, unless the request was
// released from drain or started by its chain (those run alone).
static struct seq_merge *io_merge_list(struct io_kiocb *req)
{
	if (req->flags & (IOREQ_DRAINED | IOREQ_LINK_DONE))
		return NULL;
	switch (req->submit.opcode) {
	case IORING_OP_READV:
	case IORING_OP_READ_FIXED:
		return &req->ring->seq_merge[0];
	case IORING_OP_WRITEV:
	case IORING_OP_WRITE_FIXED:
		return &req->ring->seq_merge[1];
	default:
		return NULL;
	}
}

// What a worker keeps between the requests it runs: the owner's address space once
// borrowed, and its own file-system context while a request's is in place.
struct io_worker_state {
	struct mm_struct *mm;
	struct fs_struct *own_fs;
};

static void io_worker_set_fs(struct fs_struct *fs)
{
	task_lock(current);
	current->fs = fs;
	task_unlock(current);
}

static void io_worker_run(struct io_kiocb *req, struct io_worker_state *ws)
{
	struct io_uring_ctx *ctx = req->ring;
	struct sqe_submit *s = &req->submit;
	long ret = 0;
	req->flags &= ~IOREQ_SEQ_PREV;
	io_worker_set_fs(req->borrowed_fs ? req->borrowed_fs : ws->own_fs);
	if (s->opcode != IORING_OP_READ_FIXED && s->opcode != IORING_OP_WRITE_FIXED && !ws->mm) {
		if (io_mm_get_live(ctx->owner_mm)) {
			use_mm(ctx->owner_mm);
			ws->mm = ctx->owner_mm;
		} else {
			ret = -EFAULT;
		}
	}
	if (!ret) {
		s->has_user = ws->mm != NULL;
		s->needs_lock = true;
		WRITE_ONCE(req->worker, current);
		smp_mb();
		for (;;) {
			// Checked before every try: a cancelled request never starts again.
			if (READ_ONCE(req->flags) & IOREQ_CANCEL) {
				ret = -ECANCELED;
				break;
			}
			ret = io_uring_execute(req, s, false);
			if (ret != -EAGAIN)
				break;
			// A read of an empty non-blocking pipe or socket answers EAGAIN on every try:
			// the caller asked not to wait, so that is the answer.
			if (req->flags & IOREQ_NOWAIT)
				break;
			cond_resched();
		}
	}
	unsigned long flags;
	spin_lock_irqsave(&ctx->async_inflight_lock, flags);
	list_del_init(&req->async_entry);
	WRITE_ONCE(req->worker, (struct task_struct *)NULL);
	spin_unlock_irqrestore(&ctx->async_inflight_lock, flags);
	// A cancellation's SIGINT is for this request only, not for the worker's next one.
	flush_signals(current);
	io_put_req(req);
	if (ret)
		io_req_done(req, ret);
}

// The next request piggy-backed on this worker, or none; a worker whose count reaches 0
// looks once more, since a submitter may have appended just before.
static struct io_kiocb *io_merge_next(struct seq_merge *m, struct list_head *mine)
{
	if (list_empty(mine)) {
		spin_lock_irq(&m->lock);
		list_splice_init(&m->list, mine);
		spin_unlock_irq(&m->lock);
	}
	if (list_empty(mine)) {
		if (!atomic_dec_and_test(&m->active))
			return NULL;
		spin_lock_irq(&m->lock);
		if (!list_empty(&m->list)) {
			atomic_inc(&m->active);
			list_splice_init(&m->list, mine);
		}
		spin_unlock_irq(&m->lock);
		if (list_empty(mine))
			return NULL;
	}
	struct io_kiocb *req = list_first_entry(mine, struct io_kiocb, list);
	list_del_init(&req->list);
	return req;
}

static void io_uring_async_worker(struct work_struct *work)
{
	struct io_kiocb *req = container_of(work, struct io_kiocb, work);
	struct io_uring_ctx *ctx = req->ring;
	const struct cred *old_creds = override_creds(ctx->owner_creds);
	allow_signal(SIGINT);
	struct io_worker_state ws = {NULL, current->fs};
	struct seq_merge *m = io_merge_list(req);
	LIST_HEAD(mine);
	do {
		io_worker_run(req, &ws);
	} while (m && (req = io_merge_next(m, &mine)) != NULL);
	disallow_signal(SIGINT);
	io_worker_set_fs(ws.own_fs);
	if (ws.mm) {
		unuse_mm(ws.mm);
		mmput(ws.mm);
	}
	revert_creds(old_creds);
}

static void io_add_inflight(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->async_inflight_lock, flags);
	// Whatever is handed on once teardown began (released from drain, a chain's next
	// member) must not start: nothing would stop it afterwards.
	if (ctx->cancel_all)
		req->flags |= IOREQ_CANCEL;
	list_add_tail(&req->async_entry, &ctx->inflight);
	req->worker = NULL;
	spin_unlock_irqrestore(&ctx->async_inflight_lock, flags);
}

static void io_queue_work(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	INIT_WORK(&req->work, io_uring_async_worker);
	u8 op = req->submit.opcode;
	bool buffered_write = (op == IORING_OP_WRITEV || op == IORING_OP_WRITE_FIXED) && req->op.file &&
			      !(req->op.file->f_flags & O_DIRECT);
	queue_work(ctx->async_wq[buffered_write ? 1 : 0], &req->work);
}

static void io_queue_async(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	io_add_inflight(ctx, req);
	io_queue_work(ctx, req);
}

// A punted read or write that follows the previous one goes to the worker running that
// one, if a worker of its direction still runs; otherwise it gets a worker of its own.
static void io_punt(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	struct seq_merge *m = io_merge_list(req);
	if (!m) {
		io_queue_async(ctx, req);
		return;
	}
	if ((req->flags & IOREQ_SEQ_PREV) && atomic_read(&m->active)) {
		io_add_inflight(ctx, req);
		spin_lock_irq(&m->lock);
		list_add_tail(&req->list, &m->list);
		spin_unlock_irq(&m->lock);
		smp_mb();
		if (atomic_read(&m->active))
			return;
		// Every worker left meanwhile; one that looked last may have taken it all the
		// same, and may have finished it: it is looked for, not touched.
		bool mine = false;
		spin_lock_irq(&m->lock);
		struct io_kiocb *p;
		list_for_each_entry(p, &m->list, list) {
			if (p == req) {
				mine = true;
				break;
			}
		}
		if (mine)
			list_del_init(&req->list);
		spin_unlock_irq(&m->lock);
		if (!mine)
			return;
		atomic_inc(&m->active);
		io_queue_work(ctx, req);
		return;
	}
	atomic_inc(&m->active);
	io_queue_async(ctx, req);
}

void io_uring_cancel_inflight(struct io_uring_ctx *ctx, struct files_struct *files)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->async_inflight_lock, flags);
	if (!files)
		ctx->cancel_all = true;
	struct io_kiocb *req;
	list_for_each_entry(req, &ctx->inflight, async_entry) {
		if (files && req->owner_files != files)
			continue;
		WRITE_ONCE(req->flags, req->flags | IOREQ_CANCEL);
		smp_mb(); // the mark is seen before the worker is interrupted
		struct task_struct *worker = READ_ONCE(req->worker);
		// Interrupts a blocking wait of the request that runs now.
		if (worker)
			send_sig(SIGINT, worker, 1);
	}
	spin_unlock_irqrestore(&ctx->async_inflight_lock, flags);
}

static void io_uring_issue(struct io_kiocb *req)
{
	int ret = io_uring_execute(req, &req->submit, true);
	if (ret == -EAGAIN && (!(req->flags & IOREQ_NOWAIT) || (req->flags & IOREQ_MUST_PUNT))) {
		ret = io_copy_sqe(req);
		if (!ret) {
			io_punt(req->ring, req);
			return;
		}
	}
	io_put_req(req);
	if (ret) {
		if (req->flags & IOREQ_LINK)
			req->flags |= IOREQ_FAIL_LINK;
		io_req_done(req, ret);
	}
}

/* ---- ordering ---- */

static bool io_must_wait(struct io_uring_ctx *ctx, const struct io_kiocb *req)
{
	if ((req->flags & (IOREQ_DRAIN | IOREQ_DRAINED)) == IOREQ_DRAIN && req->sequence != io_completed_count(ctx))
		return true;
	return !list_empty(&ctx->deferred);
}

// 1: deferred; 0: issue now; or an error.
static int io_uring_defer(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	if (!io_must_wait(ctx, req))
		return 0;
	int ret = io_copy_sqe(req);
	if (ret)
		return ret;
	spin_lock_irq(&ctx->cq_lock);
	if (!io_must_wait(ctx, req)) {
		spin_unlock_irq(&ctx->cq_lock);
		return 0;
	}
	list_add_tail(&req->list, &ctx->deferred);
	spin_unlock_irq(&ctx->cq_lock);
	return 1;
}

void io_uring_release_deferred(struct io_uring_ctx *ctx)
{
	while (!list_empty(&ctx->deferred)) {
		struct io_kiocb *req = list_first_entry(&ctx->deferred, struct io_kiocb, list);
		if ((req->flags & IOREQ_DRAIN) && req->sequence != io_completed_count(ctx))
			break;
		list_del_init(&req->list);
		if (req->flags & IOREQ_SHADOW_DRAIN) {
			io_put_request_final(req);
			continue;
		}
		req->flags |= IOREQ_DRAINED;
		io_queue_async(ctx, req);
	}
}

static void io_queue_req(struct io_uring_ctx *ctx, struct io_kiocb *req)
{
	int ret = io_uring_defer(ctx, req);
	if (ret == 1)
		return;
	if (ret < 0) {
		io_fail_req(req, ret);
		return;
	}
	io_uring_issue(req);
}

struct io_kiocb *io_uring_drain_placeholder(struct io_uring_ctx *ctx, struct io_kiocb *placeholder, u32 sequence)
{
	if (!placeholder) {
		placeholder = io_alloc_req(ctx, NULL);
		if (!placeholder)
			return NULL; // the chain goes on without one
		refcount_set(&placeholder->refs, 1);
		placeholder->flags = IOREQ_DRAIN | IOREQ_SHADOW_DRAIN;
	}
	placeholder->sequence = sequence;
	return placeholder;
}

void io_uring_queue_chain(struct io_uring_ctx *ctx, struct io_kiocb *head, struct io_kiocb *placeholder)
{
	if (!placeholder) {
		io_queue_req(ctx, head);
		return;
	}
	head->flags |= IOREQ_DRAIN;
	int ret = io_uring_defer(ctx, head);
	if (ret < 0) {
		io_fail_req(head, ret);
		io_put_request_final(placeholder);
		return;
	}
	// Later requests wait behind the whole chain.
	spin_lock_irq(&ctx->cq_lock);
	list_add_tail(&placeholder->list, &ctx->deferred);
	spin_unlock_irq(&ctx->cq_lock);
	if (!ret)
		io_uring_issue(head);
}

/* ---- submission ---- */

static bool io_op_needs_file(u8 opcode)
{
	switch (opcode) {
	case IORING_OP_READV:
	case IORING_OP_WRITEV:
	case IORING_OP_FSYNC:
	case IORING_OP_READ_FIXED:
	case IORING_OP_WRITE_FIXED:
	case IORING_OP_POLL_ADD:
	case IORING_OP_SYNC_FILE_RANGE:
	case IORING_OP_SENDMSG:
	case IORING_OP_RECVMSG:
		return true;
	default:
		// NOP, POLL_REMOVE, TIMEOUT, and opcodes this system does not know (refused when run)
		return false;
	}
}

static int io_req_set_file(struct io_uring_ctx *ctx, const struct sqe_submit *s, struct submit_batch *state,
			   struct io_kiocb *req, u8 flags)
{
	if (!io_op_needs_file(s->opcode))
		return 0;
	int fd = READ_ONCE(s->sqe->fd);
	if (flags & IOSQE_FIXED_FILE) {
		if (!ctx->fixed_files || (unsigned)fd >= ctx->fixed_file_count)
			return -EBADF;
		req->op.file = ctx->fixed_files[fd];
		req->flags |= IOREQ_FIXED_FILE;
		return 0;
	}
	if (s->needs_fixed_file)
		return -EBADF;
	req->op.file = io_file_get(state, fd);
	return req->op.file ? 0 : -EBADF;
}

// A message names its peer by a path relative to the submitter's root and directory: the
// request holds the submitter's file-system context for the worker that may send it.
static int io_borrow_fs(struct io_kiocb *req)
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	spin_lock(&fs->lock);
	int ret = fs->in_exec ? -EAGAIN : 0;
	if (!ret) {
		fs->users++;
		req->borrowed_fs = fs;
	}
	spin_unlock(&fs->lock);
	return ret;
}

static void io_submit_sqe(struct io_uring_ctx *ctx, struct sqe_submit *s, struct submit_batch *state,
			  struct io_kiocb **link)
{
	const struct io_uring_sqe *sqe = s->sqe;
	u8 flags = READ_ONCE(sqe->flags);
	if (flags & ~(IOSQE_FIXED_FILE | IOSQE_IO_DRAIN | IOSQE_IO_LINK)) {
		io_uring_complete(ctx, READ_ONCE(sqe->user_data), -EINVAL);
		return;
	}
	struct io_kiocb *req = io_alloc_req(ctx, state);
	if (!req) {
		io_uring_complete(ctx, READ_ONCE(sqe->user_data), -EAGAIN);
		return;
	}
	req->submit = *s;
	if (flags & IOSQE_IO_DRAIN)
		req->flags |= IOREQ_DRAIN;
	req->sequence = s->sequence;
	req->owner_files = current->files;
	int ret = io_req_set_file(ctx, s, state, req, flags);
	req->user_data = READ_ONCE(sqe->user_data);
	if (ret)
		goto fail;
	if (s->opcode == IORING_OP_SENDMSG || s->opcode == IORING_OP_RECVMSG) {
		ret = io_borrow_fs(req);
		if (ret)
			goto fail;
	}
	if (*link) {
		ret = io_copy_sqe(req);
		if (ret)
			goto fail;
		list_add_tail(&req->list, &(*link)->chain);
	} else if (flags & IOSQE_IO_LINK) {
		req->flags |= IOREQ_LINK;
		*link = req;
	} else {
		io_queue_req(ctx, req);
	}
	return;
fail:
	io_uring_complete(ctx, req->user_data, ret);
	io_put_request_final(req);
}

void io_uring_submit_one(struct io_uring_ctx *ctx, struct sqe_submit *s, struct submit_batch *state,
			 struct io_kiocb **link)
{
	io_submit_sqe(ctx, s, state, link);
	if (state && state->ios_left)
		state->ios_left--;
}
