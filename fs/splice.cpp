// Splice: filling a pipe from a file, draining it into a file, moving and duplicating
// buffers between pipes and mapping user pages into one, by handing page references around.
// File-to-file copies run through a hidden pipe of the calling task.
#include <ombri/splice.h>

#include <ombri/barrier.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/fasync.h>
#include <ombri/fdtable.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fsnotify.h>
#include <ombri/kernel.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pagemap.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/slab.h>
#include <ombri/swap.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/uio.h>
#include <uapi/ombri/siginfo.h>
#include <uapi/ombri/fcntl.h>

/* ---- buffers that share a page with the page cache ---- */

static int page_cache_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (PageUptodate(page)) {
		smp_rmb();
		return 0;
	}
	lock_page(page);
	int err;
	if (!page->mapping)
		err = -ENODATA; // truncated or removed from its file while in the pipe
	else if (PageUptodate(page))
		err = 0;
	else
		err = -EIO; // reading it failed
	unlock_page(page);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

static int page_cache_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	lock_page(page);
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		goto out_unlock;
	WARN_ON(!PageUptodate(page));
	wait_on_page_writeback(page);
	if ((PagePrivate(page) || PagePrivate2(page)) && !try_to_release_page(page, GFP_KERNEL))
		goto out_unlock;
	// Detached, the buffer's reference is the page's last: the caller owns it, locked.
	if (remove_mapping(mapping, page)) {
		buf->flags |= PIPE_BUF_FLAG_LRU;
		return 0;
	}
out_unlock:
	unlock_page(page);
	return 1;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	// Only pages given away with SPLICE_F_GIFT may be taken over.
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

static const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

static int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf) { return 1; }

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = generic_pipe_buf_get,
};

/* ---- filling a pipe ---- */

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

static bool pipe_full(const struct pipe_inode_info *pipe) { return pipe->nrbufs >= pipe->buffers; }

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	ssize_t ret = 0;
	int page_nr = 0;
	if (!spd_pages)
		return 0;
	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	while (!pipe_full(pipe)) {
		struct pipe_buffer *buf = pipe->bufs + pipe_buf_slot(pipe, pipe->nrbufs);
		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		buf->flags = 0;
		pipe->nrbufs++;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	while (page_nr < (int)spd_pages)
		spd->spd_release(spd, (unsigned int)page_nr++);
	return ret;
}

ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	ssize_t ret;
	if (unlikely(!pipe->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(pipe)) {
		ret = -EAGAIN;
	} else {
		pipe->bufs[pipe_buf_slot(pipe, pipe->nrbufs)] = *buf;
		pipe->nrbufs++;
		return buf->len;
	}
	pipe_buf_release(pipe, buf);
	return ret;
}

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int buffers = READ_ONCE(pipe->buffers);
	spd->nr_pages_max = buffers;
	if (buffers <= PIPE_DEF_BUFFERS)
		return 0;
	spd->pages = (struct page **)kmalloc_array(buffers, sizeof(struct page *), GFP_KERNEL);
	spd->partial = (struct partial_page *)kmalloc_array(buffers, sizeof(struct partial_page), GFP_KERNEL);
	if (spd->pages && spd->partial)
		return 0;
	kfree(spd->pages);
	kfree(spd->partial);
	return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
	if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
		return;
	kfree(spd->pages);
	kfree(spd->partial);
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	struct iov_iter to;
	struct kiocb kiocb;
	iov_iter_pipe(&to, READ, pipe, len);
	init_sync_kiocb(&kiocb, in);
	kiocb.ki_pos = *ppos;
	ssize_t ret = in->f_op->read_iter(&kiocb, &to);
	if (ret > 0) {
		*ppos = kiocb.ki_pos;
		if (!(in->f_flags & O_NOATIME))
			touch_atime(&in->f_path);
	} else if (ret < 0) {
		// Whatever the read had put in the pipe goes again.
		iov_iter_revert(&to, len - iov_iter_count(&to));
		if (ret == -EFAULT)
			ret = -EAGAIN;
	}
	return ret;
}

