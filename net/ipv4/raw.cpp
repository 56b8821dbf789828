// Raw IPv4 sockets: a table of sockets by protocol that local delivery and ICMP's errors
// offer each packet to, the ICMP type filter, sending with a header the kernel builds or
// (IP_HDRINCL, protocol 255) the caller's own, and receiving with the IPv4 header.
#include "icmp_internal.h"
#include "raw_internal.h"

#include <ombri/af_inet.h>
#include <ombri/bottom_half.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/icmp.h>
#include <ombri/igmp.h>
#include <ombri/inet_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/netfilter.h>
#include <ombri/printk.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/route.h>
#include <ombri/sched.h>
#include <ombri/snmp.h>
#include <ombri/sock.h>
#include <ombri/socket.h>
#include <ombri/udp.h>
#include <ombri/uio.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/rtnetlink.h>
#include <uapi/ombri/sockios.h>

struct raw_hashinfo raw_v4_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
	.ht = {},
};

namespace {

inline struct raw_sock *raw_sk(const struct sock *sk) { return (struct raw_sock *)sk; }

// Types below 32 with their bit set are hidden; an unreadable header is too.
bool raw_icmp_filtered(const struct sock *sk, const struct sk_buff *skb)
{
	struct icmphdr _hdr;
	const struct icmphdr *hdr =
		(const struct icmphdr *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr), &_hdr);
	if (!hdr)
		return true;
	if (hdr->type < 32)
		return (raw_sk(sk)->filter.data >> hdr->type) & 1;
	return false;
}

int raw4_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	ipv4_pktinfo_prepare(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return NET_RX_SUCCESS;
}

void raw4_report_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	const int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
	int err = 0, harderr = 0;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_sk_update_pmtu(skb, sk, info);
	else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		if (code > NR_ICMP_UNREACH)
			break;
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		} else {
			err = icmp_err_convert[code].errno_;
			harderr = icmp_err_convert[code].fatal;
		}
	}
	if (inet->recverr) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		u8 *payload = skb->data + iph->ihl * 4;
		if (inet->hdrincl)
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

int raw_sk_init(struct sock *sk)
{
	if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
		raw_sk(sk)->filter.data = 0;
	return 0;
}

void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

void raw_close(struct sock *sk, long)
{
	// Leaving the router-alert chain, if the socket joined it.
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

int raw_abort(struct sock *sk, int err)
{
	lock_sock(sk);
	sk->sk_err = err;
	sk->sk_error_report(sk);
	__udp_disconnect(sk, 0);
	release_sock(sk);
	return 0;
}

int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	int ret = -EINVAL;
	lock_sock(sk);
	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
		goto out;
	{
		unsigned int chk_addr_ret = inet_addr_type_table(sock_net(sk), addr->sin_addr.s_addr, RT_TABLE_LOCAL);
		ret = -EADDRNOTAVAIL;
		if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
		    chk_addr_ret != RTN_BROADCAST)
			goto out;
		inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
		if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
			inet->inet_saddr = 0; // the device's address is used
		sk_dst_reset(sk);
		ret = 0;
	}
out:
	release_sock(sk);
	return ret;
}

struct raw_frag_vec {
	struct msghdr *msg;
	union {
		struct icmphdr icmph;
		char c[1];
	} hdr;
	int hlen;
};

// The ICMP type and code a message starts with, for policy routing.
int raw_probe_proto_opt(struct raw_frag_vec *rfv, struct flowi4 *fl4)
{
	if (fl4->flowi4_proto != IPPROTO_ICMP)
		return 0;
	rfv->hlen = 2;
	if (copy_from_iter(rfv->hdr.c, 2, &rfv->msg->msg_iter) != 2)
		return -EFAULT;
	fl4->fl4_sport = cpu_to_be16((u16)((rfv->hdr.icmph.type << 8) | rfv->hdr.icmph.code));
	return 0;
}

