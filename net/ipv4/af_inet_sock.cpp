// The AF_INET socket calls: the switch of (type, protocol) entries, creation, bind, listen,
// connect, accept, names, shutdown, ioctl and release, shared by the IPv4 protocols; and the
// state changes of inet sockets with their trace event.
#include <ombri/af_inet.h>
#include <ombri/udp.h>
#include <ombri/bottom_half.h>
#include <ombri/capability.h>
#include <ombri/fcntl.h>
#include <ombri/inet_connection_sock.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/ip_fib.h>
#include <ombri/kmod.h>
#include <ombri/printk.h>
#include <ombri/route.h>
#include <ombri/timekeeping.h>
#include <ombri/sched/signal.h>
#include <ombri/security.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/route.h>
#include <uapi/ombri/sockios.h>

#define TRACE_EVENT_CREATE
#include <trace/events/sock_inet.h>

namespace {

constexpr int INET_SW_TYPES = 11; // socket types 0 to 10
// The order of the values matters: ip_sk_use_pmtu compares against PMTUDISC_PROBE with less-than.
constexpr u8 PMTUDISC_DONT = 0, PMTUDISC_WANT = 1, PMTUDISC_PROBE = 3;
constexpr int TFO_SERVER_ENABLE = 0x2, TFO_SERVER_WO_SOCKOPT1 = 0x400;

// One list of entries per socket type. Lookups walk a list under RCU alone; changes take
// inetsw_lock. Within a list the permanent entries come before the others, and inet_find_protosw
// depends on that order.
struct list_head inetsw[INET_SW_TYPES];
constinit DEFINE_SPINLOCK(inetsw_lock);

// Ties a protocol socket and a user-visible socket to each other. Both directions and the wait
// queue change under sk_callback_lock, so a wakeup that holds it for reading cannot see a
// half-made link.
void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_bh(&sk->sk_callback_lock);
	rcu_assign_pointer(sk->sk_wq, &parent->wq);
	parent->sk = sk;
	sk->sk_socket = parent;
	sk->sk_uid = SOCK_INODE(parent)->i_uid;
	security_sock_graft(sk, parent);
	write_unlock_bh(&sk->sk_callback_lock);
}

// Picks the first entry that fits and may rewrite *protocol. For a datagram socket, protocol 0
// takes the first entry and becomes 17 if that is UDP. For a raw socket, protocol 1 fits the
// IPPROTO_IP wildcard entry and stays 1. The caller must hold rcu_read_lock for as long as it uses
// the entry.
struct inet_protosw *inet_find_protosw(int type, int *protocol)
{
	struct inet_protosw *answer;
	list_for_each_entry_rcu(answer, &inetsw[type], list) {
		if (*protocol == answer->protocol) {
			// Zero on both sides is no match: a raw socket must name a protocol, so protocol 0
			// passes over the wildcard entry.
			if (*protocol != IPPROTO_IP)
				return answer;
		} else {
			if (*protocol == IPPROTO_IP) {
				*protocol = answer->protocol;
				return answer;
			}
			if (answer->protocol == IPPROTO_IP)
				return answer;
		}
	}
	return nullptr;
}

// Gives an unbound socket a local port before it sends or connects. Callers test inet_num without
// the lock, so it is tested again here; of two racing threads only the first picks a port.
int inet_autobind_port(struct sock *sk)
{
	lock_sock(sk);
	struct inet_sock *inet = inet_sk(sk);
	if (!inet->inet_num) {
		// Port 0 asks the protocol to choose; it leaves its choice in inet_num, which is copied to
		// inet_sport in network order.
		if (sk->sk_prot->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		inet->inet_sport = cpu_to_be16(inet->inet_num);
	}
	release_sock(sk);
	return 0;
}

// Sleeps until the handshake ends, a signal arrives or the time runs out, and returns the time
// left. The caller holds the socket lock and must look at the state again afterwards, since the
// return value alone does not say why the wait ended.
long inet_connect_wait(struct sock *sk, long timeo, int writebias)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(sk_sleep(sk), &wait);
	// writebias is counted as a pending write during the wait, and the same amount is taken off at
	// the end.
	sk->sk_write_pending += writebias;
	// States are tested as bits: 1 << sk_state is matched against a mask, so several states take
	// one comparison.
	while ((1 << sk->sk_state) & (TCPF_SYN_SENT | (1 << TCP_SYN_RECV))) {
		// The lock is dropped for the sleep so that the peer's reply can be processed; otherwise
		// the state could never change.
		release_sock(sk);
		timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
	}
	remove_wait_queue(sk_sleep(sk), &wait);
	sk->sk_write_pending -= writebias;
	return timeo;
}

