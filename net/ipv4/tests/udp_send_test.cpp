// UDP's send side, options and receive queue: the send refusals, corking, the checksum
// forms scapy checks, segmentation requests, UDP-Lite's coverage option, disconnect,
// sendpage, and the queue's limits, truncation, peeking, SIOCINQ, poll and memory.
#include <gtest/gtest.h>

#include "udp_fixture.h"

#include <ombri/file.h>
#include <uapi/ombri/sockios.h>

using namespace udp_test;

namespace {

// Each test runs its body inside run() on the fixture's network, opens its own sockets and checks
// results against what the code under test returns, counts or puts on the wire. The send tests
// start a capture before sending and let scapy decode the frames, so lengths and checksums are
// judged by a second implementation. The queue tests go the other way: inject_sized feeds a scapy
// packet to the receive path, and the socket's queue, counters and return values are then read.
// State lives in the test's sockets and counters, apart from the pool limits, which one test
// changes and puts back.
TEST(UdpSend, RefusalsComeBeforeTheRoute)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket s;
		u64 no_routes = ip_stat(IPSTATS_MIB_OUTNOROUTES);
		// The length test stands before the address is even read, so the unreachable peer plays no
		// part. The next call sends 10 bytes to the same address and does reach the lookup, which
		// shows as one more count.
		EXPECT_EQ(s.send_to(65536, "192.168.9.9", 7), -EMSGSIZE);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTNOROUTES), no_routes) << "no route was looked up";
		EXPECT_EQ(s.send_to(10, "192.168.9.9", 7), -ENETUNREACH);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTNOROUTES), no_routes + 1);
		EXPECT_EQ(s.send_to(10, nullptr, 0), -EDESTADDRREQ);
		EXPECT_EQ(s.send_to(10, "10.0.0.2", 0), -EINVAL) << "port 0";
		EXPECT_EQ(s.send_to(10, "10.0.0.255", 7), -EACCES) << "broadcast without SO_BROADCAST";
		ASSERT_EQ(s.sol_socket(SO_BROADCAST, 1), 0);
		EXPECT_EQ(s.send_to(10, "10.0.0.255", 7), 10);
		out_msg oob(10, "10.0.0.2", 7, MSG_OOB);
		EXPECT_EQ(s.send(oob), -EOPNOTSUPP);
	});
}

TEST(UdpSend, CorkedSendsLeaveAsOneDatagram)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("10.0.0.1", 5000), 0);
		// Opened before the cork is set, so a frame that slipped out early would be caught by the
		// check for 0 frames below.
		capture cap;
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_CORK, 1), 0);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(s.send_to(100, "10.0.0.2", 7), 100) << i;
		EXPECT_EQ(cap.frames.size(), 0u) << "held while corked";
		EXPECT_EQ(s.getopt(SOL_UDP, UDP_CORK).val, 1);
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_CORK, 0), 0);
		ASSERT_EQ(cap.frames.size(), 1u);
		// MSG_MORE corks one call at a time.
		ASSERT_EQ(s.send_to(50, "10.0.0.2", 7, MSG_MORE), 50);
		// The second send has no MSG_MORE, so it adds its 50 bytes to the pending datagram and
		// pushes it. The result is one more frame of 8 + 100 = 108 bytes, not two.
		ASSERT_EQ(s.send_to(50, "10.0.0.2", 7), 50);
		ASSERT_EQ(cap.frames.size(), 2u);
		auto d = scapy_decode(cap.frames);
		ASSERT_EQ(d.size(), 2u);
		// One header for three sends: 8 + 3 * 100 = 308. A header per piece would give 324.
		EXPECT_EQ(d[0].len, 308u);
		EXPECT_EQ(d[0].sport, 5000u);
		EXPECT_EQ(d[0].dport, 7u);
		EXPECT_EQ(d[0].ok, 1) << "scapy's sum over all three pieces";
		ASSERT_EQ(d[0].payload.size(), 300u);
		// The expected pattern starts again at 0 every 100 bytes, because each send has its own
		// buffer; this proves the pieces' order as well as their length.
		for (size_t i = 0; i < 300; i++)
			ASSERT_EQ(d[0].payload[i], (u8)(i % 100)) << i;
		EXPECT_EQ(d[1].len, 108u);
		EXPECT_EQ(d[1].ok, 1);
	});
}

