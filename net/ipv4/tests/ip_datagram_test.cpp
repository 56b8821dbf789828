// IPv4 datagrams from sockets: the pieces the builder cuts (decoded and reassembled by
// scapy), the size limits of each path-MTU mode with their local errors, corking, the
// unicast reply, datagram connect with its route refresh, and the headers of a connected
// socket's segment and of a reply sent for a connection request.
#include <gtest/gtest.h>

#include "inet_sock_fixture.h"

#include <cstdio>
#include <sstream>
#include <string>

using namespace inet_sock_test;

namespace {

struct decoded_frame {
	unsigned int len, frag, id, tos;
	bool csum_ok;
};
// The two lists differ in length when there are fragments: three pieces of one datagram give three
// frames and one whole.
struct decoded {
	std::vector<decoded_frame> frames;
	std::vector<std::pair<bool, std::vector<u8>>> wholes; // transport checksum ok, bytes
};

// scapy's reading of what the device was given.
decoded scapy(const std::vector<sent_frame> &frames)
{
	const char *src = std::getenv("OMBRI_SOURCE_DIR");
	// The process id keeps test processes running side by side from sharing the file.
	std::string path = std::string("/tmp/ip_datagram_") + std::to_string(getpid()) + ".hex";
	FILE *out = fopen(path.c_str(), "w");
	EXPECT_NE(out, nullptr);
	for (auto &f : frames) {
		// One line per frame, two hex digits per byte.
		for (u8 b : f.bytes)
			fprintf(out, "%02x", b);
		fprintf(out, "\n");
	}
	// Closing flushes the buffered lines, so the script started next reads the complete file.
	fclose(out);
	std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") + "/net/ipv4/tests/ip_datagram_decode.py < " + path;
	FILE *f = popen(cmd.c_str(), "r");
	decoded d;
	std::string text;
	char buf[4096];
	while (f && fgets(buf, sizeof(buf), f))
		text += buf;
	// pclose returns the script's exit status; on failure, whatever it printed goes into the
	// message.
	if (f)
		EXPECT_EQ(pclose(f), 0) << text;
	unlink(path.c_str());
	std::istringstream in(text);
	std::string word;
	while (in >> word) {
		if (word == "frame") {
			decoded_frame fr;
			int ok;
			in >> fr.len >> fr.frag >> fr.id >> fr.tos >> ok;
			fr.csum_ok = ok;
			d.frames.push_back(fr);
		} else if (word == "whole") {
			size_t len;
			int ok;
			std::string hex;
			in >> len >> ok;
			// An empty datagram has no hex word after its length and flag; reading one anyway
			// would swallow the next record's keyword.
			if (len)
				in >> hex;
			std::vector<u8> bytes;
			// Two digits make one byte: "1388" gives 0x13 and 0x88.
			for (size_t i = 0; i + 1 < hex.size(); i += 2)
				bytes.push_back((u8)std::stoi(hex.substr(i, 2), nullptr, 16));
			d.wholes.push_back({ok != 0, bytes});
		}
	}
	return d;
}

// The datagram as sent: the 8-byte header, then n bytes counting up from 0.
void expect_datagram(const std::vector<u8> &got, size_t n, u16 sport, u16 dport, const char *what)
{
	// The fatal check leaves this helper at once, so the indexing below stays within the bytes
	// received.
	ASSERT_EQ(got.size(), n + 8) << what;
	// Header fields are big-endian: 0x13 0x88 is port 5000.
	EXPECT_EQ((got[0] << 8) | got[1], sport) << what;
	EXPECT_EQ((got[2] << 8) | got[3], dport) << what;
	EXPECT_EQ((size_t)((got[4] << 8) | got[5]), n + 8) << what;
	// The pattern wraps at 256, so byte 256 is 0 again. One reported mismatch is enough; the loop
	// stops there.
	for (size_t i = 0; i < n; i++)
		if (got[8 + i] != (u8)i) {
			ADD_FAILURE() << what << ": byte " << i;
			break;
		}
}

// The source port is written straight into the socket without a bind, and the source address is
// left for the route to supply.
struct sock *bound_dgram()
{
	struct sock *sk = make_sock(SOCK_DGRAM);
	inet_sk(sk)->inet_sport = cpu_to_be16(5000);
	return sk;
}

TEST(IpDatagram, FragmentsCutByTheBuilderReassembleInScapy)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *sk = bound_dgram();
		capture cap;
		out_msg m(4000, "10.0.0.2", 7);
		ASSERT_EQ(send(sk, m), 4000);
		ASSERT_EQ(cap.frames.size(), 3u);
		decoded d = scapy(cap.frames);
		// 4000 bytes and the 8-byte header make 4008, cut into 1480, 1480 and 1048; with 20 bytes
		// of IP header each, the lengths are 1500, 1500 and 1068. Offsets count units of 8 bytes,
		// so 1480 is 185 and 2960 is 370. 0x2000 is the more-fragments bit, absent from the last
		// piece.
		const struct {
			unsigned int len, frag;
		} want[] = {{1500, 0x2000 | 0}, {1500, 0x2000 | 185}, {1068, 370}};
		ASSERT_EQ(d.frames.size(), 3u);
		for (size_t i = 0; i < 3; i++) {
			EXPECT_EQ(d.frames[i].len, want[i].len) << i;
			EXPECT_EQ(d.frames[i].frag, want[i].frag) << i;
			EXPECT_EQ(d.frames[i].id, d.frames[0].id) << "one identifier";
			EXPECT_TRUE(d.frames[i].csum_ok) << i;
		}
		ASSERT_EQ(d.wholes.size(), 1u);
		EXPECT_TRUE(d.wholes[0].first) << "the datagram's checksum over all pieces";
		expect_datagram(d.wholes[0].second, 4000, 5000, 7, "4000 bytes");
		close_sock(sk);
	});
}

