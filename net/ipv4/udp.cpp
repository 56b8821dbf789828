// UDP sockets: sending (the lockless one-shot build and corking), the header with its
// checksum forms and segmentation request, the UDP-level options, disconnect and abort,
// /proc/net/udp, the protocol table and UDP's start-up.
#include <ombri/bottom_half.h>
#include <ombri/export.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_init.h>
#include <ombri/inetdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/once.h>
#include <ombri/page_alloc.h>
#include <ombri/panic.h>
#include <ombri/proc_fs.h>
#include <ombri/random.h>
#include <ombri/route.h>
#include <ombri/seq_file.h>
#include <ombri/swap.h>
#include <ombri/udp.h>

// Takes data from a socket call to a finished IPv4 datagram, and also serves UDP's options,
// disconnect and proc listing. An uncorked send builds its packet in udp_sendmsg with a cork on
// the stack and passes it to udp4_xmit_datagram without the socket lock. A corked send gathers
// pieces in sk_write_queue under the lock until udp_push_pending_frames joins them and leaves by
// the same exit. The pending field links the two: AF_INET while a datagram is open, 0 otherwise.
// udp_prot hands these functions to the socket layer, and udp_init sets up the table and memory
// limits they rely on.
atomic_long_t udp_memory_allocated;
// Reached both through udp_prot.h and through udp4_seq_afinfo, so the proc listing walks the same
// table the protocol uses.
struct udp_table udp_table;

namespace {

// UDP-Lite's copier: plain copies, the checksum is summed over the coverage afterwards.
int udplite_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	struct msghdr *msg = (struct msghdr *)from;
	// A short copy counts as a failure, so no piece is left partly filled.
	return copy_from_iter_full(to, (size_t)len, &msg->msg_iter) ? 0 : -EFAULT;
}

// UDP-Lite's sum over the coverage, all in software.
__wsum udplite_csum(struct sk_buff *skb)
{
	const struct udp_sock *up = udp_sk(skb->sk);
	const int off = skb_transport_offset(skb);
	int len = (int)skb->len - off;
	// UDP-Lite carries the coverage in the length field. With len 108 and pcslen 20, the field
	// says 20 and 20 bytes are summed. pcslen 0 means the whole datagram: the field says 0 and all
	// 108 bytes are summed. A coverage of len or more leaves the full length already written by
	// the caller.
	if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < len) {
		if (up->pcslen > 0)
			len = up->pcslen;
		udp_hdr(skb)->len = cpu_to_be16(up->pcslen);
	}
	// The sum is finished here, so no device may be asked to complete it.
	skb->ip_summed = CHECKSUM_NONE;
	return skb_checksum(skb, off, len, 0);
}

// Fills in the header, picks a checksum form and hands the packet to IP. It uses up skb in every
// case, since the refusals free it and ip_send_skb takes it otherwise, so a caller must not touch
// it afterwards.
int udp4_xmit_datagram(struct sk_buff *skb, struct flowi4 *fl4, struct inet_cork *cork)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	int is_udplite = udp_is_lite(sk);
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	int datalen = len - (int)sizeof(struct udphdr);
	__wsum csum = 0;

	struct udphdr *uh = udp_hdr(skb);
	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = cpu_to_be16((u16)len);
	// The field is among the bytes that the software sums cover, so it has to be 0 before they
	// run.
	uh->check = 0;

	if (cork->gso_size) {
		const int hlen = skb_network_header_len(skb) + (int)sizeof(struct udphdr);
		// Each segment must fit the path unfragmented: 20 + 8 + 1472 = 1500 passes with a fragsize
		// of 1500, while 1473 gives 1501 and is refused.
		if (hlen + cork->gso_size > (int)cork->fragsize) {
			kfree_skb(skb);
			return -EINVAL;
		}
		if (datalen > cork->gso_size * UDP_MAX_SEGMENTS) {
			kfree_skb(skb);
			return -EINVAL;
		}
		if (sk->sk_no_check_tx) {
			kfree_skb(skb);
			return -EINVAL;
		}
		// Segments get their sums when they are cut, which needs the CHECKSUM_PARTIAL form.
		// UDP-Lite sums in software, and a route with a transform changes the packet on its way,
		// so both are refused.
		if (skb->ip_summed != CHECKSUM_PARTIAL || is_udplite || skb_dst(skb)->xfrm) {
			kfree_skb(skb);
			return -EIO;
		}
		// A payload that fits one segment leaves as an ordinary datagram with no segmentation
		// marks. 3400 bytes at 1000 are marked as 4 segments, the last one holding 400.
		if (datalen > cork->gso_size) {
			skb_shinfo(skb)->gso_size = cork->gso_size;
			skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
			skb_shinfo(skb)->gso_segs = (unsigned short)DIV_ROUND_UP(datalen, cork->gso_size);
		}
		goto csum_partial;
	}

	if (is_udplite) {
		csum = udplite_csum(skb);
	} else if (sk->sk_no_check_tx) {
		skb->ip_summed = CHECKSUM_NONE;
		goto send;
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
csum_partial:
		udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
		goto send;
	} else {
		// The header's sum and each piece's data sum, taken while they were copied.
		csum = csum_partial(uh, (int)sizeof(*uh), skb->csum);
		for (struct sk_buff *p = skb_shinfo(skb)->frag_list; p; p = p->next)
			csum = csum_add(csum, p->csum);
	}
	// The pseudo header takes its addresses from the flow, as an unbound socket has no source
	// address of its own. The protocol comes from the socket because UDP and UDP-Lite share this
	// line and differ in that number.
	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (u32)len, (u8)sk->sk_protocol, csum);
	// On the wire 0 means that no sum was made; 0xFFFF has the same value in ones' complement
	// arithmetic and keeps the sum in force.
	if (uh->check == 0)
		uh->check = CSUM_MANGLED_0;
