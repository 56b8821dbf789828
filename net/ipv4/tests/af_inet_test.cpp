// The AF_INET family over the tests' protocols: the switch and socket creation, bind's
// checks, names, shutdown, stream connect and accept, and the destructor's refusals.
#include <gtest/gtest.h>

#include "inet_stream_fixture.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/kmod.h>
#include <trace/events/module.h>
#include <uapi/ombri/socket.h>

#include <string>
#include <vector>

namespace {

using namespace inet_stream;

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// A raw-like protocol, hashed when created; its datagram entry takes protocol 254.
int raw_hashed;
int raw_hash(struct sock *) { raw_hashed++; return 0; }
void raw_unhash(struct sock *) {}
void raw_close(struct sock *sk, long) { sk_common_release(sk); }
struct proto raw_proto = {
	.close = raw_close,
	.hash = raw_hash,
	.unhash = raw_unhash,
	.get_port = inet_csk_get_port,
	.obj_size = sizeof(struct inet_connection_sock),
	.h = &hashinfo,
	.name = "TESTRAW",
};
struct inet_protosw raw_entry = {
	.type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_proto, .ops = &inet_raw_sock_ops,
	.flags = INET_PROTOSW_REUSE,
};
struct inet_protosw dgram_entry = {
	.type = SOCK_DGRAM, .protocol = PROTO, .prot = &raw_proto, .ops = &inet_raw_sock_ops, .flags = 0,
};

void family_run(std::function<void()> fn)
{
	run([&] {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(proto_register(&raw_proto, 1), 0);
			inet_register_protosw(&raw_entry);
			inet_register_protosw(&dgram_entry);
		}
		fn();
	});
}

std::vector<std::string> requested;
void request_probe(void *, char *name, bool, unsigned long) { requested.push_back(name); }

struct inet_socket {
	struct socket *sock = nullptr;
	int err;
	inet_socket(int type, int protocol, bool kern = false)
	{
		err = __sock_create(&init_net, AF_INET, type, protocol, &sock, kern);
	}
	~inet_socket()
	{
		if (sock)
			sock_release(sock);
	}
	struct sock *sk() const { return sock->sk; }
	struct inet_sock *inet() const { return inet_sk(sock->sk); }
	int bind(__be32 addr, u16 port, int len = sizeof(struct sockaddr_in), u16 family = AF_INET)
	{
		struct sockaddr_in a = {};
		a.sin_family = family;
		a.sin_addr.s_addr = addr;
		a.sin_port = cpu_to_be16(port);
		return sock->ops->bind(sock, (struct sockaddr *)&a, len);
	}
	int connect(__be32 addr, u16 port, int flags = O_NONBLOCK)
	{
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = addr;
		a.sin_port = cpu_to_be16(port);
		return sock->ops->connect(sock, (struct sockaddr *)&a, sizeof(a), flags);
	}
};

TEST(AfInet, CreationFollowsTheSwitch)
{
	family_run([] {
		ASSERT_EQ(register_trace_module_request(request_probe, nullptr), 0);
		requested.clear();
		inet_socket seq(SOCK_SEQPACKET, 0);
		EXPECT_EQ(seq.err, -ESOCKTNOSUPPORT) << "no entry uses the type";
		EXPECT_EQ(requested, (std::vector<std::string>{"net-pf-2-proto-0-type-5", "net-pf-2-proto-0"}));
		requested.clear();
		inet_socket fifty(SOCK_DGRAM, 50);
		EXPECT_EQ(fifty.err, -EPROTONOSUPPORT) << "the type has entries, none for 50";
		EXPECT_EQ(requested, (std::vector<std::string>{"net-pf-2-proto-50-type-2", "net-pf-2-proto-50"}));
		unregister_trace_module_request(request_probe, nullptr);
		for (int protocol : { 256, -1 }) {
			inet_socket bad(SOCK_STREAM, protocol);
			EXPECT_EQ(bad.err, -EINVAL) << protocol;
		}

		inet_socket any_dgram(SOCK_DGRAM, 0);
		ASSERT_EQ(any_dgram.err, 0);
		EXPECT_EQ(any_dgram.sk()->sk_protocol, (unsigned)IPPROTO_UDP) << "protocol 0 takes the first entry's: UDP";
		EXPECT_EQ(any_dgram.sock->ops, &inet_dgram_ops);
		inet_socket test_dgram(SOCK_DGRAM, PROTO);
		ASSERT_EQ(test_dgram.err, 0);
		EXPECT_EQ(test_dgram.sock->ops, &inet_raw_sock_ops) << "a named protocol takes its own entry";

		inet_socket s(SOCK_STREAM, PROTO);
		ASSERT_EQ(s.err, 0);
		EXPECT_EQ(s.sock->state, SS_UNCONNECTED);
		EXPECT_EQ(s.sock->ops, &inet_stream_ops);
		EXPECT_EQ(s.inet()->is_icsk, 1);
		EXPECT_EQ(s.inet()->uc_ttl, -1);
		EXPECT_EQ(s.inet()->mc_ttl, 1);
		EXPECT_EQ(s.inet()->mc_loop, 1);
		EXPECT_EQ(s.inet()->mc_all, 1);
		EXPECT_EQ(s.inet()->pmtudisc, 1) << "IP_PMTUDISC_WANT";
		EXPECT_EQ(s.sk()->sk_reuse, SK_NO_REUSE);
		EXPECT_EQ(s.sk()->sk_destruct, inet_sock_destruct);

		int hashed = raw_hashed;
		inet_socket raw(SOCK_RAW, IPPROTO_RAW);
		ASSERT_EQ(raw.err, 0);
		EXPECT_EQ(raw.inet()->hdrincl, 1);
		EXPECT_EQ(raw.inet()->inet_num, 255);
		EXPECT_EQ(raw.inet()->inet_sport, cpu_to_be16(255));
		EXPECT_EQ(raw_hashed - hashed, 1) << "hashed at creation";
		EXPECT_EQ(raw.sk()->sk_reuse, SK_CAN_REUSE);
		inet_socket raw1(SOCK_RAW, 1);
		ASSERT_EQ(raw1.err, 0);
		EXPECT_EQ(raw1.inet()->hdrincl, 0);
		{
			cred_test::without_capability no(CAP_NET_RAW);
			inet_socket refused(SOCK_RAW, IPPROTO_RAW);
			EXPECT_EQ(refused.err, -EPERM);
			inet_socket kernel(SOCK_RAW, IPPROTO_RAW, true);
			EXPECT_EQ(kernel.err, 0) << "kernel sockets need no capability";
		}
	});
}

