// ICMP for IPv4: the receive side with its dispatch by type (echo and timestamp replies
// built here, errors handed to raw sockets and to the quoted packet's protocol), the
// errors any part of IPv4 sends about a packet under RFC 1122's rules, the global token
// bucket and the per-destination limit, and the per-CPU control sockets that send it all.
#define pr_fmt(fmt) "icmp: " fmt

#include "icmp_internal.h"

#include <ombri/af_inet.h>
#include <ombri/bottom_half.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/icmp.h>
#include <ombri/inet_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/inetpeer.h>
#include <ombri/ip_fib.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/prandom.h>
#include <ombri/printk.h>
#include <ombri/protocol.h>
#include <ombri/ratelimit.h>
#include <ombri/route.h>
#include <ombri/snmp.h>
#include <ombri/spinlock.h>
#include <uapi/ombri/rtnetlink.h>

#include "sysctl_net_ipv4.h"

extern "C" const struct icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0},  /* 0: network unreachable */
	{EHOSTUNREACH, 0}, /* 1: host unreachable */
	{ENOPROTOOPT, 1},  /* 2: protocol unreachable */
	{ECONNREFUSED, 1}, /* 3: port unreachable */
	{EMSGSIZE, 0},	   /* 4: fragmentation needed */
	{EOPNOTSUPP, 0},   /* 5: source route failed */
	{ENETUNREACH, 1},  /* 6: destination network unknown */
	{EHOSTDOWN, 1},	   /* 7: destination host unknown */
	{ENONET, 1},	   /* 8: source host isolated */
	{ENETUNREACH, 1},  /* 9: network administratively prohibited */
	{EHOSTUNREACH, 1}, /* 10: host administratively prohibited */
	{ENETUNREACH, 0},  /* 11: network unreachable for the TOS */
	{EHOSTUNREACH, 0}, /* 12: host unreachable for the TOS */
	{EHOSTUNREACH, 1}, /* 13: communication prohibited by filtering */
	{EHOSTUNREACH, 1}, /* 14: host precedence violation */
	{EHOSTUNREACH, 1}, /* 15: precedence cut-off in effect */
};
EXPORT_SYMBOL(icmp_err_convert);

struct icmp_test_hook *icmp_test_hook;
u32 (*icmp_global_draw)(u32 range) = prandom_u32_max;

#define INADDR_DUMMY 0xc0000008 /* 192.0.0.8: the source of last resort */
#define IPTOS_PREC_INTERNETCONTROL 0xc0
#define ICMP_CTL_SNDBUF 132352 /* two 64 KiB packets with their overhead */

namespace {

// The reply being built: its header (with a timestamp reply's three times), the packet it
// answers or quotes and where the quoted bytes start, and the echoed options.
struct icmp_bxm {
	struct sk_buff *skb;
	int offset;
	int data_len;
	struct {
		struct icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len;
	struct ip_options_rcu replyopts;
};

struct icmp_control {
	bool (*handler)(struct sk_buff *skb);
	bool error; // an error message: never answered by one
};

extern const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1];

struct {
	spinlock_t lock;
	u32 credit;
	u32 stamp;
} icmp_global = {__SPIN_LOCK_UNLOCKED(icmp_global.lock), 0, 0};

inline void icmp_inc(struct net *net, int field) { SNMP_ADD_STATS(net->mib.icmp_statistics, field, 1); }

inline void icmpmsg_in(struct net *net, u8 type)
{
	__atomic_fetch_add(&net->mib.icmpmsg_statistics->mibs[type], 1, __ATOMIC_RELAXED);
}

inline u32 reply_mark(struct net *net, u32 mark) { return READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? mark : 0; }

// This CPU's control socket, or none while it is busy: sending ICMP raised an error.
struct sock *icmp_xmit_lock(struct net *net)
{
	struct sock *sk = *this_cpu_ptr(net->ipv4.icmp_sk);
	if (unlikely(!spin_trylock(&sk->sk_lock.slock)))
		return nullptr;
	return sk;
}

inline void icmp_xmit_unlock(struct sock *sk) { spin_unlock(&sk->sk_lock.slock); }

// Exempt from both limits: types above the table, fragmentation needed, and the types whose
// bit is clear in the namespace's mask.
bool icmpv4_mask_allow(struct net *net, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	return !((1 << type) & READ_ONCE(net->ipv4.sysctl_icmp_ratemask));
}

bool icmpv4_global_allow(struct net *net, int type, int code)
{
	return icmpv4_mask_allow(net, type, code) || icmp_global_allow();
}

// Bottom halves off, the global limit (unless `unlimited`) and this CPU's socket: the
// socket to send from, or none with bottom halves back on.
struct sock *icmp_xmit_begin(struct net *net, int type, int code, bool unlimited)
{
	local_bh_disable();
	struct sock *sk = nullptr;
	if (unlimited || icmpv4_global_allow(net, type, code))
		sk = icmp_xmit_lock(net);
	if (!sk)
		local_bh_enable();
	return sk;
}

// The per-destination limit, kept in the destination's inet peer.
bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type, int code)
{
	if (icmpv4_mask_allow(net, type, code))
		return true;
	struct dst_entry *dst = &rt->dst;
	if (dst->dev && (dst->dev->flags & IFF_LOOPBACK))
		return true;
	struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 0, 1);
	bool rc = inet_peer_xrlim_allow(peer, READ_ONCE(net->ipv4.sysctl_icmp_ratelimit));
	if (peer)
		inet_putpeer(peer);
	return rc;
}