/* The flow of a connected socket's route: to the peer, or to the first hop of its source
 * route. */
__be32 inet_sk_first_hop(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 daddr = inet->inet_daddr;
	struct ip_options_rcu *inet_opt = rcu_dereference_protected(inet->inet_opt, 1);
	// With a source route packets first travel to its first hop, so the route lookup must aim
	// there and not at the final peer.
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	return daddr;
}

// Fills the lookup key from the socket's current settings. A saddr of 0 leaves the source open,
// and the route lookup then writes its choice into fl4->saddr.
void inet_sk_flow(struct sock *sk, struct flowi4 *fl4, __be32 daddr, __be32 saddr)
{
	struct inet_sock *inet = inet_sk(sk);
	*fl4 = {};
	fl4->flowi4_oif = sk->sk_bound_dev_if;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = (u8)RT_CONN_FLAGS(sk);
	fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = (u8)sk->sk_protocol;
	fl4->flowi4_flags = inet_sk_flowi_flags(sk);
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = inet->inet_dport;
	fl4->fl4_sport = inet->inet_sport;
}

/* A connecting socket whose source address went away takes the one a fresh route gives. */
int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 old_saddr = inet->inet_saddr;
	struct flowi4 fl4;
	inet_sk_flow(sk, &fl4, inet_sk_first_hop(sk), 0);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	// The socket takes over the new route here, even if the source address turns out to be
	// unchanged.
	sk_setup_caps(sk, &rt->dst);
	__be32 new_saddr = fl4.saddr;
	if (new_saddr == old_saddr)
		return 0;
	// Any nonzero setting allows the move; a value above 1 also logs it.
	if (sock_net(sk)->ipv4.sysctl_ip_dynaddr > 1)
		pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
			&new_saddr);
	inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
	// The tables hash the source address: the socket moves with it.
	sk->sk_prot->unhash(sk);
	sk->sk_prot->hash(sk);
	return 0;
}

} // namespace

