// Ping sockets: datagram sockets of protocol ICMP through which a program allowed by the
// namespace's "ping_group_range" sends echo requests and reads their replies and errors.
// One table for the system, by identifier (the socket's local port).
#include "icmp_internal.h"
#include "ping_internal.h"

#include <ombri/af_inet.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/icmp.h>
#include <ombri/inet_hashtables.h>
#include <ombri/inet_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/ip_fib.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/proc_fs.h>
#include <ombri/route.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/seqlock.h>
#include <ombri/snmp.h>
#include <ombri/sock.h>
#include <ombri/socket.h>
#include <ombri/udp.h>
#include <ombri/uio.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/rtnetlink.h>

// Sends echo requests for datagram sockets and hands replies and ICMP errors back to the socket
// that owns the identifier. A socket enters ping_table through ping_get_port(), which ping_bind()
// calls, and leaves it through ping_unhash(). On output ping_v4_sendmsg() checks the request,
// finds a route and has ip_append_data() fetch data through ping_getfrag(), then
// ping_v4_push_pending_frames() completes the checksum. On input ping_rcv() and ping_err() both
// use ping_lookup(), whose reference they must drop. The table's lock guards the chains and is
// also held across each pass of the /proc listing.
#define PING_HTABLE_SIZE 64
// Works as a mask only while PING_HTABLE_SIZE is a power of two.
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

namespace {

// The chains hold one reference per linked socket, taken in ping_get_port() and dropped in
// ping_unhash().
struct {
	struct hlist_head hash[PING_HTABLE_SIZE];
	// Taken for writing when a socket gets or loses its identifier, for reading by lookups and the
	// /proc walk. It also covers ping_port_rover.
	rwlock_t lock;
} ping_table = {{}, __RW_LOCK_UNLOCKED(ping_table.lock)};
// The last identifier picked automatically; the next search starts one above it, so a released
// number is not handed out again at once.
u16 ping_port_rover;

// Adding the namespace's hash mix spreads equal identifiers of different namespaces over the
// buckets. With a mix of 0, identifier 65 lands in bucket 65 & 63 = 1. Different identifiers and
// namespaces can still share a bucket, so users of a chain must compare both.
inline struct hlist_head *ping_hashslot(const struct net *net, unsigned int num)
{
	return &ping_table.hash[(num + net_hash_mix(net)) & PING_HTABLE_MASK];
}

// Null for an empty chain. The caller must hold ping_table.lock here and in next_of(), since the
// links are followed without any other protection.
inline struct sock *first_of(struct hlist_head *h) { return h->first ? hlist_entry(h->first, struct sock, sk_node) : nullptr; }
inline struct sock *next_of(struct sock *sk)
{
	return sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
}

// Whether another socket of sk's namespace holds ident in its bucket (both reusing
// addresses excuses a given identifier).
bool ping_ident_busy(struct sock *sk, struct hlist_head *h, u16 ident, bool given)
{
	for (struct sock *s = first_of(h); s; s = next_of(s)) {
		if (s == sk || inet_sk(s)->inet_num != ident || !net_eq(sock_net(s), sock_net(sk)))
			continue;
		// An automatically picked identifier comes with given false, so it is never shared, even
		// when both sockets have sk_reuse set.
		if (given && s->sk_reuse && sk->sk_reuse)
			continue;
		return true;
	}
	return false;
}

// Returns the first socket in the bucket that matches namespace, identifier, local address and
// device, or null. The socket comes back with a reference that the caller must drop with
// sock_put(). New sockets are added at the head, so among several matches sharing an identifier
// the one added last wins, and only that one is returned.
struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident)
{
	struct hlist_head *h = ping_hashslot(net, ident);
	const struct iphdr *iph = ip_hdr(skb);
	struct rtable *rt = skb_rtable(skb);
	// The input interface recorded in the route is preferred; without a route, or with none
	// recorded, the one stored in the packet is used.
	int dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
	read_lock_bh(&ping_table.lock);
	for (struct sock *sk = first_of(h); sk; sk = next_of(sk)) {
		struct inet_sock *isk = inet_sk(sk);
		if (!net_eq(sock_net(sk), net) || isk->inet_num != ident || sk->sk_family != AF_INET)
			continue;
		// A zero inet_rcv_saddr means the socket is bound to no particular address and accepts
		// every destination.
		if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != iph->daddr)
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		// The reference must be taken before the lock is released, or the socket could be unhashed
		// and freed in between.
		sock_hold(sk);
		read_unlock_bh(&ping_table.lock);
		return sk;
	}
	read_unlock_bh(&ping_table.lock);
	return nullptr;
}