int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct icmp_bxm *param = (struct icmp_bxm *)from;
	__wsum csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, (u8 *)to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	// Connection tracking would join an error to the quoted packet's entry here; none exists.
	return 0;
}

void icmp_push_reply(struct sock *sk, struct icmp_bxm *param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
		     struct rtable **rt)
{
	if (ip_append_data(sk, fl4, icmp_glue_bits, param, param->data_len + param->head_len, param->head_len, ipc,
			   rt, MSG_DONTWAIT) < 0) {
		icmp_inc(sock_net(sk), ICMP_MIB_OUTERRORS);
		ip_flush_pending_frames(sk);
		return;
	}
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return;
	struct icmphdr *icmph = icmp_hdr(skb);
	memcpy(icmph, &param->data, (size_t)param->head_len);
	__wsum csum = csum_partial(icmph, param->head_len, 0);
	for (struct sk_buff *skb1 = skb; skb1 != (struct sk_buff *)&sk->sk_write_queue; skb1 = skb1->next)
		csum = csum_add(csum, skb1->csum);
	icmph->checksum = csum_fold(csum);
	skb->ip_summed = CHECKSUM_NONE;
	struct icmp_test_hook *h = __atomic_load_n(&icmp_test_hook, __ATOMIC_ACQUIRE);
	if (h && h->icmp_sent)
		h->icmp_sent(skb);
	ip_push_pending_frames(sk, fl4);
}

// Echo and timestamp replies, to the request's source from the address it was sent to.
void icmp_reply(struct icmp_bxm *param, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	int type = param->data.icmph.type, code = param->data.icmph.code;

	if (__ip_options_echo(net, &param->replyopts.opt, skb, &IPCB(skb)->opt))
		return;
	struct sock *sk = icmp_xmit_begin(net, type, code, false);
	if (!sk)
		return;
	struct inet_sock *inet = inet_sk(sk);
	param->data.icmph.checksum = 0;
	struct ipcm_cookie ipc;
	ipcm_init(&ipc);
	inet->tos = ip_hdr(skb)->tos;
	u32 mark = reply_mark(net, skb->mark);
	ipc.sockc.mark = mark;
	sk->sk_mark = mark;
	__be32 daddr = ipc.addr = ip_hdr(skb)->saddr;
	__be32 saddr = fib_compute_spec_dst(skb);
	if (param->replyopts.opt.optlen) {
		ipc.opt = &param->replyopts;
		if (ipc.opt->opt.srr)
			daddr = param->replyopts.opt.faddr;
	}
	struct flowi4 fl4 = {};
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.flowi4_mark = mark;
	fl4.flowi4_uid = make_kuid(nullptr, 0);
	fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
	fl4.flowi4_proto = IPPROTO_ICMP;
	rt = ip_route_output_key(net, &fl4);
	if (!IS_ERR(rt)) {
		if (icmpv4_xrlim_allow(net, rt, &fl4, type, code))
			icmp_push_reply(sk, param, &fl4, &ipc, &rt);
		if (rt) // the datagram builder may have taken it
			ip_rt_put(rt);
	}
	icmp_xmit_unlock(sk);
	local_bh_enable();
}

