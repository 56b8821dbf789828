// I/O vector iterators: user vectors, kernel vectors, pieces of pages and the sink. One
// walk serves every copy: it hands each piece of the next bytes to a step, which copies with
// the user copies for a user vector and plainly otherwise, and moves the cursor by what the
// steps took; a user step that faults ends the walk. A pipe takes its bytes its own way
// (lib/iov_iter_pipe.cpp).
#include <ombri/uio.h>
#include "iov_iter_pipe.h"
#include <ombri/bug.h>
#include <ombri/checksum.h>
#include <ombri/errno.h>
#include <ombri/mm.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>

namespace {

void iter_setup(struct iov_iter *i, unsigned int direction, unsigned int kind, size_t count)
{
	WARN_ON(direction & ~(READ | WRITE));
	i->type = kind | (direction & (READ | WRITE));
	i->iov_offset = 0;
	i->count = count;
}

// A piece of the iterator as kernel memory. Bio vector pieces never cross a page, so
// mapping each is taking its page's address with preemption off for the step.
struct piece {
	char *base;
	size_t len;
	bool user; // base is a user address
};

// Walks up to n bytes from the cursor, giving each piece to step, which returns how much
// of it it took (less ends the walk). With commit the cursor moves by the total.
template <typename Step> size_t iterate(struct iov_iter *i, size_t n, bool commit, Step step)
{
	n = min(n, i->count);
	size_t done = 0;
	if (iov_iter_is_discard(i)) {
		if (commit)
			i->count -= n;
		return n;
	}
	const struct kvec *kv = i->kvec;
	const struct bio_vec *bv = i->bvec;
	unsigned long segs = i->nr_segs;
	size_t off = i->iov_offset;
	bool is_bvec = iov_iter_is_bvec(i);
	while (done < n) {
		if (!segs) {
			if (is_bvec)
				WARN_ONCE(1, "Attempted to advance past end of bvec iter\n");
			break;
		}
		size_t seg_len = is_bvec ? bv->bv_len : kv->iov_len;
		if (off >= seg_len) {
			// A used-up or empty segment.
			is_bvec ? (void)bv++ : (void)kv++;
			segs--;
			off = 0;
			continue;
		}
		size_t len = min(n - done, seg_len - off);
		size_t took;
		if (is_bvec) {
			size_t pos = bv->bv_offset + off;
			struct page *page = bv->bv_page + (pos >> PAGE_SHIFT);
			size_t in_page = pos & ~PAGE_MASK;
			len = min(len, (size_t)PAGE_SIZE - in_page);
			preempt_disable();
			took = step(piece{ (char *)page_address(page) + in_page, len, false }, done);
			preempt_enable();
		} else {
			took = step(piece{ (char *)kv->iov_base + off, len, iter_is_iovec(i) }, done);
		}
		done += took;
		off += took;
		if (took < len)
			break;
	}
	if (commit) {
		// Step over segments the walk finished, so the cursor rests in a live one.
		while (segs && off >= (is_bvec ? bv->bv_len : kv->iov_len)) {
			is_bvec ? (void)bv++ : (void)kv++;
			segs--;
			off = 0;
		}
		i->kvec = kv;
		if (is_bvec)
			i->bvec = bv;
		i->nr_segs = segs;
		i->iov_offset = off;
		i->count -= done;
	}
	return done;
}

bool copy_out_of_sink(const struct iov_iter *i)
{
	// Nothing can be read out of a sink (or a pipe, which only takes data).
	return WARN_ON(iov_iter_is_discard(i) || iov_iter_is_pipe(i));
}

bool page_copy_sane(struct page *page, size_t offset, size_t n)
{
	struct page *head = compound_head(page);
	size_t v = n + offset + (size_t)(page - head) * PAGE_SIZE;
	if (likely(n <= v && v <= (PAGE_SIZE << compound_order(head))))
		return true;
	WARN_ON(1);
	return false;
}

// Copies of one piece; the user forms are the checked copies, so a vector nobody checked
// cannot reach kernel memory. They return the bytes done.
size_t piece_to(piece p, const char *from)
{
	if (p.user)
		return p.len - copy_to_user((void __user *)p.base, from, p.len);
	memcpy(p.base, from, p.len);
	return p.len;
}

size_t piece_from(piece p, char *to)
{
	if (p.user)
		return p.len - copy_from_user(to, (const void __user *)p.base, p.len);
	memcpy(to, p.base, p.len);
	return p.len;
}

__wsum csum_add_(__wsum csum, __wsum addend)
{
	u32 res = (u32)csum + (u32)addend;
	return (__wsum)(res + (res < (u32)addend));
}

// A piece starting at an odd stream position has its sum rotated by a byte.
__wsum csum_block_add_(__wsum csum, __wsum csum2, size_t offset)
{
	u32 sum = (u32)csum2;
	if (offset & 1)
		sum = (sum >> 8) | (sum << 24);
	return csum_add_(csum, sum);
}

} // namespace

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	// A kernel caller that widened the user range to all of memory passes kernel buffers.
	bool kernel = current->thread_info.addr_limit == KERNEL_DS;
	iter_setup(i, direction, kernel ? ITER_KVEC : ITER_IOVEC, count);
	i->iov = iov;
	i->nr_segs = nr_segs;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	iter_setup(i, direction, ITER_KVEC, count);
	i->kvec = kvec;
	i->nr_segs = nr_segs;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	iter_setup(i, direction, ITER_BVEC, count);
	i->bvec = bvec;
	i->nr_segs = nr_segs;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	BUG_ON(direction != READ);
	i->type = ITER_DISCARD | READ;
	i->count = count;
	i->iov_offset = 0;
	i->kvec = NULL;
	i->nr_segs = 0;
}

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_iter_copy_to(addr, bytes, i);
	const char *from = (const char *)addr;
	return iterate(i, bytes, true, [from](piece p, size_t done) { return piece_to(p, from + done); });
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (copy_out_of_sink(i))
		return 0;
	char *to = (char *)addr;
	return iterate(i, bytes, true, [to](piece p, size_t done) { return piece_from(p, to + done); });
}

