// UDP's receive queue: producers charge a datagram to the socket's memory and append it to
// the receive queue; the reader takes the whole receive queue over to a queue of its own
// in one splice and returns memory in batches, so the two sides rarely share a lock.
#include <ombri/af_inet.h>
#include <ombri/bottom_half.h>
#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/inet_sock.h>
#include <ombri/log2.h>
#include <ombri/netdevice.h>
#include <ombri/panic.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/udp.h>
#include <uapi/ombri/sockios.h>

namespace {

constinit spinlock_t *udp_busylocks;
constinit unsigned int udp_busylocks_log;

spinlock_t *busylock_acquire(void *ptr)
{
	spinlock_t *busy = udp_busylocks + hash_64((u64)(uintptr_t)ptr, udp_busylocks_log);
	spin_lock(busy);
	return busy;
}

void busylock_release(spinlock_t *busy)
{
	if (busy)
		spin_unlock(busy);
}

bool udp_skb_csum_unnecessary(struct sk_buff *skb)
{
	return udp_skb_scratch(skb)->csum_unnecessary;
}
int udp_skb_len(struct sk_buff *skb) { return udp_skb_scratch(skb)->len; }
bool udp_skb_is_linear(struct sk_buff *skb) { return udp_skb_scratch(skb)->is_linear; }
unsigned int udp_skb_truesize(struct sk_buff *skb)
{
	return udp_skb_scratch(skb)->_tsize_state & ~UDP_SCRATCH_STATELESS;
}
bool udp_skb_has_head_state(struct sk_buff *skb)
{
	return !(udp_skb_scratch(skb)->_tsize_state & UDP_SCRATCH_STATELESS);
}

void udp_set_dev_scratch(struct sk_buff *skb)
{
	struct udp_dev_scratch *scratch = udp_skb_scratch(skb);
	scratch->_tsize_state = skb->truesize;
	scratch->len = (u16)skb->len;
	scratch->csum_unnecessary = skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid;
	scratch->is_linear = !skb->data_len;
	// Without a security path nothing but the route and destructor is left to release.
	if (skb->active_extensions && !skb_ext_exist(skb, SKB_EXT_SEC_PATH))
		skb_ext_reset(skb);
	if (!skb->active_extensions && !skb->_skb_refdst && !skb->destructor && !skb->_nfct)
		scratch->_tsize_state |= UDP_SCRATCH_STATELESS;
}

// Gives back what the reader freed: in batches of a quarter of the buffer while the
// reader's queue still holds datagrams, at once otherwise. One byte of forward allocation
// stays with a partial return.
void udp_rmem_release(struct sock *sk, int size, int partial, bool rx_queue_lock_held)
{
	struct udp_sock *up = udp_sk(sk);
	if (likely(partial)) {
		up->forward_deficit += size;
		size = up->forward_deficit;
		if (size < (sk->sk_rcvbuf >> 2) && !skb_queue_empty(&up->reader_queue))
			return;
	} else {
		size += up->forward_deficit;
	}
	up->forward_deficit = 0;
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	if (!rx_queue_lock_held)
		spin_lock(&sk_queue->lock);
	sk->sk_forward_alloc += size;
	int amt = (sk->sk_forward_alloc - partial) & ~(SK_MEM_QUANTUM - 1);
	sk->sk_forward_alloc -= amt;
	if (amt)
		__sk_mem_reduce_allocated(sk, amt >> SK_MEM_QUANTUM_SHIFT);
	atomic_sub(size, &sk->sk_rmem_alloc);
	// The producers' datagrams join the reader's queue while its lock is held anyway.
	skb_queue_splice_tail_init(sk_queue, &up->reader_queue);
	if (!rx_queue_lock_held)
		spin_unlock(&sk_queue->lock);
}

void udp_skb_dtor_locked(struct sock *sk, struct sk_buff *skb)
{
	udp_rmem_release(sk, (int)udp_skb_truesize(skb), 1, true);
}

// The length of the first datagram with a good checksum, discarding the bad ones before
// it; -1 when none is left.
int udp_first_datagram_len(struct sock *sk)
{
	struct sk_buff_head *rcvq = &udp_sk(sk)->reader_queue;
	struct sk_buff_head list_kill;
	unsigned int total = 0;
	struct sk_buff *skb;
	__skb_queue_head_init(&list_kill);
	spin_lock_bh(&rcvq->lock);
	bool refilled = false;
	for (;;) {
		skb = skb_peek(rcvq);
		if (!skb && !refilled && !skb_queue_empty(&sk->sk_receive_queue)) {
			spin_lock(&sk->sk_receive_queue.lock);
			skb_queue_splice_tail_init(&sk->sk_receive_queue, rcvq);
			spin_unlock(&sk->sk_receive_queue.lock);
			refilled = true;
			continue;
		}
		if (!skb || udp_skb_csum_unnecessary(skb) || !udp_lib_checksum_complete(skb))
			break;
		__UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, udp_is_lite(sk));
		__UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, udp_is_lite(sk));
		atomic_inc(&sk->sk_drops);
		__skb_unlink(skb, rcvq);
		total += udp_skb_truesize(skb);
		__skb_queue_tail(&list_kill, skb);
	}
	if (skb && !skb_shared(skb))
		udp_skb_scratch(skb)->csum_unnecessary = true;
	int res = skb ? (int)skb->len : -1;
	if (total)
		udp_rmem_release(sk, (int)total, 1, false);
	spin_unlock_bh(&rcvq->lock);
	__skb_queue_purge(&list_kill);
	return res;
}

} // namespace