send: {
	int err = ip_send_skb(sock_net(sk), skb);
	if (err) {
		// A drop in the local queue is hidden from a caller that has not asked for extended
		// errors, but it still counts as a send-buffer error.
		if (err == -ENOBUFS && !inet->recverr) {
			UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
			err = 0;
		}
	} else {
		UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
	}
	return err;
}
}


// The socket's cached route with a reference, unless it went stale; the lockless send
// holds no socket lock, so the reference is taken under RCU.
struct dst_entry *udp_sk_dst_check(struct sock *sk)
{
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	// A count that has reached 0 belongs to a route being freed and must not be raised again. It
	// is treated as no cached route, and the caller looks one up.
	if (dst && !atomic_inc_not_zero(&dst->__refcnt))
		dst = nullptr;
	rcu_read_unlock();
	// A set obsolete only means that the route has to be asked; ops->check gives the verdict. A
	// stale route leaves the socket's cache and also loses the reference taken above.
	if (dst && dst->obsolete && !dst->ops->check(dst, 0)) {
		sk_dst_reset(sk);
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// The sequence file's walk: one primary bucket held at a time.
struct udp_seq_afinfo *udp_seq_info(struct seq_file *seq)
{
	return (struct udp_seq_afinfo *)PDE_DATA(file_inode(seq->file));
}

// Returns the first match from bucket start onwards with that bucket's lock still held and its
// number in state->bucket. On nullptr the loop has run one past the mask and no lock is held,
// which is exactly what udp_seq_stop tests.
struct sock *udp_get_first(struct seq_file *seq, int start)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct udp_seq_afinfo *afinfo = udp_seq_info(seq);
	for (state->bucket = start; state->bucket <= (int)afinfo->udp_table->mask; ++state->bucket) {
		struct udp_hslot *hslot = &afinfo->udp_table->hash[state->bucket];
		if (hlist_empty(&hslot->head))
			continue;
		spin_lock_bh(&hslot->lock);
		struct sock *sk;
		hlist_for_each_entry(sk, &hslot->head, sk_node) {
			if (!net_eq(sock_net(sk), net) || sk->sk_family != afinfo->family)
				continue;
			return sk;
		}
		spin_unlock_bh(&hslot->lock);
	}
	return nullptr;
}

// The caller must hold the lock of state->bucket, as udp_get_first leaves it. The lock is kept
// while the walk stays in the chain and dropped at its end, before the next bucket is locked.
struct sock *udp_get_next(struct seq_file *seq, struct sock *sk)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct udp_seq_afinfo *afinfo = udp_seq_info(seq);
	do {
		sk = hlist_entry_safe(sk->sk_node.next, struct sock, sk_node);
	} while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != afinfo->family));
	if (!sk) {
		if (state->bucket <= (int)afinfo->udp_table->mask)
			spin_unlock_bh(&afinfo->udp_table->hash[state->bucket].lock);
		return udp_get_first(seq, state->bucket + 1);
	}
	return sk;
}