TEST(UdpSend, ChecksumFormsOnTheWire)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("10.0.0.1", 5000), 0);
		capture cap;
		// Over 10.0.0.1 -> 10.0.0.2, 5000 -> 7, length 10, these two bytes make the sum 0.
		out_msg zero(2, "10.0.0.2", 7);
		// The pseudo header adds up to 0x141E and the UDP header to 0x1399, together 0x27B7.
		// Adding 0xD848 gives 0xFFFF, whose complement is 0, the one result that must not go out
		// as it is.
		zero.data[0] = 0xd8;
		zero.data[1] = 0x48;
		ASSERT_EQ(s.send(zero), 2);
		ASSERT_EQ(s.send_to(40, "10.0.0.2", 7), 40);
		ASSERT_EQ(s.sol_socket(SO_NO_CHECK, 1), 0);
		ASSERT_EQ(s.send_to(40, "10.0.0.2", 7), 40);
		// Fragmented: the sum covers every piece.
		ASSERT_EQ(s.sol_socket(SO_NO_CHECK, 0), 0);
		// 4000 bytes do not fit a 1500-byte MTU, so this send leaves as several frames. The
		// decoder still returns one record for it, which is why four datagrams are expected from
		// more than four frames.
		ASSERT_EQ(s.send_to(4000, "10.0.0.2", 7), 4000);
		auto d = scapy_decode(cap.frames);
		ASSERT_EQ(d.size(), 4u);
		EXPECT_EQ(d[0].check, 0xFFFFu) << "a computed 0 goes out as 0xFFFF";
		EXPECT_EQ(d[0].ok, 1);
		EXPECT_EQ(d[1].ok, 1);
		EXPECT_EQ(d[2].check, 0u) << "SO_NO_CHECK";
		// The decoder's ok is 1 for a sum that holds and 2 for a datagram sent without one, so the
		// missing sum is told apart from a good one.
		EXPECT_EQ(d[2].ok, 2);
		EXPECT_EQ(d[3].len, 4008u);
		EXPECT_EQ(d[3].ok, 1);
	});
}

TEST(UdpSend, SegmentationRequestsAreChecked)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_SEGMENT, 65536), -EINVAL);
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_SEGMENT, 1473), 0);
		EXPECT_EQ(s.getopt(SOL_UDP, UDP_SEGMENT).val, 1473);
		EXPECT_EQ(s.send_to(3000, "10.0.0.2", 7), -EINVAL) << "20 + 8 + 1473 passes the 1500-byte MTU";
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_SEGMENT, 1472), 0);
		// 20 + 8 + 1472 is exactly 1500, so the size test passes and the send gets as far as the
		// offload test. The different error code shows which check stopped it.
		EXPECT_EQ(s.send_to(3000, "10.0.0.2", 7), -EIO) << "c0 offers no checksum offload";
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_SEGMENT, 1000), 0);
		EXPECT_EQ(s.send_to(64001, "10.0.0.2", 7), -EINVAL) << "more than 64 segments";
		// 64 segments of 1000 bytes are allowed, so 64000 passes the count and fails only for want
		// of offload; one byte more would need a 65th segment.
		EXPECT_EQ(s.send_to(64000, "10.0.0.2", 7), -EIO);
		ASSERT_EQ(s.sol_socket(SO_NO_CHECK, 1), 0);
		// The same send gave -EIO a moment ago. The no-checksum test runs before the offload test,
		// so the answer changes to -EINVAL.
		EXPECT_EQ(s.send_to(64000, "10.0.0.2", 7), -EINVAL) << "segments need their sums";
		// The size may come with the message instead.
		ASSERT_EQ(s.sol_socket(SO_NO_CHECK, 0), 0);
		// With the socket's own size back at 0, a refusal of the next message can come only from
		// the size it carries.
		ASSERT_EQ(s.setopt(SOL_UDP, UDP_SEGMENT, 0), 0);
		out_msg m(3000, "10.0.0.2", 7);
		u16 gso = 1473;
		m.cmsg(SOL_UDP, UDP_SEGMENT, &gso, sizeof(gso));
		EXPECT_EQ(s.send(m), -EINVAL);
		out_msg bad(10, "10.0.0.2", 7);
		u32 wide = 1000;
		bad.cmsg(SOL_UDP, UDP_SEGMENT, &wide, sizeof(wide));
		EXPECT_EQ(s.send(bad), -EINVAL) << "the message's payload is 16 bits";

		udp_socket lite(IPPROTO_UDPLITE);
		ASSERT_EQ(lite.setopt(SOL_UDP, UDP_SEGMENT, 1000), 0);
		// UDP-Lite takes the option but cannot use it: its coverage sums are made in software, so
		// a send with a segment size ends in -EIO.
		EXPECT_EQ(lite.send_to(3000, "10.0.0.2", 7), -EIO);
	});
}

