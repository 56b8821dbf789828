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

// Each row gives a field's type, offset, size and signedness. The byte arrays need no alignment,
// so saddr starts at 31, right after the one-byte protocol, and daddr_v6 at 39 + 16 = 55.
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
		trace_formats::inet_socks(&v4.sk, &v6.sk);
		// The recorder has to exist before the events fire, since lines() returns what it caught.
		trace_test::event_recorder rec({&event_inet_sock_set_state});
		// The arguments are the old state, then the new: 2 to 1 prints as TCP_SYN_SENT to
		// TCP_ESTABLISHED, and 7 to 12 below as TCP_CLOSE to TCP_NEW_SYN_RECV. An IPv4 socket also
		// fills the v6 fields, with its addresses in mapped form, while an IPv6 one leaves the v4
		// fields 0.0.0.0.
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
