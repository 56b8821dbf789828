// Host tests of IPv4 sockets' IP level: inet sockets made directly over a test protocol of
// the tests' own (stream, datagram and raw types), and a test datagram protocol on IP
// protocol 254 that sends an 8-byte header of ports, length and checksum through the
// control messages and the datagram builder, receives what reaches protocol 254 and reads
// its error queue.
#pragma once

#include "ip_fixture.h"

#include <ombri/inet_sock.h>
#include <ombri/protocol.h>
#include <ombri/uio.h>

namespace inet_sock_test {

using namespace ip_test;

struct tdgram_hdr {
	__be16 source, dest, len;
	__sum16 check;
};
static_assert(sizeof(tdgram_hdr) == 8);

constexpr u8 TDGRAM_PROTO = 254;

// The socket protocol 254 delivers to.
inline struct sock *tdgram_bound;

inline void test_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	if (!skb_queue_empty(&sk->sk_write_queue))
		ip_flush_pending_frames(sk);
	kfree(inet->cork.base.opt);
	dst_release(rcu_dereference_raw(sk->sk_dst_cache));
	kfree(rcu_dereference_raw(inet->inet_opt));
}

// The datagram's checksum: its header, every piece's data sum (`rest` holds the pieces after
// the head), the pseudo header.
inline void tdgram_finish(struct sk_buff *head, __wsum rest, struct flowi4 *fl4, int ulen)
{
	struct tdgram_hdr *h = (struct tdgram_hdr *)skb_transport_header(head);
	h->source = fl4->fl4_sport;
	h->dest = fl4->fl4_dport;
	h->len = cpu_to_be16((u16)ulen);
	h->check = 0;
	__wsum csum = csum_partial(h, sizeof(*h), 0);
	csum = csum_add(csum, head->csum);
	csum = csum_add(csum, rest);
	h->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (u32)ulen, TDGRAM_PROTO, csum);
	if (!h->check)
		h->check = (__sum16)0xffff;
}

inline int tdgram_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	if (len > 0xFFFF)
		return -EMSGSIZE;
	bool corkreq = msg->msg_flags & MSG_MORE;
	int err = 0;
	struct rtable *rt = nullptr;
	struct ipcm_cookie ipc;
	ipcm_init_sk(&ipc, inet);
	lock_sock(sk);
	if (!skb_queue_empty(&sk->sk_write_queue)) {
		// A pending datagram: the data joins it.
		err = ip_append_data(sk, &inet->cork.fl.u.ip4, ip_generic_getfrag, msg, (int)len, 0, &ipc, &rt,
				     msg->msg_flags);
	} else {
		int ulen = (int)len + 8;
		__be32 daddr;
		__be16 dport;
		bool connected = false;
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
		if (usin) {
			if (msg->msg_namelen < (int)sizeof(*usin)) {
				release_sock(sk);
				return -EINVAL;
			}
			daddr = usin->sin_addr.s_addr;
			dport = usin->sin_port;
		} else {
			if (sk->sk_state != TCP_ESTABLISHED) {
				release_sock(sk);
				return -EDESTADDRREQ;
			}
			daddr = inet->inet_daddr;
			dport = inet->inet_dport;
			connected = true;
		}
		if (msg->msg_controllen) {
			err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
			if (err) {
				kfree(ipc.opt);
				release_sock(sk);
				return err;
			}
			connected = false;
		}
		struct flowi4 fl4 = {};
		if (connected)
			rt = (struct rtable *)__sk_dst_check(sk, 0);
		if (rt) {
			dst_hold(&rt->dst);
			fl4 = inet->cork.fl.u.ip4;
		} else {
			fl4.flowi4_oif = ipc.oif;
			fl4.flowi4_mark = ipc.sockc.mark;
			fl4.flowi4_tos = (u8)RT_TOS(ipc.tos != -1 ? ipc.tos : inet->tos);
			fl4.flowi4_proto = sk->sk_protocol;
			fl4.flowi4_flags = inet_sk_flowi_flags(sk);
			fl4.daddr = daddr;
			fl4.saddr = ipc.addr;
			fl4.fl4_dport = dport;
			fl4.fl4_sport = inet->inet_sport;
			fl4.flowi4_uid = sk->sk_uid;
			rt = ip_route_output_flow(net, &fl4, sk);
			if (IS_ERR(rt)) {
				err = (int)PTR_ERR(rt);
				rt = nullptr;
				goto out;
			}
			if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
				err = -EACCES;
				goto out;
			}
		}
		if (!corkreq) {
			struct inet_cork cork = {};
			struct sk_buff *skb = ip_make_skb(sk, &fl4, ip_generic_getfrag, msg, ulen, 8, &ipc, &rt, &cork,
							  msg->msg_flags);
			if (IS_ERR(skb)) {
				err = (int)PTR_ERR(skb);
			} else if (skb) {
				__wsum rest = 0;
				for (struct sk_buff *p = skb_shinfo(skb)->frag_list; p; p = p->next)
					rest = csum_add(rest, p->csum);
				tdgram_finish(skb, rest, &fl4, ulen);
				err = ip_send_skb(net, skb);
			}
			goto out;
		}
		inet->cork.fl.u.ip4 = fl4;
		err = ip_append_data(sk, &inet->cork.fl.u.ip4, ip_generic_getfrag, msg, ulen, 8, &ipc, &rt,
				     msg->msg_flags);
	}
	if (err) {
		ip_flush_pending_frames(sk);
	} else if (!corkreq) {
		struct sk_buff *head = skb_peek(&sk->sk_write_queue);
		if (head) {
			struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
			__wsum rest = 0;
			struct sk_buff *p;
			for (p = head->next; p != (struct sk_buff *)&sk->sk_write_queue; p = p->next)
				rest = csum_add(rest, p->csum);
			tdgram_finish(head, rest, fl4, inet->cork.base.length);
			err = ip_push_pending_frames(sk, fl4);
		}
	}