TEST(UdpOptions, LiteCoverageAndShortReads)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket lite(IPPROTO_UDPLITE), plain;
		struct row {
			int set, read;
		};
		// Pairs of value set and value read back. Anything below 8 except 0 is raised to 8,
		// negatives included, and anything above 65535 is cut to 65535; 0 is kept and stands for
		// the whole datagram.
		for (row r : {row{5, 8}, row{0, 0}, row{8, 8}, row{-3, 8}, row{65534, 65534}, row{65535, 65535},
			      row{70000, 65535}}) {
			ASSERT_EQ(lite.setopt(SOL_UDPLITE, UDPLITE_SEND_CSCOV, r.set), 0) << r.set;
			EXPECT_EQ(lite.getopt(SOL_UDPLITE, UDPLITE_SEND_CSCOV).val, r.read) << r.set;
		}
		EXPECT_EQ(plain.setopt(SOL_UDP, UDPLITE_SEND_CSCOV, 20), -ENOPROTOOPT);
		EXPECT_EQ(plain.setopt(SOL_UDP, 77, 1), -ENOPROTOOPT);
		int v = 1;
		// Three bytes are fewer than an int, so the call is refused before the value is read.
		EXPECT_EQ(plain.sock->ops->setsockopt(plain.sock, SOL_UDP, UDP_CORK, sockopt_kernel(&v), 3), -EINVAL);
		ASSERT_EQ(plain.setopt(SOL_UDP, UDP_SEGMENT, 0x1234), 0);
		got g = plain.getopt(SOL_UDP, UDP_SEGMENT, 2);
		EXPECT_EQ(g.len, 2);
		EXPECT_EQ(g.val & 0xFFFF, 0x1234) << "the value's first two bytes";
		// A longer buffer does not widen the value: the returned length says that 4 bytes were
		// written.
		got wide = plain.getopt(SOL_UDP, UDP_SEGMENT, 8);
		EXPECT_EQ(wide.len, 4);
		EXPECT_EQ(plain.setopt(SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), -ENOPROTOOPT) << "no IPsec";
		EXPECT_EQ(plain.setopt(SOL_UDP, UDP_ENCAP, 7), -ENOPROTOOPT);
		EXPECT_EQ(plain.setopt(SOL_IP, IP_TTL, 9), 0) << "other levels are IP's";
		EXPECT_EQ(plain.getopt(SOL_IP, IP_TTL).val, 9);
	});
}

TEST(UdpSend, DisconnectKeepsANamedPortAndSendpageNeedsAPeer)
{
	run([](client &, struct net_device *, recorder &) {
		udp_socket named, automatic;
		// The two sockets differ in who chose the port. bind fixes 6100 for the first, while
		// connect picks one for the second, and disconnect treats the two cases differently.
		ASSERT_EQ(named.bind("0.0.0.0", 6100), 0);
		ASSERT_EQ(named.connect("10.0.0.2", 7), 0);
		ASSERT_EQ(automatic.connect("10.0.0.2", 7), 0);
		u16 auto_port = automatic.port();
		EXPECT_NE(auto_port, 0);
		EXPECT_EQ(udp_disconnect(named.sk(), 0), 0);
		EXPECT_EQ(udp_disconnect(automatic.sk(), 0), 0);
		EXPECT_EQ(named.port(), 6100);
		EXPECT_EQ(named.inet()->inet_num, 6100);
		EXPECT_EQ(automatic.inet()->inet_num, 0) << "the automatic port goes";
		udp_socket taker;
		// Both sides of the rule are tested through bind: the automatic port can be taken by
		// another socket at once, while 6100 is still held by a socket that no longer has a peer.
		EXPECT_EQ(taker.bind("0.0.0.0", auto_port), 0);
		udp_socket clash;
		EXPECT_EQ(clash.bind("0.0.0.0", 6100), -EADDRINUSE);

		udp_socket lone;
		struct page *page = alloc_page(GFP_KERNEL);
		// Sendpage first opens a datagram with an empty send that names no address, so an
		// unconnected socket fails there, before the page is used.
		EXPECT_EQ(udp4_sendpage(lone.sk(), page, 0, 100, 0), -EDESTADDRREQ);
		ASSERT_EQ(lone.connect("10.0.0.2", 7), 0);
		capture cap;
		EXPECT_EQ(udp4_sendpage(lone.sk(), page, 0, 100, 0), 100);
		EXPECT_EQ(cap.frames.size(), 1u);
		__free_page(page);
	});
}

