// Connectionless IPv4 sockets' connect and route refresh: connect fixes the peer, caches
// the route and fills in a missing local address; the release callback re-resolves a
// cached route that went stale while a user held the socket.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/inet_sock.h>
#include <ombri/random.h>
#include <ombri/route.h>
#include <ombri/snmp.h>
#include <ombri/sock_reuseport.h>

namespace {

bool ipv4_is_multicast_addr(__be32 addr) { return (addr & cpu_to_be32(0xf0000000)) == cpu_to_be32(0xe0000000); }

// Rebuilds the whole key from zero, so nothing of an earlier lookup survives in it. The source
// port is taken from the socket, the other ends from the arguments.
void ip4_datagram_flow(struct sock *sk, struct flowi4 *fl4, int oif, __be32 daddr, __be32 saddr, __be16 dport)
{
	*fl4 = {};
	fl4->flowi4_oif = oif;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = (u8)RT_CONN_FLAGS(sk);
	fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = sk->sk_protocol;
	fl4->flowi4_flags = inet_sk_flowi_flags(sk);
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet_sk(sk)->inet_sport;
	fl4->flowi4_uid = sk->sk_uid;
}

} // namespace

extern "C" {

// The caller holds the socket lock. The addresses, port and state are written only after the last
// lookup and the broadcast test, so a failure there keeps the old peer, though the cached route is
// already dropped.
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct sockaddr_in *usin = (const struct sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	sk_dst_reset(sk);

	int oif = sk->sk_bound_dev_if;
	__be32 saddr = inet->inet_saddr;
	if (ipv4_is_multicast_addr(usin->sin_addr.s_addr)) {
		// A multicast peer uses the socket's multicast device and source only where no binding has
		// fixed them.
		if (!oif)
			oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	ip4_datagram_flow(sk, fl4, oif, usin->sin_addr.s_addr, saddr, usin->sin_port);
	struct net *net = sock_net(sk);
	struct rtable *rt;
	if (!fl4->daddr || !fl4->saddr) {
		// Learn the missing ends from a plain route first.
		rt = ip_route_output_key_hash(net, fl4, nullptr);
		if (IS_ERR(rt))
			goto fail;
		ip_rt_put(rt);
		// Copied out first, because the rebuild clears the flow that holds them.
		__be32 learnt_daddr = fl4->daddr, learnt_saddr = fl4->saddr;
		ip4_datagram_flow(sk, fl4, oif, learnt_daddr, learnt_saddr, usin->sin_port);
	}
	rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		goto fail;
	// The broadcast nature of the peer is known only from the route, so permission is tested here
	// and the route's reference given back.
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4->saddr;
	// An address bound earlier stays. A newly set receive address may change where the protocol
	// files the socket, hence the rehash.
	if (!inet->inet_rcv_saddr) {
		inet->inet_rcv_saddr = fl4->saddr;
		if (sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	inet->inet_daddr = fl4->daddr;
	inet->inet_dport = usin->sin_port;
	reuseport_has_conns(sk, true);
	sk->sk_state = TCP_ESTABLISHED;
	{
		u32 hash = get_random_u32();
		// Zero is replaced by 1, so a connected socket has a nonzero hash.
		sk->sk_txhash = hash ? hash : 1;
	}
	inet->inet_id = (u16)get_random_u32();
	// The socket's cache takes over the lookup's reference, so success has no ip_rt_put.
	sk_dst_set(sk, &rt->dst);
	return 0;

fail: {
	int err = (int)PTR_ERR(rt);
	if (err == -ENETUNREACH)
		IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
	return err;
}
}
EXPORT_SYMBOL(__ip4_datagram_connect);

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	lock_sock(sk);
	int res = __ip4_datagram_connect(sk, uaddr, addr_len);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(ip4_datagram_connect);

// Runs as the socket lock is released: a route that went stale meanwhile is looked up again.
void ip4_datagram_release_cb(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	rcu_read_lock();
	struct dst_entry *dst = __sk_dst_get(sk);
	if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
		rcu_read_unlock();
		return;
	}
	const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	__be32 daddr = inet->inet_daddr;
	// With a source route the packet goes to faddr first, so that hop is routed instead of the
	// peer.
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	struct flowi4 fl4;
	ip4_datagram_flow(sk, &fl4, sk->sk_bound_dev_if, daddr, inet->inet_saddr, inet->inet_dport);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	// A failed lookup stores null, which drops the stale route instead of keeping it.
	dst = !IS_ERR(rt) ? &rt->dst : nullptr;
	sk_dst_set(sk, dst);
	rcu_read_unlock();
}
EXPORT_SYMBOL(ip4_datagram_release_cb);

} // extern "C"
