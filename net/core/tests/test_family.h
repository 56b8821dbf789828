/* A socket family of the tests' own, on a free family number: its datagram sockets are
 * made in connected pairs, and a send queues a packet on the peer with sock_queue_rcv_skb,
 * which the peer reads with skb_recv_datagram. Protocol 0 is a protocol without memory
 * accounting, protocol 1 one with a pool, a pressure flag and limits the test sets. Shared
 * by the host tests and the in-kernel suite. */
#ifndef NET_CORE_TESTS_TEST_FAMILY_H
#define NET_CORE_TESTS_TEST_FAMILY_H

#include <ombri/errno.h>
#include <ombri/net.h>
#include <ombri/percpu_counter.h>
#include <ombri/scm.h>
#include <ombri/sock.h>

namespace test_family {

constexpr int FAMILY = 41;
constexpr int PROTO_PLAIN = 0;
constexpr int PROTO_ACCOUNTED = 1;

/* The sock of the family: the peer a send goes to, and what the backlog saw. */
struct test_sock {
	// Must stay the first member: tsk() casts a sock pointer straight to test_sock, and obj_size
	// in both protocols makes sk_alloc reserve room for the fields behind it.
	struct sock sk;
	struct sock *peer;
	// When set, takes over the whole of backlog_queue, including freeing or queueing the packet
	// and choosing the return code.
	int (*on_backlog)(struct sock *sk, struct sk_buff *skb);
};
inline struct test_sock *tsk(struct sock *sk) { return (struct test_sock *)sk; }

// Shared by all sockets of accounted_proto, so a test's charges and pressure flag are seen by the
// others.
inline atomic_long_t accounted_pages;
inline unsigned long accounted_pressure;
// Counted in pages, unlike the two buffer limits below, which are in bytes.
inline long accounted_mem[3] = {1000, 2000, 3000};
inline int accounted_rmem[3] = {4096, 87380, 6291456};
inline int accounted_wmem[3] = {4096, 16384, 4194304};
inline struct percpu_counter accounted_sockets;

// Constant-initialised: the image runs no dynamic initialisers.
inline constinit struct proto plain_proto = {
	.max_header = 0,
	.obj_size = sizeof(struct test_sock),
	.name = "TESTPLAIN",
};

// The memory_allocated pointer is what turns accounting on; plain_proto leaves it null.
inline constinit struct proto accounted_proto = {
	.memory_allocated = &accounted_pages,
	.sockets_allocated = &accounted_sockets,
	.memory_pressure = &accounted_pressure,
	.sysctl_mem = accounted_mem,
	.sysctl_wmem = accounted_wmem,
	.sysctl_rmem = accounted_rmem,
	.max_header = 32,
	.obj_size = sizeof(struct test_sock),
	.name = "TESTACCT",
};

// Handles packets that arrived while the socket was locked, when release_sock works through the
// backlog.
inline int backlog_queue(struct sock *sk, struct sk_buff *skb)
{
	if (tsk(sk)->on_backlog)
		return tsk(sk)->on_backlog(sk, skb);
	// A failed queueing leaves the packet with the caller, so it is freed here and reported as
	// dropped.
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return NET_RX_SUCCESS;
}

inline int release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	// The link is cleared in both directions, so a later send from the surviving end returns
	// -ENOTCONN instead of reaching a released sock.
	struct sock *peer = tsk(sk)->peer;
	if (peer) {
		tsk(peer)->peer = nullptr;
		sock_put(peer);
		tsk(sk)->peer = nullptr;
	}
	sock_orphan(sk);
	// The queues are emptied before sk_mem_reclaim, because freeing the packets is what gives
	// their charge back for it to return to the pool.
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	sk_mem_reclaim(sk);
	sock->sk = nullptr;
	sock_put(sk);
	return 0;
}

inline int socketpair(struct socket *a, struct socket *b)
{
	sock_hold(b->sk);
	tsk(a->sk)->peer = b->sk;
	sock_hold(a->sk);
	tsk(b->sk)->peer = a->sk;
	a->state = b->state = SS_CONNECTED;
	return 0;
}

