// Datagrams built by appending: user data goes into a queue of packets already cut at
// fragment boundaries (so output later only walks the list), the queue stays pending while
// the socket is corked, and the end makes one packet with a fragment list and its header.
// The one-shot form builds on a private queue; the unicast reply sends on a control socket.
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/icmp.h>
#include <ombri/inet_sock.h>
#include <ombri/net_core.h>
#include <ombri/netdevice.h>
#include <ombri/route.h>
#include <ombri/slab.h>
#include <ombri/snmp.h>
#include <ombri/socket.h>
#include <ombri/string.h>
#include <ombri/uio.h>

namespace {

typedef int (*getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

// A large send keeps at most this much in the linear head; the rest goes into pages.
constexpr int ip_append_max_header = 144;
// Below this the linear area is used whole, above it pages when the device gathers.
constexpr int ip_append_linear_limit = 16000;

// The socket leaves DF off when asked not to discover, or asked to omit it.
bool ip_sk_ignore_df(const struct sock *sk)
{
	u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
	return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

void ip_cork_release(struct inet_cork *cork)
{
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->opt);
	cork->opt = nullptr;
	dst_release(cork->dst);
	cork->dst = nullptr;
}

int ip_cork_setup(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
	struct rtable *rt = *rtp;
	if (!rt)
		return -EFAULT;
	struct ip_options_rcu *opt = ipc->opt;
	if (opt) {
		if (!cork->opt) {
			cork->opt = (struct ip_options *)kmalloc(sizeof(struct ip_options) + 40, sk->sk_allocation);
			if (unlikely(!cork->opt))
				return -ENOBUFS;
		}
		memcpy(cork->opt, &opt->opt, sizeof(struct ip_options));
		memcpy(cork->opt + 1, opt->data, opt->opt.optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}
	cork->fragsize = inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE ? dst_mtu(&rt->dst) : READ_ONCE(rt->dst.dev->mtu);
	if (cork->fragsize < 68)
		return -ENETUNREACH;
	cork->gso_size = ipc->gso_size;
	cork->dst = &rt->dst;
	// The cork owns the route from here on.
	*rtp = nullptr;
	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->mark = ipc->sockc.mark;
	cork->priority = ipc->priority;
	cork->transmit_time = ipc->sockc.transmit_time;
	cork->tx_flags = 0;
	__sock_tx_timestamp(ipc->sockc.tsflags, &cork->tx_flags);
	if (sock_flag(sk, SOCK_WIFI_STATUS))
		cork->tx_flags |= SKBTX_WIFI_STATUS;
	return 0;
}

void ip_trim_unique(struct sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		___pskb_trim(skb, len);
	else
		__skb_trim(skb, len);
}

int ip_append_data_core(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
			struct page_frag *pfrag, getfrag_t getfrag, void *from, int length, int transhdrlen,
			unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sk_buff *skb = skb_peek_tail(queue);
	struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
	struct rtable *rt = (struct rtable *)cork->dst;
	struct net_device *dev = rt->dst.dev;
	unsigned int wmem_alloc_delta = 0;
	int exthdrlen = skb ? 0 : (int)rt->dst.header_len;
	bool paged = cork->gso_size != 0;
	int mtu = cork->gso_size ? (int)IP_MAX_MTU : (int)cork->fragsize;
	u32 tskey = 0;
	if ((cork->tx_flags & SKBTX_SW_TSTAMP) && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
		tskey = sk->sk_tskey++;

	int hh_len = (int)LL_RESERVED_SPACE(dev);
	int optlen = opt ? opt->optlen : 0;
	int fragheaderlen = (int)sizeof(struct iphdr) + optlen;
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? (int)IP_MAX_MTU : mtu;
	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - optlen));
		return -EMSGSIZE;
	}

	// The device sums a lone packet that carries the transport header.
	u8 csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) &&
	    (!(flags & MSG_MORE) || cork->gso_size) && (!exthdrlen || (dev->features & NETIF_F_HW_ESP_TX_CSUM)))
		csummode = CHECKSUM_PARTIAL;

	cork->length += length;
	int offset = 0, err = 0, copy;
	if (!skb)
		goto alloc_new_skb;

	while (length > 0) {
		copy = mtu - (int)skb->len;
		if (copy < length)
			copy = maxfraglen - (int)skb->len;
		if (copy <= 0) {
			struct sk_buff *skb_prev;
		alloc_new_skb:
			skb_prev = skb;
			int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
			int datalen = length + fraggap;
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			int pagedlen = 0;
			int alloc_extra = hh_len + 15 + exthdrlen;
			// The last packet keeps room for the transform's trailer.
			if (datalen == length + fraggap)
				alloc_extra += (int)rt->dst.trailer_len;
			int alloclen;
			if ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG))
				alloclen = mtu;
			else if (!paged && (fraglen + alloc_extra < ip_append_linear_limit || !(dev->features & NETIF_F_SG)))
				alloclen = fraglen;
			else {
				alloclen = fraglen < ip_append_max_header ? fraglen : ip_append_max_header;
				pagedlen = fraglen - alloclen;
			}
			alloclen += alloc_extra;
			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, (unsigned long)alloclen, (flags & MSG_DONTWAIT) != 0, &err);
			} else {
				skb = nullptr;
				if (refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <= 2 * (unsigned int)sk->sk_sndbuf)
					skb = alloc_skb((unsigned int)alloclen, sk->sk_allocation);
				if (unlikely(!skb))
					err = -ENOBUFS;
			}
			if (!skb)
				goto error;
			skb->ip_summed = csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			char *data = (char *)skb_put(skb, (unsigned int)(fraglen + exthdrlen - pagedlen));
			skb_set_network_header(skb, exthdrlen);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			data += fragheaderlen + exthdrlen;
			if (fraggap) {
				// What the previous packet holds past the cut moves here, checksum and all.
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen, fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				ip_trim_unique(skb_prev, (unsigned int)maxfraglen);
			}
			copy = datalen - transhdrlen - fraggap - pagedlen;
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			if (copy < 0)
				copy = 0;
			offset += copy;
			length -= copy + transhdrlen;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;
			// Only the first packet asks for timestamps.
			skb_shinfo(skb)->tx_flags = cork->tx_flags;
			cork->tx_flags = 0;
			skb_shinfo(skb)->tskey = tskey;
			tskey = 0;
			if ((flags & MSG_CONFIRM) && !skb_prev)
				skb->dst_pending_confirm = 1;
			if (!skb->destructor) {
				skb->destructor = sock_wfree;
				skb->sk = sk;
				wmem_alloc_delta += skb->truesize;
			}
			__skb_queue_tail(queue, skb);
			continue;
		}

		if (copy > length)
			copy = length;
		if (!(dev->features & NETIF_F_SG) && (int)skb_tailroom(skb) >= copy) {
			unsigned int off = skb->len;
			if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, (int)off, skb) < 0) {
				__skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			int i = skb_shinfo(skb)->nr_frags;
			err = -ENOMEM;
			if (!sk_page_frag_refill(sk, pfrag))
				goto error;
			if (!skb_can_coalesce(skb, i, pfrag->page, (int)pfrag->offset)) {
				err = -EMSGSIZE;
				if (i == MAX_SKB_FRAGS)
					goto error;
				__skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, 0);
				skb_shinfo(skb)->nr_frags = (u8)++i;
				get_page(pfrag->page);
			}
			int room = (int)(pfrag->size - pfrag->offset);
			copy = copy < room ? copy : room;
			if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, (int)skb->len,
				    skb) < 0) {
				err = -EFAULT;
				goto error;
			}
			pfrag->offset += (unsigned int)copy;
			skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
			skb->len += (unsigned int)copy;
			skb->data_len += (unsigned int)copy;
			skb->truesize += (unsigned int)copy;
			wmem_alloc_delta += (unsigned int)copy;
		}
		offset += copy;
		length -= copy;
	}
	if (wmem_alloc_delta)
		refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
	return 0;

