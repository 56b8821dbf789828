// UDP's tables, look-up and input over scapy's datagrams: automatic ports in a narrow
// range, reuseport owners, the exact and wildcard passes, scores, the length, checksum and
// coverage checks with their counters, broadcast delivery, and ICMP errors about sent
// datagrams.
#include <gtest/gtest.h>

#include "udp_fixture.h"

#include <ombri/bitmap.h>

#include <memory>
#include <set>

using namespace udp_test;

namespace {

// Both ends change inside one seqlock write section, so a reader that retries on the sequence sees
// a matching pair, not the new low end with the old high one. The _bh form keeps softirqs off this
// CPU, where a reader would spin on the unfinished write. The range belongs to init_net and
// outlives the sockets, so a caller has to put the old one back.
void set_port_range(int low, int high)
{
	write_seqlock_bh(&init_net.ipv4.ip_local_ports.lock);
	init_net.ipv4.ip_local_ports.range[0] = low;
	init_net.ipv4.ip_local_ports.range[1] = high;
	write_sequnlock_bh(&init_net.ipv4.ip_local_ports.lock);
}

std::string req(const char *src, const char *dst, u16 sport, u16 dport, int n, const char *mode = "ok",
		int arg = -1, int proto = 17)
{
	std::string r = std::to_string(proto) + " " + src + " " + dst + " " + std::to_string(sport) + " " +
			 std::to_string(dport) + " " + std::to_string(n) + " " + mode;
	// A negative argument means none. Zero is a real one: coverage 0 has to appear as "cov 0".
	if (arg >= 0)
		r += " " + std::to_string(arg);
	return r;
}

TEST(UdpTables, AutomaticPortsTakeTheRangeAndSkipReservedOnes)
{
	run([](client &, struct net_device *, recorder &) {
		set_port_range(40000, 40003);
		{
			// The inner block closes its sockets at its end, which frees all four ports for the
			// reserved-port half below.
			std::vector<std::unique_ptr<udp_socket>> socks;
			std::set<u16> ports;
			for (int i = 0; i < 4; i++) {
				socks.emplace_back(new udp_socket());
				ASSERT_EQ(socks.back()->bind("0.0.0.0", 0), 0) << i;
				ports.insert(socks.back()->port());
			}
			// Comparing sets leaves the order of choice open: four binds over four ports must use
			// each port once, wherever the search starts.
			EXPECT_EQ(ports, (std::set<u16>{40000, 40001, 40002, 40003}));
			udp_socket fifth;
			EXPECT_EQ(fifth.bind("0.0.0.0", 0), -EADDRINUSE);
			udp_socket unbound;
			// The same exhaustion has another error here: a send that has to bind first reports
			// -EAGAIN, where an explicit bind reports -EADDRINUSE.
			EXPECT_EQ(unbound.send_to(10, "10.0.0.2", 7), -EAGAIN) << "no port for the automatic bind";
		}
		// The bitmap is indexed by port number. With 40002 set, three of the four ports are left,
		// so the fourth automatic bind must fail.
		set_bit(40002, init_net.ipv4.sysctl_local_reserved_ports);
		{
			std::vector<std::unique_ptr<udp_socket>> socks;
			std::set<u16> ports;
			for (int i = 0; i < 3; i++) {
				socks.emplace_back(new udp_socket());
				ASSERT_EQ(socks.back()->bind("0.0.0.0", 0), 0) << i;
				ports.insert(socks.back()->port());
			}
			EXPECT_EQ(ports, (std::set<u16>{40000, 40001, 40003}));
			udp_socket fourth;
			EXPECT_EQ(fourth.bind("0.0.0.0", 0), -EADDRINUSE) << "the reserved port is never chosen";
			udp_socket named;
			EXPECT_EQ(named.bind("0.0.0.0", 40002), 0) << "but may be named";
		}
		clear_bit(40002, init_net.ipv4.sysctl_local_reserved_ports);
		set_port_range(32768, 60999);
	});
}

TEST(UdpTables, ReuseAddrSharesAndReuseportNeedsOneOwner)
{
	run([](client &, struct net_device *c0, recorder &) {
		udp_socket a, b, c, d;
		ASSERT_EQ(a.sol_socket(SO_REUSEPORT, 1), 0);
		ASSERT_EQ(b.sol_socket(SO_REUSEPORT, 1), 0);
		ASSERT_EQ(c.sol_socket(SO_REUSEPORT, 1), 0);
		// The owner has to change before the bind, where it is compared with that of the sockets
		// already on the port. Sockets a and b keep the owner they were created with.
		SOCK_INODE(c.sock)->i_uid = KUIDT_INIT(1000);
		ASSERT_EQ(a.bind("0.0.0.0", 6000), 0);
		ASSERT_EQ(b.bind("0.0.0.0", 6000), 0) << "same owner";
		EXPECT_EQ(c.bind("0.0.0.0", 6000), -EADDRINUSE) << "another owner";
		EXPECT_EQ(d.bind("0.0.0.0", 6000), -EADDRINUSE) << "no SO_REUSEPORT";

		// One source port always reaches the same member.
		prepare({req("10.0.0.2", "10.0.0.1", 7001, 6000, 4), req("10.0.0.2", "10.0.0.1", 7002, 6000, 4),
			 req("10.0.0.2", "10.0.0.1", 7003, 6000, 4)});
		for (u16 sport : {7001, 7002, 7003}) {
			int before_a = a.queued(), before_b = b.queued();
			for (int i = 0; i < 8; i++)
				deliver(c0, req("10.0.0.2", "10.0.0.1", sport, 6000, 4));
			int got_a = a.queued() - before_a, got_b = b.queued() - before_b;
			// Which member wins depends on the hash, so either is accepted, but a split such as
			// 4/4 fails. Nothing is read between rounds, hence the differences from the earlier
			// queue lengths.
			EXPECT_TRUE((got_a == 8 && got_b == 0) || (got_a == 0 && got_b == 8)) << sport << ": " << got_a << "/" << got_b;
		}

		udp_socket e, f;
		ASSERT_EQ(e.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(f.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(e.bind("0.0.0.0", 6001), 0);
		EXPECT_EQ(f.bind("0.0.0.0", 6001), 0) << "both with SO_REUSEADDR";
	});
}

TEST(UdpTables, ExactAddressBeforeWildcardAndConnectedBeforeUnconnected)
{
	run([](client &c, struct net_device *c0, recorder &) {
		ASSERT_EQ(add_addr(c, c0, "10.0.0.3", 24), 0);
		udp_socket exact, wild;
		ASSERT_EQ(exact.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(wild.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(exact.bind("10.0.0.1", 53), 0);
		ASSERT_EQ(wild.bind("0.0.0.0", 53), 0);
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 53, 4));
		deliver(c0, req("10.0.0.2", "10.0.0.3", 5000, 53, 4));
		EXPECT_EQ(exact.queued(), 1) << "to 10.0.0.1: the exact pass";
		EXPECT_EQ(wild.queued(), 1) << "to 10.0.0.3: the wildcard pass";

		udp_socket first, second, conn;
		for (auto *s : {&first, &second, &conn})
			ASSERT_EQ(s->sol_socket(SO_REUSEADDR, 1), 0);
		// The connected socket is bound first, so the two later ones stand before it in the chain.
		// It must therefore win by its score, not by its place.
		ASSERT_EQ(conn.bind("0.0.0.0", 54), 0);
		ASSERT_EQ(conn.connect("10.0.0.2", 5000), 0);
		ASSERT_EQ(first.bind("0.0.0.0", 54), 0);
		ASSERT_EQ(second.bind("0.0.0.0", 54), 0);
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 54, 4));
		EXPECT_EQ(conn.queued(), 1) << "the connected socket scores 2 + 4 + 4";
		// Source port 5001 is not the connected peer's 5000, so that socket does not match at all
		// and the two unconnected ones compete.
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5001, 54, 4));
		EXPECT_EQ(conn.queued(), 1);
		// Equal scores keep the chain's first, the socket bound last.
		EXPECT_EQ(second.queued(), 1);
		EXPECT_EQ(first.queued(), 0);
		EXPECT_EQ(del_addr(c, c0, "10.0.0.3", 24), 0);
	});
}

