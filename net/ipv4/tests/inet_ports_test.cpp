// Local ports of connection sockets: bind conflicts with the reuse options and devices,
// automatic binds, and the connect-time choice with its time-wait takeover.
#include <gtest/gtest.h>

#include "inet_stream_fixture.h"

#include <memory>
#include <set>

namespace {

using namespace inet_stream;

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
const __be32 any = 0;

using socks = std::vector<std::unique_ptr<sock_handle>>;

TEST(InetPorts, ReuseAddrSharesAPortUntilOneListens)
{
	run([] {
		sock_handle a, b, c;
		a.sk()->sk_reuse = SK_CAN_REUSE;
		b.sk()->sk_reuse = SK_CAN_REUSE;
		c.sk()->sk_reuse = SK_CAN_REUSE;
		ASSERT_EQ(bind(a.sk(), ip(127, 0, 0, 1), 5000), 0);
		ASSERT_EQ(bind(b.sk(), ip(127, 0, 0, 1), 5000), 0);
		EXPECT_EQ(listen(a.sk(), 8), 0);
		EXPECT_EQ(listen(b.sk(), 8), -EADDRINUSE);
		EXPECT_EQ(b.sk()->sk_state, TCP_CLOSE);
		EXPECT_EQ(bind(c.sk(), ip(127, 0, 0, 1), 5000), -EADDRINUSE);
		EXPECT_EQ(c.port(), 0);
		EXPECT_EQ(c.inet()->inet_rcv_saddr, any) << "a refused bind leaves 0.0.0.0:0";
		// Without SO_REUSEADDR a second bind of the address is refused outright.
		sock_handle d, e;
		ASSERT_EQ(bind(d.sk(), ip(127, 0, 0, 1), 5002), 0);
		EXPECT_EQ(bind(e.sk(), ip(127, 0, 0, 1), 5002), -EADDRINUSE);
		EXPECT_EQ(bind(e.sk(), ip(127, 0, 0, 2), 5002), 0) << "another address is another socket pair";
	});
}

TEST(InetPorts, ReusePortSharesWithinOneUser)
{
	run([] {
		// owner of a, owner of b, shares?
		struct {
			uid_t a, b;
			bool shares;
		} cases[] = { { 1000, 1000, true }, { 1000, 1001, false }, { 0, 0, true } };
		for (const auto &c : cases) {
			sock_handle a(c.a), b(c.b);
			a.sk()->sk_reuseport = 1;
			b.sk()->sk_reuseport = 1;
			ASSERT_EQ(bind(a.sk(), ip(127, 0, 0, 1), 5001), 0);
			EXPECT_EQ(bind(b.sk(), ip(127, 0, 0, 1), 5001), c.shares ? 0 : -EADDRINUSE) << c.a << " " << c.b;
			if (c.shares) {
				EXPECT_EQ(listen(a.sk(), 8), 0);
				EXPECT_EQ(listen(b.sk(), 8), 0) << "two SO_REUSEPORT listeners";
			}
		}
	});
}

TEST(InetPorts, DeviceBoundSocketsShareAPortAnUnboundOneCannotTake)
{
	run([] {
		sock_handle lo, veth, unbound, lo2;
		lo.sk()->sk_bound_dev_if = 1;
		veth.sk()->sk_bound_dev_if = 7;
		lo2.sk()->sk_bound_dev_if = 1;
		ASSERT_EQ(bind(lo.sk(), any, 6000), 0);
		EXPECT_EQ(bind(veth.sk(), any, 6000), 0);
		EXPECT_EQ(bind(unbound.sk(), any, 6000), -EADDRINUSE);
		EXPECT_EQ(bind(lo2.sk(), any, 6000), -EADDRINUSE);
	});
}

// Ports taken by successive automatic binds until one fails.
std::vector<int> auto_binds(socks &s, int reuse, int max = 100)
{
	std::vector<int> ports;
	for (int i = 0; i < max; i++) {
		s.push_back(std::make_unique<sock_handle>());
		struct sock *sk = s.back()->sk();
		sk->sk_reuse = (unsigned char)reuse;
		if (bind(sk, any, 0))
			break;
		ports.push_back(s.back()->port());
	}
	return ports;
}

TEST(InetPorts, AutomaticBindsTakeOddPortsFirst)
{
	run([] {
		for (int round = 0; round < 8; round++) {
			set_range(40000, 40009);
			socks s;
			std::vector<int> ports = auto_binds(s, SK_NO_REUSE);
			ASSERT_EQ(ports.size(), 10u);
			for (int i = 0; i < 5; i++)
				EXPECT_EQ(ports[i] % 2, 1) << i << ": " << ports[i];
			for (int i = 5; i < 10; i++)
				EXPECT_EQ(ports[i] % 2, 0) << i << ": " << ports[i];
			EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 10u);
			for (int p : ports) {
				EXPECT_GE(p, 40000);
				EXPECT_LE(p, 40009);
			}
		}
	});
}

TEST(InetPorts, AutomaticBindsWithReuseAddrTakeTheLowerHalfFirst)
{
	run([] {
		for (int round = 0; round < 8; round++) {
			set_range(40000, 40009);
			socks s;
			std::vector<int> ports = auto_binds(s, SK_CAN_REUSE);
			ASSERT_EQ(ports.size(), 10u);
			std::set<int> first(ports.begin(), ports.begin() + 4);
			EXPECT_EQ(first, (std::set<int>{40000, 40001, 40002, 40003}));
			for (int i = 4; i < 10; i++)
				EXPECT_GE(ports[i], 40004);
		}
	});
}