// State carried from ping_v4_sendmsg() through ip_append_data() to each ping_getfrag() call, and
// on to the final checksum.
struct pingfakehdr {
	struct icmphdr icmph;
	struct msghdr *msg;
	unsigned short family;
	// Running, unfolded sum. ping_getfrag() adds data to it fragment by fragment, and the header
	// is added last, so it must start at 0.
	__wsum wcheck;
};

// Completes the ICMP header and sends the queued packet. The header can only be written now,
// because its checksum covers data in all fragments and that sum is known only after
// ip_append_data() is done. Only the first buffer in the queue carries the ICMP header. An empty
// queue counts as success.
int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb)
		return 0;
	pfh->wcheck = csum_partial(&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
	pfh->icmph.checksum = csum_fold(pfh->wcheck);
	memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(struct icmphdr));
	// The checksum is already complete in the header, so nothing below needs to compute it.
	skb->ip_summed = CHECKSUM_NONE;
	return ip_push_pending_frames(sk, fl4);
}

// Returns len, header included, on success and a negative error otherwise. Errors found before
// routing return directly or through out_free; once a route is held, exits go through out so that
// it is released.
int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct icmphdr user_icmph;
	struct ipcm_cookie ipc;
	struct pingfakehdr pfh;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	// free is set only when ip_cmsg_send() supplied the options. Options held in opt_copy live on
	// the stack and must not reach kfree().
	int free = 0, err;
	__be32 saddr, daddr, faddr;
	u8 tos;

	err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;
	if (msg->msg_name) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		// Without an address in the message, only a connected socket has a destination to fall
		// back on.
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}
	ipcm_init_sk(&ipc, inet);
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (unlikely(err)) {
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free = 1;
	}
	struct ip_options_rcu opt_copy;
	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			memcpy(&opt_copy, inet_opt, sizeof(*inet_opt));
			ipc.opt = &opt_copy;
		}
		rcu_read_unlock();
	}
	// ipc.addr holds the requested source at this point. It must be read before the next line
	// reuses the field for the destination.
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		// With source routing the route is looked up towards the options' faddr, while ipc.addr
		// keeps the destination the caller named.
		faddr = ipc.opt->opt.faddr;
	}
	// A tos of -1 in the cookie means the message set none, so the socket's own value applies.
	tos = (u8)RT_TOS(ipc.tos != -1 ? ipc.tos : inet->tos);
	if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
	    (ipc.opt && ipc.opt->opt.is_strictroute))
		tos |= RTO_ONLINK;
	// The socket's multicast device and source serve only as defaults; values given with the
	// message win.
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
	fl4.flowi4_proto = sk->sk_protocol;
	fl4.flowi4_flags = inet_sk_flowi_flags(sk);
	fl4.daddr = faddr;
	fl4.saddr = saddr;
	fl4.flowi4_uid = sk->sk_uid;
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		// rt holds an encoded error rather than a route here; clearing it keeps that value from
		// being taken for one.
		rt = nullptr;
		if (err == -ENETUNREACH)
			__IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		goto out_free;
	}
	err = -EACCES;
	// Sending to a broadcast address needs SOCK_BROADCAST set on the socket first.
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;
	// A zero destination is replaced by the one the route lookup filled into fl4.
	if (!ipc.addr)
		ipc.addr = fl4.daddr;

	// The socket lock keeps two senders from mixing their data on sk_write_queue between appending
	// and pushing.
	lock_sock(sk);
	pfh.icmph.type = user_icmph.type;
	pfh.icmph.code = user_icmph.code;
	// The checksum is computed over the header with this field at zero, so it must be cleared
	// before the sum is taken.
	pfh.icmph.checksum = 0;
	// The identifier in the caller's header is ignored and the socket's own is sent. Replies are
	// matched by it, so a program cannot use another socket's identifier. The sequence number is
	// passed through unchanged.
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET;
	err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, sizeof(struct icmphdr), &ipc, &rt, msg->msg_flags);
	// A failed append may leave some buffers queued; they are dropped so that the next message
	// does not continue them.
	if (err)
		ip_flush_pending_frames(sk);
	else
		err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
	release_sock(sk);