// For files without a splice_read: read into pages of our own, then hand them to the pipe.
static ssize_t splice_read_by_readv(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				    unsigned int flags)
{
	if (pipe_full(pipe))
		return -EAGAIN;
	unsigned int offset = (unsigned int)(*ppos & ~PAGE_MASK);
	unsigned int room = pipe->buffers - pipe->nrbufs;
	ssize_t total = 0;
	// The first page starts where the position sits in its page, as a page-cache read would.
	while (len && room) {
		struct page *page = alloc_page(GFP_USER);
		if (!page) {
			if (!total)
				total = -ENOMEM;
			break;
		}
		size_t chunk = min(len, (size_t)PAGE_SIZE - offset);
		ssize_t n = kernel_read(in, (char *)page_address(page) + offset, chunk, ppos);
		if (n <= 0) {
			put_page(page);
			if (!total)
				total = n;
			break;
		}
		struct pipe_buffer *buf = pipe->bufs + pipe_buf_slot(pipe, pipe->nrbufs);
		*buf = {.page = page,
			.offset = offset,
			.len = (unsigned int)n,
			.ops = &pipe_anon_nomerge_buf_ops,
			.flags = 0,
			.private_ = 0};
		pipe->nrbufs++;
		room--;
		total += n;
		len -= (size_t)n;
		offset = 0;
		if ((size_t)n < chunk)
			break;
	}
	return total;
}

/* ---- draining a pipe ---- */

static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	while (pipe->nrbufs) {
		struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		int ret = pipe_buf_confirm(pipe, buf);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;
		buf->offset += (unsigned int)ret;
		buf->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;
		if (!buf->len) {
			pipe_buf_release(pipe, buf);
			pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
			pipe->nrbufs--;
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
	while (!pipe->nrbufs) {
		if (!pipe->writers)
			return 0;
		if (!pipe->waiting_writers && sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(pipe);
			sd->need_wakeup = false;
		}
		pipe_wait(pipe);
	}
	return 1;
}

static void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (sd->need_wakeup)
		wakeup_pipe_writers(pipe);
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	splice_from_pipe_end(pipe, sd);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	unsigned int nbufs = pipe->buffers;
	auto *array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
	ssize_t ret;
	if (unlikely(!array))
		return -ENOMEM;

	ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < pipe->buffers)) {
			// The ring grew while we slept.
			kfree(array);
			nbufs = pipe->buffers;
			array = (struct bio_vec *)kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}
		// One vector per data buffer, in order, up to what is left to move.
		size_t left = sd.total_len;
		unsigned int n;
		for (n = 0; left && n < pipe->nrbufs; n++) {
			struct pipe_buffer *buf = pipe->bufs + pipe_buf_slot(pipe, n);
			size_t this_len = min((size_t)buf->len, left);
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n] = {.bv_page = buf->page, .bv_len = (unsigned int)this_len, .bv_offset = buf->offset};
			left -= this_len;
		}
		struct iov_iter from;
		iov_iter_bvec(&from, WRITE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos, 0);
		if (ret <= 0)
			break;
		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;
		// Consume what was written: whole buffers go, the last one is trimmed.
		while (ret) {
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
			if ((size_t)ret >= buf->len) {
				ret -= buf->len;
				buf->len = 0;
				pipe_buf_release(pipe, buf);
				pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
				pipe->nrbufs--;
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += (unsigned int)ret;
				buf->len -= (unsigned int)ret;
				ret = 0;
			}
		}
	}
done:
	kfree(array);
	splice_from_pipe_end(pipe, &sd);
	pipe_unlock(pipe);
	return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

#ifndef MSG_MORE
#define MSG_MORE 0x8000
#endif
#ifndef MSG_SENDPAGE_NOTLAST
#define MSG_SENDPAGE_NOTLAST 0x20000
#endif

static int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	loff_t pos = sd->pos;
	int more;
	if (!likely(file->f_op->sendpage))
		return -EINVAL;
	more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
	if (sd->len < sd->total_len && pipe->nrbufs > 1)
		more |= MSG_SENDPAGE_NOTLAST;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

static int write_pipe_buf(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	loff_t tmp = sd->pos;
	const char *data = (const char *)page_address(buf->page) + buf->offset;
	return (int)__kernel_write(sd->u.file, data, sd->len, &tmp);
}

