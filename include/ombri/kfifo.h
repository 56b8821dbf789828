/* FIFO buffers of fixed-size elements, safe without locking for one producer and one
 * consumer, and their record form: variable-length messages behind a 1- or 2-byte length
 * header in the buffer itself. */
#ifndef OMBRI_KFIFO_H
#define OMBRI_KFIFO_H

#include <ombri/types.h>
#include <ombri/gfp.h>

/* Tracks a ring of elements through two counters, in and out, and derives the fill level from
   their difference instead of storing it. A DMA transfer takes two steps: a prepare call is given
   the scatterlist, and the matching finish call moves the counter afterwards. Until that counter
   moves, kfifo_used and kfifo_unused_of still report the state before the transfer. The calls
   ending in _r take a recsize as well and have finish calls of their own. */
struct scatterlist;

struct __kfifo {
	unsigned int in;   /* elements ever written, free-running */
	unsigned int out;  /* elements ever read, free-running */
	unsigned int mask; /* capacity - 1; 0 marks an unusable fifo */
	/* The counters and mask are in elements, so a byte offset into data needs this factor. */
	unsigned int esize;
	void *data;
};

__BEGIN_DECLS
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);
unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				    unsigned int len);
unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				     unsigned int len);

/* The count goes out through copied, which leaves the int return free for a status. */
int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied);
int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
			size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				      unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents,
				       unsigned int len, size_t recsize);
/* Unlike the plain finish, it takes no length: the caller passes only the fifo and the header
   size. */
void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize);
__END_DECLS

static inline unsigned int kfifo_used(const struct __kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_unused_of(const struct __kfifo *fifo)
{
	/* Unsigned subtraction stays right when in has wrapped and out has not. With mask 7, in 2 and
	   out 0xfffffffe, in - out is 4, so 4 of the 8 slots are free. */
	return (fifo->mask + 1) - (fifo->in - fifo->out);
}
/* The plain DMA finishes only move the counters. */
static inline void __kfifo_dma_in_finish(struct __kfifo *fifo, unsigned int len) { fifo->in += len; }
/* No bound is checked: len must not exceed kfifo_used, or out passes in and the used count wraps
   to a huge value (in 5, out 6 gives 0xffffffff). */
static inline void __kfifo_dma_out_finish(struct __kfifo *fifo, unsigned int len) { fifo->out += len; }

#endif