// The reverse of the offending packet's flow, as the transform layer decodes it.
void icmp_decode_reverse(const struct iphdr *iph, u8 tos, struct flowi4 *fl)
{
	*fl = {};
	fl->saddr = iph->daddr;
	fl->daddr = iph->saddr;
	fl->flowi4_proto = iph->protocol;
	fl->flowi4_tos = RT_TOS(tos);
}

// The route of an error: to the offending source (or the first hop of its reversed source
// route). Only when the transform layer refuses that route without a policy one (-EPERM)
// is the offending flow routed in reverse and its route taken as the transform layer
// gives it; otherwise errors about forwarded packets would use their destinations as source.
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in,
				 const struct iphdr *iph, __be32 saddr, u8 tos, u32 mark, int type, int code,
				 struct icmp_bxm *param)
{
	*fl4 = {};
	fl4->daddr = param->replyopts.opt.srr ? param->replyopts.opt.faddr : iph->saddr;
	fl4->saddr = saddr;
	fl4->flowi4_mark = mark;
	fl4->flowi4_uid = make_kuid(nullptr, 0);
	fl4->flowi4_tos = RT_TOS(tos);
	fl4->flowi4_proto = IPPROTO_ICMP;
	fl4->fl4_sport = cpu_to_be16((u16)((type << 8) | code));
	struct rtable *rt = ip_route_output_key_hash(net, fl4, skb_in);
	if (IS_ERR(rt))
		return rt;
	struct flowi fl = {};
	fl.u.ip4 = *fl4;
	struct dst_entry *d = xfrm_lookup(net, &rt->dst, &fl, nullptr, 0);
	if (!IS_ERR(d))
		return (struct rtable *)d;
	if (PTR_ERR(d) != -EPERM)
		return (struct rtable *)d;

	struct flowi4 fl4_dec;
	icmp_decode_reverse(iph, tos, &fl4_dec);
	struct rtable *rt2;
	int err = 0;
	if (inet_addr_type_dev_table(net, skb_in->dev, fl4_dec.saddr) == RTN_LOCAL) {
		rt2 = ip_route_output_key(net, &fl4_dec);
		if (IS_ERR(rt2))
			return rt2;
	} else {
		struct flowi4 fl4_2 = {};
		fl4_2.daddr = fl4_dec.saddr;
		rt2 = ip_route_output_key(net, &fl4_2);
		if (IS_ERR(rt2))
			return rt2;
		// Route the packet as if it came from its destination, then put its route back.
		unsigned long orefdst = skb_in->_skb_refdst;
		skb_in->_skb_refdst = 0;
		err = ip_route_input_noref(skb_in, fl4_dec.daddr, fl4_dec.saddr, RT_TOS(tos), rt2->dst.dev);
		if (!err && !skb_dst_force(skb_in))
			err = -EINVAL;
		ip_rt_put(rt2);
		rt2 = skb_rtable(skb_in);
		skb_in->_skb_refdst = orefdst;
		if (err)
			return (struct rtable *)ERR_PTR(err);
	}
	fl.u.ip4 = fl4_dec;
	d = xfrm_lookup(net, &rt2->dst, &fl, nullptr, XFRM_LOOKUP_ICMP);
	if (!IS_ERR(d))
		*fl4 = fl4_dec;
	return (struct rtable *)(void *)d;
}

