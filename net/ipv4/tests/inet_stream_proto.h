// A connection protocol of the tests' own over the inet tables: sockets of IP protocol 254
// with their own small tables and death row, which connect without packets. A connect finds
// its listener with the listener lookup and leaves a request there; unless the listener
// holds its requests, the request is found again in the established table and replaced by
// its child, which joins the accept queue. A listener may also refuse (the connect ends in
// CLOSE with ECONNREFUSED), and close may leave a time-wait socket for a given time, which
// the protocol's twsk_unique may let a later connect take over. Shared by the host tests
// and the test image (its switch entry, registered by a test-only initcall).
#pragma once

#include <ombri/af_inet.h>
#include <ombri/bottom_half.h>
#include <ombri/err.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_timewait_sock.h>
#include <ombri/ip.h>
#include <ombri/jiffies.h>
#include <ombri/route.h>
#include <ombri/slab.h>
#include <ombri/tcp.h>

namespace inet_stream {

constexpr int PROTO = 254;

struct stream_sock {
	struct tcp_sock head;
	bool hold;    // requests stay requests
	bool refuse;  // connects to this listener are refused
	long tw_timeo; // close leaves a time-wait socket for this many ticks
};
inline struct stream_sock *ssk(struct sock *sk) { return (struct stream_sock *)sk; }

inline struct inet_hashinfo hashinfo;
inline struct inet_timewait_death_row death_row;
inline struct percpu_counter orphans;
inline int rtx_calls;
inline int rtx_result;
inline bool tw_reusable;

inline int rtx_syn_ack(const struct sock *, struct request_sock *)
{
	rtx_calls++;
	return rtx_result;
}

inline int requests_freed;
inline void request_destructor(struct request_sock *) { requests_freed++; }

inline struct request_sock_ops request_ops = {
	.family = AF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.rtx_syn_ack = rtx_syn_ack,
	.destructor = request_destructor,
};

inline int twsk_unique(struct sock *, struct sock *sktw, void *)
{
	if (!tw_reusable)
		return 0;
	sock_hold(sktw);
	return 1;
}

inline struct timewait_sock_ops tw_ops = {
	.twsk_obj_size = sizeof(struct inet_timewait_sock),
	.twsk_unique = twsk_unique,
};

// The protocol's side of a state change: a socket leaving the tables leaves its port too.
inline void set_state(struct sock *sk, int state)
{
	if (state == TCP_CLOSE) {
		sk->sk_prot->unhash(sk);
		if (inet_csk(sk)->icsk_bind_hash && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK))
			inet_put_port(sk);
	}
	inet_sk_set_state(sk, state);
}

inline int disconnect(struct sock *sk, int)
{
	set_state(sk, TCP_CLOSE);
	return 0;
}

inline void destroy(struct sock *sk)
{
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
}

inline void proto_close(struct sock *sk, long timeout);
inline int proto_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);

inline struct proto proto = {
	.close = proto_close,
	.connect = proto_connect,
	.disconnect = disconnect,
	.accept = inet_csk_accept,
	.destroy = destroy,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.obj_size = sizeof(struct stream_sock),
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.orphan_count = &orphans,
	.rsk_prot = &request_ops,
	.twsk_prot = &tw_ops,
	.h = &hashinfo,
	.name = "TESTSTREAM",
};

inline struct inet_protosw stream_entry = {
	.type = SOCK_STREAM,
	.protocol = PROTO,
	.prot = &proto,
	.ops = &inet_stream_ops,
	.flags = INET_PROTOSW_ICSK,
};

inline void set_range(int low, int high, struct net *net = &init_net)
{
	write_seqlock_bh(&net->ipv4.ip_local_ports.lock);
	net->ipv4.ip_local_ports.range[0] = low;
	net->ipv4.ip_local_ports.range[1] = high;
	write_sequnlock_bh(&net->ipv4.ip_local_ports.lock);
}