// A datagram of `n` bytes to 10.0.0.1:port, its buffer as large as `truesize` says.
void inject_sized(struct net_device *c0, u16 port, int n, unsigned int truesize = 0, const char *mode = "ok")
{
	// Tests that call prepare give it this same text, field for field, so a change to the format
	// here has to be made there too.
	std::string r = "17 10.0.0.2 10.0.0.1 5000 " + std::to_string(port) + " " + std::to_string(n) + " " + mode;
	struct sk_buff *skb = rx_packet(c0, scapy_packet(r));
	// 0 keeps the size the packet was built with. Another value changes only what the packet is
	// charged for, not its data, so 10 bytes can count as 10000.
	if (truesize)
		skb->truesize = truesize;
	inject(skb);
}

TEST(UdpQueue, TheBufferLimitAndThePool)
{
	run([](client &, struct net_device *c0, recorder &) {
		long start = atomic_long_read(&udp_memory_allocated);
		{
			udp_socket s;
			ASSERT_EQ(s.bind("0.0.0.0", 53), 0);
			s.sk()->sk_rcvbuf = 4096;
			udp_counters n;
			// 10000 is well past the limit of 4096, yet the empty queue takes it. The second
			// packet finds those 10000 bytes charged and is refused, which raises both error
			// counters and sk_drops by 1.
			inject_sized(c0, 53, 10, 10000);
			EXPECT_EQ(s.queued(), 1) << "an empty queue takes one datagram over the limit";
			inject_sized(c0, 53, 10, 10000);
			EXPECT_EQ(s.queued(), 1);
			EXPECT_EQ(n(UDP_MIB_RCVBUFERRORS), 1u);
			EXPECT_EQ(n(UDP_MIB_INERRORS), 1u);
			EXPECT_EQ(atomic_read(&s.sk()->sk_drops), 1);

			udp_socket t;
			ASSERT_EQ(t.bind("0.0.0.0", 54), 0);
			// The pool limits are global to all UDP sockets. They are put back right after the one
			// packet they are meant to refuse and before any check, so the sockets below see
			// normal limits.
			long saved[3] = {sysctl_udp_mem[0], sysctl_udp_mem[1], sysctl_udp_mem[2]};
			sysctl_udp_mem[0] = sysctl_udp_mem[1] = sysctl_udp_mem[2] = 0;
			udp_counters m;
			inject_sized(c0, 54, 10, 10000);
			for (int i = 0; i < 3; i++)
				sysctl_udp_mem[i] = saved[i];
			EXPECT_EQ(t.queued(), 0);
			EXPECT_EQ(m(UDP_MIB_INERRORS), 1u);
			EXPECT_EQ(m(UDP_MIB_RCVBUFERRORS), 0u) << "the pool refused, not the buffer";
			inject_sized(c0, 54, 10);
			EXPECT_EQ(t.queued(), 1);
			EXPECT_GT(atomic_long_read(&udp_memory_allocated), start);
			// A connected socket's datagram comes by early demultiplexing, the packet
			// holding the socket until delivery takes it over.
			udp_socket conn;
			ASSERT_EQ(conn.bind("10.0.0.1", 55), 0);
			ASSERT_EQ(conn.connect("10.0.0.2", 5000), 0);
			inject_sized(c0, 55, 10);
			inject_sized(c0, 55, 10);
			EXPECT_EQ(conn.queued(), 2);
			std::vector<u8> got;
			EXPECT_EQ(conn.recv(got, 64), 10);
			// One datagram is still queued at this point, so the count of 2 also shows that a
			// queued packet keeps no reference to the socket.
			EXPECT_EQ(refcount_read(&conn.sk()->sk_refcnt), 2) << "the family's and the table's";
		}
		// The sockets are gone with the inner scope, but their last release may wait for RCU
		// callbacks. Reading the total before those have run could still find memory charged.
		rcu_barrier();
		EXPECT_EQ(atomic_long_read(&udp_memory_allocated), start) << "closed sockets return their memory";
	});
}