TEST(AfInet, TheSwitchKeepsPermanentEntriesFirstAndTheNewestAfterThem)
{
	family_run([] {
		struct inet_protosw bad = { .type = 11, .protocol = 7, .prot = &raw_proto, .ops = &inet_raw_sock_ops };
		EXPECT_EQ(sock_test::log_of([&] { inet_register_protosw(&bad); }),
			  "IPv4: Ignoring attempt to register invalid socket type 11\n");
		struct proto newer_proto = raw_proto;
		struct inet_protosw newer = { .type = SOCK_DGRAM, .protocol = PROTO, .prot = &newer_proto,
					      .ops = &inet_raw_sock_ops };
		struct inet_protosw perm = { .type = SOCK_DGRAM, .protocol = 253, .prot = &raw_proto,
					     .ops = &inet_raw_sock_ops, .flags = INET_PROTOSW_PERMANENT };
		inet_register_protosw(&perm);
		inet_register_protosw(&newer);
		{
			inet_socket s(SOCK_DGRAM, PROTO);
			ASSERT_EQ(s.err, 0);
			EXPECT_EQ(s.sk()->sk_prot, &newer_proto) << "the newest non-permanent entry is found first";
			inet_socket w(SOCK_DGRAM, 0);
			ASSERT_EQ(w.err, 0);
			EXPECT_EQ(w.sk()->sk_protocol, (unsigned)IPPROTO_UDP)
				<< "permanent entries come first, in the order they came: UDP's before 253";
		}
		struct inet_protosw override_ = perm;
		EXPECT_EQ(sock_test::log_of([&] { inet_register_protosw(&override_); }),
			  "IPv4: Attempt to override permanent protocol 253\n");
		EXPECT_EQ(sock_test::log_of([&] { inet_unregister_protosw(&perm); }),
			  "IPv4: Attempt to unregister permanent protocol 253\n");
		inet_unregister_protosw(&newer);
		// The test's own permanent entry goes by hand (nothing else may remove one), while
		// no other task walks the switch.
		list_del_rcu(&perm.list);
		synchronize_net();
		inet_socket s(SOCK_DGRAM, PROTO);
		ASSERT_EQ(s.err, 0);
		EXPECT_EQ(s.sk()->sk_prot, &raw_proto);
	});
}