// Types 3, 4, 11 and 12: checked, then handed to the sockets of the quoted packet.
void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	int protocol = iph->protocol;
	if (!pskb_may_pull(skb, iph->ihl * 4u + 8)) {
		icmp_inc(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	raw_icmp_error(skb, protocol, info);
	const struct net_protocol *ipprot = __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
}

bool icmp_tag_validation(int proto)
{
	const struct net_protocol *ipprot = __atomic_load_n(&inet_protos[proto], __ATOMIC_ACQUIRE);
	return ipprot && ipprot->icmp_strict_tag_validation;
}

bool icmp_unreach(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	u32 info = 0;
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto out_err;
	{
		const struct icmphdr *icmph = icmp_hdr(skb);
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		if (iph->ihl < 5)
			goto out_err;
		switch (icmph->type) {
		case ICMP_DEST_UNREACH:
			if ((icmph->code & 15) == ICMP_FRAG_NEEDED) {
				switch (READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc)) {
				default:
					break;
				case 2:
					return true;
				case 3:
					if (!icmp_tag_validation(iph->protocol))
						return true;
					[[fallthrough]];
				case 0:
					info = be16_to_cpu(icmph->un.frag.mtu);
				}
			}
			if (icmph->code > NR_ICMP_UNREACH)
				return true;
			break;
		case ICMP_PARAMETERPROB:
			info = be32_to_cpu(icmph->un.gateway) >> 24;
			break;
		case ICMP_TIME_EXCEEDED:
			icmp_inc(net, ICMP_MIB_INTIMEEXCDS);
			if (icmph->code == ICMP_EXC_FRAGTIME)
				return true;
			break;
		}
		if (!READ_ONCE(net->ipv4.sysctl_icmp_ignore_bogus_error_responses) &&
		    inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
			pr_warn_ratelimited("%pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
					    &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
			return true;
		}
		icmp_socket_deliver(skb, info);
		return true;
	}
out_err:
	icmp_inc(net, ICMP_MIB_INERRORS);
	return false;
}

bool icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		icmp_inc(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return false;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return false;
	icmp_socket_deliver(skb, be32_to_cpu(icmp_hdr(skb)->un.gateway));
	return true;
}

bool icmp_echo(struct sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	if (!READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_all)) {
		struct icmp_bxm param;
		param.data.icmph = *icmp_hdr(skb);
		param.data.icmph.type = ICMP_ECHOREPLY;
		param.skb = skb;
		param.offset = 0;
		param.data_len = (int)skb->len;
		param.head_len = sizeof(struct icmphdr);
		icmp_reply(&param, skb);
	}
	return true;
}

bool icmp_timestamp(struct sk_buff *skb)
{
	if (skb->len < 4) {
		icmp_inc(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
		return false;
	}
	struct icmp_bxm param;
	param.data.times[1] = inet_current_timestamp();
	param.data.times[2] = param.data.times[1];
	if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
		return false;
	param.data.icmph = *icmp_hdr(skb);
	param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	param.data.icmph.code = 0;
	param.skb = skb;
	param.offset = 0;
	param.data_len = 0;
	param.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&param, skb);
	return true;
}

bool icmp_discard(struct sk_buff *) { return true; }

bool ping_rcv_bool(struct sk_buff *skb) { return ping_rcv(skb); }

const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{ping_rcv_bool, false},	 /* 0: echo reply */
	{icmp_discard, true},	 /* 1 */
	{icmp_discard, true},	 /* 2 */
	{icmp_unreach, true},	 /* 3: destination unreachable */
	{icmp_unreach, true},	 /* 4: source quench */
	{icmp_redirect, true},	 /* 5: redirect */
	{icmp_discard, true},	 /* 6 */
	{icmp_discard, true},	 /* 7 */
	{icmp_echo, false},	 /* 8: echo */
	{icmp_discard, true},	 /* 9: router advertisement */
	{icmp_discard, true},	 /* 10: router solicitation */
	{icmp_unreach, true},	 /* 11: time exceeded */
	{icmp_unreach, true},	 /* 12: parameter problem */
	{icmp_timestamp, false}, /* 13: timestamp */
	{icmp_discard, false},	 /* 14: timestamp reply */
	{icmp_discard, false},	 /* 15: information request */
	{icmp_discard, false},	 /* 16: information reply */
	{icmp_discard, false},	 /* 17: address mask request */
	{icmp_discard, false},	 /* 18: address mask reply */
};

bool icmp_csum_bad(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return false;
	if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum))
		return false;
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum = 0;
	return __skb_checksum_complete(skb) != 0;
}

