// Datagram receive shared by datagram-style protocols: a locked attempt at the queue (with
// peeking at a byte offset), waiting for more packets, freeing what was read, the copy walks
// between packets and iterators, and the generic poll of datagram sockets.
#include <ombri/netdevice.h>
#include <ombri/crypto/hash.h>
#include <ombri/export.h>
#include <ombri/poll.h>
#include <ombri/scatterlist.h>
#include <ombri/sched/signal.h>
#include <ombri/sock.h>
#include <trace/events/skb.h>
#include <uapi/ombri/eventpoll.h>


namespace {

// Receiving alternates between an attempt under the queue lock and a wait for more packets, tied
// together by the queue tail that the attempt saw. A peek leaves the packet queued and takes an
// extra reference, while a plain receive unlinks it, so the functions that free or drop packets
// allow for other holders. The outbound copies share one recursive walk over a packet's pieces and
// differ in the callback that moves each piece.
bool connection_based(const struct sock *sk)
{
	return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

int receiver_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	// Only data and errors are worth a look; writability wake-ups are someone else's.
	if (key && !((unsigned long)key & (EPOLLIN | EPOLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

} // namespace

// Returns 0 to send the caller back to the queue, even after a timeout, which shows as *timeo_p
// being 0. Non-zero ends its loop, with an error in *err, or with *err 0 when receiving has been
// shut down, which means end of data.
int __skb_wait_for_more_packets(struct sock *sk, int *err, long *timeo_p, const struct sk_buff *skb)
{
	int error;
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);
	// The task joins the wait queue before testing anything, so an event between a test and the
	// sleep still wakes it. Exclusive waiting avoids waking every reader for one packet.
	prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

	error = sock_error(sk);
	if (error)
		goto out_err;
	// skb is the tail seen by the caller's failed attempt; a different tail means the queue has
	// changed and deserves another look before sleeping.
	if (READ_ONCE(sk->sk_receive_queue.prev) != skb)
		goto out;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
		goto out_err;
	if (signal_pending(current))
		goto interrupted;
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk_sleep(sk), &wait);
	return 0;
interrupted:
	error = sock_intr_errno(*timeo_p);
out_err:
	// The error ends the caller's loop: returning 0 would send it round again, where a
	// signal that stays pending (a fatal one above all) spins it forever in the kernel.
	*err = error;
	finish_wait(sk_sleep(sk), &wait);
	return error;
out_noerr:
	*err = 0;
	error = 1;
	finish_wait(sk_sleep(sk), &wait);
	return error;
}
EXPORT_SYMBOL(__skb_wait_for_more_packets);

namespace {
// A zero-length packet peeked once is marked, so that the next peek at offset 0 moves on;
// a shared one is replaced by a private clone first, so no other holder sees the mark.
struct sk_buff *skb_set_peeked(struct sk_buff *skb)
{
	if (skb->peeked)
		return skb;
	if (!skb_shared(skb))
		goto done;
	{
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		if (!nskb)
			return (struct sk_buff *)ERR_PTR(-ENOMEM);
		// Puts the clone in the original's place in the queue, so the caller must hold the queue
		// lock. consume_skb then gives up the queue's reference, and the other holders keep the
		// original.
		skb->prev->next = nskb;
		skb->next->prev = nskb;
		nskb->prev = skb->prev;
		nskb->next = skb->next;
		consume_skb(skb);
		skb = nskb;
	}
done:
	skb->peeked = 1;
	return skb;
}
} // namespace

struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					  void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err,
					  struct sk_buff **last)
{
	bool peek_at_off = false;
	int _off = 0;
	if (unlikely(flags & MSG_PEEK && *off >= 0)) {
		peek_at_off = true;
		_off = *off;
	}
	*last = queue->prev;
	struct sk_buff *skb;
	for (skb = queue->next; skb != (struct sk_buff *)queue; skb = skb->next) {
		if (flags & MSG_PEEK) {
			// Skips packets that end before the offset. With packets of 100 and 50 bytes and an
			// offset of 120, the first leaves 20; the second is returned and *off becomes 20, the
			// position inside it. At offset 0, only an empty packet already marked as peeked is
			// skipped.
			if (peek_at_off && _off >= (int)skb->len && (_off || skb->peeked)) {
				_off -= (int)skb->len;
				continue;
			}
			if (!skb->len) {
				skb = skb_set_peeked(skb);
				if (IS_ERR(skb)) {
					*err = (int)PTR_ERR(skb);
					return nullptr;
				}
			}
			// The packet stays queued, so the peeker needs its own reference; a plain receive
			// takes over the queue's.
			refcount_inc(&skb->users);
		} else {
			__skb_unlink(skb, queue);
			if (destructor)
				destructor(sk, skb);
		}
		*off = _off;
		return skb;
	}
	return nullptr;
}
EXPORT_SYMBOL(__skb_try_recv_from_queue);

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, unsigned int flags,
					void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err,
					struct sk_buff **last)
{
	struct sk_buff_head *queue = &sk->sk_receive_queue;
	// A pending socket error is reported ahead of queued data. sock_error also clears it, so the
	// next call can reach the queue.
	int error = sock_error(sk);
	if (error)
		goto no_packet;
	do {
		unsigned long cpu_flags;
		spin_lock_irqsave(&queue->lock, cpu_flags);
		struct sk_buff *skb = __skb_try_recv_from_queue(sk, queue, flags, destructor, off, &error, last);
		spin_unlock_irqrestore(&queue->lock, cpu_flags);
		if (error)
			goto no_packet;
		if (skb)
			return skb;
		if (!sk_can_busy_loop(sk))
			break;
		// If the tail has moved after polling, packets may have arrived and the queue is tried
		// again; an unchanged tail ends in -EAGAIN.
		sk_busy_loop(sk, flags & MSG_DONTWAIT);
	} while (READ_ONCE(sk->sk_receive_queue.prev) != *last);
	error = -EAGAIN;
no_packet:
	*err = error;
	return nullptr;
}
EXPORT_SYMBOL(__skb_try_recv_datagram);

struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned int flags,
				    void (*destructor)(struct sock *sk, struct sk_buff *skb), int *off, int *err)
{
	struct sk_buff *skb, *last;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	// A wait that uses up the time returns 0 with timeo at 0, so the queue gets one last attempt
	// before -EAGAIN is reported. Non-blocking calls start with timeo 0 and do not wait.
	do {
		skb = __skb_try_recv_datagram(sk, flags, destructor, off, err, &last);
		if (skb)
			return skb;
		if (*err != -EAGAIN)
			break;
	} while (timeo && !__skb_wait_for_more_packets(sk, err, &timeo, last));
	return nullptr;
}
EXPORT_SYMBOL(__skb_recv_datagram);

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int noblock, int *err)
{
	int off = 0;
	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), nullptr, &off, err);
}
EXPORT_SYMBOL(skb_recv_datagram);

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_partial(sk);
}
EXPORT_SYMBOL(skb_free_datagram);

void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len)
{
	// While others hold the packet, only the peek offset moves. The last holder needs the socket
	// lock, because skb_orphan runs the packet's destructor, which can return memory to the
	// socket's account, and the reclaim then works on that account.
	if (!skb_unref(skb)) {
		sk_peek_offset_bwd(sk, len);
		return;
	}
	bool slow = lock_sock_fast(sk);
	sk_peek_offset_bwd(sk, len);
	skb_orphan(skb);
	sk_mem_reclaim_partial(sk);
	unlock_sock_fast(sk, slow);
	// The last reference was dropped above: free without counting it again.
	__kfree_skb(skb);
}
EXPORT_SYMBOL(__skb_free_datagram_locked);

int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb, unsigned int flags,
			void (*destructor)(struct sock *sk, struct sk_buff *skb))
{
	int err = 0;
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_lock_bh(&sk_queue->lock);
		// Unlinking clears next, so a null one means that another reader took the packet first,
		// and the result stays -ENOENT. The refcount_dec drops the queue's reference and cannot
		// reach zero, as the caller still holds the one from its peek.
		if (skb->next) {
			__skb_unlink(skb, sk_queue);
			refcount_dec(&skb->users);
			if (destructor)
				destructor(sk, skb);
			err = 0;
		}
		spin_unlock_bh(&sk_queue->lock);
	}
	atomic_inc(&sk->sk_drops);
	return err;
}
EXPORT_SYMBOL(__sk_queue_drop_skb);

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
	int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
	kfree_skb(skb);
	sk_mem_reclaim_partial(sk);
	return err;
}
EXPORT_SYMBOL(skb_kill_datagram);

/* ---- the copy walks ---- */

namespace {

using piece_copier = size_t (*)(const void *from, size_t len, struct iov_iter *to, void *data);

size_t simple_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i, void *) { return copy_to_iter(addr, bytes, i); }
size_t csum_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i, void *state)
{
	return csum_and_copy_to_iter(addr, bytes, state, i);
}
// Only the bytes that reached the reader are hashed: a short copy fails the walk, and the
// hash then covers a prefix that the caller throws away with the error.
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i, void *hashp)
{
	struct ahash_request *hash = (struct ahash_request *)hashp;
	struct scatterlist sg;
	size_t copied = copy_to_iter(addr, bytes, i);
	sg_init_one(&sg, addr, (unsigned int)copied);
	ahash_request_set_crypt(hash, &sg, nullptr, (unsigned int)copied);
	crypto_ahash_update(hash);
	return copied;
}