TEST(UdpInput, LengthsChecksumsAndClosedPortsCountTheirReasons)
{
	run([](client &, struct net_device *c0, recorder &icmp) {
		udp_socket s;
		ASSERT_EQ(s.bind("0.0.0.0", 53), 0);
		// What one datagram should change, with the counters as increments. A checksum failure
		// raises both in_errors and csum_errors.
		struct row {
			std::string request;
			int queued, in_errors, csum_errors, no_ports, icmp;
			size_t len; // of the queued datagram
		};
		// Ten payload bytes make a UDP length of 18: 19 claims more than arrived and 7 is less
		// than the 8-byte header, so both are dropped. Padding after the datagram is cut off,
		// leaving 10 bytes to read. The last row shows that the checksum is checked before a
		// closed port is answered: no ICMP goes out and NOPORTS stays put.
		const row rows[] = {
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10), 1, 0, 0, 0, 0, 10},
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10, "ulen", 19), 0, 1, 0, 0, 0, 0},
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10, "ulen", 7), 0, 1, 0, 0, 0, 0},
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10, "pad", 6), 1, 0, 0, 0, 0, 10},
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10, "zero"), 1, 0, 0, 0, 0, 10},
			{req("10.0.0.2", "10.0.0.1", 5000, 53, 10, "bad"), 0, 1, 1, 0, 0, 0},
			{req("10.0.0.2", "10.0.0.1", 5000, 99, 10), 0, 0, 0, 1, 1, 0},
			{req("10.0.0.2", "10.0.0.1", 5000, 99, 10, "bad"), 0, 1, 1, 0, 0, 0},
		};
		std::vector<std::string> all;
		for (const row &r : rows)
			all.push_back(r.request);
		prepare(all);
		for (const row &r : rows) {
			udp_counters n;
			size_t icmp_before = icmp.icmp.size();
			deliver(c0, r.request);
			// This is the whole queue length, not a difference. It works because each queued
			// datagram is read below before the next row.
			EXPECT_EQ(s.queued(), r.queued) << r.request;
			EXPECT_EQ(n(UDP_MIB_INERRORS), (u64)r.in_errors) << r.request;
			EXPECT_EQ(n(UDP_MIB_CSUMERRORS), (u64)r.csum_errors) << r.request;
			EXPECT_EQ(n(UDP_MIB_NOPORTS), (u64)r.no_ports) << r.request;
			EXPECT_EQ(icmp.icmp.size() - icmp_before, (size_t)r.icmp) << r.request;
			if (r.icmp) {
				// Type 3 with code 3 is destination unreachable, port unreachable.
				EXPECT_EQ(icmp.icmp.back().type, 3);
				EXPECT_EQ(icmp.icmp.back().code, 3);
			}
			if (r.queued) {
				std::vector<u8> got;
				EXPECT_EQ(s.recv(got, 100), (int)r.len) << r.request;
				for (size_t i = 0; i < got.size(); i++)
					EXPECT_EQ(got[i], (u8)i);
				EXPECT_EQ(n(UDP_MIB_INDATAGRAMS), 1u) << r.request;
			}
		}
	});
}