struct sock *udp_get_idx(struct seq_file *seq, loff_t pos)
{
	// pos counts matching sockets, not buckets: pos 2 gives the third match. If the sockets run
	// out first, pos is still above 0 and the result is nullptr. The walk starts at bucket 0 each
	// time, since no lock is kept between two reads.
	struct sock *sk = udp_get_first(seq, 0);
	if (sk)
		while (pos && (sk = udp_get_next(seq, sk)) != nullptr)
			--pos;
	return pos ? nullptr : sk;
}

void udp4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
	struct inet_sock *inet = inet_sk(sp);
	__be32 dest = inet->inet_daddr;
	__be32 src = inet->inet_rcv_saddr;
	__u16 destp = be16_to_cpu(inet->inet_dport);
	__u16 srcp = be16_to_cpu(inet->inet_sport);
	// The high bit marks a transparent socket beside the state, so TCP_CLOSE, which is 7, prints
	// as 07 or 87.
	unsigned int state = sp->sk_state | (inet->transparent ? 0x80 : 0);
	seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u", bucket,
		   (unsigned int)src, srcp, (unsigned int)dest, destp, state, sk_wmem_alloc_get(sp),
		   sk_rmem_alloc_get(sp) - udp_sk(sp)->forward_deficit, 0, 0UL, 0,
		   from_kuid_munged(seq_user_ns(f), sock_i_uid(sp)), 0, sock_i_ino(sp),
		   refcount_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

// Attached to the proc entry as its data and fetched again by udp_seq_info; the walk takes both
// table and family from it.
struct udp_seq_afinfo udp4_seq_afinfo = {AF_INET, &udp_table};

int udp4_proc_init_net(struct net *net)
{
	// Each namespace gets its own entry over one shared table, so it is the net_eq tests in the
	// walk that keep other namespaces' sockets out of the listing.
	if (!proc_create_net_data("udp", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_state),
				  &udp4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udp4_proc_exit_net(struct net *net) { remove_proc_entry("udp", net->proc_net); }

struct pernet_operations udp4_net_ops = {
	.init = udp4_proc_init_net,
	.exit = udp4_proc_exit_net,
};

int udp_sysctl_init(struct net *net)
{
	// udp_prot finds these two by their offset in struct net, so each namespace needs its own copy
	// filled in.
	net->ipv4.sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	net->ipv4.sysctl_udp_wmem_min = SK_MEM_QUANTUM;
	return 0;
}

struct pernet_operations udp_sysctl_ops = {
	.init = udp_sysctl_init,
};

u32 udp_flow_hashrnd_value;
void udp_flow_hashrnd_init() { get_random_bytes(&udp_flow_hashrnd_value, sizeof(udp_flow_hashrnd_value)); }

} // namespace

const struct seq_operations udp_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp4_proc_show,
};

extern "C" {

// Leaves the sum to the device when the packet is a single buffer and finishes it in software when
// pieces hang on frag_list, as a device sums one run of bytes. The software branch reads the
// header as it stands, so check must be 0 on entry.
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
	struct udphdr *uh = udp_hdr(skb);
	int offset = skb_transport_offset(skb);
	int len = (int)skb->len - offset;
	struct sk_buff *frags = skb_shinfo(skb)->frag_list;
	if (!frags) {
		// The device completes the sum from the pseudo header's.
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		// csum_tcpudp_magic returns a complemented sum; the second complement undoes that and
		// leaves the plain pseudo-header sum for the device to add to.
		uh->check = (__sum16)~csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, 0);
	} else {
		// Listed pieces: their own sums and the head's, all here.
		__wsum csum = 0;
		// len includes the listed pieces, so their lengths are taken off to find the head's share:
		// 4008 less pieces of 1480 and 1048 leaves 1480 bytes to sum here.
		int hlen = len;
		do {
			csum = csum_add(csum, frags->csum);
			hlen -= (int)frags->len;
		} while ((frags = frags->next));
		csum = skb_checksum(skb, offset, hlen, csum);
		skb->ip_summed = CHECKSUM_NONE;
		uh->check = csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
		if (uh->check == 0)
			uh->check = CSUM_MANGLED_0;
	}
}
EXPORT_SYMBOL_GPL(udp4_hwcsum);