TEST(IpDatagram, SizeLimitsOfEachPathMtuMode)
{
	ip_test::run_out([](client &c, struct net_device *) {
		struct sock *sk = bound_dgram();
		// Without this option the refused sends would leave nothing on the error queue for the
		// loop to read.
		ASSERT_EQ(set_int(sk, IP_RECVERR, 1), 0);
		// 65507 is 65535 less 20 bytes of IP header and 8 of datagram header; its 65515 bytes of
		// payload need 45 pieces of at most 1480. 1472 is the same sum for the MTU of 1500, and
		// one byte more either fails or makes a second fragment, depending on the mode.
		const struct {
			const char *what;
			int mode;
			size_t len;
			int result;
			size_t frames;
			bool df;
		} cases[] = {
			{"DONT: 65507 bytes", IP_PMTUDISC_DONT, 65507, 65507, 45, false},
			{"DONT: 65508 bytes", IP_PMTUDISC_DONT, 65508, -EMSGSIZE, 0, false},
			{"DO: 1472 bytes", IP_PMTUDISC_DO, 1472, 1472, 1, true},
			{"DO: 1473 bytes", IP_PMTUDISC_DO, 1473, -EMSGSIZE, 0, false},
			{"WANT: 1472 bytes fit and carry DF", IP_PMTUDISC_WANT, 1472, 1472, 1, true},
			{"PROBE: 1473 bytes", IP_PMTUDISC_PROBE, 1473, -EMSGSIZE, 0, false},
			{"OMIT: 1473 bytes are fragmented", IP_PMTUDISC_OMIT, 1473, 1473, 2, false},
		};
		for (auto &k : cases) {
			ASSERT_EQ(set_int(sk, IP_MTU_DISCOVER, k.mode), 0);
			capture cap;
			u64 discards = ip_stat(IPSTATS_MIB_OUTDISCARDS);
			out_msg m(k.len, "10.0.0.2", 7);
			EXPECT_EQ(send(sk, m), k.result) << k.what;
			EXPECT_EQ(cap.frames.size(), k.frames) << k.what;
			if (!cap.frames.empty()) {
				EXPECT_EQ((cap.frames[0].frag_off() & IP_DF) != 0, k.df) << k.what;
				if (k.mode == IP_PMTUDISC_DO)
					EXPECT_EQ(cap.frames[0].ip().id, 0) << k.what << ": DF without a peer has id 0";
			}
			EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTDISCARDS), discards) << k.what << ": refused before appending";
			in_msg err(c.um, 0);
			// Every row shares one socket, so each error has to be read here or it would turn up
			// in a later row.
			int got = recv(sk, err, MSG_ERRQUEUE);
			if (k.result != -EMSGSIZE) {
				EXPECT_EQ(got, -EAGAIN) << k.what;
				continue;
			}
			ASSERT_EQ(got, 0) << k.what;
			auto cm = err.cmsgs();
			ASSERT_EQ(cm.size(), 1u) << k.what;
			struct sock_extended_err ee;
			// The extended error comes first in the control data; it is copied out because the
			// bytes lie in a plain vector.
			memcpy(&ee, cm[0].data.data(), sizeof(ee));
			EXPECT_EQ(ee.ee_errno, (u32)EMSGSIZE) << k.what;
			EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL) << k.what;
			EXPECT_EQ(ee.ee_info, 1500u) << k.what << ": the MTU";
			// The refused destination is reported although no packet left.
			EXPECT_EQ(err.sin.sin_addr.s_addr, ip("10.0.0.2")) << k.what;
		}
		close_sock(sk);
	});
}