TEST(UdpInput, BroadcastsReachEveryMatchingSocket)
{
	run([](client &, struct net_device *c0, recorder &icmp) {
		udp_socket a, b, other;
		ASSERT_EQ(a.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(b.sol_socket(SO_REUSEADDR, 1), 0);
		ASSERT_EQ(a.bind("0.0.0.0", 67), 0);
		ASSERT_EQ(b.bind("0.0.0.0", 67), 0);
		ASSERT_EQ(other.bind("0.0.0.0", 68), 0);
		udp_counters n;
		deliver(c0, req("10.0.0.2", "10.0.0.255", 5000, 67, 20));
		EXPECT_EQ(a.queued(), 1);
		EXPECT_EQ(b.queued(), 1);
		EXPECT_EQ(other.queued(), 0);
		size_t before = icmp.icmp.size();
		// No socket is bound to port 69. The counters were read before both broadcasts, so the
		// single IGNOREDMULTI also shows that the delivered one added nothing.
		deliver(c0, req("10.0.0.2", "255.255.255.255", 5000, 69, 20));
		EXPECT_EQ(n(UDP_MIB_IGNOREDMULTI), 1u);
		EXPECT_EQ(n(UDP_MIB_NOPORTS), 0u);
		EXPECT_EQ(icmp.icmp.size(), before) << "no ICMP for a broadcast nobody takes";
		std::vector<u8> x, y;
		EXPECT_EQ(a.recv(x, 64), 20);
		EXPECT_EQ(b.recv(y, 64), 20);
		EXPECT_EQ(x, y);
	});
}

TEST(UdpInput, LiteCoverageAndItsReceiveFloor)
{
	run([](client &, struct net_device *c0, recorder &) {
		udp_socket s(IPPROTO_UDPLITE);
		ASSERT_EQ(s.bind("0.0.0.0", 53), 0);
		struct row {
			const char *mode;
			int cov;
			int queued;
		};
		// Coverage counts bytes from the start of the 8-byte header, and 0 stands for the whole
		// datagram. With 30 payload bytes the total is 38, so 8 and 30 are valid, while 4 cuts
		// into the header and 39 runs past the end. UDP-Lite does not allow a zero checksum field.
		const row rows[] = {{"cov", 0, 1}, {"cov", 8, 1}, {"cov", 30, 1}, {"litezero", 0, 0}, {"cov", 4, 0},
				    {"cov", 39, 0}};
		std::vector<std::string> all;
		for (const row &r : rows)
			all.push_back(req("10.0.0.2", "10.0.0.1", 5000, 53, 30, r.mode, r.cov, 136));
		// Coverage 20 is used only by the floor checks below; adding it here keeps all packets in
		// one run of python.
		all.push_back(req("10.0.0.2", "10.0.0.1", 5000, 53, 30, "cov", 20, 136));
		prepare(all);
		for (const row &r : rows) {
			udp_counters n;
			deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 53, 30, r.mode, r.cov, 136));
			EXPECT_EQ(s.queued(), r.queued) << r.mode << " " << r.cov;
			EXPECT_EQ(n.lite_of(UDP_MIB_INERRORS), r.queued ? 0u : 1u) << r.mode << " " << r.cov;
			EXPECT_EQ(n(UDP_MIB_INERRORS), 0u) << "UDP-Lite's own counters";
			std::vector<u8> got;
			if (r.queued)
				EXPECT_EQ(s.recv(got, 64), 30);
		}
		ASSERT_EQ(s.setopt(SOL_UDPLITE, UDPLITE_RECV_CSCOV, 20), 0);
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 53, 30, "cov", 8, 136));
		EXPECT_EQ(s.queued(), 0) << "coverage 8 is below the floor of 20";
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 53, 30, "cov", 20, 136));
		EXPECT_EQ(s.queued(), 1);
		// As a number 0 is below the floor of 20, but it means all 38 bytes are covered.
		deliver(c0, req("10.0.0.2", "10.0.0.1", 5000, 53, 30, "cov", 0, 136));
		EXPECT_EQ(s.queued(), 2) << "full coverage always passes";
	});
}