extern "C" {

// Makes sure the socket has a usable route before it transmits. A cached route that is still valid
// ends it at once; otherwise a lookup with the current source address replaces it.
int inet_sk_rebuild_header(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	if (__sk_dst_check(sk, 0))
		return 0;
	struct flowi4 fl4;
	inet_sk_flow(sk, &fl4, inet_sk_first_hop(sk), inet->inet_saddr);
	struct rtable *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (!IS_ERR(rt)) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	int err = (int)PTR_ERR(rt);
	// Without a route no device is known, so no offload features may be assumed.
	sk->sk_route_caps = 0;
	// A new source address is tried only if the setting allows it, the connection is still in
	// SYN_SENT and the user did not bind an address. An established connection is identified by
	// its address and cannot change it. The assignment inside the condition makes err 0 on
	// success; in every other case the error is kept as a soft one.
	if (!sock_net(sk)->ipv4.sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT ||
	    (sk->sk_userlocks & SOCK_BINDADDR_LOCK) || (err = inet_sk_reselect_saddr(sk)) != 0)
		sk->sk_err_soft = -err;
	return err;
}

void inet_sk_set_state(struct sock *sk, int state)
{
	// Traced before the store, while the old state can still be read from the socket.
	trace_inet_sock_set_state(sk, sk->sk_state, state);
	sk->sk_state = (unsigned char)state;
}

// Whether multicast output is looped back to local listeners. Without a socket, or for another
// family, the answer is yes.
bool sk_mc_loop(const struct sock *sk)
{
	if (!sk)
		return true;
	if (sk->sk_family == AF_INET)
		return inet_sk(sk)->mc_loop;
	return true;
}

// Modes 0 to 2 honour the learned path MTU; PMTUDISC_PROBE and above ignore it.
bool ip_sk_use_pmtu(const struct sock *sk) { return inet_sk(sk)->pmtudisc < PMTUDISC_PROBE; }

// Must run before the first registration or lookup, since both walk these list heads.
void inet_protosw_init(void)
{
	for (int i = 0; i < INET_SW_TYPES; i++)
		INIT_LIST_HEAD(&inetsw[i]);
}

// Links the caller's own entry into the list rather than a copy, so it must stay in memory until
// it is unregistered. A failure is only logged; the caller gets no result.
void inet_register_protosw(struct inet_protosw *p)
{
	struct list_head *last_perm;
	int protocol = p->protocol;

	spin_lock_bh(&inetsw_lock);
	if (p->type >= INET_SW_TYPES) {
		spin_unlock_bh(&inetsw_lock);
		pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
		return;
	}
	// Permanent entries come first, in registration order; a newer non-permanent entry
	// goes right after them, so that it is found first.
	last_perm = &inetsw[p->type];
	struct list_head *lh;
	list_for_each(lh, &inetsw[p->type]) {
		struct inet_protosw *answer = list_entry(lh, struct inet_protosw, list);
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		// A permanent entry cannot be shadowed by another for the same protocol.
		if (protocol == answer->protocol) {
			spin_unlock_bh(&inetsw_lock);
			pr_err("IPv4: Attempt to override permanent protocol %d\n", protocol);
			return;
		}
		last_perm = lh;
	}
	// With UDP permanent and ping not, the list reads UDP, ping. A further non-permanent entry
	// goes after UDP and before ping.
	list_add_rcu(&p->list, last_perm);
	spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(struct inet_protosw *p)
{
	// A permanent entry is never unlinked, which is what lets lookups count on it.
	if (INET_PROTOSW_PERMANENT & p->flags) {
		pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	spin_lock_bh(&inetsw_lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&inetsw_lock);
	// Waits for lookups that may still be looking at the entry; after this the caller may free it
	// or unload its module.
	synchronize_net();
}

// Creates the protocol socket behind a new AF_INET socket: find the switch entry, copy what is
// needed from it, allocate, set defaults, then let the protocol finish. After a failed hash or
// init, sk_common_release disposes of the half-made socket.
int inet_create_socket(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer;
	int try_loading_module = 0;
	struct proto *answer_prot;
	unsigned char answer_flags;
	struct inet_sock *inet;
	struct sock *sk;
	int err;

	if (protocol < 0 || protocol > IPPROTO_RAW)
		return -EINVAL;
	sock->state = SS_UNCONNECTED;
	if (sock->type < 0 || sock->type >= INET_SW_TYPES)
		return -ESOCKTNOSUPPORT;

lookup_protocol:
	err = -ESOCKTNOSUPPORT;
	rcu_read_lock();
	answer = inet_find_protosw(sock->type, &protocol);
	if (unlikely(!answer)) {
		// Tells an unknown socket type, whose list is empty, from a known type that lacks this
		// protocol.
		if (!list_empty(&inetsw[sock->type]))
			err = -EPROTONOSUPPORT;
		// Loading a module sleeps, so the read lock is dropped first and the lookup starts over.
		// After two attempts the third failed lookup returns the error.
		if (try_loading_module < 2) {
			rcu_read_unlock();
			// First the type-specific name, then the protocol's alone.
			if (++try_loading_module == 1)
				request_module("net-pf-%d-proto-%d-type-%d", PF_INET, protocol, sock->type);
			else
				request_module("net-pf-%d-proto-%d", PF_INET, protocol);
			goto lookup_protocol;
		}
		rcu_read_unlock();
		return err;
	}
	// Raw sockets need CAP_NET_RAW in the user namespace that owns net; sockets made by the kernel
	// itself are exempt.
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
		rcu_read_unlock();
		return -EPERM;
	}
	// Copied out under the read lock, because the entry may be unregistered as soon as it is
	// dropped.
	sock->ops = answer->ops;
	answer_prot = answer->prot;
	answer_flags = answer->flags;
	rcu_read_unlock();

	sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return -ENOBUFS;
	if (INET_PROTOSW_REUSE & answer_flags)
		sk->sk_reuse = SK_CAN_REUSE;
	inet = inet_sk(sk);
	inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
	inet->nodefrag = 0;
	if (sock->type == SOCK_RAW) {
		// A raw socket keeps its protocol number where others keep their port. As it is nonzero,
		// the socket counts as bound and inet_autobind_port leaves it alone.
		inet->inet_num = (u16)protocol;
		// With IPPROTO_RAW the program supplies the IP header itself.
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}
	inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? PMTUDISC_DONT : PMTUDISC_WANT;
	inet->inet_id = 0;
	sock_init_data(sock, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = (unsigned int)protocol;
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
	// -1 means no TTL of its own, so the default is used. Multicast starts with a TTL of 1 and so
	// stays on the local network.
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_all = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;

	if (inet->inet_num) {
		// Raw sockets are bound to their protocol from the start and hashed at once.
		inet->inet_sport = cpu_to_be16(inet->inet_num);
		err = sk->sk_prot->hash(sk);
		if (err) {
			sk_common_release(sk);
			return err;
		}
	}
	// Runs last so that the protocol can override the defaults set above.
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err) {
			sk_common_release(sk);
			return err;
		}
	}
	return 0;
}

// Closes the protocol socket and detaches it. sock->sk is null if it was released before, and then
// nothing is done.
int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (sk) {
		long timeout = 0;
		// Multicast memberships belong to the socket and are given up before close, while sk is
		// certainly still there.
		ip_mc_drop_socket(sk);
		// SO_LINGER makes close wait, but not in an exiting process, which must not be held up by
		// unsent data.
		if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
			timeout = (long)sk->sk_lingertime;
		sk->sk_prot->close(sk, timeout);
		sock->sk = nullptr;
	}
	return 0;
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	// A protocol with its own bind does all the checking itself, including the address length.
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return __inet_bind(sk, uaddr, addr_len, false, true);
}

