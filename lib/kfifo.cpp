// FIFO buffers: power-of-two capacities make every index a mask of a free-running counter,
// so no full/empty flag is needed and every operation is at most two copies. The producer
// publishes `in` only after its data (write barrier); the consumer reads data only after
// seeing `in` and publishes `out` after reading.
#include <ombri/kfifo.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <asm/barrier.h>

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	size = (unsigned int)roundup_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	if (size < 2) {
		fifo->data = NULL;
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->data = kmalloc_array(size, esize, gfp_mask);
	if (!fifo->data) {
		fifo->mask = 0;
		return -ENOMEM;
	}
	fifo->mask = size - 1;
	return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = NULL;
	fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	size /= (unsigned int)esize;
	if (size)
		size = (unsigned int)rounddown_pow_of_two(size);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = (unsigned int)esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

namespace {

// Elements [off, off + len) of the ring, in bytes: the part up to the end of the buffer
// and the part from its start.
struct split {
	unsigned int off, first, rest; // bytes
};
split ring_split(const struct __kfifo *fifo, unsigned int off, unsigned int len)
{
	unsigned int size = fifo->mask + 1, esize = fifo->esize;
	off &= fifo->mask;
	if (esize != 1) {
		off *= esize;
		size *= esize;
		len *= esize;
	}
	unsigned int l = min(len, size - off);
	return { off, l, len - l };
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	split s = ring_split(fifo, off, len);
	memcpy((char *)fifo->data + s.off, src, s.first);
	memcpy(fifo->data, (const char *)src + s.first, s.rest);
	smp_wmb(); // the data before the index that publishes it
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	split s = ring_split(fifo, off, len);
	memcpy(dst, (const char *)fifo->data + s.off, s.first);
	memcpy((char *)dst + s.first, fifo->data, s.rest);
	smp_wmb(); // the reads before the index that frees their slots
}

} // namespace

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
	len = min(len, kfifo_unused_of(fifo));
	kfifo_copy_in(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
	unsigned int l = fifo->in - fifo->out;
	smp_rmb(); // the producer's data after its index
	len = min(len, l);
	kfifo_copy_out(fifo, buf, len, fifo->out);
	return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

namespace {

// User copies of len elements at off, in the ring's two parts; the elements copied whole.
unsigned int kfifo_copy_from_user(struct __kfifo *fifo, const void __user *from, unsigned int len,
				  unsigned int off, unsigned int *copied)
{
	split s = ring_split(fifo, off, len);
	unsigned long ret = copy_from_user((char *)fifo->data + s.off, from, s.first);
	if (unlikely(ret))
		ret = ret + s.rest;
	else
		ret = copy_from_user(fifo->data, (const char __user *)from + s.first, s.rest);
	if (unlikely(ret)) {
		// Only whole elements count.
		unsigned int esize = fifo->esize;
		len -= (unsigned int)((ret + esize - 1) / esize);
	}
	smp_wmb();
	*copied = len * fifo->esize;
	return (unsigned int)ret;
}

unsigned int kfifo_copy_to_user(struct __kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
				unsigned int *copied)
{
	split s = ring_split(fifo, off, len);
	unsigned long ret = copy_to_user(to, (const char *)fifo->data + s.off, s.first);
	if (unlikely(ret))
		ret = ret + s.rest;
	else
		ret = copy_to_user((char __user *)to + s.first, fifo->data, s.rest);
	if (unlikely(ret)) {
		unsigned int esize = fifo->esize;
		len -= (unsigned int)((ret + esize - 1) / esize);
	}
	smp_wmb();
	*copied = len * fifo->esize;
	return (unsigned int)ret;
}

} // namespace

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	unsigned int n = (unsigned int)min(len / esize, (unsigned long)kfifo_unused_of(fifo));
	int err = 0;
	if (kfifo_copy_from_user(fifo, from, n, fifo->in, copied))
		err = -EFAULT;
	fifo->in += *copied / esize;
	return err;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	unsigned int n = (unsigned int)min(len / esize, (unsigned long)kfifo_used(fifo));
	smp_rmb();
	int err = 0;
	if (kfifo_copy_to_user(fifo, to, n, fifo->out, copied))
		err = -EFAULT;
	fifo->out += *copied / esize;
	return err;
}

namespace {

// One range of the buffer as entries from sg on, merging physically consecutive pages;
// returns the entries used (never more than nents) and leaves *last at the last of them.
unsigned int setup_sgl_buf(struct scatterlist *sg, int nents, void *buf, unsigned int len,
			   struct scatterlist **last)
{
	unsigned int n = 0;
	phys_addr_t next = 0;
	char *p = (char *)buf;
	while (len && sg) {
		unsigned int in_page = (unsigned int)((unsigned long)p & ~PAGE_MASK);
		unsigned int piece = min(len, (unsigned int)PAGE_SIZE - in_page);
		phys_addr_t phys = __pa(p);
		if (n && phys == next) {
			sg->length += piece;
		} else {
			if (n) {
				if ((int)n == nents)
					break;
				sg = sg_next(sg);
				if (!sg)
					break;
			}
			sg_set_page(sg, virt_to_page(p), piece, in_page);
			*last = sg;
			n++;
		}
		next = phys + piece;
		p += piece;
		len -= piece;
	}
	return n;
}

unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
		       unsigned int off)
{
	if (nents <= 0 || !len)
		return 0;
	split s = ring_split(fifo, off, len);
	struct scatterlist *last = NULL;
	unsigned int n = setup_sgl_buf(sgl, nents, (char *)fifo->data + s.off, s.first, &last);
	if (s.rest && (int)n < nents) {
		struct scatterlist *next = sg_next(last);
		if (next)
			n += setup_sgl_buf(next, nents - (int)n, fifo->data, s.rest, &last);
	}
	return n;
}

} // namespace

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len)
{
	len = min(len, kfifo_unused_of(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len)
{
	len = min(len, kfifo_used(fifo));
	return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	unsigned int max = (1U << (recsize << 3)) - 1;
	return len > max ? max : len;
}

namespace {

// The header bytes wrap by the mask independently, so a 2-byte header may straddle the end.
unsigned int kfifo_peek_n(const struct __kfifo *fifo, size_t recsize)
{
	const unsigned char *data = (const unsigned char *)fifo->data;
	unsigned int l = data[fifo->out & fifo->mask];
	if (--recsize)
		l |= (unsigned int)data[(fifo->out + 1) & fifo->mask] << 8;
	return l;
}

void kfifo_poke_n(struct __kfifo *fifo, unsigned int n, size_t recsize)
{
	unsigned char *data = (unsigned char *)fifo->data;
	data[fifo->in & fifo->mask] = (unsigned char)n;
	if (recsize > 1)
		data[(fifo->in + 1) & fifo->mask] = (unsigned char)(n >> 8);
}

} // namespace

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
	return kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	// A payload over the header's range would store a cut length and leave every later
	// record out of step: store what the header can describe, as the user-copy form does.
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused_of(fifo))
		return 0;
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
	fifo->in += len + (unsigned int)recsize;
	return len;
}