out:
	if (rt)
		ip_rt_put(rt);
	release_sock(sk);
	return err ? err : (int)len;
}

inline int tdgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	int copied = (int)skb->len - 8;
	if (copied > (int)len) {
		copied = (int)len;
		msg->msg_flags |= MSG_TRUNC;
	}
	err = skb_copy_datagram_msg(skb, 8, msg, copied);
	if (!err && inet_sk(sk)->cmsg_flags)
		ip_cmsg_recv_offset(msg, sk, skb, 8, 0);
	skb_free_datagram(sk, skb);
	return err ? err : copied;
}

// Protocol 254: the bound socket gets each datagram with its packet info prepared.
inline int tdgram_rcv(struct sk_buff *skb)
{
	struct sock *sk = tdgram_bound;
	if (!sk || !pskb_may_pull(skb, 8)) {
		kfree_skb(skb);
		return 0;
	}
	ipv4_pktinfo_prepare(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0)
		kfree_skb(skb);
	return 0;
}

inline struct proto test_inet_prot = [] {
	struct proto p = {};
	memcpy(p.name, "TINET", 6);
	p.obj_size = sizeof(struct inet_sock);
	p.connect = ip4_datagram_connect;
	p.release_cb = ip4_datagram_release_cb;
	p.setsockopt = ip_setsockopt;
	p.getsockopt = ip_getsockopt;
	p.sendmsg = tdgram_sendmsg;
	p.recvmsg = tdgram_recvmsg;
	return p;
}();

// An inet socket as the family would make it: stream sockets are connection sockets, raw
// ones are numbered by their protocol (255 writes its own headers).
inline struct sock *make_sock(int type, int protocol = TDGRAM_PROTO, struct net *net = &init_net)
{
	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, &test_inet_prot, 1);
	EXPECT_NE(sk, nullptr);
	sock_init_data(nullptr, sk);
	sk->sk_type = (u16)type;
	sk->sk_protocol = (u8)protocol;
	sk->sk_destruct = test_sock_destruct;
	struct inet_sock *inet = inet_sk(sk);
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_all = 1;
	inet->mc_index = 0;
	inet->pmtudisc = IP_PMTUDISC_WANT;
	inet->is_icsk = type == SOCK_STREAM;
	if (type == SOCK_RAW) {
		inet->inet_num = (u16)protocol;
		inet->hdrincl = protocol == IPPROTO_RAW;
	}
	return sk;
}

inline void close_sock(struct sock *sk)
{
	if (tdgram_bound == sk)
		tdgram_bound = nullptr;
	sk_common_release(sk);
}