TEST(IpDatagram, CorkedAppendsLeaveAsOnePacket)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *sk = bound_dgram();
		capture cap;
		// Only the first append names the destination; the second takes it from the cork. The last
		// one lacks MSG_MORE, and that is what sends the datagram.
		out_msg a(100, "10.0.0.2", 7, MSG_MORE), b(100, nullptr, 0, MSG_MORE), last(100);
		// The later parts carry on the count from 0, so expect_datagram sees one run of 300 bytes;
		// the last part wraps from 255 to 0 at its index 56.
		for (size_t i = 0; i < 100; i++) {
			b.data[i] = (u8)(100 + i);
			last.data[i] = (u8)(200 + i);
		}
		ASSERT_EQ(send(sk, a), 100);
		ASSERT_EQ(send(sk, b), 100);
		EXPECT_EQ(cap.frames.size(), 0u) << "pending while corked";
		EXPECT_FALSE(skb_queue_empty(&sk->sk_write_queue));
		ASSERT_EQ(send(sk, last), 100);
		ASSERT_EQ(cap.frames.size(), 1u);
		// 20 bytes of IP header, 8 of datagram header and three times 100 of data.
		EXPECT_EQ(cap.frames[0].tot_len(), 328u);
		EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
		// A header-only datagram.
		out_msg none(0, "10.0.0.2", 7);
		ASSERT_EQ(send(sk, none), 0);
		ASSERT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(cap.frames[1].tot_len(), 28u);
		decoded d = scapy(cap.frames);
		ASSERT_EQ(d.wholes.size(), 2u);
		EXPECT_TRUE(d.wholes[0].first);
		expect_datagram(d.wholes[0].second, 300, 5000, 7, "three appends");
		EXPECT_TRUE(d.wholes[1].first);
		expect_datagram(d.wholes[1].second, 0, 5000, 7, "no data");
		// A corked datagram given up frees its pieces.
		out_msg p(50, "10.0.0.2", 7, MSG_MORE);
		ASSERT_EQ(send(sk, p), 50);
		// The pending queue and the cork belong to the socket lock's holder, so the flush runs
		// under it.
		lock_sock(sk);
		ip_flush_pending_frames(sk);
		release_sock(sk);
		EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
		// Giving up must also drop the route held by the cork and return the send memory charged
		// for the pieces.
		EXPECT_EQ(inet_sk(sk)->cork.base.dst, nullptr);
		EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
		close_sock(sk);
	});
}

TEST(IpDatagram, SendOptionsFromControlMessages)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *sk = bound_dgram();
		capture cap;
		out_msg m(10, "10.0.0.2", 7);
		u8 tos = 0x10;
		int ttl = 9;
		m.cmsg(SOL_IP, IP_TOS, &tos, 1);
		m.cmsg(SOL_IP, IP_TTL, &ttl, 4);
		ASSERT_EQ(send(sk, m), 10);
		ASSERT_EQ(cap.frames.size(), 1u);
		EXPECT_EQ(cap.frames[0].ip().tos, 0x10);
		EXPECT_EQ(cap.frames[0].ip().ttl, 9);
		// The socket's own values otherwise.
		ASSERT_EQ(set_int(sk, IP_TTL, 33), 0);
		ASSERT_EQ(set_int(sk, IP_TOS, 0x08), 0);
		// Carries no control messages, so it also shows that the 0x10 and 9 above applied to that
		// one send alone.
		out_msg plain(10, "10.0.0.2", 7);
		ASSERT_EQ(send(sk, plain), 10);
		ASSERT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(cap.frames[1].ip().tos, 0x08);
		EXPECT_EQ(cap.frames[1].ip().ttl, 33);
		out_msg bad(10, "10.0.0.2", 7);
		// IP_TOS is accepted as one byte or as an int; two bytes are neither, and the send must
		// fail before any frame leaves.
		u16 two = 1;
		bad.cmsg(SOL_IP, IP_TOS, &two, 2);
		EXPECT_EQ(send(sk, bad), -EINVAL);
		EXPECT_EQ(cap.frames.size(), 2u);
		close_sock(sk);
	});
}