// This architecture has no cheaper cache-bypassing copy: the nocache forms are the plain
// ones, with the checked user copy (the vector may come from iov_iter_init unchecked).
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter(addr, bytes, i);
}

bool _copy_from_iter_full(void *addr, size_t bytes, struct iov_iter *i)
{
	if (copy_out_of_sink(i))
		return false;
	if (unlikely(i->count < bytes))
		return false;
	char *to = (char *)addr;
	size_t got = iterate(i, bytes, false, [to](piece p, size_t done) { return piece_from(p, to + done); });
	if (got != bytes)
		return false;
	iov_iter_advance(i, bytes);
	return true;
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return _copy_from_iter_full(addr, bytes, i);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_iter_copy_page_to(page, offset, bytes, i);
	return _copy_to_iter((char *)page_address(page) + offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	return _copy_from_iter((char *)page_address(page) + offset, bytes, i);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	if (unlikely(iov_iter_is_pipe(i)))
		return pipe_iter_zero(bytes, i);
	return iterate(i, bytes, true, [](piece p, size_t) {
		if (p.user)
			return p.len - clear_user((void __user *)p.base, p.len);
		memset(p.base, 0, p.len);
		return p.len;
	});
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes)
{
	if (unlikely(!page_copy_sane(page, offset, bytes)))
		return 0;
	if (copy_out_of_sink(i))
		return 0;
	char *to = (char *)page_address(page) + offset;
	return iterate(i, bytes, false, [to](piece p, size_t done) { return piece_from(p, to + done); });
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	if (copy_out_of_sink(i))
		return 0;
	char *to = (char *)addr;
	__wsum sum = *csum;
	size_t n = iterate(i, bytes, true, [to, &sum](piece p, size_t done) {
		size_t took = piece_from(p, to + done);
		sum = csum_block_add_(sum, csum_partial(to + done, (int)took, 0), done);
		return took;
	});
	*csum = sum;
	return n;
}

bool csum_and_copy_from_iter_full(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i)
{
	if (copy_out_of_sink(i))
		return false;
	if (unlikely(i->count < bytes))
		return false;
	char *to = (char *)addr;
	__wsum sum = *csum;
	size_t n = iterate(i, bytes, false, [to, &sum](piece p, size_t done) {
		size_t took = piece_from(p, to + done);
		sum = csum_block_add_(sum, csum_partial(to + done, (int)took, 0), done);
		return took;
	});
	if (n != bytes)
		return false;
	*csum = sum;
	iov_iter_advance(i, bytes);
	return true;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *_csstate, struct iov_iter *i)
{
	auto *csstate = (struct csum_state *)_csstate;
	const char *from = (const char *)addr;
	__wsum sum = csstate->csum;
	size_t off = csstate->off;
	size_t n = iterate(i, bytes, true, [from, &sum, off](piece p, size_t done) {
		size_t took = piece_to(p, from + done);
		sum = csum_block_add_(sum, csum_partial(from + done, (int)took, 0), off + done);
		return took;
	});
	csstate->csum = sum;
	csstate->off = off + n;
	return n;
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	// A pipe's cursor is its ring: nothing is skipped over, the room is only given up.
	if (unlikely(iov_iter_is_pipe(i))) {
		i->count -= min(size, i->count);
		return;
	}
	iterate(i, size, true, [](piece p, size_t) { return p.len; });
}

void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (WARN_ON(unroll > MAX_RW_COUNT))
		return;
	if (unlikely(iov_iter_is_pipe(i))) {
		pipe_iter_revert(i, unroll);
		return;
	}
	i->count += unroll;
	if (unlikely(iov_iter_is_discard(i)))
		return;
	if (unroll <= i->iov_offset) {
		i->iov_offset -= unroll;
		return;
	}
	unroll -= i->iov_offset;
	// Whole earlier segments, until the amount fits in one.
	if (iov_iter_is_bvec(i)) {
		const struct bio_vec *bvec = i->bvec;
		for (;;) {
			size_t n = (--bvec)->bv_len;
			i->nr_segs++;
			if (unroll <= n) {
				i->bvec = bvec;
				i->iov_offset = n - unroll;
				return;
			}
			unroll -= n;
		}
	}
	const struct kvec *kv = i->kvec;
	for (;;) {
		size_t n = (--kv)->iov_len;
		i->nr_segs++;
		if (unroll <= n) {
			i->kvec = kv;
			i->iov_offset = n - unroll;
			return;
		}
		unroll -= n;
	}
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs == 1 || iov_iter_is_discard(i) || iov_iter_is_pipe(i))
		return i->count;
	if (iov_iter_is_bvec(i))
		return min(i->count, i->bvec->bv_len - i->iov_offset);
	return min(i->count, i->kvec->iov_len - i->iov_offset);
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (iov_iter_is_discard(i))
		return 0;
	unsigned long res = 0;
	struct iov_iter copy = *i;
	bool bvec = iov_iter_is_bvec(i);
	iterate(&copy, i->count, false, [&res, bvec](piece p, size_t) {
		unsigned long start = (unsigned long)p.base;
		res |= (bvec ? start & ~PAGE_MASK : start) | p.len;
		return p.len;
	});
	return res;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	if (WARN_ON(iov_iter_is_pipe(i) || iov_iter_is_discard(i)))
		return ~0U;
	unsigned long res = 0;
	size_t size = i->count;
	struct iov_iter copy = *i;
	bool bvec = iov_iter_is_bvec(i);
	iterate(&copy, i->count, false, [&](piece p, size_t done) {
		unsigned long start = (unsigned long)p.base;
		if (bvec)
			start &= ~PAGE_MASK;
		size_t left = size - done;
		res |= (!res ? 0 : start) | (left != p.len ? left : 0);
		return p.len;
	});
	return res;
}