// For files without a splice_write: a plain kernel write of each buffer's bytes.
static ssize_t splice_write_by_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				     unsigned int flags)
{
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

/* ---- between files and pipes ---- */

static long splice_from_pipe_to_file(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				     size_t len, unsigned int flags)
{
	if (out->f_op->splice_write)
		return out->f_op->splice_write(pipe, out, ppos, len, flags);
	return splice_write_by_write(pipe, out, ppos, len, flags);
}

static long splice_file_to_pipe(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ)))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	if (unlikely(len > MAX_RW_COUNT))
		len = MAX_RW_COUNT;
	if (in->f_op->splice_read)
		return in->f_op->splice_read(in, ppos, pipe, len, flags);
	return splice_read_by_readv(in, ppos, pipe, len, flags);
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	struct pipe_inode_info *pipe;
	umode_t i_mode = file_inode(in)->i_mode;
	if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
		return -EINVAL;
	pipe = current->splice_pipe;
	if (unlikely(!pipe)) {
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		// Private to this task (files 0): no locking, and a reader so that filling it works.
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}

	long ret = 0, bytes = 0;
	size_t len = sd->total_len;
	unsigned int flags = sd->flags;
	sd->flags &= ~SPLICE_F_NONBLOCK; // only the input side may refuse to block
	bool more = sd->flags & SPLICE_F_MORE;
	WARN_ON_ONCE(pipe->nrbufs != 0);

	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		size_t read_len = min(len, (size_t)(pipe->buffers - pipe->nrbufs) << PAGE_SHIFT);
		ret = splice_file_to_pipe(in, &pos, pipe, read_len, flags);
		if (unlikely(ret <= 0))
			goto out_release;
		read_len = (size_t)ret;
		sd->total_len = read_len;
		// Less than asked means the rest comes in later rounds.
		if (read_len < len)
			sd->flags |= SPLICE_F_MORE;
		else if (!more)
			sd->flags &= ~SPLICE_F_MORE;
		ret = actor(pipe, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}
done:
	pipe->nrbufs = pipe->curbuf = 0;
	if (!(in->f_flags & O_NOATIME))
		touch_atime(&in->f_path);
	return bytes;

out_release:
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (!bytes)
		bytes = ret;
	goto done;
}