namespace {

unsigned int kfifo_out_copy_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize,
			      unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
	return len;
}

} // namespace

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int n;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	if (fifo->in == fifo->out)
		return 0;
	unsigned int n;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	fifo->out += n + (unsigned int)recsize; // the rest of a longer record is dropped
	return len;
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);
	fifo->out += n + (unsigned int)recsize;
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > kfifo_unused_of(fifo))
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned int)recsize);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + (unsigned int)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize)
{
	BUG_ON(!nents);
	len = __kfifo_max_r(len, recsize);
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned int)recsize);
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
	unsigned int len = kfifo_peek_n(fifo, recsize);
	fifo->out += len + (unsigned int)recsize;
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	unsigned int n = __kfifo_max_r((unsigned int)min(len, (unsigned long)UINT_MAX), recsize);
	if (n + recsize > kfifo_unused_of(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize, copied)) {
		*copied = 0; // a record is stored whole or not at all
		return -EFAULT;
	}
	fifo->in += n + (unsigned int)recsize;
	return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
		      size_t recsize)
{
	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	unsigned int n = kfifo_peek_n(fifo, recsize);
	unsigned int l = (unsigned int)min((unsigned long)n, len);
	if (kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize, copied)) {
		*copied = 0; // nothing consumed
		return -EFAULT;
	}
	fifo->out += n + (unsigned int)recsize;
	return 0;
}