TEST(IpDatagram, UnicastReplyOnAControlSocket)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		struct sock *ctl = make_sock(SOCK_RAW, IPPROTO_TCP);
		// The packet being answered: source port 5000, destination port 7, length 8. The reply
		// swaps the ports and has length 12 for its four data bytes.
		std::vector<u8> hdr = {0x13, 0x88, 0x00, 0x07, 0, 8, 0, 0};
		struct sk_buff *rx = ip_checked(c0, "10.0.0.2", "10.0.0.1", TDGRAM_PROTO, 0, hdr);
		u8 reply[12] = {0x00, 0x07, 0x13, 0x88, 0, 12, 0, 0, 'p', 'o', 'n', 'g'};
		struct ip_reply_arg arg = {};
		arg.iov[0] = {reply, sizeof(reply)};
		// Starts the sum with the pseudo-header only; the reply's own bytes are added while it is
		// built.
		arg.csum = csum_tcpudp_nofold(ip("10.0.0.1"), ip("10.0.0.2"), sizeof(reply), TDGRAM_PROTO, 0);
		// Counted in 16-bit words: word 3 is byte 6, the checksum field that reply leaves at zero.
		arg.csumoffset = 3;
		// The two low bits are set on purpose; both the frame and the socket must end up with
		// 0x10.
		arg.tos = 0x13;
		capture cap;
		ip_send_unicast_reply(ctl, rx, &IPCB(rx)->opt, ip("10.0.0.2"), ip("10.0.0.1"), &arg, sizeof(reply), 0);
		ASSERT_EQ(cap.frames.size(), 1u);
		decoded d = scapy(cap.frames);
		ASSERT_EQ(d.frames.size(), 1u);
		EXPECT_EQ(d.frames[0].tos, 0x10u) << "the routing bits of 0x13";
		EXPECT_TRUE(d.frames[0].csum_ok);
		ASSERT_EQ(d.wholes.size(), 1u);
		EXPECT_TRUE(d.wholes[0].first) << "the transport checksum folded in";
		ASSERT_EQ(d.wholes[0].second.size(), sizeof(reply));
		EXPECT_EQ(memcmp(d.wholes[0].second.data() + 8, "pong", 4), 0);
		// The call leaves its type of service and protocol on the control socket, which was made
		// for IPPROTO_TCP.
		EXPECT_EQ(inet_sk(ctl)->tos, 0x10);
		EXPECT_EQ(ctl->sk_protocol, TDGRAM_PROTO);
		EXPECT_TRUE(skb_queue_empty(&ctl->sk_write_queue));
		// The reply only reads the received packet, so freeing it is still up to the test.
		kfree_skb(rx);
		close_sock(ctl);
	});
}

// The family can be overridden to build an address that connect must refuse.
struct sockaddr_in to(const char *addr, u16 port, unsigned short family = AF_INET)
{
	struct sockaddr_in sin = {};
	sin.sin_family = family;
	sin.sin_addr.s_addr = ip(addr);
	sin.sin_port = cpu_to_be16(port);
	return sin;
}

inline int rehashes;
void count_rehash(struct sock *) { rehashes++; }