// with_lock is false for a caller that already holds the socket lock. force_bind_address_no_port
// has the effect of the socket option bind_address_no_port for this one call.
int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, bool force_bind_address_no_port,
		bool with_lock)
{
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	unsigned short snum;
	int chk_addr_ret;
	int err;

	if (addr->sin_family != AF_INET) {
		// AF_UNSPEC is taken for old programs, with the any address only.
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != cpu_to_be32(INADDR_ANY))
			return -EAFNOSUPPORT;
	}
	chk_addr_ret = (int)inet_addr_type_table(net, addr->sin_addr.s_addr, RT_TABLE_LOCAL);
	// The address must be the wildcard, local, multicast or broadcast, unless the namespace
	// setting, freebind or transparent allows foreign ones.
	if (!net->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
	    addr->sin_addr.s_addr != cpu_to_be32(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;

	snum = be16_to_cpu(addr->sin_port);
	if (snum) {
		if (inet_is_local_unbindable_port(net, snum))
			return -EPERM;
		// With the default limit of 1024, port 80 needs the capability and port 8080 does not.
		// Port 0 skips both checks.
		if (snum < inet_prot_sock(net) && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
			return -EACCES;
	}

	if (with_lock)
		lock_sock(sk);
	err = -EINVAL;
	// Tested under the lock: only a closed socket without a port may be bound, so a second bind
	// fails with -EINVAL.
	if (sk->sk_state != TCP_CLOSE || inet->inet_num)
		goto out_release_sock;
	// Set before get_port, which compares this address with those of other sockets to find
	// conflicts.
	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // the device's address is the source
	// A request for port 0 may be put off until connect, when the peer is known and a port can be
	// shared between different peers.
	if (snum || !(inet->bind_address_no_port || force_bind_address_no_port)) {
		if (sk->sk_prot->get_port(sk, snum)) {
			// The socket returns to its unbound state, so the caller can try another port.
			inet->inet_saddr = inet->inet_rcv_saddr = 0;
			err = -EADDRINUSE;
			goto out_release_sock;
		}
	}
	// Records which parts the user chose. inet_sk_rebuild_header, for one, never replaces an
	// address locked here.
	if (inet->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = cpu_to_be16(inet->inet_num);
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	// A cached route was chosen for the previous source address.
	sk_dst_reset(sk);
	err = 0;
out_release_sock:
	if (with_lock)
		release_sock(sk);
	return err;
}

// Starts listening, or only changes the backlog if the socket is listening already.
int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	unsigned char old_state;
	int err, tcp_fastopen;

	lock_sock(sk);
	err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;
	old_state = sk->sk_state;
	if (!((1 << old_state) & (TCPF_CLOSE | TCPF_LISTEN)))
		goto out;
	WRITE_ONCE(sk->sk_max_ack_backlog, (u32)backlog);
	if (old_state != TCP_LISTEN) {
		tcp_fastopen = sock_net(sk)->ipv4.sysctl_tcp_fastopen;
		// Fast Open starts without a socket option only if both bits are set: 0x402 does it, 0x400
		// alone does not. A queue length that was set earlier is kept.
		if ((tcp_fastopen & TFO_SERVER_WO_SOCKOPT1) && (tcp_fastopen & TFO_SERVER_ENABLE) &&
		    !inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen) {
			// Capped by the namespace's limit: a backlog of 4096 with somaxconn at 128 gives 128.
			inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen =
				min(backlog, sock_net(sk)->core.sysctl_somaxconn);
			tcp_fastopen_init_key_once(sock_net(sk));
		}
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	err = 0;
out:
	release_sock(sk);
	return err;
}

// For datagram sockets connecting only fixes the peer, so there is no wait. AF_UNSPEC dissolves
// the association again.
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, flags);
	// The source port is settled first, as the protocol's connect works with a bound socket.
	if (!inet_sk(sk)->inet_num && inet_autobind_port(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}

// Drives a stream connection through the states of sock->state. The caller holds the socket lock,
// which is dropped during the wait. A null uaddr skips the address checks; is_sendmsg only changes
// the error given for a deferred connect.
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg)
{
	struct sock *sk = sock->sk;
	int err;
	long timeo;

	if (uaddr) {
		if (addr_len < (int)sizeof(uaddr->sa_family))
			return -EINVAL;
		if (uaddr->sa_family == AF_UNSPEC) {
			err = sk->sk_prot->disconnect(sk, flags);
			sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
			return err;
		}
	}

	switch (sock->state) {
	default:
		return -EINVAL;
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		// A deferred connect has been accepted but has sent no SYN yet. A second connect is told
		// that it is connected, while sendmsg is told that it is in progress.
		if (inet_sk(sk)->defer_connect)
			err = is_sendmsg ? -EINPROGRESS : -EISCONN;
		else
			err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		if (sk->sk_state != TCP_CLOSE)
			return -EISCONN;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		// The SYN will leave with the first data, so there is nothing to wait for. sock->state
		// stays SS_CONNECTING.
		if (!err && inet_sk(sk)->defer_connect)
			return 0;
		// Prepared for the returns below that leave with the handshake still running.
		err = -EINPROGRESS;
		break;
	}

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | (1 << TCP_SYN_RECV))) {
		// A non-blocking socket has a timeout of 0 and returns -EINPROGRESS, or -EALREADY on a
		// repeated call.
		if (!timeo)
			return err;
		timeo = inet_connect_wait(sk, timeo, 0);
		if (!timeo && ((1 << sk->sk_state) & (TCPF_SYN_SENT | (1 << TCP_SYN_RECV))))
			return err;
		// The remaining time decides the error: an unlimited wait can be restarted, a limited one
		// gives -EINTR.
		if (signal_pending(current))
			return sock_intr_errno(timeo);
	}
	// The attempt failed, for example through a reset or a timeout. The pending error is reported,
	// and disconnect clears the socket so that connect can be tried again.
	if (sk->sk_state == TCP_CLOSE) {
		err = sock_error(sk);
		if (!err)
			err = -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->sk_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		return err;
	}
	sock->state = SS_CONNECTED;
	return 0;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	lock_sock(sock->sk);
	int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
	release_sock(sock->sk);
	return err;
}