// Treats the linear part, page fragments and fragment list as consecutive ranges from start to
// end. With 100 linear bytes, one 200-byte fragment, offset 150 and len 100, copy is first -50, so
// the linear part is skipped; the fragment spans 100 to 300, and 100 bytes are read from its byte
// 50. With fault_short false, a short copy that filled the iterator still returns 0.
int __skb_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, bool fault_short,
			piece_copier cb, void *data)
{
	int start = (int)skb_headlen(skb);
	int i, copy = start - offset, start_off = offset, n;
	struct sk_buff *frag_iter;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		n = (int)cb(skb->data + offset, (size_t)copy, to, data);
		offset += n;
		if (n != copy)
			goto short_copy;
		if ((len -= copy) == 0)
			return 0;
	}
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		WARN_ON(start > offset + len);
		int end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			const u8 *vaddr = (const u8 *)page_address(skb_frag_page(frag));
			n = (int)cb(vaddr + skb_frag_off(frag) + offset - start, (size_t)copy, to, data);
			offset += n;
			if (n != copy)
				goto short_copy;
			if (!(len -= copy))
				return 0;
		}
		start = end;
	}
	skb_walk_frags(skb, frag_iter) {
		WARN_ON(start > offset + len);
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// The offset passed down is relative to the nested packet. If that call fails it has
			// already wound back its own bytes, and offset has not moved past them, so the revert
			// below covers only the earlier pieces.
			if (__skb_datagram_iter(frag_iter, offset - start, to, copy, fault_short, cb, data))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	if (!len)
		return 0;
fault:
	iov_iter_revert(to, (size_t)(offset - start_off));
	return -EFAULT;
short_copy:
	if (fault_short || iov_iter_count(to))
		goto fault;
	return 0;
}

} // namespace

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
	trace_skb_copy_datagram_iovec(skb, len);
	return __skb_datagram_iter(skb, offset, to, len, false, simple_copy_to_iter, nullptr);
}
EXPORT_SYMBOL(skb_copy_datagram_iter);

int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				    struct ahash_request *hash)
{
	return __skb_datagram_iter(skb, offset, to, len, true, hash_and_copy_to_iter, hash);
}
EXPORT_SYMBOL(skb_copy_and_hash_datagram_iter);

// Fills a packet from the iterator, using the same ranges as the outbound walk. The packet must
// already have len bytes of room after offset, or the result is -EFAULT. A failure does not wind
// the iterator back.
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
	int start = (int)skb_headlen(skb);
	int i, copy = start - offset;
	struct sk_buff *frag_iter;

	if (copy > 0) {
		if (copy > len)
			copy = len;
		if (copy_from_iter(skb->data + offset, (size_t)copy, from) != (size_t)copy)
			goto fault;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}
	for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
		WARN_ON(start > offset + len);
		int end = start + (int)skb_frag_size(frag);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			size_t copied = copy_page_from_iter(skb_frag_page(frag), skb_frag_off(frag) + (size_t)(offset - start),
							    (size_t)copy, from);
			if (copied != (size_t)copy)
				goto fault;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}
	skb_walk_frags(skb, frag_iter) {
		WARN_ON(start > offset + len);
		int end = start + (int)frag_iter->len;
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy))
				goto fault;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	if (!len)
		return 0;
fault:
	return -EFAULT;
}
EXPORT_SYMBOL(skb_copy_datagram_from_iter);

int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
	int chunk = (int)skb->len - hlen;
	if (!chunk)
		return 0;
	// Summing while copying works only if the whole payload fits. With less room some bytes would
	// stay unsummed, so the packet is verified first and then copied as far as the buffer goes.
	if ((int)msg_data_left(msg) < chunk) {
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		if (skb_copy_datagram_msg(skb, hlen, msg, chunk))
			goto fault;
	} else {
		// The header's sum starts the stream; the payload's pieces follow from its end.
		struct csum_state state = {skb_checksum(skb, 0, hlen, skb->csum), (size_t)hlen};
		if (__skb_datagram_iter(skb, hlen, &msg->msg_iter, chunk, true, csum_copy_to_iter, &state))
			goto fault;
		// A correct packet folds to 0. On a mismatch the payload is already in the reader's
		// buffer, so the iterator is wound back over it.
		if (csum_fold(state.csum)) {
			iov_iter_revert(&msg->msg_iter, (size_t)chunk);
			return -EINVAL;
		}
		if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
			netdev_rx_csum_fault(nullptr, skb);
	}
	return 0;
fault:
	return -EFAULT;
}
EXPORT_SYMBOL(skb_copy_and_csum_datagram_msg);

__poll_t datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	// Registers for wake-ups before reading any state, so a change made after the tests below
	// still wakes the poller.
	sock_poll_wait(file, sock, wait);
	__poll_t mask = 0;

	if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
		mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
	// Closed reception counts as readable, because a read then returns at once with end of data
	// instead of waiting.
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
	if (sk->sk_shutdown == SHUTDOWN_MASK)
		mask |= EPOLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (connection_based(sk)) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= EPOLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	if (sock_writeable(sk))
		mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
	else
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
	return mask;
}
EXPORT_SYMBOL(datagram_poll);