out:
	// ip_append_data() was given the address of rt and can change it, so only a route still held
	// here is released.
	if (rt)
		ip_rt_put(rt);
out_free:
	if (free)
		kfree(ipc.opt);
	if (!err) {
		icmp_out_count(net, user_icmph.type);
		return (int)len;
	}
	return err;
}

int ping_v4_seq_show(struct seq_file *seq, void *v);

// Position of one open /proc listing. p stays first because the per-namespace seq_file helpers
// look for it at the start of the private data.
struct ping_iter_state {
	struct seq_net_private p;
	int bucket;
	unsigned short family;
};

// Finds the first matching socket in bucket start or later and leaves state->bucket at its bucket,
// which ping_get_next() and the output line rely on. Returns null with the bucket at
// PING_HTABLE_SIZE when none is left.
struct sock *ping_get_first(struct seq_file *seq, int start)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket)
		for (struct sock *sk = first_of(&ping_table.hash[state->bucket]); sk; sk = next_of(sk))
			if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
				return sk;
	return nullptr;
}

struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	// Finishes the current chain, skipping sockets of other namespaces or families, before moving
	// on to the next bucket.
	do {
		sk = next_of(sk);
	} while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));
	return sk ? sk : ping_get_first(seq, state->bucket + 1);
}

void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

const struct seq_operations ping_v4_seq_ops = {
	.start = ping_v4_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v4_seq_show,
};

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			   "inode ref pointer drops");
		return 0;
	}
	struct sock *sp = (struct sock *)v;
	struct inet_sock *inet = inet_sk(sp);
	// Valid because the walk left state->bucket at the bucket of the socket being shown.
	int bucket = ((struct ping_iter_state *)seq->private_)->bucket;
	char line[160];
	snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
		 bucket, inet->inet_rcv_saddr, be16_to_cpu(inet->inet_sport), inet->inet_daddr,
		 be16_to_cpu(inet->inet_dport), sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
		 from_kuid_munged(seq_user_ns(seq), sock_i_uid(sp)), 0, sock_i_ino(sp), refcount_read(&sp->sk_refcnt),
		 sp, (unsigned int)atomic_read(&sp->sk_drops));
	// Padding to 127 characters plus the newline gives the header and the socket lines the same
	// length.
	seq_printf(seq, "%-127s\n", line);
	return 0;
}