// An ICMP error as ICMP hands it to UDP: the quoted header at the data, the ICMP header
// as the transport header.
struct sk_buff *icmp_error(struct net_device *dev, u8 type, u8 code, const char *src, u16 sport, const char *dst,
			   u16 dport)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve(skb, 64);
	// The transport header is marked before the ICMP header is added and pulled, so it still
	// points there once the data has moved on to the quoted packet.
	skb_reset_transport_header(skb);
	struct icmphdr *ih = (struct icmphdr *)skb_put_zero(skb, sizeof(*ih));
	ih->type = type;
	ih->code = code;
	skb_pull(skb, sizeof(*ih));
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->protocol = IPPROTO_UDP;
	// 20 bytes of IP header, 8 of UDP header and 4 of payload; the UDP length below is the last
	// two, 12.
	iph->tot_len = cpu_to_be16(28 + 4);
	// The quoted packet is one this host sent, so its source is the local socket and its
	// destination the peer. The look-up has to swap them compared with a received datagram.
	iph->saddr = ip(src);
	iph->daddr = ip(dst);
	struct udphdr *uh = (struct udphdr *)skb_put_zero(skb, 8);
	uh->source = cpu_to_be16(sport);
	uh->dest = cpu_to_be16(dport);
	uh->len = cpu_to_be16(12);
	skb_put_zero(skb, 4);
	skb->dev = dev;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb_set_network_header(skb, 0);
	return skb;
}