inline int proto_up()
{
	int err = percpu_counter_init(&orphans, 0, GFP_KERNEL);
	if (err)
		return err;
	inet_hashinfo_init(&hashinfo);
	err = inet_hashinfo2_init_mod(&hashinfo);
	if (err)
		return err;
	hashinfo.ehash_mask = 63;
	hashinfo.ehash = (struct inet_ehash_bucket *)kmalloc_array(64, sizeof(*hashinfo.ehash), GFP_KERNEL);
	for (unsigned int i = 0; i < 64; i++)
		INIT_HLIST_NULLS_HEAD(&hashinfo.ehash[i].chain, i);
	err = inet_ehash_locks_alloc(&hashinfo);
	if (err)
		return err;
	hashinfo.bhash_size = 64;
	hashinfo.bhash = (struct inet_bind_hashbucket *)kmalloc_array(64, sizeof(*hashinfo.bhash), GFP_KERNEL);
	for (unsigned int i = 0; i < 64; i++) {
		spin_lock_init(&hashinfo.bhash[i].lock);
		INIT_HLIST_HEAD(&hashinfo.bhash[i].chain);
	}
	hashinfo.bind_bucket_cachep = kmem_cache_create("test_bind_bucket", sizeof(struct inet_bind_bucket), 0, 0,
							nullptr);
	death_row.hashinfo = &hashinfo;
	death_row.sysctl_max_tw_buckets = 1000;
	err = proto_register(&proto, 1);
	if (err)
		return err;
	inet_register_protosw(&stream_entry);
	return 0;
}

// Closing: a listener drops its queue, a connection may leave a time-wait socket.
inline void close(struct sock *sk)
{
	lock_sock(sk);
	if (sk->sk_state == TCP_LISTEN) {
		set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	} else if (ssk(sk)->tw_timeo && sk->sk_state == TCP_ESTABLISHED) {
		struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &death_row, TCP_TIME_WAIT);
		if (tw) {
			inet_twsk_hashdance(tw, sk, &hashinfo);
			inet_twsk_schedule(tw, (int)ssk(sk)->tw_timeo);
		}
		set_state(sk, TCP_CLOSE);
	} else {
		set_state(sk, TCP_CLOSE);
	}
	release_sock(sk);
}

// bind(): the address and port as the family's bind sets them; 0 or -EADDRINUSE.
inline int bind(struct sock *sk, __be32 addr, u16 port)
{
	lock_sock(sk);
	inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = addr;
	int err = 0;
	if (sk->sk_prot->get_port(sk, port)) {
		inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
		err = -EADDRINUSE;
	} else {
		if (port)
			sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
		inet_sk(sk)->inet_sport = cpu_to_be16(inet_sk(sk)->inet_num);
	}
	release_sock(sk);
	return err;
}

inline int listen(struct sock *sk, int backlog)
{
	lock_sock(sk);
	sk->sk_max_ack_backlog = (u32)backlog;
	int err = inet_csk_listen_start(sk, backlog);
	release_sock(sk);
	return err;
}

// A request of `listener` for the connecting socket, as the listener's protocol receives
// a connection request: in the established table with its timer, the caller's reference
// dropped.
inline struct request_sock *request(struct sock *listener, struct sock *sk)
{
	struct request_sock *req = reqsk_alloc(&request_ops, listener, true);
	if (!req)
		return nullptr;
	struct inet_request_sock *ireq = inet_rsk(req);
	ireq->ireq_state = TCP_NEW_SYN_RECV;
	ireq->ireq_family = AF_INET;
	req->__req_common.skc_prot = listener->sk_prot;
	ireq->ir_loc_addr = sk->sk_daddr;
	ireq->ir_rmt_addr = inet_sk(sk)->inet_saddr;
	ireq->ir_num = be16_to_cpu(sk->sk_dport);
	ireq->ir_rmt_port = inet_sk(sk)->inet_sport;
	ireq->ir_iif = sk->sk_bound_dev_if;
	atomic64_set(&ireq->ir_cookie, 0);
	inet_csk_reqsk_queue_hash_add(listener, req, TCP_TIMEOUT_INIT);
	reqsk_put(req);
	return req;
}