int ping_v4_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("icmp", 0444, net->proc_net, &ping_v4_seq_ops, sizeof(struct ping_iter_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

void ping_v4_proc_exit_net(struct net *net) { remove_proc_entry("icmp", net->proc_net); }

struct pernet_operations ping_v4_net_ops = {
	.init = ping_v4_proc_init_net,
	.exit = ping_v4_proc_exit_net,
};

} // namespace

extern "C" {

// Repeats the read whenever a writer changed the range meanwhile, so low and high always belong
// together.
void inet_get_ping_group_range_net(struct net *net, kgid_t *low, kgid_t *high)
{
	unsigned int seq;
	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
		*low = net->ipv4.ping_group_range.range[0];
		*high = net->ipv4.ping_group_range.range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
}

int ping_init_sock(struct sock *sk)
{
	struct net *net = sock_net(sk);
	kgid_t group = current_egid();
	kgid_t low, high;
	inet_get_ping_group_range_net(net, &low, &high);
	// Both ends are included. A range with low above high, such as 1 to 0, matches no group and so
	// shuts out everyone.
	auto in_range = [&](kgid_t g) { return __kgid_val(low) <= __kgid_val(g) && __kgid_val(g) <= __kgid_val(high); };
	if (in_range(group))
		return 0;
	// The effective group did not match, so one supplementary group within the range is enough.
	const struct group_info *gi = current_cred()->group_info;
	for (int i = 0; gi && i < gi->ngroups; i++)
		if (in_range(gi->gid[i]))
			return 0;
	return -EACCES;
}
EXPORT_SYMBOL_GPL(ping_init_sock);

// Gives sk the identifier ident, or a free one when ident is 0, and links it into the table.
// Returns 0 on success and 1 on failure, not an error code, so the caller must choose the errno.
int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct inet_sock *isk = inet_sk(sk);
	struct hlist_head *h;
	write_lock_bh(&ping_table.lock);
	if (ident == 0) {
		u16 result = ping_port_rover + 1;
		u32 i;
		// At most 65536 tries. The 16-bit counter wraps: with the rover at 65535 the search starts
		// at 0, which is skipped, and so tries 1 first.
		for (i = 0; i < (1UL << 16); i++, result++) {
			if (!result)
				result++; // never 0
			h = ping_hashslot(sock_net(sk), result);
			if (!ping_ident_busy(sk, h, result, false))
				break;
		}
		if (i >= (1UL << 16))
			goto fail;
		ping_port_rover = ident = result;
	} else {
		h = ping_hashslot(sock_net(sk), ident);
		if (ping_ident_busy(sk, h, ident, true))
			goto fail;
	}
	isk->inet_num = ident;
	// A socket that is already linked keeps its place and its one table reference, and is not
	// counted twice.
	if (hlist_unhashed(&sk->sk_node)) {
		sock_hold(sk);
		hlist_add_head(&sk->sk_node, h);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	}
	write_unlock_bh(&ping_table.lock);
	return 0;
fail:
	write_unlock_bh(&ping_table.lock);
	return 1;
}
EXPORT_SYMBOL_GPL(ping_get_port);

int ping_hash(struct sock *)
{
	BUG(); // sockets are hashed when they get an identifier
	return 0;
}

// Undoes ping_get_port(); a second call finds the socket unlinked and does nothing. Clearing
// inet_num is what lets ping_bind() accept the socket again.
void ping_unhash(struct sock *sk)
{
	struct inet_sock *isk = inet_sk(sk);
	write_lock_bh(&ping_table.lock);
	if (!hlist_unhashed(&sk->sk_node)) {
		hlist_del_init(&sk->sk_node);
		// Drops the table's reference without checking for the last one, so the caller must hold
		// its own.
		__sock_put(sk);
		isk->inet_num = 0;
		isk->inet_sport = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	write_unlock_bh(&ping_table.lock);
}
EXPORT_SYMBOL_GPL(ping_unhash);

void ping_close(struct sock *sk, long) { sk_common_release(sk); }
EXPORT_SYMBOL_GPL(ping_close);

// Sets the local address and takes sin_port as the identifier, with 0 asking for an automatic one.
// Address checks come before the socket lock, the already-bound check after it.
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct net *net = sock_net(sk);
	int dif = sk->sk_bound_dev_if;
	int err;

	if (sk->sk_family != AF_INET)
		return -EAFNOSUPPORT;
	if (addr_len < (int)sizeof(*addr))
		return -EINVAL;
	// AF_UNSPEC is tolerated only together with the wildcard address.
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == 0))
		return -EAFNOSUPPORT;
	{
		unsigned int chk = inet_addr_type_table(net, addr->sin_addr.s_addr, RT_TABLE_LOCAL);
		if (!addr->sin_addr.s_addr)
			chk = RTN_LOCAL;
		// Multicast and broadcast addresses are refused outright. Other non-local ones pass if the
		// namespace setting, freebind or transparent permits them.
		if (chk == RTN_MULTICAST || chk == RTN_BROADCAST ||
		    (chk != RTN_LOCAL && !net->ipv4.sysctl_ip_nonlocal_bind && !isk->freebind && !isk->transparent))
			return -EADDRNOTAVAIL;
	}
	lock_sock(sk);
	err = -EINVAL;
	if (isk->inet_num != 0)
		goto out;
	err = -EADDRINUSE;
	// The address is set before the socket is linked, so a lookup never sees it with the new
	// identifier but an old address. On failure both fields go back to 0.
	isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
	if (ping_get_port(sk, be16_to_cpu(addr->sin_port)) != 0) {
		isk->inet_saddr = isk->inet_rcv_saddr = 0;
		sk->sk_bound_dev_if = dif;
		goto out;
	}
	if (isk->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	// Only an identifier the caller asked for is locked, not one chosen automatically.
	if (addr->sin_port)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	// inet_num is in host order; inet_sport is the same number in network order, ready to be
	// copied into a header.
	isk->inet_sport = cpu_to_be16(isk->inet_num);
	isk->inet_daddr = 0;
	isk->inet_dport = 0;
	// A route cached before the bind may have been chosen for another source address.
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL_GPL(ping_bind);

// Turns an ICMP error into a socket error. The packet's own ICMP header gives type and code, while
// the header at offset is the echo request it quotes and supplies the identifier. Errors for
// unknown identifiers are ignored.
void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	struct inet_sock *inet_sock;
	int type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	int harderr = 0, err;
	const struct icmphdr *icmph = (const struct icmphdr *)(skb->data + offset);

	// Only errors about echo requests.
	if (icmph->type != ICMP_ECHO || icmph->code != 0)
		return;
	// The error came to the address the request left from.
	struct sock *sk = ping_lookup(net, skb, be16_to_cpu(icmph->un.echo.id));
	if (!sk)
		return;
	inet_sock = inet_sk(sk);
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		// The path MTU is updated in either case, but the sender hears of it only if path MTU
		// discovery is not switched off.
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (inet_sock->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = 1;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		// The table is indexed by code, so codes beyond its range keep the general EHOSTUNREACH
		// set above.
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno_;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		err = EREMOTEIO;
		break;
	}
	// With recverr set, each error that gets here is queued and reported. Otherwise only a hard
	// error on a connected socket is: a time-exceeded message leaves harderr at 0 and is dropped
	// silently.
	if (inet_sock->recverr) {
		ip_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
	} else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
		goto out;
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}
EXPORT_SYMBOL_GPL(ping_err);