TEST(InetPorts, SmallRangesAreNotHalvedAndWrapTheirFirstPort)
{
	run([] {
		// range -> the ports successive binds take
		struct {
			int low, high;
			std::vector<int> ports;
		} cases[] = {
			{ 40000, 40002, { 40001, 40000 } },
			{ 40000, 40001, { 40001, 40000 } },
			{ 40000, 40000, { 40000 } },
		};
		for (const auto &c : cases) {
			for (int reuse : { SK_NO_REUSE, SK_CAN_REUSE }) {
				set_range(c.low, c.high);
				socks s;
				EXPECT_EQ(auto_binds(s, reuse), c.ports) << c.low << "-" << c.high << " reuse " << reuse;
			}
		}
	});
}

TEST(InetPorts, ReservedPortsAreSkippedByBothSearches)
{
	run([] {
		unsigned long *map = init_net.ipv4.sysctl_local_reserved_ports;
		ASSERT_NE(map, nullptr);
		set_range(40000, 40009);
		for (int p = 40000; p <= 40009; p++)
			if (p != 40004 && p != 40007)
				set_bit(p, map);
		socks s;
		std::vector<int> ports = auto_binds(s, SK_NO_REUSE);
		EXPECT_EQ(std::set<int>(ports.begin(), ports.end()), (std::set<int>{40004, 40007}));
		s.clear();
		sock_handle l;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7000), 0);
		ASSERT_EQ(listen(l.sk(), 16), 0);
		std::set<int> got;
		socks c;
		for (int i = 0; i < 3; i++) {
			c.push_back(std::make_unique<sock_handle>());
			int err = connect(c.back()->sk(), ip(127, 0, 0, 1), 7000, ip(127, 0, 0, 1));
			if (i < 2) {
				EXPECT_EQ(err, 0);
				got.insert(c.back()->port());
			} else {
				EXPECT_EQ(err, -EADDRNOTAVAIL);
			}
		}
		EXPECT_EQ(got, (std::set<int>{40004, 40007}));
		for (int p = 40000; p <= 40009; p++)
			clear_bit(p, map);
	});
}

TEST(InetPorts, ConnectTakesEvenPortsFirstAndNeverABoundOne)
{
	run([] {
		set_range(40000, 40009);
		sock_handle bound, l;
		ASSERT_EQ(bind(bound.sk(), ip(127, 0, 0, 9), 40004), 0); // another address: no four-tuple clash
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7000), 0);
		ASSERT_EQ(listen(l.sk(), 64), 0);
		socks c;
		std::vector<int> ports;
		int err = 0;
		for (int i = 0; i < 12 && !err; i++) {
			c.push_back(std::make_unique<sock_handle>());
			err = connect(c.back()->sk(), ip(127, 0, 0, 1), 7000, ip(127, 0, 0, 1));
			if (!err)
				ports.push_back(c.back()->port());
		}
		EXPECT_EQ(err, -EADDRNOTAVAIL) << "every four-tuple is taken after the even and the odd pass";
		ASSERT_EQ(ports.size(), 9u);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(ports[i] % 2, 0) << ports[i];
		for (size_t i = 4; i < ports.size(); i++)
			EXPECT_EQ(ports[i] % 2, 1) << ports[i];
		std::set<int> distinct(ports.begin(), ports.end());
		EXPECT_EQ(distinct.size(), ports.size()) << "never one source port twice towards a peer";
		EXPECT_EQ(distinct.count(40004), 0u) << "a port of bind() is never taken by connect";
		EXPECT_EQ(c.back()->sk()->sk_state, TCP_CLOSE);

		// Another peer port is another four-tuple: the same ports serve again.
		sock_handle l2, again;
		ASSERT_EQ(bind(l2.sk(), ip(127, 0, 0, 1), 7001), 0);
		ASSERT_EQ(listen(l2.sk(), 8), 0);
		EXPECT_EQ(connect(again.sk(), ip(127, 0, 0, 1), 7001, ip(127, 0, 0, 1)), 0);
		EXPECT_EQ(distinct.count(again.port()), 1u);
	});
}

TEST(InetPorts, AReusableTimeWaitEntryIsTakenOver)
{
	run([] {
		set_range(40000, 40000);
		sock_handle l;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7002), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		auto first = std::make_unique<sock_handle>();
		ASSERT_EQ(connect(first->sk(), ip(127, 0, 0, 1), 7002, ip(127, 0, 0, 1)), 0);
		EXPECT_EQ(first->port(), 40000);
		ssk(first->sk())->tw_timeo = 60 * HZ;
		int err = 0;
		sock_handle *child = accept(l.sk(), O_NONBLOCK, &err);
		ASSERT_NE(child, nullptr);
		delete child;
		first.reset(); // leaves 127.0.0.1:40000 -> 127.0.0.1:7002 in time-wait
		EXPECT_EQ(atomic_read(&death_row.tw_count), 1);

		sock_handle refused;
		EXPECT_EQ(connect(refused.sk(), ip(127, 0, 0, 1), 7002, ip(127, 0, 0, 1)), -EADDRNOTAVAIL)
			<< "the protocol does not allow reuse";
		tw_reusable = true;
		u64 recycled = ext_stat(OMBRI_MIB_TIMEWAITRECYCLED);
		sock_handle taker;
		EXPECT_EQ(connect(taker.sk(), ip(127, 0, 0, 1), 7002, ip(127, 0, 0, 1)), 0);
		EXPECT_EQ(taker.port(), 40000);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TIMEWAITRECYCLED) - recycled, 1u);
		EXPECT_EQ(atomic_read(&death_row.tw_count), 0) << "the taken-over entry is killed";
	});
}

} // namespace