static int direct_splice_step(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	return (int)splice_from_pipe_to_file(pipe, file, sd->opos, sd->total_len, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags)
{
	if (unlikely(!(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	if (unlikely(out->f_flags & O_APPEND))
		return -EINVAL;
	long ret = rw_verify_area(WRITE, out, opos, len);
	if (unlikely(ret < 0))
		return ret;
	struct splice_desc sd = {};
	sd.pos = *ppos;
	sd.total_len = len;
	sd.flags = flags;
	sd.u.file = out;
	sd.opos = opos;
	ret = splice_direct_to_actor(in, &sd, direct_splice_step);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

/* ---- waiting on pipes ---- */

static int splice_wait_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (unlikely(!pipe->readers)) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(pipe))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
}

static int splice_wait_input(struct pipe_inode_info *pipe, unsigned int flags)
{
	// Unlocked first look: data there already needs no lock to go on.
	if (pipe->nrbufs)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

static int splice_wait_output(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (!pipe_full(pipe))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_full(pipe)) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

/* ---- between two pipes ---- */

static long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
				unsigned int flags)
{
	long ret = 0;
	bool input_wakeup = false;
retry:
	ret = splice_wait_input(ipipe, flags);
	if (ret)
		return ret;
	ret = splice_wait_output(opipe, flags);
	if (ret)
		return ret;

	pipe_double_lock(ipipe, opipe);
	do {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (!ipipe->nrbufs && !ipipe->writers)
			break;
		if (!ipipe->nrbufs || pipe_full(opipe)) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Wait again for input and room, with both locks dropped.
			pipe_unlock(ipipe);
			pipe_unlock(opipe);
			goto retry;
		}
		struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
		struct pipe_buffer *obuf = opipe->bufs + pipe_buf_slot(opipe, opipe->nrbufs);
		if (len >= ibuf->len) {
			// The whole buffer moves: the reference goes with it.
			*obuf = *ibuf;
			ibuf->ops = NULL;
			opipe->nrbufs++;
			ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
			ipipe->nrbufs--;
			input_wakeup = true;
		} else {
			if (!pipe_buf_get(ipipe, ibuf)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			*obuf = *ibuf;
			// Two buffers share the page now: a write into one must not show in the other.
			obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
			pipe_buf_mark_unmergeable(obuf);
			obuf->len = (unsigned int)len;
			opipe->nrbufs++;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
		}
		ret += obuf->len;
		len -= obuf->len;
	} while (len);
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

static long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	long ret = 0;
	pipe_double_lock(ipipe, opipe);
	for (unsigned int i = 0; i < ipipe->nrbufs && len && !pipe_full(opipe); i++) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		struct pipe_buffer *ibuf = ipipe->bufs + pipe_buf_slot(ipipe, i);
		if (!pipe_buf_get(ipipe, ibuf)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		struct pipe_buffer *obuf = opipe->bufs + pipe_buf_slot(opipe, opipe->nrbufs);
		*obuf = *ibuf;
		obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
		pipe_buf_mark_unmergeable(obuf);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
	}
	pipe_unlock(ipipe);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

/* ---- the system calls ---- */

// Runs op on the files of two descriptors; -EBADF when either is not open.
template <typename Op> static long with_two_files(int fd_in, int fd_out, Op op)
{
	long error = -EBADF;
	struct fd in = fdget((unsigned int)fd_in);
	if (in.file) {
		struct fd out = fdget((unsigned int)fd_out);
		if (out.file) {
			error = op(in.file, out.file);
			fdput(out);
		}
		fdput(in);
	}
	return error;
}

// The position a splice works at on a file end: the user's offset, which the file must
// allow positioned I/O for, or the file's own.
static long splice_offset_get(struct file *f, loff_t __user *uoff, fmode_t positioned, loff_t *offset)
{
	if (!uoff) {
		*offset = f->f_pos;
		return 0;
	}
	if (!(f->f_mode & positioned))
		return -EINVAL;
	return copy_from_user(offset, uoff, sizeof(loff_t)) ? -EFAULT : 0;
}

// Stores the position back where it came from; a fault there is the call's answer.
static long splice_offset_put(struct file *f, loff_t __user *uoff, loff_t offset, long ret)
{
	if (!uoff)
		f->f_pos = offset;
	else if (copy_to_user(uoff, &offset, sizeof(loff_t)))
		ret = -EFAULT;
	return ret;
}

static long do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out,
		      size_t len, unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	loff_t offset;
	long ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}

	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		ret = splice_offset_get(out, off_out, FMODE_PWRITE, &offset);
		if (ret)
			return ret;
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		bool reg = S_ISREG(file_inode(out)->i_mode);
		if (reg)
			sb_start_write(file_inode(out)->i_sb);
		ret = splice_from_pipe_to_file(ipipe, out, &offset, len, flags);
		if (reg)
			sb_end_write(file_inode(out)->i_sb);
		return splice_offset_put(out, off_out, offset, ret);
	}

	if (opipe) {
		if (off_out)
			return -ESPIPE;
		ret = splice_offset_get(in, off_in, FMODE_PREAD, &offset);
		if (ret)
			return ret;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		pipe_lock(opipe);
		ret = splice_wait_space(opipe, flags);
		if (!ret) {
			size_t room = (size_t)(opipe->buffers - opipe->nrbufs) << PAGE_SHIFT;
			ret = splice_file_to_pipe(in, &offset, opipe, min(len, room), flags);
		}
		pipe_unlock(opipe);
		if (ret > 0)
			wakeup_pipe_readers(opipe);
		return splice_offset_put(in, off_in, offset, ret);
	}
	return -EINVAL;
}

SYSCALL_DEFINE6(splice, int, fd_in, loff_t __user *, off_in, int, fd_out, loff_t __user *, off_out, size_t, len,
		unsigned int, flags)
{
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	return with_two_files(fd_in, fd_out,
			      [&](struct file *in, struct file *out) { return do_splice(in, off_in, out, off_out, len, flags); });
}

static long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	struct pipe_inode_info *ipipe = get_pipe_info(in);
	struct pipe_inode_info *opipe = get_pipe_info(out);
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	if ((in->f_flags | out->f_flags) & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	long ret = splice_wait_input(ipipe, flags);
	if (!ret) {
		ret = splice_wait_output(opipe, flags);
		if (!ret)
			ret = link_pipe(ipipe, opipe, len, flags);
	}
	return ret;
}

SYSCALL_DEFINE4(tee, int, fdin, int, fdout, size_t, len, unsigned int, flags)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	return with_two_files(fdin, fdout, [&](struct file *in, struct file *out) { return do_tee(in, out, len, flags); });
}