extern "C" {

void udp_busylocks_init(void)
{
	unsigned int log = (unsigned int)ilog2(nr_cpu_ids) + 4;
	udp_busylocks = (spinlock_t *)kmalloc(sizeof(spinlock_t) << log, GFP_KERNEL);
	if (!udp_busylocks)
		panic("UDP: failed to alloc udp_busylocks\n");
	udp_busylocks_log = log;
	for (unsigned int i = 0; i < (1U << log); i++)
		spin_lock_init(udp_busylocks + i);
}

int __udp_enqueue_schedule_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff_head *list = &sk->sk_receive_queue;
	spinlock_t *busy = nullptr;
	int err;

	int rmem = atomic_read(&sk->sk_rmem_alloc);
	if (rmem > sk->sk_rcvbuf) {
		err = -ENOMEM;
		goto drop;
	}
	// Past half the buffer the producers line up on a lock of their own first, so that the
	// reader still gets at the queue's lock.
	if (rmem > (sk->sk_rcvbuf >> 1)) {
		skb_condense(skb);
		busy = busylock_acquire(sk);
	}
	{
		int size = (int)skb->truesize;
		udp_set_dev_scratch(skb);
		// One datagram always fits a buffer that was not over its limit.
		rmem = atomic_add_return(size, &sk->sk_rmem_alloc);
		if ((unsigned int)rmem > (unsigned int)size + (unsigned int)sk->sk_rcvbuf) {
			atomic_sub(size, &sk->sk_rmem_alloc);
			err = -ENOMEM;
			goto drop;
		}
		spin_lock(&list->lock);
		if (size >= sk->sk_forward_alloc) {
			int amt = sk_mem_pages(size);
			if (!__sk_mem_raise_allocated(sk, size, amt, SK_MEM_RECV)) {
				spin_unlock(&list->lock);
				atomic_sub(size, &sk->sk_rmem_alloc);
				err = -ENOBUFS;
				goto drop;
			}
			sk->sk_forward_alloc += amt << SK_MEM_QUANTUM_SHIFT;
		}
		sk->sk_forward_alloc -= size;
		*sock_skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
		__skb_queue_tail(list, skb);
		spin_unlock(&list->lock);
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk);
	busylock_release(busy);
	return 0;
drop:
	atomic_inc(&sk->sk_drops);
	busylock_release(busy);
	return err;
}
EXPORT_SYMBOL_GPL(__udp_enqueue_schedule_skb);

void udp_skb_destructor(struct sock *sk, struct sk_buff *skb)
{
	udp_rmem_release(sk, (int)udp_skb_truesize(skb), 1, false);
}
EXPORT_SYMBOL(udp_skb_destructor);

void skb_consume_udp(struct sock *sk, struct sk_buff *skb, int len)
{
	if (unlikely(READ_ONCE(sk->sk_peek_off) >= 0)) {
		bool slow = lock_sock_fast(sk);
		sk_peek_offset_bwd(sk, len);
		unlock_sock_fast(sk, slow);
	}
	if (!refcount_dec_and_test(&skb->users))
		return;
	// The memory went back when the datagram left the queue.
	if (unlikely(udp_skb_has_head_state(skb)))
		skb_release_head_state(skb);
	skb->destructor = nullptr;
	__kfree_skb(skb);
}
EXPORT_SYMBOL_GPL(skb_consume_udp);

void udp_destruct_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	unsigned int total = 0;
	struct sk_buff *skb;
	skb_queue_splice_tail_init(&sk->sk_receive_queue, &up->reader_queue);
	while ((skb = __skb_dequeue(&up->reader_queue)) != nullptr) {
		total += skb->truesize;
		kfree_skb(skb);
	}
	udp_rmem_release(sk, (int)total, 0, true);
	inet_sock_destruct(sk);
}
EXPORT_SYMBOL_GPL(udp_destruct_sock);

int udp_init_sock(struct sock *sk)
{
	skb_queue_head_init(&udp_sk(sk)->reader_queue);
	udp_sk(sk)->forward_deficit = 0;
	sk->sk_destruct = udp_destruct_sock;
	return 0;
}
EXPORT_SYMBOL_GPL(udp_init_sock);