// The final step of the handshake for the request of this four-tuple: the child replaces
// its request in the table and waits on the accept queue. Returns the child or none.
inline struct sock *complete(struct sock *listener, __be32 raddr, __be16 rport, __be32 laddr, u16 lport)
{
	local_bh_disable();
	struct sock *rsk = __inet_lookup_established(sock_net(listener), &hashinfo, raddr, rport, laddr, lport, 0, 0);
	if (!rsk || rsk->sk_state != TCP_NEW_SYN_RECV) {
		if (rsk)
			sock_gen_put(rsk);
		local_bh_enable();
		return nullptr;
	}
	struct request_sock *req = inet_reqsk(rsk);
	struct sock *child = inet_csk_clone_lock(listener, req, GFP_ATOMIC);
	if (!child) {
		reqsk_put(req);
		local_bh_enable();
		return nullptr;
	}
	child->sk_daddr = inet_rsk(req)->ir_rmt_addr;
	child->sk_rcv_saddr = inet_sk(child)->inet_saddr = inet_rsk(req)->ir_loc_addr;
	child->sk_bound_dev_if = inet_rsk(req)->ir_iif;
	bool dup = false;
	if (__inet_inherit_port(listener, child) < 0) {
		inet_csk_prepare_forced_close(child);
		reqsk_put(req);
		local_bh_enable();
		return nullptr;
	}
	bool own_req = inet_ehash_nolisten(child, req_to_sk(req), &dup);
	inet_sk_set_state(child, TCP_ESTABLISHED);
	// The lookup's reference becomes the accept queue's.
	struct sock *ret = inet_csk_complete_hashdance(listener, child, req, own_req);
	if (ret)
		bh_unlock_sock(ret);
	local_bh_enable();
	return ret;
}

// connect(): a local port from inet_hash_connect, then the handshake unless the listener
// holds its requests. Returns 0, or the error the caller sees.
inline int connect(struct sock *sk, __be32 daddr, u16 dport, __be32 saddr)
{
	lock_sock(sk);
	struct inet_sock *inet = inet_sk(sk);
	if (!inet->inet_saddr)
		inet->inet_saddr = saddr;
	inet->inet_rcv_saddr = inet->inet_saddr;
	inet->inet_daddr = daddr;
	inet->inet_dport = cpu_to_be16(dport);
	inet_sk_set_state(sk, TCP_SYN_SENT);
	int err = inet_hash_connect(&death_row, sk);
	if (err) {
		inet_sk_set_state(sk, TCP_CLOSE);
		inet->inet_dport = 0;
		release_sock(sk);
		return err;
	}
	struct sock *listener = __inet_lookup_listener(sock_net(sk), &hashinfo, nullptr, 0, inet->inet_saddr,
						       inet->inet_sport, daddr, dport, sk->sk_bound_dev_if, 0);
	if (!listener || ssk(listener)->refuse) {
		set_state(sk, TCP_CLOSE);
		sk->sk_err = ECONNREFUSED;
		release_sock(sk);
		return -ECONNREFUSED;
	}
	if (!request(listener, sk)) {
		set_state(sk, TCP_CLOSE);
		release_sock(sk);
		return -ENOMEM;
	}
	if (!ssk(listener)->hold) {
		if (complete(listener, inet->inet_saddr, inet->inet_sport, daddr, dport))
			inet_sk_set_state(sk, TCP_ESTABLISHED);
	}
	release_sock(sk);
	return 0;
}

// The protocol's connect under the family's stream connect: the socket lock is held. The
// source address comes from the route to the peer.
inline int proto_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	struct inet_sock *inet = inet_sk(sk);
	__be32 saddr = inet->inet_saddr;
	if (!saddr) {
		struct flowi4 fl4 = {};
		fl4.daddr = usin->sin_addr.s_addr;
		struct rtable *rt = ip_route_output_key(sock_net(sk), &fl4);
		if (IS_ERR(rt))
			return (int)PTR_ERR(rt);
		saddr = fl4.saddr;
		ip_rt_put(rt);
	}
	release_sock(sk);
	int err = connect(sk, usin->sin_addr.s_addr, be16_to_cpu(usin->sin_port), saddr);
	lock_sock(sk);
	return err;
}

inline void proto_close(struct sock *sk, long)
{
	close(sk);
	lock_sock(sk);
	destroy(sk);
	sock_orphan(sk);
	sock_set_flag(sk, SOCK_DEAD);
	release_sock(sk);
	sock_put(sk);
}

} // namespace inet_stream