// Callback of ip_append_data(): fills one fragment and adds its bytes to pfh->wcheck while
// copying. The first fragment's length includes the ICMP header, whose space is left unwritten for
// ping_v4_push_pending_frames().
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	struct pingfakehdr *pfh = (struct pingfakehdr *)from;
	if (offset == 0) {
		fraglen -= (int)sizeof(struct icmphdr);
		BUG_ON(fraglen < 0);
		if (!csum_and_copy_from_iter_full(to + sizeof(struct icmphdr), (size_t)fraglen, &pfh->wcheck,
						  &pfh->msg->msg_iter))
			return -EFAULT;
	} else if (offset < (int)sizeof(struct icmphdr)) {
		// A fragment starting inside the 8-byte header cannot be handled, as only the first one
		// reserves room for it.
		BUG();
	} else {
		if (!csum_and_copy_from_iter_full(to, (size_t)fraglen, &pfh->wcheck, &pfh->msg->msg_iter))
			return -EFAULT;
	}
	(void)odd;
	(void)skb;
	return 0;
}
EXPORT_SYMBOL_GPL(ping_getfrag);

// Checks shared by address families. len includes the ICMP header, so IPv4 accepts 8 to 65535
// bytes. The header is copied to user_icmph for the caller, and for AF_INET only an echo request
// with code 0 passes.
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (len < icmph_len)
		return -EINVAL;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	// A copy of the header: the data itself is read again while appending.
	struct iov_iter probe = msg->msg_iter;
	if (copy_from_iter(user_icmph, icmph_len, &probe) != icmph_len)
		return -EFAULT;
	if (family == AF_INET) {
		const struct icmphdr *icmph = (const struct icmphdr *)user_icmph;
		if (icmph->code || icmph->type != ICMP_ECHO)
			return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_common_sendmsg);