TEST(UdpInput, IcmpErrorsReachSocketsAsTheirModeSays)
{
	run([](client &, struct net_device *c0, recorder &) {
		udp_socket conn, plain, verbose;
		ASSERT_EQ(conn.bind("10.0.0.1", 7100), 0);
		ASSERT_EQ(conn.connect("10.0.0.2", 9), 0);
		ASSERT_EQ(plain.bind("10.0.0.1", 7101), 0);
		ASSERT_EQ(verbose.bind("10.0.0.1", 7102), 0);
		ASSERT_EQ(verbose.setopt(SOL_IP, IP_RECVERR, 1), 0);
		auto err = [&](udp_socket &s, u8 type, u8 code, u32 info = 0) {
			s.sk()->sk_err = 0;
			struct sk_buff *skb = icmp_error(c0, type, code, "10.0.0.1", s.port(), "10.0.0.2", 9);
			local_bh_disable();
			rcu_read_lock();
			int ret = udp_err(skb, info);
			rcu_read_unlock();
			local_bh_enable();
			kfree_skb(skb);
			EXPECT_EQ(ret, 0);
			return s.sk()->sk_err;
		};
		EXPECT_EQ(err(conn, 3, 3), ECONNREFUSED);
		EXPECT_EQ(err(plain, 3, 3), 0) << "unconnected, no IP_RECVERR";
		EXPECT_EQ(err(verbose, 3, 3), ECONNREFUSED);
		EXPECT_EQ(skb_queue_len(&verbose.sk()->sk_error_queue), 1u);
		// Code 4 is fragmentation needed, with 1400 as the next hop's MTU. It reaches the socket
		// as EMSGSIZE while path MTU discovery is on; the same message is dropped once
		// IP_PMTUDISC_DONT is set.
		EXPECT_EQ(err(conn, 3, 4, 1400), EMSGSIZE);
		ASSERT_EQ(conn.setopt(SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DONT), 0);
		EXPECT_EQ(err(conn, 3, 4, 1400), 0) << "PMTU discovery off";
		EXPECT_EQ(err(conn, 12, 0), EPROTO);
		EXPECT_EQ(err(conn, 11, 0), 0) << "time exceeded is not fatal";
		// The same message is reported here because IP_RECVERR asks for errors that are not fatal
		// too.
		EXPECT_EQ(err(verbose, 11, 0), EHOSTUNREACH);

		udp_counters n;
		// No socket holds port 7999, so the look-up fails: udp_err returns -ENOENT and the ICMP
		// input error counter goes up by one.
		struct sk_buff *skb = icmp_error(c0, 3, 3, "10.0.0.1", 7999, "10.0.0.2", 9);
		local_bh_disable();
		rcu_read_lock();
		EXPECT_EQ(udp_err(skb, 0), -ENOENT);
		rcu_read_unlock();
		local_bh_enable();
		kfree_skb(skb);
		EXPECT_EQ(n.icmp_errors(), 1u);
	});
}

} // namespace