void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len)
{
	struct udphdr *uh = udp_hdr(skb);
	// Tested first, so a caller that wants no sum gets 0 whatever form the packet is in.
	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		// The sum a device would have completed, taken here over the whole datagram.
		uh->check = 0;
		uh->check = csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP,
					      skb_checksum(skb, skb_transport_offset(skb), len, 0));
		if (uh->check == 0)
			uh->check = CSUM_MANGLED_0;
	} else {
		// No one has taken charge of this packet's sum yet, so it is left to the device: where to
		// start, where to store the result, and the pseudo-header sum as its first term.
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	}
}
EXPORT_SYMBOL(udp_set_csum);

// Joins the queued pieces into one packet, sends it and closes the cork. The caller holds the
// socket lock. If the queue yields no packet, nothing is sent and the result is 0.
int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	int err = 0;
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet->cork.base);
	if (skb)
		err = udp4_xmit_datagram(skb, fl4, &inet->cork.base);
	// Reset even when the send failed, because the packet is used up either way and the next send
	// must begin a new datagram.
	up->len = 0;
	WRITE_ONCE(up->pending, 0);
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	// Tested so that a second flush, or one with no open datagram, leaves the queue alone.
	if (up->pending) {
		up->len = 0;
		WRITE_ONCE(up->pending, 0);
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// Returns a negative error for a malformed message, 0 when UDP handled them all, and 1 when some
// belong to another level and ip_cmsg_send has to go over the list too. If UDP_SEGMENT comes
// twice, the last one counts.
int udp_cmsg_send(struct sock *, struct msghdr *msg, u16 *gso_size)
{
	bool need_ip = false;
	struct cmsghdr *cmsg;
	for_each_cmsghdr(cmsg, msg) {
		if (!cmsg_ok(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_UDP) {
			need_ip = true;
			continue;
		}
		// The length must match a 16-bit value exactly, so an int is refused rather than cut down.
		if (cmsg->cmsg_type != UDP_SEGMENT || cmsg->cmsg_len != CMSG_LEN(sizeof(__u16)))
			return -EINVAL;
		__u16 v;
		__builtin_memcpy(&v, CMSG_DATA(cmsg), sizeof(v));
		*gso_size = v;
	}
	return need_ip;
}
EXPORT_SYMBOL_GPL(udp_cmsg_send);

// Works in stages: settle peer and options, find the route, then build one packet or append to the
// cork. When a datagram is already pending it jumps straight to the append, so address, route and
// options stay those of the send that opened it. The result is the full len or a negative error,
// never a partial count.
int udp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
	struct flowi4 fl4_stack;
	struct flowi4 *fl4;
	int ulen = (int)len;
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	int free = 0;
	int connected = 0;
	__be32 daddr, faddr, saddr;
	__be16 dport;
	u8 tos;
	int err, is_udplite = udp_is_lite(sk);
	int corkreq = READ_ONCE(up->corkflag) || (msg->msg_flags & MSG_MORE);
	int (*getfrag)(void *, char *, int, int, int, struct sk_buff *);
	struct sk_buff *skb;
	struct ip_options_data {
		struct ip_options_rcu opt;
	} opt_copy;

	// Bounds len before ulen is first used, so the cast to int above cannot have lost anything.
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

	// An append to the pending datagram reads the cork, not the cookie; it is still set.
	ipcm_init_sk(&ipc, inet);
	fl4 = &inet->cork.fl.u.ip4;
	// Read first without the lock, so an ordinary send does not pay for it, then again under the
	// lock, since another thread may have pushed the datagram meanwhile. In that case this call
	// goes on and starts one of its own.
	if (READ_ONCE(up->pending)) {
		// More data for the pending datagram.
		lock_sock(sk);
		if (likely(up->pending)) {
			if (unlikely(up->pending != AF_INET)) {
				release_sock(sk);
				return -EINVAL;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	// Added only when a datagram is opened. An append jumps past this line and carries data alone,
	// so three sends of 100 bytes come to 308 and not 324.
	ulen += (int)sizeof(struct udphdr);

	if (usin) {
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
		// The socket's cached route may serve.
		connected = 1;
	}

	ipcm_init_sk(&ipc, inet);
	// The socket's size is the default; a UDP_SEGMENT message read next replaces it for this call
	// alone.
	ipc.gso_size = READ_ONCE(up->gso_size);
	if (msg->msg_controllen) {
		err = udp_cmsg_send(sk, msg, &ipc.gso_size);
		if (err > 0)
			err = ip_cmsg_send(sk, msg, &ipc, sk->sk_family == AF_INET6);
		// The parser may have allocated options before it failed. This return does not pass
		// out_free, so they are freed here.
		if (unlikely(err < 0)) {
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free = 1;
		// Control data can name another source, interface or service type, so the cached route may
		// no longer fit.
		connected = 0;
	}
	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			__builtin_memcpy(&opt_copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
			ipc.opt = &opt_copy.opt;
		}
		rcu_read_unlock();
	}

	saddr = ipc.addr;
	// ipc.addr changes its meaning here: up to this point it held the source asked for, from now
	// on it holds the destination.
	ipc.addr = faddr = daddr;
	// With a source route the packet is first sent to the address in the options, so the lookup
	// uses faddr while daddr stays the final peer. The cached route leads to the peer itself and
	// is not used.
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		faddr = ipc.opt->opt.faddr;
		connected = 0;
	}
	tos = (u8)(ipc.tos != -1 ? ipc.tos : inet->tos);
	tos = (u8)RT_TOS(tos);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute)) {
		// Limits the lookup to hosts on the link. A cached route could lead through a gateway, so
		// it is set aside.
		tos |= RTO_ONLINK;
		connected = 0;
	}

	// The socket's multicast interface and source fill in only what the call left open; values
	// from control messages win.
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
		connected = 0;
	} else if (!ipc.oif) {
		ipc.oif = inet->uc_index;
	}

	if (connected)
		rt = (struct rtable *)udp_sk_dst_check(sk);
	if (!rt) {
		struct net *net = sock_net(sk);
		// No lock is held, so the lookup works on a flow of its own instead of the one in the
		// cork. When the cached route serves, fl4 keeps pointing at the cork's flow and its
		// addresses are used as they are.
		fl4 = &fl4_stack;
		*fl4 = {};
		fl4->flowi4_oif = ipc.oif;
		fl4->flowi4_mark = ipc.sockc.mark;
		fl4->flowi4_tos = tos;
		fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
		fl4->flowi4_proto = sk->sk_protocol;
		fl4->flowi4_flags = inet_sk_flowi_flags(sk);
		fl4->daddr = faddr;
		fl4->saddr = saddr;
		fl4->fl4_dport = dport;
		fl4->fl4_sport = inet->inet_sport;
		fl4->flowi4_uid = sk->sk_uid;
		rt = ip_route_output_flow(net, fl4, sk);
		if (IS_ERR(rt)) {
			err = (int)PTR_ERR(rt);
			rt = nullptr;
			if (err == -ENETUNREACH)
				IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
			goto out;
		}
		err = -EACCES;
		if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		if (connected)
			{
			// The cache keeps a reference of its own, because the one from the lookup is given
			// back at out.
			dst_hold(&rt->dst);
			sk_dst_set(sk, &rt->dst);
		}
	}
	if (msg->msg_flags & MSG_CONFIRM)
		goto do_confirm;
back_from_confirm:
	saddr = fl4->saddr;
	// A destination of 0 is resolved by the lookup, and the packet must carry the address found
	// there.
	if (!ipc.addr)
		daddr = ipc.addr = fl4->daddr;

	if (!corkreq) {
		// With the cork on the stack the packet is private to this call, so several threads can
		// send on one socket without waiting for each other.
		struct inet_cork cork = {};
		skb = ip_make_skb(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt, &cork,
				  msg->msg_flags);
		// For a null skb this gives 0, so a build that yields no packet and no error counts as
		// success.
		err = (int)PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp4_xmit_datagram(skb, fl4, &cork);
		goto out;
	}

	lock_sock(sk);
	if (unlikely(up->pending)) {
		// The socket is already corked: the two datagrams cannot be told apart.
		release_sock(sk);
		err = -EINVAL;
		goto out;
	}
	fl4 = &inet->cork.fl.u.ip4;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	// Set before the append, because udp_flush_pending_frames does nothing while pending is 0 and
	// a failed append would leave its pieces queued.
	WRITE_ONCE(up->pending, AF_INET);

do_append_data:
	up->len = (u16)(up->len + ulen);
	err = ip_append_data(sk, fl4, getfrag, msg, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// A failed append throws away the whole datagram, earlier pieces included. Otherwise the last
	// piece pushes it and a corked one leaves it open. If a corked send queued nothing, pending is
	// cleared so that the next send settles its own address.
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (unlikely(skb_queue_empty(&sk->sk_write_queue)))
		WRITE_ONCE(up->pending, 0);
	release_sock(sk);

out:
	// rt was passed by address to the builders, so it may be null by now if one of them kept the
	// reference.
	if (rt)
		ip_rt_put(rt);
out_free:
	if (free)
		kfree(ipc.opt);
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->flags)))
		UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
	return err;