int icmp_sk_init(struct net *net)
{
	net->ipv4.icmp_sk = (struct sock **)__alloc_percpu(sizeof(struct sock *), alignof(struct sock *));
	if (!net->ipv4.icmp_sk)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sock *sk;
		int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
		if (err) {
			for_each_possible_cpu(cpu) {
				struct sock *s = *per_cpu_ptr(net->ipv4.icmp_sk, cpu);
				if (s)
					sock_release(s->sk_socket);
			}
			free_percpu(net->ipv4.icmp_sk);
			net->ipv4.icmp_sk = nullptr;
			return err;
		}
		*per_cpu_ptr(net->ipv4.icmp_sk, cpu) = sk;
		sk->sk_sndbuf = ICMP_CTL_SNDBUF;
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}
	net->ipv4.sysctl_icmp_echo_ignore_all = 0;
	net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
	net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
	net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
	net->ipv4.sysctl_icmp_ratemask = 0x1818;
	net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;
}

void icmp_sk_exit(struct net *net)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct sock *sk = *per_cpu_ptr(net->ipv4.icmp_sk, cpu);
		if (sk)
			sock_release(sk->sk_socket);
	}
	free_percpu(net->ipv4.icmp_sk);
	net->ipv4.icmp_sk = nullptr;
}

struct pernet_operations icmp_sk_ops = {
	.init = icmp_sk_init,
	.exit = icmp_sk_exit,
};

} // namespace

extern "C" {

// The global token bucket: icmp_msgs_per_sec tokens a second, at most icmp_msgs_burst
// held; each message spends 0, 1 or 2 at random (one on average).
bool icmp_global_allow(void)
{
	u32 now = (u32)jiffies, incr = 0;
	if (!READ_ONCE(icmp_global.credit)) {
		u32 delta = now - READ_ONCE(icmp_global.stamp);
		if (delta > HZ)
			delta = HZ;
		if (delta < HZ / 50)
			return false;
	}
	bool rc = false;
	spin_lock(&icmp_global.lock);
	u32 delta = now - icmp_global.stamp;
	if (delta > HZ)
		delta = HZ;
	if (delta >= HZ / 50) {
		incr = (u32)READ_ONCE(sysctl_icmp_msgs_per_sec) * delta / HZ;
		if (incr)
			WRITE_ONCE(icmp_global.stamp, now);
	}
	u32 credit = icmp_global.credit + incr;
	u32 burst = (u32)READ_ONCE(sysctl_icmp_msgs_burst);
	if (credit > burst)
		credit = burst;
	if (credit) {
		u32 spend = icmp_global_draw(3);
		credit = credit > spend ? credit - spend : 0;
		rc = true;
	}
	WRITE_ONCE(icmp_global.credit, credit);
	spin_unlock(&icmp_global.lock);
	return rc;
}
EXPORT_SYMBOL(icmp_global_allow);

void icmp_out_count(struct net *net, unsigned char type)
{
	__atomic_fetch_add(&net->mib.icmpmsg_statistics->mibs[type + 256], 1, __ATOMIC_RELAXED);
	SNMP_ADD_STATS(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS, 1);
}

// An ICMP message about skb_in: type, code and the 32-bit rest (a gateway, a pointer or a
// next-hop MTU), echoing the offending packet's options `opt` in reverse.
void __icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info, const struct ip_options *opt)
{
	struct rtable *rt = skb_rtable(skb_in);
	if (!rt)
		return;
	struct net *net;
	if (rt->dst.dev)
		net = dev_net(rt->dst.dev);
	else if (skb_in->dev)
		net = dev_net(skb_in->dev);
	else
		return;
	if (!net->ipv4.icmp_sk)
		return;

	// Only about a whole first fragment addressed to this host as unicast.
	const struct iphdr *iph = ip_hdr(skb_in);
	if ((const u8 *)iph < skb_in->head ||
	    skb_network_header(skb_in) + sizeof(*iph) > skb_tail_pointer(skb_in))
		return;
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	if (iph->frag_off & cpu_to_be16(IP_OFFSET))
		return;
	if (type < 0 || type > NR_ICMP_TYPES)
		return;
	// Never an error about an ICMP error, nor about a message of an unknown type.
	if (icmp_pointers[type].error && iph->protocol == IPPROTO_ICMP) {
		u8 inner_type;
		const u8 *itp = (const u8 *)skb_header_pointer(
			skb_in, (int)(skb_network_header(skb_in) + (iph->ihl << 2) - skb_in->data), 1, &inner_type);
		if (!itp || *itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
			return;
	}

	// What came in over loop-back is never limited by the bucket.
	struct sock *sk = icmp_xmit_begin(net, type, code, skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK));
	if (!sk)
		return;

	__be32 saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		struct net_device *dev = nullptr;
		rcu_read_lock();
		if (rt_is_input_route(rt) && READ_ONCE(net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr))
			dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
		saddr = dev ? inet_select_addr(dev, 0, RT_SCOPE_LINK) : 0;
		rcu_read_unlock();
	}
	u8 tos = icmp_pointers[type].error ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL)
					   : iph->tos;
	u32 mark = reply_mark(net, skb_in->mark);

	struct icmp_bxm param;
	if (__ip_options_echo(net, &param.replyopts.opt, skb_in, opt))
		goto out_unlock;
	param.data.icmph.type = (u8)type;
	param.data.icmph.code = (u8)code;
	param.data.icmph.un.gateway = info;
	param.data.icmph.checksum = 0;
	param.skb = skb_in;
	param.offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;
	sk->sk_mark = mark;
	{
		struct ipcm_cookie ipc;
		ipcm_init(&ipc);
		ipc.addr = iph->saddr;
		ipc.opt = &param.replyopts;
		ipc.sockc.mark = mark;

		struct flowi4 fl4;
		rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, &param);
		if (IS_ERR(rt))
			goto out_unlock;
		if (icmpv4_xrlim_allow(net, rt, &fl4, type, code)) {
			// As much of the packet as fits a 576-byte datagram.
			int room = (int)dst_mtu(&rt->dst);
			if (room > 576)
				room = 576;
			room -= (int)sizeof(struct iphdr) + param.replyopts.opt.optlen;
			room -= (int)sizeof(struct icmphdr);
			param.data_len = (int)skb_in->len - param.offset;
			if (param.data_len > room)
				param.data_len = room;
			param.head_len = sizeof(struct icmphdr);
			if (!fl4.saddr)
				fl4.saddr = cpu_to_be32(INADDR_DUMMY);
			icmp_push_reply(sk, &param, &fl4, &ipc, &rt);
		}
		if (rt)
			ip_rt_put(rt);
	}