/* vmsplice */

static int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	auto *to = (struct iov_iter *)sd->u.data;
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, to);
	return n == sd->len ? (int)n : -EFAULT;
}

static long vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	struct splice_desc sd = {};
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	long ret = 0;
	if (sd.total_len) {
		pipe_lock(pipe);
		ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
		pipe_unlock(pipe);
	}
	return ret;
}

static long iter_to_pipe(struct iov_iter *from, struct pipe_inode_info *pipe, unsigned int flags)
{
	struct pipe_buffer buf = {};
	buf.ops = &user_page_pipe_buf_ops;
	buf.flags = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
	long total = 0, ret = 0;
	bool failed = false;
	while (iov_iter_count(from) && !failed) {
		struct page *pages[16];
		size_t start;
		ssize_t copied = iov_iter_get_pages(from, pages, ~0UL, 16, &start);
		if (copied <= 0) {
			ret = copied;
			break;
		}
		int n;
		for (n = 0; copied; n++, start = 0) {
			int size = (int)min((size_t)copied, (size_t)PAGE_SIZE - start);
			if (!failed) {
				buf.page = pages[n];
				buf.offset = (unsigned int)start;
				buf.len = (unsigned int)size;
				ret = add_to_pipe(pipe, &buf);
				if (unlikely(ret < 0)) {
					// add_to_pipe gave this page back already.
					failed = true;
				} else {
					iov_iter_advance(from, (size_t)ret);
					total += ret;
				}
			} else {
				put_page(pages[n]);
			}
			copied -= size;
		}
	}
	return total ? total : ret;
}

static long vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	if (file->f_flags & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	pipe_lock(pipe);
	long ret = splice_wait_space(pipe, flags);
	if (!ret)
		ret = iter_to_pipe(iter, pipe, flags);
	pipe_unlock(pipe);
	if (ret > 0)
		wakeup_pipe_readers(pipe);
	return ret;
}

static long do_vmsplice(unsigned long fd, const void __user *uiov, unsigned long nr_segs, unsigned int flags,
			bool compat)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	// A writer's file fills the pipe from user memory; a reader's drains it there.
	int type;
	if (f.file->f_mode & FMODE_WRITE)
		type = WRITE;
	else if (f.file->f_mode & FMODE_READ)
		type = READ;
	else {
		fdput(f);
		return -EBADF;
	}
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	long error;
	if (compat)
		error = compat_import_iovec(type, (const struct compat_iovec __user *)uiov, (unsigned)nr_segs,
					    UIO_FASTIOV, &iov, &iter);
	else
		error = import_iovec(type, (const struct iovec __user *)uiov, (unsigned)nr_segs, UIO_FASTIOV, &iov,
				     &iter);
	if (error >= 0) {
		if (unlikely(flags & ~SPLICE_F_ALL))
			error = -EINVAL;
		else if (!iov_iter_count(&iter))
			error = 0;
		else if (type == WRITE)
			error = vmsplice_to_pipe(f.file, &iter, flags);
		else
			error = vmsplice_to_user(f.file, &iter, flags);
		kfree(iov);
	}
	fdput(f);
	return error;
}

SYSCALL_DEFINE4(vmsplice, int, fd, const struct iovec __user *, uiov, unsigned long, nr_segs, unsigned int, flags)
{
	return do_vmsplice((unsigned long)fd, uiov, nr_segs, flags, false);
}

COMPAT_SYSCALL_DEFINE4(vmsplice, int, fd, const struct compat_iovec __user *, iov32, unsigned int, nr_segs,
		       unsigned int, flags)
{
	return do_vmsplice((unsigned long)fd, iov32, nr_segs, flags, true);
}