do_confirm:
	if (msg->msg_flags & MSG_PROBE)
		if (rt->dst.ops->confirm_neigh)
			rt->dst.ops->confirm_neigh(&rt->dst, &fl4->daddr);
	// A probe without data ends here: the neighbour is confirmed, nothing is sent and the call
	// returns 0. With data the send carries on.
	if (!(msg->msg_flags & MSG_PROBE) || len)
		goto back_from_confirm;
	err = 0;
	goto out;
}
EXPORT_SYMBOL(udp_sendmsg);

int udp4_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	int ret;
	if (flags & MSG_SENDPAGE_NOTLAST)
		flags |= MSG_MORE;
	if (!up->pending) {
		// An empty corked send opens the datagram: only a connected socket has a peer.
		struct msghdr msg = {};
		msg.msg_flags = flags | MSG_MORE;
		ret = udp_sendmsg(sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	// The lock was free between the opening send and this point, so another thread may have pushed
	// or flushed the datagram.
	if (unlikely(!up->pending)) {
		release_sock(sk);
		return -EINVAL;
	}
	ret = (int)ip_append_page(sk, &inet->cork.fl.u.ip4, page, offset, size, flags);
	// IP cannot attach the page, so the data is copied through the ordinary send path instead.
	// That path takes the socket lock itself, so it is released first; the datagram is still
	// pending and gets the data as an append.
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}
	up->len = (u16)(up->len + size);
	if (!(READ_ONCE(up->corkflag) || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	if (!ret)
		ret = (int)size;
out:
	release_sock(sk);
	return ret;
}

int udp_lib_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen,
		       int (*push_pending_frames)(struct sock *))
{
	struct udp_sock *up = udp_sk(sk);
	int val, valbool;
	int err = 0;
	int is_udplite = udp_is_lite(sk);

	if (optlen < sizeof(int))
		return -EINVAL;
	if (sockopt_read(&val, optval, sizeof(val)))
		return -EFAULT;
	valbool = val ? 1 : 0;

	switch (optname) {
	case UDP_CORK:
		if (val != 0) {
			WRITE_ONCE(up->corkflag, 1);
		} else {
			// Cleared before waiting for the lock, so sends that start in the meantime no longer
			// ask to be corked. The push then sends what is held; its result is not passed on.
			WRITE_ONCE(up->corkflag, 0);
			lock_sock(sk);
			push_pending_frames(sk);
			release_sock(sk);
		}
		break;
	case UDP_ENCAP:
		switch (val) {
		case 0:
			WRITE_ONCE(up->encap_type, (u8)val);
			lock_sock(sk);
			udp_tunnel_encap_enable(sk->sk_socket);
			release_sock(sk);
			break;
		case UDP_ENCAP_ESPINUDP:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
			// The ESP-in-UDP receive hook belongs to IPsec, which this system does not have.
			err = -ENOPROTOOPT;
			break;
		case UDP_ENCAP_L2TPINUDP:
			WRITE_ONCE(up->encap_type, (u8)val);
			lock_sock(sk);
			udp_tunnel_encap_enable(sk->sk_socket);
			release_sock(sk);
			break;
		default:
			err = -ENOPROTOOPT;
			break;
		}
		break;
	case UDP_NO_CHECK6_TX:
		up->no_check6_tx = valbool;
		break;
	case UDP_NO_CHECK6_RX:
		up->no_check6_rx = valbool;
		break;
	case UDP_SEGMENT:
		// The unsigned comparison refuses negative values as well: -1 becomes 0xFFFFFFFF. A size
		// of 0 is accepted and turns segmentation off.
		if ((unsigned int)val > 0xFFFF)
			return -EINVAL;
		WRITE_ONCE(up->gso_size, (u16)val);
		break;
	case UDP_GRO:
		lock_sock(sk);
		// Turning the option on also enables the encapsulation hook for this socket. Turning it
		// off clears the two flags below but leaves that hook enabled.
		if (valbool)
			udp_tunnel_encap_enable(sk->sk_socket);
		up->gro_enabled = valbool;
		up->accept_udp_l4 = valbool;
		release_sock(sk);
		break;
	case UDPLITE_SEND_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		// Coverage must include the 8-byte header, so 5 and -3 both become 8, and 70000 becomes
		// 65535. 0 is left alone, as it stands for full coverage.
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xFFFF - 1)
			val = 0xFFFF;
		up->pcslen = (u16)val;
		up->pcflag |= UDPLITE_SEND_CC;
		break;
	case UDPLITE_RECV_CSCOV:
		if (!is_udplite)
			return -ENOPROTOOPT;
		if (val != 0 && val < 8)
			val = 8;
		else if (val > 0xFFFF - 1)
			val = 0xFFFF;
		up->pcrlen = (u16)val;
		up->pcflag |= UDPLITE_RECV_CC;
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	return err;
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(struct sock *sk, int, int optname, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	struct udp_sock *up = udp_sk(sk);
	int val, len;
	if (sockopt_read(&len, optlen, sizeof(len)))
		return -EFAULT;
	// Compared as unsigned, so a negative length is also brought down to 4. Shorter lengths stay
	// and cut the value: a length of 2 returns its first two bytes.
	if ((unsigned int)len > sizeof(int))
		len = sizeof(int);
	switch (optname) {
	case UDP_CORK: val = (int)READ_ONCE(up->corkflag); break;
	case UDP_ENCAP: val = READ_ONCE(up->encap_type); break;
	case UDP_NO_CHECK6_TX: val = up->no_check6_tx; break;
	case UDP_NO_CHECK6_RX: val = up->no_check6_rx; break;
	case UDP_SEGMENT: val = READ_ONCE(up->gso_size); break;
	case UDP_GRO: val = up->gro_enabled; break;
	case UDPLITE_SEND_CSCOV: val = up->pcslen; break;
	case UDPLITE_RECV_CSCOV: val = up->pcrlen; break;
	default: return -ENOPROTOOPT;
	}
	if (sockopt_write(optlen, &len, sizeof(len)))
		return -EFAULT;
	if (sockopt_write(optval, &val, (size_t)len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp4_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	// Both levels lead to the same switch. Whether a coverage option is allowed depends on the
	// kind of socket, not on the level the caller named.
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp4_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, struct sockopt_buf optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

int udp4_compat_setsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval, unsigned int optlen)
{
	// UDP's options are read as plain ints, which look the same to a 32-bit caller, so the native
	// handler serves and only the other levels need the compat version.
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
	return compat_ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp4_compat_getsockopt(struct sock *sk, int level, int optname, struct sockopt_buf optval,
			   struct sockopt_buf optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return compat_ip_getsockopt(sk, level, optname, optval, optlen);
}

int udp_pre_connect(struct sock *, struct sockaddr *, int addr_len)
{
	// The cgroup connect hook would run here, under the socket lock.
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return 0;
}

// Takes back what connect set and keeps what bind set, as sk_userlocks records it. The caller
// holds the socket lock, which lets udp_abort use it inside its own locked section.
int __udp_disconnect(struct sock *sk, int /*flags*/)
{
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	__atomic_store_n(&sk->sk_rxhash, 0u, __ATOMIC_RELAXED);
	sk->sk_bound_dev_if = 0;
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
		inet->inet_rcv_saddr = 0;
		inet->inet_saddr = 0;
		if (sk->sk_family == AF_INET6)
			__builtin_memset(sk->__sk_common.skc_v6_rcv_saddr, 0, sizeof(sk->__sk_common.skc_v6_rcv_saddr));
		// The port stays but the local address has just changed to 0, so the socket has to be
		// moved to where lookups by the new address will find it.
		if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
			sk->sk_prot->rehash(sk);
	}
	// A port that was picked automatically is given up: the socket leaves the table and another
	// one may bind the number.
	if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->inet_sport = 0;
	}
	sk_dst_reset(sk);
	return 0;
}
EXPORT_SYMBOL(__udp_disconnect);

int udp_disconnect(struct sock *sk, int flags)
{
	lock_sock(sk);
	__udp_disconnect(sk, flags);
	release_sock(sk);
	return 0;
}
EXPORT_SYMBOL(udp_disconnect);


int udp_abort(struct sock *sk, int err)
{
	lock_sock(sk);
	// A socket already marked dead is being closed and has no owner left to tell. For a live one
	// the error is stored before the report, so that whoever is woken finds it.
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
		__udp_disconnect(sk, 0);
	}
	release_sock(sk);
	return 0;
}
EXPORT_SYMBOL_GPL(udp_abort);

void udp_lib_close(struct sock *sk, long) { sk_common_release(sk); }

void udp_tunnel_encap_enable(struct socket *sock)
{
	struct udp_sock *up = udp_sk(sock->sk);
	// The flag makes repeated calls harmless to the system-wide switch, which is raised at most
	// once for each socket.
	if (up->encap_enabled)
		return;
	up->encap_enabled = 1;
	udp_encap_enable();
}
EXPORT_SYMBOL_GPL(udp_tunnel_encap_enable);

u32 udp_flow_hashrnd(void)
{
	// The secret is drawn at first use and then stays the same, so a given flow keeps its hash for
	// as long as the system runs.
	DO_ONCE(udp_flow_hashrnd_init);
	return udp_flow_hashrnd_value;
}
EXPORT_SYMBOL(udp_flow_hashrnd);

void *udp_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	// Past the table: stop unlocks only a bucket really held.
	state->bucket = 65536;
	// Position 0 is the heading line, so position n stands for socket n - 1.
	return *pos ? udp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(udp_seq_start);

void *udp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk = v == SEQ_START_TOKEN ? udp_get_idx(seq, 0) : udp_get_next(seq, (struct sock *)v);
	++*pos;
	return sk;
}
EXPORT_SYMBOL(udp_seq_next);

void udp_seq_stop(struct seq_file *seq, void *)
{
	struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
	struct udp_seq_afinfo *afinfo = udp_seq_info(seq);
	// Ending at the heading or past the last bucket leaves the number above the mask with no lock
	// held; any other end leaves one bucket locked, which is released here.
	if (state->bucket <= (int)afinfo->udp_table->mask)
		spin_unlock_bh(&afinfo->udp_table->hash[state->bucket].lock);
}
EXPORT_SYMBOL(udp_seq_stop);

int udp4_proc_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		struct udp_iter_state *state = (struct udp_iter_state *)seq->private_;
		udp4_format_sock((struct sock *)v, seq, state->bucket);
	}
	seq_pad(seq, '\n');
	return 0;
}