int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct raw_frag_vec *rfv = (struct raw_frag_vec *)from;
	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset;
		if (copy > len)
			copy = len;
		memcpy(to, rfv->hdr.c + offset, (size_t)copy);
		skb->csum = csum_block_add(skb->csum, csum_partial(to, copy, 0), odd);
		odd = 0;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	offset -= rfv->hlen;
	return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct msghdr *msg, size_t length, struct rtable **rtp,
		    unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct rtable *rt = *rtp;
	struct sk_buff *skb = nullptr;
	int err;

	if (length > rt->dst.dev->mtu) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, rt->dst.dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct iphdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		goto out;
	{
		int hlen = (int)LL_RESERVED_SPACE(rt->dst.dev);
		int tlen = rt->dst.dev->needed_tailroom;
		skb = sock_alloc_send_skb(sk, length + (size_t)hlen + (size_t)tlen + 15, flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto error;
		skb_reserve(skb, hlen);
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
		skb_dst_set(skb, &rt->dst);
		*rtp = nullptr;
		skb_reset_network_header(skb);
		struct iphdr *iph = ip_hdr(skb);
		skb_put(skb, (unsigned int)length);
		skb->ip_summed = CHECKSUM_NONE;
		skb->transport_header = skb->network_header;
		err = -EFAULT;
		if (copy_from_iter(iph, length, &msg->msg_iter) != length)
			goto error_free;
		unsigned int iphlen = iph->ihl * 4u;
		err = -EINVAL;
		if (iphlen > length)
			goto error_free;
		if (iphlen >= sizeof(*iph)) {
			if (!iph->saddr)
				iph->saddr = fl4->saddr;
			iph->check = 0;
			iph->tot_len = cpu_to_be16((u16)length);
			if (!iph->id)
				ip_select_ident(net, skb, nullptr);
			iph->check = ip_fast_csum(iph, iph->ihl);
			skb->transport_header += iphlen;
			if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(struct icmphdr))
				icmp_out_count(net, ((struct icmphdr *)skb_transport_header(skb))->type);
		}
		err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, rt->dst.dev, dst_output);
		skb = nullptr;
		if (err > 0)
			err = err != NET_XMIT_CN ? -ENOBUFS : 0;
		if (err)
			goto error;
	}
out:
	return 0;
error_free:
	kfree_skb(skb);
error:
	__IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	if (err == -ENOBUFS && !inet->recverr)
		err = 0;
	return err;
}

int raw_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	int free = 0;
	__be32 daddr, saddr;
	u8 tos;
	int err;
	struct ip_options_data {
		struct ip_options_rcu opt;
	} opt_copy;
	struct raw_frag_vec rfv;
	int hdrincl;

	err = -EMSGSIZE;
	if (len > 0xFFFF)
		goto out;
	hdrincl = inet->hdrincl; // read once: a concurrent IP_HDRINCL changes the next send
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(*usin))
			goto out;
		if (usin->sin_family != AF_INET) {
			static bool warned;
			if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
				pr_info("%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
			err = -EAFNOSUPPORT;
			if (usin->sin_family)
				goto out;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		err = -EDESTADDRREQ;
		if (sk->sk_state != TCP_ESTABLISHED)
			goto out;
		daddr = inet->inet_daddr;
	}

	ipcm_init_sk(&ipc, inet);
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (unlikely(err)) {
			kfree(ipc.opt);
			goto out;
		}
		if (ipc.opt)
			free = 1;
	}
	saddr = ipc.addr;
	ipc.addr = daddr;
	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen -
							    sizeof(inet_opt->data));
			ipc.opt = &opt_copy.opt;
		}
		rcu_read_unlock();
	}
	if (ipc.opt) {
		err = -EINVAL;
		// No options beside a header the caller writes.
		if (hdrincl)
			goto done;
		if (ipc.opt->opt.srr) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->opt.faddr;
		}
	}
	tos = (u8)(RT_TOS(ipc.tos != -1 ? ipc.tos : inet->tos) | sock_flag(sk, SOCK_LOCALROUTE));
	if (msg->msg_flags & MSG_DONTROUTE)
		tos |= RTO_ONLINK;
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	fl4 = {};
	fl4.flowi4_oif = ipc.oif;
	fl4.flowi4_mark = ipc.sockc.mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_proto = hdrincl ? IPPROTO_RAW : sk->sk_protocol;
	fl4.flowi4_flags = (u8)(inet_sk_flowi_flags(sk) | (hdrincl ? FLOWI_FLAG_KNOWN_NH : 0));
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_uid = sk->sk_uid;
	if (!hdrincl) {
		rfv.msg = msg;
		rfv.hlen = 0;
		err = raw_probe_proto_opt(&rfv, &fl4);
		if (err)
			goto done;
	}
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		goto done;
	}
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;
	if ((msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
		goto done;
	}
	if (hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags);
	} else {
		if (!ipc.addr)
			ipc.addr = fl4.daddr;
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, (int)len, 0, &ipc, &rt, msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE)) {
			err = ip_push_pending_frames(sk, &fl4);
			if (err == -ENOBUFS && !inet->recverr)
				err = 0;
		}
		release_sock(sk);
	}