// Option calls with kernel buffers.
inline int set_int(struct sock *sk, int opt, int val, unsigned int len = 4)
{
	return ip_setsockopt(sk, SOL_IP, opt, sockopt_kernel(&val), len);
}
inline int set_bytes(struct sock *sk, int opt, const void *p, unsigned int len)
{
	return ip_setsockopt(sk, SOL_IP, opt, sockopt_kernel((void *)p), len);
}
struct got {
	int err;
	int len;
	int val;
};
inline got get_int(struct sock *sk, int opt, int len = 4)
{
	got g = {0, len, 0};
	g.err = ip_getsockopt(sk, SOL_IP, opt, sockopt_kernel(&g.val), sockopt_kernel(&g.len));
	return g;
}

// A message of `n` data bytes counting up from 0, to addr:port (none for connected).
struct out_msg {
	std::vector<u8> data;
	struct kvec vec;
	struct sockaddr_in sin = {};
	struct msghdr msg = {};
	std::vector<u8> control;
	out_msg(size_t n, const char *addr = nullptr, u16 port = 7, unsigned int flags = 0) : data(n)
	{
		for (size_t i = 0; i < n; i++)
			data[i] = (u8)i;
		vec = {data.data(), n};
		iov_iter_kvec(&msg.msg_iter, WRITE, &vec, 1, n);
		if (addr) {
			sin.sin_family = AF_INET;
			sin.sin_addr.s_addr = ip(addr);
			sin.sin_port = cpu_to_be16(port);
			msg.msg_name = &sin;
			msg.msg_namelen = sizeof(sin);
		}
		msg.msg_flags = flags;
	}
	// Appends one control message at (level, type) holding `len` bytes of `data`.
	void cmsg(int level, int type, const void *p, size_t len)
	{
		size_t at = control.size();
		control.resize(at + CMSG_SPACE(len));
		struct cmsghdr *c = (struct cmsghdr *)(control.data() + at);
		c->cmsg_len = CMSG_LEN(len);
		c->cmsg_level = level;
		c->cmsg_type = type;
		memcpy(CMSG_DATA(c), p, len);
		msg.msg_control = control.data();
		msg.msg_controllen = control.size();
	}
};

inline int send(struct sock *sk, out_msg &m) { return tdgram_sendmsg(sk, &m.msg, m.data.size()); }

// A receive into kernel data and a user control area, as recvmsg leaves them.
struct in_msg {
	user_memory &um;
	std::vector<u8> data;
	struct kvec vec;
	struct sockaddr_in sin = {};
	struct msghdr msg = {};
	cred_test::uptr<u8> control;
	size_t controllen;
	in_msg(user_memory &um_, size_t n, size_t clen = 256) : um(um_), data(n), controllen(clen)
	{
		vec = {data.data(), n};
		iov_iter_kvec(&msg.msg_iter, READ, &vec, 1, n);
		control = um.alloc<u8>(clen ? clen : 1);
		msg.msg_control_user = (void __user *)control.u;
		msg.msg_controllen = clen;
		msg.msg_name = &sin;
	}
	struct cm {
		int level, type;
		size_t len;
		std::vector<u8> data;
	};
	// The control messages written, in order.
	std::vector<cm> cmsgs() const
	{
		std::vector<cm> out;
		size_t used = controllen - msg.msg_controllen;
		size_t at = 0;
		while (at + sizeof(struct cmsghdr) <= used) {
			struct cmsghdr c;
			memcpy(&c, control.k + at, sizeof(c));
			if (c.cmsg_len < sizeof(c))
				break;
			size_t dl = c.cmsg_len - sizeof(c);
			if (at + sizeof(c) + dl > used)
				dl = used - at - sizeof(c);
			out.push_back({c.cmsg_level, c.cmsg_type, c.cmsg_len,
				       std::vector<u8>(control.k + at + sizeof(c), control.k + at + sizeof(c) + dl)});
			at += CMSG_ALIGN(c.cmsg_len);
		}
		return out;
	}
};

inline int recv(struct sock *sk, in_msg &m, int flags = 0)
{
	int addr_len = 0;
	return tdgram_recvmsg(sk, &m.msg, m.data.size(), 1, flags, &addr_len);
}

// The handler of protocol 254, registered for the block.
struct tdgram_protocol {
	struct net_protocol prot = {};
	tdgram_protocol()
	{
		prot.handler = tdgram_rcv;
		prot.netns_ok = 1;
		EXPECT_EQ(inet_add_protocol(&prot, TDGRAM_PROTO), 0);
	}
	~tdgram_protocol()
	{
		EXPECT_EQ(inet_del_protocol(&prot, TDGRAM_PROTO), 0);
		synchronize_rcu();
	}
};

} // namespace inet_sock_test
