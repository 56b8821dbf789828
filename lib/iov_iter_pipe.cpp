// The pipe iterator: a read into it appends to a pipe's ring. Bytes copied in go to pages of
// the pipe's own (the last one filled up before the next is taken); a page of the page
// cache goes in whole, as a buffer that shares it. The caller holds the pipe's lock for the
// iterator's life, and only the buffers added since the iterator was made are its own.
#include "iov_iter_pipe.h"

#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/page_alloc.h>
#include <ombri/pipe_fs_i.h>
#include <ombri/splice.h>
#include <ombri/string.h>

namespace {

// The last buffer this iterator added, or null.
struct pipe_buffer *own_last(struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	if (pipe->nrbufs <= (unsigned int)i->start_idx)
		return nullptr;
	return pipe->bufs + pipe_buf_slot(pipe, pipe->nrbufs - 1);
}

struct pipe_buffer *append_slot(struct iov_iter *i)
{
	struct pipe_inode_info *pipe = i->pipe;
	if (pipe->nrbufs >= pipe->buffers)
		return nullptr;
	return pipe->bufs + pipe_buf_slot(pipe, pipe->nrbufs);
}

// Copies from addr (zeros when addr is null) into pages of the pipe's own.
size_t fill(const char *addr, size_t bytes, struct iov_iter *i)
{
	size_t n = min(bytes, i->count);
	size_t done = 0;
	while (done < n) {
		struct pipe_buffer *buf = own_last(i);
		if (!buf || buf->ops != &pipe_anon_buf_ops || buf->offset + buf->len >= PAGE_SIZE) {
			buf = append_slot(i);
			if (!buf)
				break;
			struct page *page = alloc_page(GFP_USER);
			if (!page)
				break;
			*buf = {.page = page, .offset = 0, .len = 0, .ops = &pipe_anon_buf_ops, .flags = 0, .private_ = 0};
			i->pipe->nrbufs++;
		}
		size_t at = buf->offset + buf->len;
		size_t chunk = min(n - done, (size_t)PAGE_SIZE - at);
		char *to = (char *)page_address(buf->page) + at;
		if (addr)
			memcpy(to, addr + done, chunk);
		else
			memset(to, 0, chunk);
		buf->len += (unsigned int)chunk;
		done += chunk;
	}
	i->count -= done;
	return done;
}

} // namespace

void iov_iter_pipe(struct iov_iter *i, unsigned int direction, struct pipe_inode_info *pipe, size_t count)
{
	BUG_ON(direction != READ);
	i->type = ITER_PIPE | READ;
	i->pipe = pipe;
	i->idx = (int)pipe_buf_slot(pipe, pipe->nrbufs);
	i->start_idx = (int)pipe->nrbufs;
	i->iov_offset = 0;
	i->count = count;
}

size_t pipe_iter_copy_to(const void *addr, size_t bytes, struct iov_iter *i)
{
	return fill((const char *)addr, bytes, i);
}

size_t pipe_iter_zero(size_t bytes, struct iov_iter *i) { return fill(nullptr, bytes, i); }

size_t pipe_iter_copy_page_to(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	size_t n = min(bytes, i->count);
	if (!n)
		return 0;
	struct pipe_buffer *buf = own_last(i);
	if (buf && buf->ops == &page_cache_pipe_buf_ops && buf->page == page && buf->offset + buf->len == offset) {
		buf->len += (unsigned int)n;
	} else {
		buf = append_slot(i);
		if (!buf)
			return 0;
		get_page(page);
		*buf = {.page = page,
			.offset = (unsigned int)offset,
			.len = (unsigned int)n,
			.ops = &page_cache_pipe_buf_ops,
			.flags = 0,
			.private_ = 0};
		i->pipe->nrbufs++;
	}
	i->count -= n;
	return n;
}

void pipe_iter_revert(struct iov_iter *i, size_t unroll)
{
	struct pipe_inode_info *pipe = i->pipe;
	i->count += unroll;
	while (unroll) {
		struct pipe_buffer *buf = own_last(i);
		if (WARN_ON(!buf))
			return;
		if (buf->len > unroll) {
			buf->len -= (unsigned int)unroll;
			return;
		}
		unroll -= buf->len;
		pipe_buf_release(pipe, buf);
		pipe->nrbufs--;
	}
}
