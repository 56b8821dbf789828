// The bounded queue of asynchronous requests with its backlog, and the byte operations
// algorithms share: a big-endian counter increment, XOR, and an inequality test whose time
// does not depend on where two secrets differ.
#include <ombri/crypto/algapi.h>

#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/unaligned.h>

// Keeps asynchronous requests in arrival order and provides helpers for counters and byte strings.
// In the queue, backlog points at the first request accepted beyond max_qlen, or at the list head
// if there is none. The queue functions take no lock, so callers must serialise them.
void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL_GPL(crypto_init_queue);

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;
	if (unlikely(queue->qlen >= queue->max_qlen)) {
		// A refused request is not linked in and stays with the caller.
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return -ENOSPC;
		err = -EBUSY;
		// Only the first request over the limit sets the mark; later ones line up behind it.
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}
EXPORT_SYMBOL_GPL(crypto_enqueue_request);

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (unlikely(!queue->qlen))
		return nullptr;
	queue->qlen--;
	// One slot came free, so the oldest backlogged request now counts as within the limit. This
	// precedes list_del because, with max_qlen 0, the mark may be the very request being removed.
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	struct list_head *request = queue->list.next;
	list_del(request);
	return list_entry(request, struct crypto_async_request, list);
}
EXPORT_SYMBOL_GPL(crypto_dequeue_request);

void crypto_inc(u8 *a, unsigned int size)
{
	u8 *b = a + size;
	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 c = get_unaligned_be32(b) + 1;
		put_unaligned_be32(c, b);
		// A non-zero word means no carry is left. 00 01 ff ff ff ff clears its last four bytes,
		// and the byte loop then turns 01 into 02.
		if (c)
			return;
	}
	while (size) {
		u8 c = (u8)(*--b + 1);
		*b = c;
		if (c)
			break;
		size--;
	}
}
EXPORT_SYMBOL_GPL(crypto_inc);

void __crypto_xor(u8 *dst, const u8 *src1, const u8 *src2, unsigned int len)
{
	while (len >= 8) {
		// Reading and writing use the same byte order, so the result is the same on any host.
		put_unaligned_le64(get_unaligned_le64(src1) ^ get_unaligned_le64(src2), dst);
		dst += 8, src1 += 8, src2 += 8, len -= 8;
	}
	if (len >= 4) {
		put_unaligned_le32(get_unaligned_le32(src1) ^ get_unaligned_le32(src2), dst);
		dst += 4, src1 += 4, src2 += 4, len -= 4;
	}
	while (len >= 2) {
		put_unaligned_le16((u16)(get_unaligned_le16(src1) ^ get_unaligned_le16(src2)), dst);
		dst += 2, src1 += 2, src2 += 2, len -= 2;
	}
	if (len)
		*dst = *src1 ^ *src2;
}
EXPORT_SYMBOL_GPL(__crypto_xor);

unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;
	unsigned long neq = 0;
	// No early exit: the time depends only on the size.
	while (size >= 8) {
		neq |= get_unaligned_le64(p) ^ get_unaligned_le64(q);
		p += 8, q += 8, size -= 8;
	}
	while (size) {
		neq |= *p ^ *q;
		p++, q++, size--;
	}
	// An accumulation of differences, whose size gives no ordering as memcmp's sign would.
	return neq;
}
EXPORT_SYMBOL_GPL(__crypto_memneq);