TEST(IpDatagram, Connect)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		struct sock *sk = bound_dgram();
		struct sockaddr_in sin = to("10.0.0.2", 7);
		// One byte short of the 16 that a sockaddr_in takes.
		EXPECT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&sin, 15), -EINVAL);
		struct sockaddr_in six = to("10.0.0.2", 7, AF_INET6);
		EXPECT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&six, sizeof(six)), -EAFNOSUPPORT);
		// Broadcast needs SO_BROADCAST: the limited one over the bound device, and the subnet's.
		struct sockaddr_in bcast = to("255.255.255.255", 7), subnet = to("10.0.0.255", 7);
		sk->sk_bound_dev_if = c0->ifindex;
		EXPECT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&bcast, sizeof(bcast)), -EACCES);
		sk->sk_bound_dev_if = 0;
		EXPECT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&subnet, sizeof(subnet)), -EACCES);
		EXPECT_EQ(inet_sk(sk)->inet_saddr, 0u) << "nothing kept";
		// A separate socket, because sk has to stay unconnected for the checks that follow.
		struct sock *b = bound_dgram();
		sock_set_flag(b, SOCK_BROADCAST);
		EXPECT_EQ(ip4_datagram_connect(b, (struct sockaddr *)&subnet, sizeof(subnet)), 0);
		close_sock(b);
		u64 noroutes = ip_stat(IPSTATS_MIB_OUTNOROUTES);
		// No route here leads to this address, so the lookup itself fails and is counted once.
		struct sockaddr_in far = to("192.0.2.1", 7);
		EXPECT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&far, sizeof(far)), -ENETUNREACH);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, 1u);
		EXPECT_EQ(sk->sk_state, TCP_CLOSE) << "unconnected after every error";
		EXPECT_EQ(__sk_dst_get(sk), nullptr);

		// An unbound socket takes its addresses from the route, rehashed once.
		struct proto prot = test_inet_prot;
		prot.rehash = count_rehash;
		sk->sk_prot = &prot;
		rehashes = 0;
		ASSERT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin)), 0);
		EXPECT_EQ(rehashes, 1);
		EXPECT_EQ(inet_sk(sk)->inet_saddr, ip("10.0.0.1"));
		EXPECT_EQ(inet_sk(sk)->inet_rcv_saddr, ip("10.0.0.1"));
		EXPECT_EQ(inet_sk(sk)->inet_daddr, ip("10.0.0.2"));
		EXPECT_EQ(be16_to_cpu(inet_sk(sk)->inet_dport), 7);
		EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
		EXPECT_NE(sk->sk_txhash, 0u);
		struct dst_entry *cached = __sk_dst_get(sk);
		ASSERT_NE(cached, nullptr);
		// A second connect keeps the bound address and does not rehash.
		ASSERT_EQ(ip4_datagram_connect(sk, (struct sockaddr *)&sin, sizeof(sin)), 0);
		EXPECT_EQ(rehashes, 1);

		// Connected sends need no address; the connected socket numbers its packets.
		capture cap;
		// Read before sending, since each packet advances the counter.
		u16 id = inet_sk(sk)->inet_id;
		// Forces DF, under which the unconnected socket of the size-limit test sent id 0; a
		// connected one must number its packets all the same.
		ASSERT_EQ(set_int(sk, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
		out_msg m1(10), m2(10);
		ASSERT_EQ(send(sk, m1), 10);
		ASSERT_EQ(send(sk, m2), 10);
		ASSERT_EQ(cap.frames.size(), 2u);
		EXPECT_EQ(be16_to_cpu(cap.frames[0].ip().id), id);
		// The cast lets the expected number wrap from 65535 to 0.
		EXPECT_EQ(be16_to_cpu(cap.frames[1].ip().id), (u16)(id + 1));
		EXPECT_EQ(cap.frames[0].ip().daddr, ip("10.0.0.2"));

		// After a flush the cached route is stale; the release callback caches a fresh one.
		struct dst_entry *before = __sk_dst_get(sk);
		// With a reference held, the old route's memory cannot be reused for the new one, so
		// comparing the two pointers below means something.
		dst_hold(before);
		rt_cache_flush(&init_net);
		lock_sock(sk);
		release_sock(sk);
		ip4_datagram_release_cb(sk);
		struct dst_entry *after = __sk_dst_get(sk);
		ASSERT_NE(after, nullptr);
		EXPECT_NE(after, before);
		EXPECT_EQ(dst_check(after, 0), after) << "the fresh route is valid";
		dst_release(before);
		// A valid route stays.
		ip4_datagram_release_cb(sk);
		EXPECT_EQ(__sk_dst_get(sk), after);
		// The copied protocol lives on this function's stack, so the socket gets the lasting one
		// back before it is closed.
		sk->sk_prot = &test_inet_prot;
		close_sock(sk);
	});
}

// A connected stream socket 10.0.0.1:5000 -> 10.0.0.2:80.
struct sock *connected_stream(const char *daddr = "10.0.0.2")
{
	// The addresses and ports are filled in by hand with no connect, so no route is cached yet and
	// the first transmit has to find one. The fixed id of 700 makes the packet numbers
	// predictable.
	struct sock *sk = make_sock(SOCK_STREAM, IPPROTO_TCP);
	struct inet_sock *inet = inet_sk(sk);
	inet->inet_saddr = ip("10.0.0.1");
	inet->inet_rcv_saddr = ip("10.0.0.1");
	inet->inet_daddr = ip(daddr);
	inet->inet_sport = cpu_to_be16(5000);
	inet->inet_dport = cpu_to_be16(80);
	inet->inet_id = 700;
	return sk;
}