// The protocol's accept returns a finished socket, or null with the reason in err. Only then is it
// tied to newsock.
int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err, kern);
	if (!sk2)
		return err;
	lock_sock(sk2);
	WARN_ON(!((1 << sk2->sk_state) &
		  (TCPF_ESTABLISHED | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE_WAIT) | TCPF_CLOSE)));
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}

// Returns the length of the address, or -ENOTCONN if a peer is asked for and there is none.
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	if (peer) {
		// With peer equal to 1 the connection must have got past SYN_SENT. Other nonzero values
		// only need a peer port, so they also work while connecting.
		if (!inet->inet_dport || (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->inet_dport;
		sin->sin_addr.s_addr = inet->inet_daddr;
	} else {
		// The bound address comes first; if it is the wildcard, the source address chosen for
		// sending is given.
		__be32 addr = inet->inet_rcv_saddr;
		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
	}
	memset(sin->__pad, 0, sizeof(sin->__pad));
	return sizeof(*sin);
}

// Common start of both send calls: notes the CPU the flow's reader runs on, then binds a port
// unless the protocol opts out. Any failure becomes -EAGAIN.
int inet_send_prepare(struct sock *sk)
{
	sock_rps_record_flow(sk);
	if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind_port(sk))
		return -EAGAIN;
	return 0;
}

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	if (unlikely(inet_send_prepare(sk)))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(sk, msg, size);
}

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (unlikely(inet_send_prepare(sk)))
		return -EAGAIN;
	// A protocol without page sending falls back to an ordinary send of the page's contents.
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	sock_rps_record_flow(sock->sk);
	return sock_common_recvmsg(sock, msg, size, flags);
}

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	how++; // 0, 1, 2 become the masks 1, 2, 3
	// Rejects everything but 0 to 2: -1 has become 0, and 3 has become 4, which lies outside the
	// mask.
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	// Settles an unfinished connect first: still in the handshake or already closed means
	// disconnecting, anything later means connected.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) & (TCPF_SYN_SENT | (1 << TCP_SYN_RECV) | TCPF_CLOSE))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}
	switch (sk->sk_state) {
	// The error is reported, but the shutdown bits are still set, so that sleeping readers and
	// writers wake up and see them.
	case TCP_CLOSE:
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | how);
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		// Closing only the sending side means nothing to a listener. Closing the receiving side
		// ends listening through disconnect, the same way as a connection still in SYN_SENT.
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Wakes whoever waits on the socket, so that the new state is noticed.
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