done:
	if (free)
		kfree(ipc.opt);
	if (rt)
		ip_rt_put(rt);
out:
	if (err < 0)
		return err;
	return (int)len;
}

int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	int err = -EOPNOTSUPP;
	if (flags & MSG_OOB)
		return err;
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (!err) {
		sock_recv_ts_and_drops(msg, sk, skb);
		if (sin) {
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			sin->sin_port = 0;
			memset(sin->__pad, 0, sizeof(sin->__pad));
			*addr_len = sizeof(*sin);
		}
		if (inet->cmsg_flags)
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
		if (flags & MSG_TRUNC)
			copied = skb->len;
	}
	skb_free_datagram(sk, skb);
	return err ? err : (int)copied;
}

int raw_seticmpfilter(struct sock *sk, struct sockopt_buf optval, unsigned int optlen)
{
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	struct icmp_filter f = raw_sk(sk)->filter;
	if (sockopt_read(&f, optval, optlen))
		return -EFAULT;
	raw_sk(sk)->filter = f;
	return 0;
}

int raw_geticmpfilter(struct sock *sk, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	int len;
	if (sockopt_read(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp_filter))
		len = sizeof(struct icmp_filter);
	if (sockopt_write(optlen, &len, sizeof(len)) || sockopt_write(optval, &raw_sk(sk)->filter, (size_t)len))
		return -EFAULT;
	return 0;
}

int raw_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_seticmpfilter(sk, optval, optlen);
}

int raw_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_geticmpfilter(sk, optval, optlen);
}

int compat_raw_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return compat_ip_setsockopt(sk, level, optname, optval, optlen);
	return raw_setsockopt(sk, level, optname, optval, optlen);
}

int compat_raw_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			  struct sockopt_buf optlen)
{
	if (level != SOL_RAW)
		return compat_ip_getsockopt(sk, level, optname, optval, optlen);
	return raw_getsockopt(sk, level, optname, optval, optlen);
}

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCOUTQ: {
		int amount = (int)refcount_read(&sk->sk_wmem_alloc) - 1;
		return put_user(amount, (int __user *)arg);
	}
	case SIOCINQ: {
		int amount = 0;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int __user *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

int compat_raw_ioctl(struct sock *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

} // namespace

extern "C" {

int raw_hash_sk(struct sock *sk)
{
	struct hlist_head *head = &raw_v4_hashinfo.ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
	write_lock_bh(&raw_v4_hashinfo.lock);
	sock_hold(sk);
	hlist_add_head(&sk->sk_node, head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	write_unlock_bh(&raw_v4_hashinfo.lock);
	return 0;
}

void raw_unhash_sk(struct sock *sk)
{
	write_lock_bh(&raw_v4_hashinfo.lock);
	if (!hlist_unhashed(&sk->sk_node)) {
		hlist_del_init(&sk->sk_node);
		__sock_put(sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	write_unlock_bh(&raw_v4_hashinfo.lock);
}

// The first socket from sk on (in its chain) for protocol num that may see a packet
// between raddr and laddr on device dif.
struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
			     int dif, int sdif)
{
	for (; sk; sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr) {
		struct inet_sock *inet = inet_sk(sk);
		if (net_eq(sock_net(sk), net) && inet->inet_num == num && !(inet->inet_daddr && inet->inet_daddr != raddr) &&
		    !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
		    !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif))
			return sk;
	}
	return nullptr;
}

static inline int inet_iif(const struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	return rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
}

static inline struct sock *raw_chain_first(struct hlist_head *head)
{
	return head->first ? hlist_entry(head->first, struct sock, sk_node) : nullptr;
}
static inline struct sock *raw_next(struct sock *sk)
{
	return sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
}

// A copy of the packet for every raw socket of its protocol: 1 when any socket matched.
int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
	if (!__atomic_load_n(&head->first, __ATOMIC_RELAXED))
		return 0;
	int delivered = 0;
	read_lock(&raw_v4_hashinfo.lock);
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	int dif = inet_iif(skb), sdif = 0;
	struct sock *sk = __raw_v4_lookup(net, raw_chain_first(head), (unsigned short)protocol, iph->saddr, iph->daddr,
					 dif, sdif);
	while (sk) {
		delivered = 1;
		if ((iph->protocol != IPPROTO_ICMP || !raw_icmp_filtered(sk, skb)) &&
		    ip_mc_sf_allow(sk, iph->daddr, iph->saddr, skb->dev->ifindex, sdif)) {
			struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
			if (clone)
				raw_rcv(sk, clone);
		}
		sk = __raw_v4_lookup(net, raw_next(sk), (unsigned short)protocol, iph->saddr, iph->daddr, dif, sdif);
	}
	read_unlock(&raw_v4_hashinfo.lock);
	return delivered;
}

// An ICMP error about a packet of `protocol`: for the raw sockets that could have sent it.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	read_lock(&raw_v4_hashinfo.lock);
	struct sock *raw_sk = raw_chain_first(&raw_v4_hashinfo.ht[hash]);
	if (raw_sk) {
		int dif = skb->dev->ifindex, sdif = 0;
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		struct net *net = dev_net(skb->dev);
		while ((raw_sk = __raw_v4_lookup(net, raw_sk, (unsigned short)protocol, iph->daddr, iph->saddr, dif,
						 sdif)) != nullptr) {
			raw4_report_err(raw_sk, skb, info);
			raw_sk = raw_next(raw_sk);
			iph = (const struct iphdr *)skb->data;
		}
	}
	read_unlock(&raw_v4_hashinfo.lock);
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// Raw sockets read from the IPv4 header on.
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	raw4_queue_skb(sk, skb);
	return 0;
}

// /proc/net/raw: every chain in order under the table's read lock, the reader's
// namespace's sockets only.
struct raw_iter_state {
	struct seq_net_private p;
	int bucket;
};

static struct sock *raw_get_first(struct seq_file *seq, int bucket)
{
	struct raw_iter_state *state = (struct raw_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	for (state->bucket = bucket; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
		for (struct sock *sk = raw_chain_first(&raw_v4_hashinfo.ht[state->bucket]); sk; sk = raw_next(sk))
			if (net_eq(sock_net(sk), net))
				return sk;
	}
	return nullptr;
}

static struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
	struct net *net = seq_file_net(seq);
	do {
		sk = raw_next(sk);
	} while (sk && !net_eq(sock_net(sk), net));
	if (!sk)
		return raw_get_first(seq, ((struct raw_iter_state *)seq->private_)->bucket + 1);
	return sk;
}

static void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	read_lock(&raw_v4_hashinfo.lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = raw_get_first(seq, 0);
	loff_t n = *pos - 1;
	while (sk && n--)
		sk = raw_get_next(seq, sk);
	return sk;
}

static void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return v == SEQ_START_TOKEN ? raw_get_first(seq, 0) : raw_get_next(seq, (struct sock *)v);
}