out_unlock:
	icmp_xmit_unlock(sk);
	local_bh_enable();
}
EXPORT_SYMBOL(__icmp_send);

// From a device's transmit path. No connection-tracking entry exists, so no source NAT
// is undone: the error leaves with the packet's options zeroed.
void icmp_ndo_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	struct ip_options opts = {};
	__icmp_send(skb_in, type, code, info, &opts);
}
EXPORT_SYMBOL(icmp_ndo_send);

// The protocol handler of IP protocol 1.
int icmp_rcv(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);

	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
		goto drop;
	icmp_inc(net, ICMP_MIB_INMSGS);
	if (icmp_csum_bad(skb)) {
		icmp_inc(net, ICMP_MIB_CSUMERRORS);
		goto error;
	}
	if (!pskb_pull(skb, sizeof(struct icmphdr)))
		goto error;
	{
		const struct icmphdr *icmph = icmp_hdr(skb);
		icmpmsg_in(net, icmph->type);
		// RFC 1122: messages of unknown types are silently discarded.
		if (icmph->type > NR_ICMP_TYPES)
			goto error;
		if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
			bool echo = icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP;
			if (echo && READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_broadcasts))
				goto error;
			if (!echo && icmph->type != ICMP_ADDRESS && icmph->type != ICMP_ADDRESSREPLY)
				goto error;
		}
		if (icmp_pointers[icmph->type].handler(skb)) {
			consume_skb(skb);
			return NET_RX_SUCCESS;
		}
	}
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
error:
	icmp_inc(net, ICMP_MIB_INERRORS);
	goto drop;
}

// Errors about ICMP messages: the ping sockets' unless they quote an echo reply this host
// sent, which can only teach the route its path MTU or a redirect.
int icmp_err(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	int offset = iph->ihl << 2;
	const struct icmphdr *icmph = (const struct icmphdr *)(skb->data + offset);
	int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	if (icmph->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return 0;
	}
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
	return 0;
}

int icmp_init(void) { return register_pernet_subsys(&icmp_sk_ops); }

} // extern "C"
