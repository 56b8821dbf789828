// Host tests over the tests' connection protocol (inet_stream_proto.h): the machine with the
// protocol registered and lo up, the virtual clock advanced tick by tick with the timer
// softirq, and sockets of the protocol made without the family (owned by a given user).
#pragma once

#include "../../core/tests/sock_fixture.h"
#include "inet_stream_proto.h"

#include <ombri/rtnetlink.h>
#include <ombri/snmp.h>
#include <ombri/timer.h>

__BEGIN_DECLS
void timer_softirq_action(struct softirq_action *);
void jiffies_advance(unsigned long ticks);
__END_DECLS

namespace inet_stream {

inline void up()
{
	static bool done;
	if (done)
		return;
	done = true;
	ASSERT_EQ(proto_up(), 0);
	// Sockets get their source address from routes through lo.
	rtnl_lock();
	dev_change_flags(init_net.loopback_dev, init_net.loopback_dev->flags | IFF_UP, nullptr);
	rtnl_unlock();
}

inline void run(std::function<void()> fn)
{
	sock_test::run_in_task([&] {
		up();
		set_range(32768, 60999);
		init_net.ipv4.sysctl_tcp_synack_retries = 5;
		rtx_calls = 0;
		rtx_result = 0;
		requests_freed = 0;
		tw_reusable = false;
		fn();
	});
}

// One tick of virtual time with the timers it makes due.
inline void ticks(unsigned long n)
{
	while (n--) {
		jiffies_advance(1);
		local_bh_disable();
		timer_softirq_action(nullptr);
		local_bh_enable();
	}
}

inline int release(struct socket *sock);

inline constinit const struct proto_ops ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = release,
	.bind = sock_no_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = sock_no_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = sock_no_sendmsg,
	.recvmsg = sock_no_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

inline int release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	close(sk);
	destroy(sk);
	sock_orphan(sk);
	sock->sk = nullptr;
	sock_put(sk);
	return 0;
}

// A socket of the protocol owned by uid, unbound.
struct sock_handle {
	struct socket *sock = nullptr;
	explicit sock_handle(uid_t uid = 0, struct net *net = &init_net)
	{
		sock = sock_alloc();
		sock->type = SOCK_STREAM;
		sock->ops = &ops;
		SOCK_INODE(sock)->i_uid = KUIDT_INIT(uid);
		struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, &proto, 1);
		sock_init_data(sock, sk);
		sk->sk_protocol = PROTO;
		inet_sk(sk)->is_icsk = 1;
		inet_sk(sk)->uc_ttl = -1;
		sk->sk_incoming_cpu = -1;
		ssk(sk)->hold = ssk(sk)->refuse = false;
		ssk(sk)->tw_timeo = 0;
	}
	explicit sock_handle(struct sock *child)
	{
		sock = sock_alloc();
		sock->type = SOCK_STREAM;
		sock->ops = &ops;
		sock->sk = child;
		write_lock_bh(&child->sk_callback_lock);
		child->sk_socket = sock;
		RCU_INIT_POINTER(child->sk_wq, &sock->wq);
		write_unlock_bh(&child->sk_callback_lock);
	}
	sock_handle(const sock_handle &) = delete;
	~sock_handle()
	{
		if (sock)
			sock_release(sock);
	}
	struct sock *sk() const { return sock->sk; }
	struct inet_sock *inet() const { return inet_sk(sock->sk); }
	u16 port() const { return inet()->inet_num; }
};

// accept(): the next child in a socket of its own, or none with *err.
inline sock_handle *accept(struct sock *listener, int flags, int *err)
{
	struct sock *child = inet_csk_accept(listener, flags, err, true);
	if (!child)
		return nullptr;
	return new sock_handle(child);
}

inline u64 ext_stat(int field, struct net *net = &init_net) { return snmp_fold_field(net->mib.net_statistics, field); }

} // namespace inet_stream