static void raw_seq_stop(struct seq_file *, void *) { read_unlock(&raw_v4_hashinfo.lock); }

static int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
				"inode ref pointer drops\n");
		return 0;
	}
	struct sock *sp = (struct sock *)v;
	struct inet_sock *inet = inet_sk(sp);
	int bucket = ((struct raw_iter_state *)seq->private_)->bucket;
	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n", bucket,
		   inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, 0, sp->sk_state, sk_wmem_alloc_get(sp),
		   sk_rmem_alloc_get(sp), 0, 0UL, 0, from_kuid_munged(seq_user_ns(seq), sock_i_uid(sp)), 0,
		   sock_i_ino(sp), refcount_read(&sp->sk_refcnt), sp, (unsigned int)atomic_read(&sp->sk_drops));
	return 0;
}

static const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

static int raw_net_init(struct net *net)
{
	if (!proc_create_net_data("raw", 0444, net->proc_net, &raw_seq_ops, sizeof(struct raw_iter_state), nullptr))
		return -ENOMEM;
	return 0;
}

static void raw_net_exit(struct net *net) { remove_proc_entry("raw", net->proc_net); }

static struct pernet_operations raw_net_ops = {
	.init = raw_net_init,
	.exit = raw_net_exit,
};

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

// Constant-initialised: the image runs no constructors before start-up.
struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_sk_init,
	.destroy = raw_destroy,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.compat_setsockopt = compat_raw_setsockopt,
	.compat_getsockopt = compat_raw_getsockopt,
	.compat_ioctl = compat_raw_ioctl,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw4_queue_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw_sock),
	.useroffset = offsetof(struct raw_sock, filter),
	.usersize = sizeof(struct icmp_filter),
	.name = "RAW",
	.diag_destroy = raw_abort,
};
EXPORT_SYMBOL(raw_prot);

} // extern "C"
