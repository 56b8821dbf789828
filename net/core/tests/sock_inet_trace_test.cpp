// The "sock" system's state-change event of internet sockets, which the inet sockets' state
// changes fire.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include <ombri/inet_sock.h>
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <trace/events/sock_inet.h>

extern "C" struct trace_event_call event_inet_sock_set_state;

namespace {

// An IPv4 socket 10.0.0.1:5000 -> 10.0.0.2:80, and an IPv6 one fe80::1:5001 -> fe80::2:443.
void inet_socks(struct inet_sock *v4, struct inet_sock *v6)
{
	struct sock *sk = &v4->sk;
	sk->__sk_common.skc_net = &init_net;
	sk->sk_family = AF_INET;
	sk->sk_protocol = IPPROTO_TCP;
	v4->inet_saddr = cpu_to_be32(0x0a000001);
	v4->inet_sport = cpu_to_be16(5000);
	sk->sk_daddr = cpu_to_be32(0x0a000002);
	sk->sk_dport = cpu_to_be16(80);
	sk = &v6->sk;
	sk->__sk_common.skc_net = &init_net;
	sk->sk_family = AF_INET6;
	sk->sk_protocol = IPPROTO_TCP;
	v6->inet_sport = cpu_to_be16(5001);
	sk->sk_dport = cpu_to_be16(443);
	sk->__sk_common.skc_v6_rcv_saddr[0] = 0xfe;
	sk->__sk_common.skc_v6_rcv_saddr[1] = 0x80;
	sk->__sk_common.skc_v6_rcv_saddr[15] = 1;
	sk->__sk_common.skc_v6_daddr[0] = 0xfe;
	sk->__sk_common.skc_v6_daddr[1] = 0x80;
	sk->__sk_common.skc_v6_daddr[15] = 2;
}

const trace_formats::field_row fields[] = {
	{&event_inet_sock_set_state, "skaddr", "const void *", 8, 8, 0},
	{&event_inet_sock_set_state, "oldstate", "int", 16, 4, 1},
	{&event_inet_sock_set_state, "newstate", "int", 20, 4, 1},
	{&event_inet_sock_set_state, "sport", "__u16", 24, 2, 0},
	{&event_inet_sock_set_state, "dport", "__u16", 26, 2, 0},
	{&event_inet_sock_set_state, "family", "__u16", 28, 2, 0},
	{&event_inet_sock_set_state, "protocol", "__u8", 30, 1, 0},
	{&event_inet_sock_set_state, "saddr", "__u8[4]", 31, 4, 0},
	{&event_inet_sock_set_state, "daddr", "__u8[4]", 35, 4, 0},
	{&event_inet_sock_set_state, "saddr_v6", "__u8[16]", 39, 16, 0},
	{&event_inet_sock_set_state, "daddr_v6", "__u8[16]", 55, 16, 0},
};

TEST(SockInetTrace, AStateChangeNamesFamilyProtocolAndStates)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_inet_sock_set_state.class_->system, "sock");
		static struct inet_sock v4, v6;
		inet_socks(&v4, &v6);
		trace_test::event_recorder rec({&event_inet_sock_set_state});
		trace_inet_sock_set_state(&v4.sk, 2, 1);
		trace_inet_sock_set_state(&v6.sk, 7, 12);
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{
			"inet_sock_set_state: family=AF_INET protocol=IPPROTO_TCP sport=5000 dport=80 saddr=10.0.0.1 "
			"daddr=10.0.0.2 saddrv6=::ffff:10.0.0.1 daddrv6=::ffff:10.0.0.2 oldstate=TCP_SYN_SENT "
			"newstate=TCP_ESTABLISHED\n",
			"inet_sock_set_state: family=AF_INET6 protocol=IPPROTO_TCP sport=5001 dport=443 saddr=0.0.0.0 "
			"daddr=0.0.0.0 saddrv6=fe80::1 daddrv6=fe80::2 oldstate=TCP_CLOSE newstate=TCP_NEW_SYN_RECV\n",
		}));
	});
}

} // namespace