TEST(UdpQueue, TruncationPeekAndSenderAddress)
{
	run([](client &, struct net_device *c0, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("0.0.0.0", 53), 0);
		prepare({"17 10.0.0.2 10.0.0.1 5000 53 100 ok"});
		for (int i = 0; i < 3; i++)
			inject_sized(c0, 53, 100);
		std::vector<u8> got;
		int flags = 0;
		struct sockaddr_in from = {};
		// The 90 bytes that do not fit are lost with the datagram; the next read starts at the
		// second one, not at byte 11 of the first.
		EXPECT_EQ(s.recv(got, 10, 0, &flags, &from), 10);
		EXPECT_TRUE(flags & MSG_TRUNC);
		EXPECT_EQ(from.sin_addr.s_addr, ip("10.0.0.2"));
		EXPECT_EQ(be16_to_cpu(from.sin_port), 5000);
		EXPECT_EQ(s.recv(got, 10, MSG_TRUNC, &flags), 100) << "the datagram's length when asked";
		std::vector<u8> peeked;
		EXPECT_EQ(s.recv(peeked, 200, MSG_PEEK), 100);
		EXPECT_EQ(s.recv(got, 200), 100);
		EXPECT_EQ(peeked, got) << "a peek returns what the next read does";
		// Three datagrams went in and three were consumed by the two short reads and the full one.
		// The peek took none.
		EXPECT_EQ(s.recv(got, 200), -EAGAIN);
	});
}

TEST(UdpQueue, BadSumsBehindSiocinqAndPoll)
{
	run([](client &c, struct net_device *c0, recorder &) {
		udp_socket s;
		ASSERT_EQ(s.bind("0.0.0.0", 53), 0);
		auto inq = c.um.alloc<int>(1);
		// Past 76 bytes the sum waits for the reader.
		prepare({"17 10.0.0.2 10.0.0.1 5000 53 200 bad", "17 10.0.0.2 10.0.0.1 5000 53 150 ok"});
		inject_sized(c0, 53, 200, 0, "bad");
		EXPECT_EQ(s.queued(), 1) << "queued with its sum unchecked";
		udp_counters n;
		// A zeroed file has no O_NONBLOCK flag, so udp_poll has to treat the caller as a reader
		// that would block.
		struct file blocking = {};
		__poll_t mask = udp_poll(&blocking, s.sock, nullptr);
		EXPECT_FALSE(mask & EPOLLIN) << "a blocking reader would find only a bad sum";
		EXPECT_EQ(udp_ioctl(s.sk(), SIOCINQ, (unsigned long)inq.u), 0);
		EXPECT_EQ(*inq.k, 0);
		EXPECT_EQ(s.queued(), 0) << "and it was dropped";
		EXPECT_EQ(n(UDP_MIB_CSUMERRORS), 1u);
		EXPECT_EQ(n(UDP_MIB_INERRORS), 1u);
		inject_sized(c0, 53, 200, 0, "bad");
		inject_sized(c0, 53, 150);
		// The bad datagram at the head is dropped on the way to the good one, so the size reported
		// is 150 and not 200.
		EXPECT_EQ(udp_ioctl(s.sk(), SIOCINQ, (unsigned long)inq.u), 0);
		EXPECT_EQ(*inq.k, 150) << "the first good datagram";
		mask = udp_poll(&blocking, s.sock, nullptr);
		EXPECT_TRUE(mask & EPOLLIN);
		std::vector<u8> got;
		EXPECT_EQ(s.recv(got, 300), 150);
		inject_sized(c0, 53, 200, 0, "bad");
		EXPECT_EQ(s.recv(got, 300), -EAGAIN) << "the reader skips a bad sum";
		// One bad datagram was dropped in each of three places: the first poll and ioctl pair, the
		// second ioctl and the last read.
		EXPECT_EQ(n(UDP_MIB_CSUMERRORS), 3u);
		EXPECT_EQ(udp_ioctl(s.sk(), SIOCOUTQ, (unsigned long)inq.u), 0);
		EXPECT_EQ(*inq.k, 0);
	});
}

} // namespace