// Where the iterator's current user piece starts, and how much of it lies within maxsize.
static unsigned long first_user_piece(const struct iov_iter *i, size_t maxsize, size_t *len)
{
	const struct iovec *iov = i->iov;
	size_t off = i->iov_offset;
	while (off >= iov->iov_len) {
		off -= iov->iov_len;
		iov++;
	}
	*len = min(iov->iov_len - off, maxsize);
	return (unsigned long)iov->iov_base + off;
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start)
{
	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	if (iter_is_iovec(i)) {
		// The pages of the first user piece, pinned; writable ones when the vector is filled.
		// A task without an address space has no user pages to give.
		if (!current->mm)
			return -EFAULT;
		size_t len;
		unsigned long addr = first_user_piece(i, maxsize, &len);
		*start = addr & ~PAGE_MASK;
		size_t n = DIV_ROUND_UP(len + *start, PAGE_SIZE);
		if (n > maxpages)
			n = maxpages;
		int got = get_user_pages_fast(addr & PAGE_MASK, (int)n, iov_iter_rw(i) == READ ? FOLL_WRITE : 0, pages);
		if (unlikely(got <= 0))
			return got ? got : -EFAULT;
		return (ssize_t)min(len, (size_t)got * PAGE_SIZE - *start);
	}
	if (!iov_iter_is_bvec(i))
		return -EFAULT; // kernel vectors and the sink have no pages to pin
	(void)maxpages;
	const struct bio_vec *bv = i->bvec;
	size_t off = i->iov_offset;
	while (off >= bv->bv_len) {
		off -= bv->bv_len;
		bv++;
	}
	size_t pos = bv->bv_offset + off;
	*start = pos & ~PAGE_MASK;
	*pages = bv->bv_page + (pos >> PAGE_SHIFT);
	page_ref_inc(compound_head(*pages));
	return (ssize_t)min(min(bv->bv_len - off, maxsize), PAGE_SIZE - *start);
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	if (maxsize > i->count)
		maxsize = i->count;
	if (!maxsize)
		return 0;
	unsigned int n = 1;
	if (iter_is_iovec(i)) {
		// An array for every page of the first user piece.
		if (!current->mm)
			return -EFAULT;
		size_t len;
		unsigned long addr = first_user_piece(i, maxsize, &len);
		n = (unsigned int)DIV_ROUND_UP(len + (addr & ~PAGE_MASK), PAGE_SIZE);
	} else if (!iov_iter_is_bvec(i)) {
		return -EFAULT;
	}
	auto **p = (struct page **)kvmalloc((size_t)n * sizeof(struct page *), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	ssize_t got = iov_iter_get_pages(i, p, maxsize, n, start);
	if (got <= 0) {
		kvfree(p);
		return got;
	}
	*pages = p;
	return got;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count || iov_iter_is_discard(i))
		return 0;
	int npages = 0;
	struct iov_iter copy = *i;
	bool bvec = iov_iter_is_bvec(i);
	iterate(&copy, i->count, false, [&](piece p, size_t) {
		if (npages >= maxpages)
			return (size_t)0;
		if (bvec) {
			npages++;
		} else {
			unsigned long s = (unsigned long)p.base;
			npages += (int)(((s + p.len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (s >> PAGE_SHIFT));
		}
		return p.len;
	});
	return min(npages, maxpages);
}

int iov_iter_for_each_range(struct iov_iter *i, size_t bytes, int (*f)(struct kvec *vec, void *context),
			    void *context)
{
	if (!bytes)
		return 0;
	if (!iov_iter_is_kvec(i) && !iov_iter_is_bvec(i))
		return -EINVAL;
	int err = 0;
	struct iov_iter copy = *i;
	iterate(&copy, bytes, false, [&](piece p, size_t) {
		struct kvec v = { p.base, p.len };
		err = f(&v, context);
		return err ? (size_t)0 : p.len;
	});
	return err;
}

const void *dup_iter(struct iov_iter *newi, struct iov_iter *old, gfp_t flags)
{
	*newi = *old;
	if (unlikely(iov_iter_is_pipe(newi))) {
		WARN_ON(1);
		return NULL;
	}
	if (unlikely(iov_iter_is_discard(newi)))
		return NULL;
	if (iov_iter_is_bvec(newi)) {
		void *p = kmalloc_array(newi->nr_segs, sizeof(struct bio_vec), flags);
		if (p)
			memcpy(p, old->bvec, newi->nr_segs * sizeof(struct bio_vec));
		return newi->bvec = (const struct bio_vec *)p;
	}
	void *p = kmalloc_array(newi->nr_segs, sizeof(struct kvec), flags);
	if (p)
		memcpy(p, old->kvec, newi->nr_segs * sizeof(struct kvec));
	return newi->kvec = (const struct kvec *)p;
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	if (!iter_is_iovec(i))
		return 0;
	int err = 0;
	struct iov_iter copy = *i;
	iterate(&copy, bytes, false, [&err](piece p, size_t) {
		// One byte of every page the piece touches, and its last byte.
		unsigned long addr = (unsigned long)p.base, end = addr + p.len - 1;
		char c;
		for (;; addr = (addr & PAGE_MASK) + PAGE_SIZE) {
			if (get_user(c, (char __user *)addr)) {
				err = -EFAULT;
				return (size_t)0;
			}
			if ((addr & PAGE_MASK) == (end & PAGE_MASK))
				break;
		}
		if (get_user(c, (char __user *)end)) {
			err = -EFAULT;
			return (size_t)0;
		}
		return p.len;
	});
	return err;
}

int import_single_range(int rw, void __user *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (unlikely(!access_ok(buf, len)))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, (unsigned int)rw, iov, 1, len);
	return 0;
}

namespace {

// The vector check of the read and write calls for native and 32-bit vectors: at most
// UIO_MAXIOV segments, a fresh array beyond the caller's fast ones, no negative length, every
// range accessible when checked, the total cut at MAX_RW_COUNT.
template <typename UVec>
ssize_t copy_check_uvector(int type, const UVec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
			   struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;
	if (nr_segs == 0)
		goto out;
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL);
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		UVec v;
		if (copy_from_user(&v, &uvector[seg], sizeof(v))) {
			ret = -EFAULT;
			goto out;
		}
		void __user *buf = (void __user *)(unsigned long)v.iov_base;
		ssize_t len = (ssize_t)v.iov_len;
		if (sizeof(v.iov_len) < sizeof(ssize_t))
			len = (ssize_t)(s32)v.iov_len; // a 32-bit length is signed too
		if (len < 0) {
			ret = -EINVAL;
			goto out;
		}
		if (type >= 0 && unlikely(!access_ok(buf, (unsigned long)len))) {
			ret = -EFAULT;
			goto out;
		}
		if (len > MAX_RW_COUNT - ret)
			len = MAX_RW_COUNT - ret;
		iov[seg].iov_base = buf;
		iov[seg].iov_len = (unsigned long)len;
		ret += len;
	}
out:
	*ret_pointer = iov;
	return ret;
}