struct sk_buff *segment(struct sock *sk, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(128 + len, GFP_KERNEL);
	// Headroom for the IP and link headers that are pushed in front of the segment later.
	skb_reserve(skb, 128);
	// Filler instead of a real TCP header, which is enough because only the IP header is checked.
	memset(skb_put(skb, len), 0x77, len);
	skb_reset_transport_header(skb);
	skb->sk = sk;
	return skb;
}

TEST(IpDatagram, ConnectedSocketSegmentsAndRequestReplies)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *sk = connected_stream();
		ASSERT_EQ(set_int(sk, IP_TOS, 0x10), 0);
		capture cap;
		ASSERT_EQ(__ip_queue_xmit(sk, segment(sk, 20), &inet_sk(sk)->cork.fl, inet_sk(sk)->tos), 0);
		// A second segment, to show the id moving from 700 to 701.
		ASSERT_EQ(__ip_queue_xmit(sk, segment(sk, 20), &inet_sk(sk)->cork.fl, inet_sk(sk)->tos), 0);
		ASSERT_EQ(cap.frames.size(), 2u);
		struct iphdr h = cap.frames[0].ip();
		EXPECT_EQ(h.tos, 0x10);
		EXPECT_EQ(h.ttl, 64);
		EXPECT_EQ(h.protocol, IPPROTO_TCP);
		EXPECT_EQ(be16_to_cpu(h.frag_off), IP_DF) << "path-MTU discovery wants DF";
		EXPECT_EQ(be16_to_cpu(h.id), 700);
		EXPECT_EQ(be16_to_cpu(cap.frames[1].ip().id), 701);
		EXPECT_EQ(h.saddr, ip("10.0.0.1"));
		EXPECT_EQ(h.daddr, ip("10.0.0.2"));
		EXPECT_TRUE(cap.frames[0].csum_ok());
		EXPECT_NE(__sk_dst_get(sk), nullptr) << "the route is cached";
		close_sock(sk);

		struct sock *lost = connected_stream("192.0.2.1");
		u64 noroutes = ip_stat(IPSTATS_MIB_OUTNOROUTES);
		// A missing route is reported as EHOSTUNREACH here, where the datagram connect gives
		// ENETUNREACH.
		EXPECT_EQ(__ip_queue_xmit(lost, segment(lost, 20), &inet_sk(lost)->cork.fl, 0), -EHOSTUNREACH);
		EXPECT_EQ(ip_stat(IPSTATS_MIB_OUTNOROUTES) - noroutes, 1u);
		close_sock(lost);

		// A reply for a request: DF and id 0 up to 68 bytes whatever the mode.
		struct sock *lsk = connected_stream();
		// This mode would leave DF clear, so DF on the 68-byte reply can only come from the size
		// rule.
		ASSERT_EQ(set_int(lsk, IP_MTU_DISCOVER, IP_PMTUDISC_DONT), 0);
		// The two sizes on either side of the limit; the segment is 20 bytes shorter to leave room
		// for the IP header.
		for (unsigned int total : {68u, 69u}) {
			capture c2;
			struct sk_buff *skb = segment(lsk, total - 20);
			struct rtable *rt = route_out("10.0.0.2");
			ASSERT_FALSE(IS_ERR(rt));
			// The buffer takes over the reference from route_out, so the test does not release the
			// route itself.
			skb_dst_set(skb, &rt->dst);
			ASSERT_EQ(ip_build_and_send_pkt(skb, lsk, ip("10.0.0.1"), ip("10.0.0.2"), nullptr), 0);
			ASSERT_EQ(c2.frames.size(), 1u);
			struct iphdr r = c2.frames[0].ip();
			EXPECT_EQ(c2.frames[0].tot_len(), total);
			if (total == 68) {
				EXPECT_EQ(be16_to_cpu(r.frag_off), IP_DF);
				EXPECT_EQ(r.id, 0);
			} else {
				EXPECT_EQ(be16_to_cpu(r.frag_off), 0);
			}
			EXPECT_TRUE(c2.frames[0].csum_ok());
		}
		close_sock(lsk);
	});
}

} // namespace