// Hands each request to the layer that owns it: routes, ARP, device addresses, and all others to
// the protocol. Structures are copied between user and kernel memory here, except for ARP and the
// protocols, which get the user pointer.
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *p = (void __user *)arg;
	struct ifreq ifr;
	struct rtentry rt;
	int err = 0;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		if (copy_from_user(&rt, p, sizeof(struct rtentry)))
			return -EFAULT;
		err = ip_rt_ioctl(net, cmd, &rt);
		break;
	case SIOCRTMSG:
		err = -EINVAL;
		break;
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		err = arp_ioctl(net, cmd, p);
		break;
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCGIFPFLAGS:
		// The queries copy the request in, because it names the interface, and copy it back out
		// only on success.
		if (copy_from_user(&ifr, p, sizeof(struct ifreq)))
			return -EFAULT;
		err = devinet_ioctl(net, cmd, &ifr);
		if (!err && copy_to_user(p, &ifr, sizeof(struct ifreq)))
			err = -EFAULT;
		break;
	// The changes return nothing through the structure, so there is no copy back.
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFNETMASK:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCSIFFLAGS:
		if (copy_from_user(&ifr, p, sizeof(struct ifreq)))
			return -EFAULT;
		err = devinet_ioctl(net, cmd, &ifr);
		break;
	default:
		if (sk->sk_prot->ioctl)
			err = sk->sk_prot->ioctl(sk, (int)cmd, arg);
		else
			err = -ENOIOCTLCMD;
		break;
	}
	return err;
}

