// The "fib" trace event, held to its layout: the routing tables define it; the test fires it
// with flows and next hops of its own.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <uapi/ombri/in6.h>

#include <ombri/ip_fib.h>
#include <trace/events/fib.h>

// Checks the layout of the fib_table_lookup event and the text it prints. A table of field rows is
// compared with the registered event; then a flow and two next hops on a test device fire the
// event three times. The recorder has to exist before the first call, and its lines are compared
// as a whole, so order and count matter too.
extern "C" struct trace_event_call event_fib_table_lookup;

using namespace dp_test;

namespace {

// A row holds name, type, offset, size and signedness. The offsets run from 8 without a hole: gw6
// starts at 36 + 4 = 40 and sport at 40 + 16 = 56. The last entry is a 4-byte locator for the
// device name, not the string itself.
const trace_formats::field_row fields[] = {
	{&event_fib_table_lookup, "tb_id", "u32", 8, 4, 0},
	{&event_fib_table_lookup, "err", "int", 12, 4, 1},
	{&event_fib_table_lookup, "oif", "int", 16, 4, 1},
	{&event_fib_table_lookup, "iif", "int", 20, 4, 1},
	{&event_fib_table_lookup, "proto", "u8", 24, 1, 0},
	{&event_fib_table_lookup, "tos", "__u8", 25, 1, 0},
	{&event_fib_table_lookup, "scope", "__u8", 26, 1, 0},
	{&event_fib_table_lookup, "flags", "__u8", 27, 1, 0},
	{&event_fib_table_lookup, "src", "__u8[4]", 28, 4, 0},
	{&event_fib_table_lookup, "dst", "__u8[4]", 32, 4, 0},
	{&event_fib_table_lookup, "gw4", "__u8[4]", 36, 4, 0},
	{&event_fib_table_lookup, "gw6", "__u8[16]", 40, 16, 0},
	{&event_fib_table_lookup, "sport", "u16", 56, 2, 0},
	{&event_fib_table_lookup, "dport", "u16", 58, 2, 0},
	{&event_fib_table_lookup, "name", "__data_loc char[]", 60, 4, 0},
};

TEST(FibTrace, ALookupShowsItsFlowAndNextHop)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_fib_table_lookup.class_->system, "fib");
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct flowi4 fl = {};
		fl.flowi4_oif = 2;
		fl.flowi4_proto = IPPROTO_UDP;
		fl.saddr = cpu_to_be32(0x0a000001);
		fl.daddr = cpu_to_be32(0x0a000002);
		fl.fl4_sport = cpu_to_be16(5000);
		fl.fl4_dport = cpu_to_be16(53);
		struct fib_nh_common v4 = {}, v6 = {};
		v4.nhc_dev = t0;
		v4.nhc_gw_family = AF_INET;
		v4.nhc_gw.ipv4 = cpu_to_be32(0x0a0000fe);
		v6.nhc_dev = t0;
		v6.nhc_gw_family = AF_INET6;
		v6.nhc_gw.ipv6.s6_addr[0] = 0xfe;
		v6.nhc_gw.ipv6.s6_addr[1] = 0x80;
		v6.nhc_gw.ipv6.s6_addr[15] = 1;
		trace_test::event_recorder rec({&event_fib_table_lookup});
		trace_fib_table_lookup(254, &fl, &v4, 0);
		trace_fib_table_lookup(254, &fl, &v6, 0);
		// Without a next hop: no device and no gateway; ports only for TCP and UDP.
		fl.flowi4_proto = 1;
		// The flow still holds ports 5000 and 53, yet both must print as 0 now that the protocol
		// is 1.
		trace_fib_table_lookup(255, &fl, nullptr, -101);
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{
			"fib_table_lookup: table 254 oif 2 iif 0 proto 17 10.0.0.1/5000 -> 10.0.0.2/53 tos 0 scope 0 flags 0 "
			"==> dev t0 gw 10.0.0.254/:: err 0\n",
			"fib_table_lookup: table 254 oif 2 iif 0 proto 17 10.0.0.1/5000 -> 10.0.0.2/53 tos 0 scope 0 flags 0 "
			"==> dev t0 gw 0.0.0.0/fe80::1 err 0\n",
			"fib_table_lookup: table 255 oif 2 iif 0 proto 1 10.0.0.1/0 -> 10.0.0.2/0 tos 0 scope 0 flags 0 "
			"==> dev - gw 0.0.0.0/:: err -101\n",
		}));
		gone(t0);
	});
}

} // namespace