error:
	cork->length -= length;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	if (wmem_alloc_delta)
		refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
	return err;
}

// A reply's data: a plain copy that folds its sum into the packet.
int ip_reply_copy_csum(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	memcpy(to, (const char *)dptr + offset, (size_t)len);
	__wsum csum = csum_partial(to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

} // namespace

extern "C" {

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = (struct msghdr *)from;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		if (!copy_from_iter_full(to, (size_t)len, &msg->msg_iter))
			return -EFAULT;
	} else {
		__wsum csum = 0;
		if (!csum_and_copy_from_iter_full(to, (size_t)len, &csum, &msg->msg_iter))
			return -EFAULT;
		skb->csum = csum_block_add(skb->csum, csum, odd);
	}
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

int ip_append_data(struct sock *sk, struct flowi4 *fl4, getfrag_t getfrag, void *from, int length, int transhdrlen,
		   struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		int err = ip_cork_setup(sk, &inet->cork.base, ipc, rtp);
		if (err)
			return err;
	} else {
		// Only the first packet of a cork holds the transport header.
		transhdrlen = 0;
	}
	// The socket's own page cache: the task has none of its own here.
	return ip_append_data_core(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag, getfrag, from,
				   length, transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			      struct inet_cork *cork)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct sk_buff *skb = __skb_dequeue(queue);
	if (!skb)
		goto out;
	{
		struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
		// Transform room in front of the header goes back into the packet.
		if (skb->data < skb_network_header(skb))
			__skb_pull(skb, (unsigned int)skb_network_offset(skb));
		struct sk_buff *tmp_skb;
		while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
			__skb_pull(tmp_skb, skb_network_header_len(skb));
			*tail_skb = tmp_skb;
			tail_skb = &tmp_skb->next;
			skb->len += tmp_skb->len;
			skb->data_len += tmp_skb->len;
			skb->truesize += tmp_skb->truesize;
			// The head carries the whole charge.
			tmp_skb->destructor = nullptr;
			tmp_skb->sk = nullptr;
		}
		skb->ignore_df = ip_sk_ignore_df(sk);

		struct rtable *rt = (struct rtable *)cork->dst;
		__be16 df = 0;
		if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
		    (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
			df = cpu_to_be16(IP_DF);

		int ttl;
		if (cork->ttl != 0)
			ttl = cork->ttl;
		else if (rt->rt_type == RTN_MULTICAST)
			ttl = inet->mc_ttl;
		else
			ttl = ip_output_ttl(sk, &rt->dst);

		struct ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
		struct iphdr *iph = ip_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = (cork->tos != -1) ? (u8)cork->tos : inet->tos;
		iph->frag_off = df;
		iph->ttl = (u8)ttl;
		iph->protocol = sk->sk_protocol;
		iph->saddr = fl4->saddr;
		iph->daddr = fl4->daddr;
		if (inet->inet_daddr && sk->sk_state == TCP_ESTABLISHED && !skb->ignore_df && df)
			iph->id = cpu_to_be16(inet->inet_id++);
		else if (df && !skb->ignore_df)
			iph->id = 0;
		else
			__ip_select_ident(net, iph, 1);
		if (opt) {
			iph->ihl += (u8)(opt->optlen >> 2);
			ip_options_build(skb, opt, cork->addr, rt, 0);
		}
		skb->priority = (cork->tos != -1) ? (u32)(u8)cork->priority : sk->sk_priority;
		skb->mark = cork->mark;
		skb->tstamp = (ktime_t)cork->transmit_time;
		// The packet takes over the cork's route.
		cork->dst = nullptr;
		skb_dst_set(skb, &rt->dst);
		if (iph->protocol == IPPROTO_ICMP)
			icmp_out_count(net, ((const struct icmphdr *)skb_transport_header(skb))->type);
	}
out:
	ip_cork_release(cork);
	return skb;
}
EXPORT_SYMBOL(__ip_make_skb);

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	int err = ip_local_out(net, skb->sk, skb);
	if (err) {
		if (err > 0)
			err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
		if (err)
			IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	}
	return err;
}
EXPORT_SYMBOL(ip_send_skb);

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