void udp_init(void)
{
	udp_table_init(&udp_table, "UDP");
	unsigned long limit = nr_free_buffer_pages() / 8;
	// Limits are in pages. 800000 free pages give 100000, and so 75000, 100000 and 150000 for the
	// three levels. The floor of 128 keeps a very small machine at 96, 128 and 192.
	limit = limit > 128 ? limit : 128;
	sysctl_udp_mem[0] = (long)(limit / 4 * 3);
	sysctl_udp_mem[1] = (long)limit;
	sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
	init_net.ipv4.sysctl_udp_rmem_min = SK_MEM_QUANTUM;
	init_net.ipv4.sysctl_udp_wmem_min = SK_MEM_QUANTUM;
	udp_busylocks_init();
	if (register_pernet_subsys(&udp_sysctl_ops))
		panic("UDP: failed to init sysctl parameters.\n");
}

int udp4_proc_init(void) { return register_pernet_subsys(&udp4_net_ops); }

} // extern "C"

struct proto udp_prot = [] {
	// Members not assigned below stay zero, so an operation missing here is a null pointer and not
	// a stray value.
	struct proto p = {};
	__builtin_memcpy(p.name, "UDP", 4);
	p.close = udp_lib_close;
	p.pre_connect = udp_pre_connect;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.ioctl = udp_ioctl;
	p.init = udp_init_sock;
	p.destroy = udp_sock_destroy;
	p.setsockopt = udp4_setsockopt;
	p.getsockopt = udp4_getsockopt;
	p.compat_setsockopt = udp4_compat_setsockopt;
	p.compat_getsockopt = udp4_compat_getsockopt;
	p.sendmsg = udp_sendmsg;
	p.recvmsg = udp4_recvmsg;
	p.sendpage = udp4_sendpage;
	p.release_cb = ip4_datagram_release_cb;
	p.hash = udp_lib_hash;
	p.unhash = udp_lib_unhash;
	p.rehash = udp4_rehash_addr;
	p.get_port = udp4_bind_port;
	p.memory_allocated = &udp_memory_allocated;
	p.sysctl_mem = sysctl_udp_mem;
	// Offsets instead of pointers, because these two limits differ by namespace while
	// memory_allocated and sysctl_mem point to single global values.
	p.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_udp_wmem_min);
	p.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_udp_rmem_min);
	p.obj_size = sizeof(struct udp_sock);
	p.h = &udp_table;
	p.diag_destroy = udp_abort;
	return p;
}();
EXPORT_SYMBOL(udp_prot);