// Returns the number of bytes copied or a negative error. The message starts with the ICMP header,
// because ping_rcv() moves the data pointer back to it.
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	int err;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	// A 100-byte message read into 60 bytes returns 60 with MSG_TRUNC set; the rest is lost when
	// the buffer is freed below.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (!err) {
		sock_recv_ts_and_drops(msg, sk, skb);
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
		if (sin) {
			sin->sin_family = AF_INET;
			// ICMP has no ports, so the field is always reported as 0.
			sin->sin_port = 0;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			memset(sin->__pad, 0, sizeof(sin->__pad));
			*addr_len = sizeof(*sin);
		}
		if (isk->cmsg_flags)
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
		err = (int)copied;
	}
	skb_free_datagram(sk, skb);
	return err;
}
EXPORT_SYMBOL_GPL(ping_recvmsg);

// Consumes skb either way: it is queued on success and freed on failure, so the caller must not
// touch it afterwards.
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return -1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ping_queue_rcv_skb);

// An echo reply: a copy for the socket whose identifier it carries.
bool ping_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct icmphdr *icmph = icmp_hdr(skb);
	// Moves the start of the data back to the ICMP header, so the reader gets the header as well.
	skb_push(skb, (unsigned int)(skb->data - (u8 *)icmph));
	struct sock *sk = ping_lookup(net, skb, be16_to_cpu(icmph->un.echo.id));
	bool rc = false;
	if (sk) {
		// The socket gets a clone, and the original stays with the caller. True is returned only
		// if the clone was queued; a failed clone or a full receive queue gives false.
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
		if (skb2 && !ping_queue_rcv_skb(sk, skb2))
			rc = true;
		sock_put(sk);
	}
	return rc;
}
EXPORT_SYMBOL_GPL(ping_rcv);

// Takes the table lock, which ping_seq_stop() releases even when the listing is empty. Position 0
// is the heading and position n the n-th socket: for 3, n starts at 2 and two steps from the first
// socket reach the third.
void *ping_seq_start(struct seq_file *seq, loff_t *pos, unsigned short family)
{
	struct ping_iter_state *state = (struct ping_iter_state *)seq->private_;
	state->bucket = 0;
	state->family = family;
	read_lock_bh(&ping_table.lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	struct sock *sk = ping_get_first(seq, 0);
	loff_t n = *pos - 1;
	while (sk && n--)
		sk = ping_get_next(seq, sk);
	return sk;
}
EXPORT_SYMBOL_GPL(ping_seq_start);

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	// After the heading comes the first socket; from then on v is the socket shown last.
	return v == SEQ_START_TOKEN ? ping_get_first(seq, 0) : ping_get_next(seq, (struct sock *)v);
}
EXPORT_SYMBOL_GPL(ping_seq_next);

void ping_seq_stop(struct seq_file *, void *) { read_unlock_bh(&ping_table.lock); }
EXPORT_SYMBOL_GPL(ping_seq_stop);

// Constant-initialised: the image runs no constructors before start-up.
struct proto ping_prot = {
	.close = ping_close,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.obj_size = sizeof(struct inet_sock),
	.name = "PING",
};
EXPORT_SYMBOL(ping_prot);

int ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

// Empties every chain without looking at it, so it must run before the first socket is linked.
void ping_init(void)
{
	for (int i = 0; i < PING_HTABLE_SIZE; i++)
		INIT_HLIST_HEAD(&ping_table.hash[i]);
}

} // extern "C"