int udplite_sk_init(struct sock *sk)
{
	udp_init_sock(sk);
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

struct sk_buff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *off, int *err)
{
	struct sk_buff_head *sk_queue = &sk->sk_receive_queue;
	struct sk_buff_head *queue = &udp_sk(sk)->reader_queue;
	struct sk_buff *skb, *last;
	int error;
	flags |= noblock ? MSG_DONTWAIT : 0;
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	do {
		error = sock_error(sk);
		if (error)
			break;
		error = -EAGAIN;
		do {
			spin_lock_bh(&queue->lock);
			skb = __skb_try_recv_from_queue(sk, queue, flags, udp_skb_destructor, off, err, &last);
			if (skb) {
				spin_unlock_bh(&queue->lock);
				return skb;
			}
			if (skb_queue_empty(sk_queue)) {
				spin_unlock_bh(&queue->lock);
				goto busy_check;
			}
			// Many datagrams for one taking of the producers' lock.
			spin_lock(&sk_queue->lock);
			skb_queue_splice_tail_init(sk_queue, queue);
			skb = __skb_try_recv_from_queue(sk, queue, flags, udp_skb_dtor_locked, off, err, &last);
			spin_unlock(&sk_queue->lock);
			spin_unlock_bh(&queue->lock);
			if (skb)
				return skb;
busy_check:
			if (!sk_can_busy_loop(sk))
				break;
			sk_busy_loop(sk, flags & MSG_DONTWAIT);
		} while (!skb_queue_empty(sk_queue));
		// The queue and the wait see the producers' queue as its last datagram.
	} while (timeo && !__skb_wait_for_more_packets(sk, &error, &timeo, (struct sk_buff *)sk_queue));
	*err = error;
	return nullptr;
}
EXPORT_SYMBOL(__skb_recv_udp);

int udp4_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int off, err, peeking = flags & MSG_PEEK;
	bool is_udplite = udp_is_lite(sk);
	bool checksum_valid = false;

	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
try_again:
	off = sk_peek_offset(sk, flags);
	skb = __skb_recv_udp(sk, (unsigned int)flags, noblock, &off, &err);
	if (!skb)
		return err;
	ulen = (unsigned int)udp_skb_len(skb);
	copied = (unsigned int)len;
	if (copied > ulen - (unsigned int)off)
		copied = ulen - (unsigned int)off;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	// A partial copy, a peek or partial coverage checks the sum first; a whole read of an
	// unchecked datagram checks it while copying.
	if (copied < ulen || peeking || (is_udplite && UDP_SKB_CB(skb)->partial_cov)) {
		checksum_valid = udp_skb_csum_unnecessary(skb) || !udp_lib_checksum_complete(skb);
		if (!checksum_valid)
			goto csum_copy_err;
	}
	if (checksum_valid || udp_skb_csum_unnecessary(skb)) {
		if (udp_skb_is_linear(skb))
			err = copy_to_iter(skb->data + off, copied, &msg->msg_iter) == copied ? 0 : -EFAULT;
		else
			err = skb_copy_datagram_msg(skb, off, msg, (int)copied);
	} else {
		err = skb_copy_and_csum_datagram_msg(skb, off, msg);
		if (err == -EINVAL)
			goto csum_copy_err;
	}
	if (unlikely(err)) {
		if (!peeking) {
			atomic_inc(&sk->sk_drops);
			UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
		}
		kfree_skb(skb);
		return err;
	}
	if (!peeking)
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
	sock_recv_ts_and_drops(msg, sk, skb);
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		__builtin_memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = sizeof(*sin);
	}
	if (udp_sk(sk)->gro_enabled && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
		int gso_size = skb_shinfo(skb)->gso_size;
		put_cmsg(msg, SOL_UDP, UDP_GRO, sizeof(int), &gso_size);
	}
	if (inet->cmsg_flags)
		ip_cmsg_recv_offset(msg, sk, skb, sizeof(struct udphdr), off);
	err = (int)copied;
	if (flags & MSG_TRUNC)
		err = (int)ulen;
	skb_consume_udp(sk, skb, peeking ? -err : err);
	return err;

csum_copy_err:
	if (!__sk_queue_drop_skb(sk, &udp_sk(sk)->reader_queue, skb, (unsigned int)flags, udp_skb_destructor)) {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
		UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
	}
	kfree_skb(skb);
	cond_resched();
	msg->msg_flags &= ~MSG_TRUNC;
	goto try_again;
}

__poll_t udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	__poll_t mask = datagram_poll(file, sock, wait);
	struct sock *sk = sock->sk;
	if (!skb_queue_empty_lockless(&udp_sk(sk)->reader_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	// A blocking reader would find only bad sums: not readable.
	if ((mask & EPOLLRDNORM) && !(file->f_flags & O_NONBLOCK) && !(sk->sk_shutdown & RCV_SHUTDOWN) &&
	    udp_first_datagram_len(sk) == -1)
		mask &= ~(EPOLLIN | EPOLLRDNORM);
	return mask;
}
EXPORT_SYMBOL(udp_poll);

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ: {
		int amount = sk_wmem_alloc_get(sk);
		return put_user(amount, (int __user *)arg);
	}
	case SIOCINQ: {
		int amount = udp_first_datagram_len(sk);
		if (amount < 0)
			amount = 0;
		return put_user(amount, (int __user *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(udp_ioctl);

} // extern "C"