void ip_flush_pending_frames(struct sock *sk)
{
	struct sk_buff *skb;
	while ((skb = __skb_dequeue_tail(&sk->sk_write_queue)) != nullptr)
		kfree_skb(skb);
	ip_cork_release(&inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, struct inet_cork *cork,
			    unsigned int flags)
{
	if (flags & MSG_PROBE)
		return nullptr;
	struct sk_buff_head queue;
	__skb_queue_head_init(&queue);
	cork->flags = 0;
	cork->addr = 0;
	cork->opt = nullptr;
	int err = ip_cork_setup(sk, cork, ipc, rtp);
	if (err)
		return (struct sk_buff *)ERR_PTR(err);
	err = ip_append_data_core(sk, fl4, &queue, cork, &sk->sk_frag, getfrag, from, length, transhdrlen, flags);
	if (err) {
		struct sk_buff *skb;
		while ((skb = __skb_dequeue_tail(&queue)) != nullptr)
			kfree_skb(skb);
		ip_cork_release(cork);
		return (struct sk_buff *)ERR_PTR(err);
	}
	return __ip_make_skb(sk, fl4, &queue, cork);
}
EXPORT_SYMBOL(ip_make_skb);

void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len, u64 transmit_time)
{
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_rcu replyopts = {};
	if (__ip_options_echo(net, &replyopts.opt, skb, sopt))
		return;

	struct ipcm_cookie ipc;
	ipcm_init(&ipc);
	ipc.addr = daddr;
	ipc.sockc.transmit_time = transmit_time;
	if (replyopts.opt.optlen) {
		ipc.opt = &replyopts;
		if (replyopts.opt.srr)
			daddr = replyopts.opt.faddr;
	}

	struct flowi4 fl4 = {};
	fl4.flowi4_oif = arg->bound_dev_if;
	fl4.flowi4_mark = (READ_ONCE(net->ipv4.sysctl_fwmark_reflect) && skb->mark) ? skb->mark : sk->sk_mark;
	fl4.flowi4_tos = (u8)(arg->tos & IPTOS_TOS_MASK);
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_proto = ip_hdr(skb)->protocol;
	fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	// Reply order: the received packet's destination port is our source.
	__be16 ports[2] = {0, 0};
	const __be16 *th = (const __be16 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(ports), ports);
	if (th) {
		fl4.fl4_sport = th[1];
		fl4.fl4_dport = th[0];
	}
	fl4.flowi4_uid = arg->uid;
	struct rtable *rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt))
		return;

	inet->tos = (u8)(arg->tos & ~INET_ECN_MASK);
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->sk_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
	ipc.sockc.mark = fl4.flowi4_mark;
	int err = ip_append_data(sk, &fl4, ip_reply_copy_csum, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt,
				 MSG_DONTWAIT);
	if (unlikely(err)) {
		ip_flush_pending_frames(sk);
		goto out;
	}
	{
		struct sk_buff *nskb = skb_peek(&sk->sk_write_queue);
		if (nskb) {
			if (arg->csumoffset >= 0)
				*((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) =
					csum_fold(csum_add(nskb->csum, arg->csum));
			nskb->ip_summed = CHECKSUM_NONE;
			ip_push_pending_frames(sk, &fl4);
		}
	}
out:
	// The cork took the route unless appending failed before it.
	if (rt)
		ip_rt_put(rt);
}
EXPORT_SYMBOL(ip_send_unicast_reply);

} // extern "C"