template <typename UVec>
ssize_t import_vector(int type, const UVec __user *uvector, unsigned nr_segs, unsigned fast_segs,
		      struct iovec **iov, struct iov_iter *i)
{
	BUG_ON(type != READ && type != WRITE);
	struct iovec *p;
	ssize_t n = copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = NULL;
		return n;
	}
	iov_iter_init(i, (unsigned int)type, p, nr_segs, (size_t)n);
	*iov = p == *iov ? NULL : p;
	return n;
}

} // namespace

ssize_t rw_copy_check_uvector(int type, const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	return copy_check_uvector(type, uvector, nr_segs, fast_segs, fast_pointer, ret_pointer);
}

ssize_t compat_rw_copy_check_uvector(int type, const struct compat_iovec __user *uvector, unsigned long nr_segs,
				     unsigned long fast_segs, struct iovec *fast_pointer,
				     struct iovec **ret_pointer)
{
	return copy_check_uvector(type, uvector, nr_segs, fast_segs, fast_pointer, ret_pointer);
}

ssize_t import_iovec(int type, const struct iovec __user *uvector, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iov, struct iov_iter *i)
{
	return import_vector(type, uvector, nr_segs, fast_segs, iov, i);
}

ssize_t compat_import_iovec(int type, const struct compat_iovec __user *uvector, unsigned nr_segs,
			    unsigned fast_segs, struct iovec **iov, struct iov_iter *i)
{
	return import_vector(type, uvector, nr_segs, fast_segs, iov, i);
}