TEST(AfInet, BindChecksTheAddressAndPort)
{
	family_run([] {
		struct net *net = &init_net;
		{
			inet_socket s(SOCK_STREAM, PROTO);
			EXPECT_EQ(s.bind(0, 0, 15), -EINVAL);
			EXPECT_EQ(s.bind(ip(127, 0, 0, 1), 0, 16, AF_UNSPEC), -EAFNOSUPPORT);
			EXPECT_EQ(s.bind(ip(127, 0, 0, 1), 0, 16, AF_INET6), -EAFNOSUPPORT);
			EXPECT_EQ(s.bind(0, 0, 16, AF_UNSPEC), 0) << "AF_UNSPEC with 0.0.0.0";
			EXPECT_NE(s.inet()->inet_num, 0);
			EXPECT_EQ(s.inet()->inet_sport, cpu_to_be16(s.inet()->inet_num));
			EXPECT_EQ(s.bind(0, 0), -EINVAL) << "a second bind";
		}
		// 192.0.2.1 is nobody's here.
		for (int how = 0; how < 4; how++) {
			inet_socket s(SOCK_STREAM, PROTO);
			net->ipv4.sysctl_ip_nonlocal_bind = how == 1;
			s.inet()->freebind = how == 2;
			s.inet()->transparent = how == 3;
			EXPECT_EQ(s.bind(ip(192, 0, 2, 1), 0), how ? 0 : -EADDRNOTAVAIL) << how;
			net->ipv4.sysctl_ip_nonlocal_bind = 0;
		}
		{
			inet_socket s(SOCK_STREAM, PROTO);
			EXPECT_EQ(s.bind(ip(224, 0, 0, 1), 0), 0);
			EXPECT_EQ(s.inet()->inet_saddr, 0u) << "a multicast bind leaves the send source 0";
			EXPECT_EQ(s.inet()->inet_rcv_saddr, ip(224, 0, 0, 1));
		}
		{
			cred_test::without_capability no(CAP_NET_BIND_SERVICE);
			inet_socket a(SOCK_STREAM, PROTO), b(SOCK_STREAM, PROTO);
			EXPECT_EQ(a.bind(ip(127, 0, 0, 1), 1023), -EACCES);
			EXPECT_EQ(b.bind(ip(127, 0, 0, 1), 1024), 0);
			EXPECT_EQ(b.sk()->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK),
				  SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK);
		}
		{
			set_bit(6001, net->ipv4.sysctl_local_unbindable_ports);
			inet_socket s(SOCK_STREAM, PROTO);
			EXPECT_EQ(s.bind(ip(127, 0, 0, 1), 6001), -EPERM) << "with every capability";
			clear_bit(6001, net->ipv4.sysctl_local_unbindable_ports);
		}
		{
			inet_socket a(SOCK_STREAM, PROTO), b(SOCK_STREAM, PROTO);
			ASSERT_EQ(a.bind(ip(127, 0, 0, 1), 6002), 0);
			EXPECT_EQ(b.bind(ip(127, 0, 0, 1), 6002), -EADDRINUSE);
			EXPECT_EQ(b.inet()->inet_rcv_saddr, 0u);
			EXPECT_EQ(b.inet()->inet_saddr, 0u);
			EXPECT_EQ(b.inet()->inet_num, 0) << "a refused port leaves 0.0.0.0:0";
		}
	});
}

TEST(AfInet, NamesAndShutdown)
{
	family_run([] {
		sock_handle l;
		ssk(l.sk())->hold = true;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7200), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		inet_socket s(SOCK_STREAM, PROTO);
		EXPECT_EQ(s.connect(ip(127, 0, 0, 1), 7200), -EINPROGRESS);
		EXPECT_EQ(s.sk()->sk_state, TCP_SYN_SENT);
		u8 buf[20];
		memset(buf, 0xff, sizeof(buf));
		EXPECT_EQ(s.sock->ops->getname(s.sock, (struct sockaddr *)buf, 1), -ENOTCONN) << "SYN_SENT";
		EXPECT_EQ(s.sock->ops->getname(s.sock, (struct sockaddr *)buf, 2), 16) << "the variant without the state check";
		EXPECT_EQ(s.sock->ops->getname(s.sock, (struct sockaddr *)buf, 0), 16);
		struct sockaddr_in *sin = (struct sockaddr_in *)buf;
		EXPECT_EQ(sin->sin_family, AF_INET);
		EXPECT_EQ(sin->sin_addr.s_addr, ip(127, 0, 0, 1));
		EXPECT_EQ(sin->sin_port, s.inet()->inet_sport);
		for (int i = 8; i < 16; i++)
			EXPECT_EQ(buf[i], 0) << i;
		EXPECT_EQ(buf[16], 0xff) << "16 bytes, no more";

		inet_socket u(SOCK_STREAM, PROTO);
		EXPECT_EQ(u.sock->ops->getname(u.sock, (struct sockaddr *)buf, 1), -ENOTCONN);
		EXPECT_EQ(u.sock->ops->shutdown(u.sock, 3), -EINVAL);
		EXPECT_EQ(u.sk()->sk_shutdown, 0);
		EXPECT_EQ(u.sock->ops->shutdown(u.sock, 1), -ENOTCONN);
		EXPECT_EQ(u.sk()->sk_shutdown, SEND_SHUTDOWN) << "the bits are kept";
		EXPECT_EQ(u.sock->ops->shutdown(u.sock, 0), -ENOTCONN);
		EXPECT_EQ(u.sk()->sk_shutdown, SHUTDOWN_MASK);
		// Shutting a connecting socket down disconnects it.
		EXPECT_EQ(s.sock->ops->shutdown(s.sock, 2), 0);
		EXPECT_EQ(s.sock->state, SS_UNCONNECTED);
		EXPECT_EQ(s.sk()->sk_state, TCP_CLOSE);
	});
}