inline int sendmsg(struct socket *sock, struct msghdr *m, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *peer = tsk(sk)->peer;
	if (!peer)
		return -ENOTCONN;
	int err;
	// Charged to the sender's buffer. It may sleep for room unless MSG_DONTWAIT is set, and on
	// failure err holds the reason.
	struct sk_buff *skb = sock_alloc_send_skb(sk, len, m->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	skb_put(skb, (unsigned int)len);
	if (skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, (int)len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	skb->tstamp = 0;
	// On success the packet belongs to the peer's queue. On failure, such as a full receive
	// buffer, it is still ours to free and the sender gets the error.
	err = sock_queue_rcv_skb(peer, skb);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return (int)len;
}

/* Receives that reached the family. */
inline int recv_calls;

inline int recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	// Counted before anything can fail, so error-queue reads and failed receives are included.
	recv_calls++;
	if (flags & MSG_ERRQUEUE)
		return sock_recv_errqueue(sk, m, (int)len, SOL_SOCKET, 1);
	// For a peek, off starts at the socket's peek offset, and the receive call leaves in it the
	// position inside the packet it returns.
	int err, off = sk_peek_offset(sk, flags);
	struct sk_buff *skb = __skb_recv_datagram(sk, (unsigned int)flags, nullptr, &off, &err);
	if (!skb)
		return err;
	int copied = (int)skb->len - off;
	// With a 100-byte packet, off 30 and len 50, 70 bytes remain, so 50 are copied and MSG_TRUNC
	// is set. The return value is the 50 copied, not the packet's length.
	if (copied > (int)len) {
		copied = (int)len;
		m->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, off, m, copied);
	if (!err) {
		sock_recv_ts_and_drops(m, sk, skb);
		// A peek moves the offset past what it showed; a real read moves it back, since those
		// bytes have left the queue.
		if (flags & MSG_PEEK)
			sk_peek_offset_fwd(sk, copied);
		else
			sk_peek_offset_bwd(sk, copied);
		err = copied;
	}
	// Also reached when the copy failed, so a datagram taken off the queue is lost in that case.
	skb_free_datagram(sk, skb);
	return err;
}

inline int shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	lock_sock(sk);
	// Adding one turns the argument into a bit mask: SHUT_RD 0 becomes 1 (receive), SHUT_WR 1
	// becomes 2 (send) and SHUT_RDWR 2 becomes 3 (both). The peer is not touched.
	sk->sk_shutdown |= (u8)(how + 1);
	// Called after the mask is set, so that a woken waiter sees the shutdown.
	sk->sk_state_change(sk);
	release_sock(sk);
	return 0;
}

inline constinit const struct proto_ops dgram_ops = {
	.family = FAMILY,
	.owner = nullptr,
	.release = release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = sendmsg,
	.recvmsg = recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.set_peek_off = sk_set_peek_off,
};

inline int create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	struct proto *prot;
	if (protocol == PROTO_PLAIN)
		prot = &plain_proto;
	else if (protocol == PROTO_ACCOUNTED)
		prot = &accounted_proto;
	else
		return -EPROTONOSUPPORT;
	// The protocol is settled first, as it fixes the size of the object allocated.
	struct sock *sk = sk_alloc(net, FAMILY, GFP_KERNEL, prot, kern);
	if (!sk)
		return -ENOMEM;
	sock->ops = &dgram_ops;
	sock_init_data(sock, sk);
	sk->sk_protocol = (unsigned int)protocol;
	sk->sk_backlog_rcv = backlog_queue;
	tsk(sk)->peer = nullptr;
	tsk(sk)->on_backlog = nullptr;
	return 0;
}

inline constinit const struct net_proto_family family = {
	.family = FAMILY,
	.create = create,
	.owner = nullptr,
};

/* Registers the family and both protocols; undone by down(). */
inline int up()
{
	// Set up before accounted_proto is registered, since that protocol points at the counter.
	int err = percpu_counter_init(&accounted_sockets, 0, GFP_KERNEL);
	if (err)
		return err;
	err = proto_register(&plain_proto, 0);
	if (err)
		return err;
	err = proto_register(&accounted_proto, 1);
	if (err) {
		proto_unregister(&plain_proto);
		return err;
	}
	// Registered last, so that no socket of the family can be created before both protocols are
	// ready.
	err = sock_register(&family);
	if (err) {
		proto_unregister(&accounted_proto);
		proto_unregister(&plain_proto);
	}
	return err;
}

inline void down()
{
	sock_unregister(FAMILY);
	proto_unregister(&accounted_proto);
	proto_unregister(&plain_proto);
	// Destroyed last, after the protocol that counts its sockets here is gone.
	percpu_counter_destroy(&accounted_sockets);
}

/* A connected pair of kernel sockets of one protocol. */
inline int pair(struct net *net, int protocol, struct socket **a, struct socket **b)
{
	// On success the caller owns both sockets. If the second creation fails, the first has already
	// been released and *a must not be used.
	int err = sock_create_kern(net, FAMILY, SOCK_DGRAM, protocol, a);
	if (err)
		return err;
	err = sock_create_kern(net, FAMILY, SOCK_DGRAM, protocol, b);
	if (err) {
		sock_release(*a);
		return err;
	}
	return (*a)->ops->socketpair(*a, *b);
}

} // namespace test_family

#endif