int inet_compat_sock_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->compat_ioctl)
		return sk->sk_prot->compat_ioctl(sk, cmd, arg);
	return -ENOIOCTLCMD;
}

// The last step before the socket's memory goes. The queues are purged first, because their
// buffers are charged to the socket and the counters checked below would otherwise not be zero.
void inet_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	sk_mem_reclaim(sk);
	// A socket still in use by its state or lacking SOCK_DEAD is logged, and its options and
	// routes are left alone.
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}
	WARN_ON(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
	WARN_ON(sk->sk_wmem_queued);
	WARN_ON(sk->sk_forward_alloc);
	// No other user is left at this point, so the options are freed directly without waiting for
	// RCU readers.
	kfree(rcu_dereference_protected(inet->inet_opt, 1));
	inet->inet_opt = nullptr;
	dst_release(rcu_dereference_protected(sk->sk_dst_cache, 1));
	sk->sk_dst_cache = nullptr;
	dst_release(sk->sk_rx_dst);
	sk->sk_rx_dst = nullptr;
}

// The form used by ICMP and IP timestamps, in network byte order. 01:00:00.5 gives 3600 * 1000 +
// 500 = 3600500; the largest value, 86399999, fits easily in 32 bits.
__be32 inet_current_timestamp(void)
{
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	// Milliseconds since midnight UTC.
	u32 msecs = (u32)(ts.tv_sec % 86400) * 1000 + (u32)ts.tv_nsec / 1000000;
	return cpu_to_be32(msecs);
}

// Chosen by the socket's family, since IPv6 sockets also come through here; theirs is reached
// through the pingv6_ops table.
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	if (sk->sk_family == AF_INET)
		return ip_recv_error(sk, msg, len, addr_len);
	if (sk->sk_family == AF_INET6)
		return pingv6_ops.ipv6_recv_error(sk, msg, len, addr_len);
	return -EINVAL;
}

// Makes a kernel-owned socket for sending a protocol's own messages. *sk is written only on
// success. Its allocations are atomic because such messages are sent from contexts that cannot
// sleep.
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net)
{
	struct socket *sock;
	int rc = sock_create_kern(net, family, type, protocol, &sock);
	if (rc == 0) {
		*sk = sock->sk;
		(*sk)->sk_allocation = GFP_ATOMIC;
		// Receive processing must never find a control socket.
		(*sk)->sk_prot->unhash(*sk);
	}
	return rc;
}

// Entry point for socket(): once inet_init has registered it, AF_INET sockets are created through
// inet_create_socket.
const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create_socket,
	.owner = nullptr,
};

// For connection-based sockets: here connect waits for a handshake, and listen and accept are
// real.
const struct proto_ops inet_stream_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_sock_ioctl,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.sendpage = inet_sendpage,
};

// For UDP: connect only sets the peer, and listen and accept are refused by the stubs. udp_poll
// fits UDP's own receive handling and no other protocol's.
const struct proto_ops inet_dgram_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_sock_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
	.set_peek_off = sk_set_peek_off,
};

// Serves raw and ping sockets alike. It can be shared because inet_bind, inet_dgram_connect and
// the send calls go on to the socket's own sk_prot.
const struct proto_ops inet_raw_sock_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_sock_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
};

}