TEST(AfInet, StreamConnectAndAccept)
{
	family_run([] {
		inet_socket l(SOCK_STREAM, PROTO);
		ASSERT_EQ(l.bind(ip(127, 0, 0, 1), 7201), 0);
		ssk(l.sk())->hold = true;
		ASSERT_EQ(l.sock->ops->listen(l.sock, 8), 0);
		struct socket *newsock = sock_alloc();
		newsock->type = SOCK_STREAM;
		newsock->ops = l.sock->ops;
		EXPECT_EQ(l.sock->ops->accept(l.sock, newsock, O_NONBLOCK, true), -EAGAIN);

		inet_socket c(SOCK_STREAM, PROTO);
		EXPECT_EQ(c.connect(ip(127, 0, 0, 1), 7201), -EINPROGRESS);
		EXPECT_EQ(c.sock->state, SS_CONNECTING);
		EXPECT_EQ(c.connect(ip(127, 0, 0, 1), 7201), -EALREADY);
		// The handshake ends.
		ASSERT_NE(complete(l.sk(), c.inet()->inet_saddr, c.inet()->inet_sport, ip(127, 0, 0, 1), 7201), nullptr);
		inet_sk_set_state(c.sk(), TCP_ESTABLISHED);
		EXPECT_EQ(c.connect(ip(127, 0, 0, 1), 7201), 0);
		EXPECT_EQ(c.sock->state, SS_CONNECTED);
		EXPECT_EQ(c.connect(ip(127, 0, 0, 1), 7201), -EISCONN);

		ASSERT_EQ(l.sock->ops->accept(l.sock, newsock, O_NONBLOCK, true), 0);
		EXPECT_EQ(newsock->state, SS_CONNECTED);
		EXPECT_EQ(newsock->sk->sk_socket, newsock);
		u8 buf[16];
		EXPECT_EQ(newsock->ops->getname(newsock, (struct sockaddr *)buf, 1), 16);
		EXPECT_EQ(((struct sockaddr_in *)buf)->sin_port, c.inet()->inet_sport);
		sock_release(newsock);

		// A refused connect leaves the socket unconnected.
		ssk(l.sk())->refuse = true;
		inet_socket r(SOCK_STREAM, PROTO);
		EXPECT_EQ(r.connect(ip(127, 0, 0, 1), 7201), -ECONNREFUSED);
		EXPECT_EQ(r.sock->state, SS_UNCONNECTED);
		EXPECT_EQ(r.sk()->sk_state, TCP_CLOSE);
	});
}

TEST(AfInet, TheDestructorRefusesLiveSockets)
{
	family_run([] {
		inet_socket s(SOCK_STREAM, PROTO);
		inet_sk_set_state(s.sk(), TCP_ESTABLISHED);
		char expect[128];
		snprintf(expect, sizeof(expect), "IPv4: Attempt to release TCP socket in state 1 %p\n", (void *)s.sk());
		EXPECT_EQ(sock_test::log_of([&] { inet_sock_destruct(s.sk()); }), expect);
		inet_sk_set_state(s.sk(), TCP_CLOSE);
		snprintf(expect, sizeof(expect), "IPv4: Attempt to release alive inet socket %p\n", (void *)s.sk());
		EXPECT_EQ(sock_test::log_of([&] { inet_sock_destruct(s.sk()); }), expect);
	});
}

TEST(AfInet, TheErrorQueueAndTheTimestamp)
{
	family_run([] {
		inet_socket s(SOCK_DGRAM, PROTO);
		ASSERT_EQ(s.err, 0);
		struct msghdr msg = {};
		int addr_len = 0;
		EXPECT_EQ(inet_recv_error(s.sk(), &msg, 0, &addr_len), -EAGAIN) << "an empty queue";
		s.sk()->sk_family = AF_INET6;
		EXPECT_EQ(inet_recv_error(s.sk(), &msg, 0, &addr_len), -EAFNOSUPPORT);
		s.sk()->sk_family = AF_UNIX;
		EXPECT_EQ(inet_recv_error(s.sk(), &msg, 0, &addr_len), -EINVAL);
		s.sk()->sk_family = AF_INET;
		struct timespec64 ts;
		ktime_get_real_ts64(&ts);
		u32 ms = be32_to_cpu(inet_current_timestamp());
		EXPECT_LT(ms, 86400u * 1000);
		EXPECT_GE(ms, (u32)(ts.tv_sec % 86400) * 1000);
	});
}

} // namespace
