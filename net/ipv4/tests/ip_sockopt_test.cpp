// The IP level of IPv4 sockets: option values and their bounds, the membership checks
// before IGMP, interfaces, router-alert sockets, the control messages a sender gives and a
// receiver gets (their order and lengths), and the error queue with ICMP and local errors.
#include <gtest/gtest.h>

#include "inet_sock_fixture.h"

#include <uapi/ombri/icmp.h>
#include <uapi/ombri/in6.h>

using namespace inet_sock_test;

namespace {

// Rows run in order on three shared sockets, so a value set by one row is still there for the next
// ones and for the steps after the table. An accepted row is read back through get_int, which
// shows the stored value and not the one passed in: -1 for IP_TTL reads as 64, and 5 for
// IP_HDRINCL as 1.
TEST(SolIp, IntegerOptionsAndTheirBounds)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *dg = make_sock(SOCK_DGRAM);
		struct sock *st = make_sock(SOCK_STREAM);
		struct sock *raw = make_sock(SOCK_RAW, 254);
		const struct {
			const char *what;
			struct sock *sk;
			int opt, val;
			unsigned int len;
			int err, reads; // reads: the value read after, when err is 0
		} cases[] = {
			{"IP_TTL -1 is the namespace default", dg, IP_TTL, -1, 4, 0, 64},
			{"IP_TTL 0", dg, IP_TTL, 0, 4, -EINVAL, 0},
			{"IP_TTL 256", dg, IP_TTL, 256, 4, -EINVAL, 0},
			{"IP_TTL 255", dg, IP_TTL, 255, 4, 0, 255},
			{"IP_TTL as one byte", dg, IP_TTL, 7, 1, 0, 7},
			{"IP_TTL of no bytes", dg, IP_TTL, 7, 0, -EINVAL, 0},
			{"IP_MULTICAST_TTL -1 means 1", dg, IP_MULTICAST_TTL, -1, 4, 0, 1},
			{"IP_MULTICAST_TTL -2 is refused", dg, IP_MULTICAST_TTL, -2, 4, -EINVAL, 0},
			{"IP_MULTICAST_TTL 255", dg, IP_MULTICAST_TTL, 255, 4, 0, 255},
			{"IP_MULTICAST_TTL 256", dg, IP_MULTICAST_TTL, 256, 4, -EINVAL, 0},
			{"IP_MULTICAST_TTL on a stream socket", st, IP_MULTICAST_TTL, 3, 4, -EINVAL, 0},
			{"IP_MINTTL 255", dg, IP_MINTTL, 255, 4, 0, 255},
			{"IP_MINTTL 256", dg, IP_MINTTL, 256, 4, -EINVAL, 0},
			{"IP_MTU_DISCOVER 5", dg, IP_MTU_DISCOVER, 5, 4, 0, 5},
			{"IP_MTU_DISCOVER 6", dg, IP_MTU_DISCOVER, 6, 4, -EINVAL, 0},
			{"IP_MTU_DISCOVER -1", dg, IP_MTU_DISCOVER, -1, 4, -EINVAL, 0},
			{"IP_MULTICAST_ALL 2", dg, IP_MULTICAST_ALL, 2, 4, -EINVAL, 0},
			{"IP_MULTICAST_ALL 0", dg, IP_MULTICAST_ALL, 0, 4, 0, 0},
			{"IP_HDRINCL on a datagram socket", dg, IP_HDRINCL, 1, 4, -ENOPROTOOPT, 0},
			{"IP_HDRINCL on a raw socket", raw, IP_HDRINCL, 5, 4, 0, 1},
			{"IP_NODEFRAG on a stream socket", st, IP_NODEFRAG, 1, 4, -ENOPROTOOPT, 0},
			{"IP_RECVFRAGSIZE on a stream socket", st, IP_RECVFRAGSIZE, 1, 4, -EINVAL, 0},
			{"IP_RECVFRAGSIZE on a datagram socket", dg, IP_RECVFRAGSIZE, 1, 4, 0, 1},
			{"IP_CHECKSUM", dg, IP_CHECKSUM, 1, 4, 0, 1},
			{"IP_FREEBIND of no bytes", dg, IP_FREEBIND, 1, 0, -EINVAL, 0},
			{"IP_TRANSPARENT with the capabilities", dg, IP_TRANSPARENT, 1, 4, 0, 1},
			{"an option nobody knows", dg, 70, 1, 4, -ENOPROTOOPT, 0},
		};
		for (auto &k : cases) {
			EXPECT_EQ(set_int(k.sk, k.opt, k.val, k.len), k.err) << k.what;
			// A refused row has nothing to read back; its last column is just a filler.
			if (k.err)
				continue;
			got g = get_int(k.sk, k.opt);
			EXPECT_EQ(g.err, 0) << k.what;
			// The answer is a full int even where the option was set from one byte, as with IP_TTL
			// 7.
			EXPECT_EQ(g.len, 4) << k.what;
			EXPECT_EQ(g.val, k.reads) << k.what;
		}
		// A refused value leaves the old one.
		ASSERT_EQ(set_int(dg, IP_MULTICAST_TTL, 9), 0);
		EXPECT_EQ(set_int(dg, IP_MULTICAST_TTL, -2), -EINVAL);
		// Looks at the socket's field directly: a refusal must come before the store, or the 9 set
		// above would be lost.
		EXPECT_EQ(inet_sk(dg)->mc_ttl, 9);
		// IP_CHECKSUM counts its users once per socket.
		EXPECT_EQ(set_int(dg, IP_CHECKSUM, 1), 0);
		// The table has already turned this on, so the call above repeats it. One clear must then
		// be enough to turn it off; if the repeat had counted a second user, the balance would be
		// wrong.
		EXPECT_EQ(inet_sk(dg)->convert_csum, 1);
		EXPECT_EQ(set_int(dg, IP_CHECKSUM, 0), 0);
		EXPECT_EQ(inet_sk(dg)->convert_csum, 0);
		// Other levels.
		int one = 1;
		// An unknown level gives different errors in the two directions: -ENOPROTOOPT when setting
		// and -EOPNOTSUPP when reading.
		EXPECT_EQ(ip_setsockopt(dg, SOL_SOCKET, IP_TTL, sockopt_kernel(&one), 4), -ENOPROTOOPT);
		got g = {0, 4, 0};
		EXPECT_EQ(ip_getsockopt(dg, SOL_SOCKET, IP_TTL, sockopt_kernel(&g.val), sockopt_kernel(&g.len)),
			  -EOPNOTSUPP);
		// The level is right this time, so the negative length alone causes the refusal.
		g.len = -1;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_TTL, sockopt_kernel(&g.val), sockopt_kernel(&g.len)), -EINVAL);
		// No cached route: no MTU.
		EXPECT_EQ(get_int(dg, IP_MTU).err, -ENOTCONN);
		close_sock(dg);
		close_sock(st);
		close_sock(raw);
	});
}

// On a stream socket the low two bits of the TOS byte are ECN and belong to the connection, so the
// option changes only the upper six; a datagram socket takes the byte whole. The priority follows
// from the TOS on every successful set tried here.
TEST(SolIp, TosKeepsStreamEcnBitsAndSetsPriority)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *st = make_sock(SOCK_STREAM);
		struct sock *dg = make_sock(SOCK_DGRAM);
		EXPECT_EQ(set_int(st, IP_TOS, 0xff), 0);
		// 0xff without the two ECN bits is 0xfc, as the socket had neither of them set.
		EXPECT_EQ(get_int(st, IP_TOS).val, 0xfc);
		// Written into the socket directly, since the option cannot set these bits on a stream
		// socket. The next set then gives 0x10 | 0x02 = 0x12.
		inet_sk(st)->tos = 0x02;
		EXPECT_EQ(set_int(st, IP_TOS, 0x10), 0);
		EXPECT_EQ(get_int(st, IP_TOS).val, 0x12) << "the connection's ECN bits stay";
		EXPECT_EQ(set_int(dg, IP_TOS, 0xff), 0);
		EXPECT_EQ(get_int(dg, IP_TOS).val, 0xff) << "a datagram socket sets all eight bits";
		const struct {
			int tos;
			u32 prio;
		} prio[] = {{0x10, 6}, {0x08, 2}, {0x00, 0}, {0x18, 4}};
		// Low delay (0x10) gives 6 and throughput (0x08) gives 2, but both together (0x18) give 4,
		// so the mapping is a lookup and not a sum or a maximum.
		for (auto &p : prio) {
			EXPECT_EQ(set_int(dg, IP_TOS, p.tos), 0);
			EXPECT_EQ(dg->sk_priority, p.prio) << "tos " << p.tos;
		}
		// A short buffer gets one byte when the value fits one.
		EXPECT_EQ(set_int(dg, IP_TOS, 0x10), 0);
		// The 0xaa filler makes a write past the answer visible: with a length of 2, byte 0 must
		// change and byte 1 must not.
		u8 buf[4] = {0xaa, 0xaa, 0xaa, 0xaa};
		int len = 2;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_TOS, sockopt_kernel(buf), sockopt_kernel(&len)), 0);
		EXPECT_EQ(len, 1);
		EXPECT_EQ(buf[0], 0x10);
		EXPECT_EQ(buf[1], 0xaa) << "nothing past the answer";
		// An IP_TTL of 64 read into 3 bytes is one byte too; a length of 0 writes nothing.
		len = 3;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_TTL, sockopt_kernel(buf), sockopt_kernel(&len)), 0);
		EXPECT_EQ(len, 1);
		EXPECT_EQ(buf[0], 64);
		// The filler goes back into byte 0, which the two reads before have overwritten; otherwise
		// an unwanted write of 64 could not be told from the old content.
		len = 0;
		buf[0] = 0xaa;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_TTL, sockopt_kernel(buf), sockopt_kernel(&len)), 0);
		EXPECT_EQ(len, 0);
		EXPECT_EQ(buf[0], 0xaa);
		close_sock(st);
		close_sock(dg);
	});
}

// Each request is tried just outside a limit and, for some, just inside it. Since nothing handles
// membership behind the checks, -ENOPROTOOPT on a datagram socket here means that the request got
// through them, while other errors name the check that stopped it.
TEST(SolIp, MembershipRequestsAreCheckedBeforeIgmp)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *st = make_sock(SOCK_STREAM);
		struct sock *dg = make_sock(SOCK_DGRAM);
		struct ip_mreqn mreq = {};
		mreq.imr_multiaddr.s_addr = ip("224.1.2.3");
		EXPECT_EQ(set_bytes(st, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), -EPROTO);
		// The shortest accepted form is two IPv4 addresses, 8 bytes, without the interface index
		// of ip_mreqn; 7 is one byte too few.
		EXPECT_EQ(set_bytes(dg, IP_ADD_MEMBERSHIP, &mreq, 7), -EINVAL);
		// Checked and handed on: multicast membership is not built yet.
		EXPECT_EQ(set_bytes(dg, IP_ADD_MEMBERSHIP, &mreq, 8), -ENOPROTOOPT);

		// The header takes 16 bytes and each source 4, so 11 sources make 60 bytes and 10 make 56.
		std::vector<u8> msf(IP_MSFILTER_SIZE(11));
		struct ip_msfilter *f = (struct ip_msfilter *)msf.data();
		f->imsf_numsrc = 11;
		// One byte less than the 16-byte header, so the source count cannot be relied on yet and
		// the length alone is refused.
		EXPECT_EQ(set_bytes(dg, IP_MSFILTER, msf.data(), 15), -EINVAL);
		EXPECT_EQ(set_bytes(dg, IP_MSFILTER, msf.data(), (unsigned int)msf.size()), -ENOBUFS) << "igmp_max_msf 10";
		f->imsf_numsrc = 10;
		// With 10 sources the count is within the limit. 55 bytes are too short for it and 56 are
		// just enough, so only the second call gets past the checks.
		EXPECT_EQ(set_bytes(dg, IP_MSFILTER, msf.data(), IP_MSFILTER_SIZE(10) - 1), -EINVAL);
		EXPECT_EQ(set_bytes(dg, IP_MSFILTER, msf.data(), IP_MSFILTER_SIZE(10)), -ENOPROTOOPT);
		// One byte more than 20480. The buffer is all zero and so claims no sources, which leaves
		// its size as the reason for the refusal.
		std::vector<u8> big(20481);
		EXPECT_EQ(set_bytes(dg, IP_MSFILTER, big.data(), (unsigned int)big.size()), -ENOBUFS) << "above optmem_max";

		struct ip_mreq_source mreqs = {};
		// Three IPv4 addresses make exactly 12 bytes. Unlike the plain membership request, which
		// has a shorter form, this one is refused both at 11 and at 13.
		EXPECT_EQ(set_bytes(dg, IP_ADD_SOURCE_MEMBERSHIP, &mreqs, 11), -EINVAL);
		EXPECT_EQ(set_bytes(dg, IP_ADD_SOURCE_MEMBERSHIP, &mreqs, 13), -EINVAL);

		struct group_req greq = {};
		greq.gr_group.ss_family = AF_INET6;
		EXPECT_EQ(set_bytes(dg, MCAST_JOIN_GROUP, &greq, sizeof(greq) - 1), -EINVAL);
		// The length is right now, so -EINVAL comes from the group's address family.
		EXPECT_EQ(set_bytes(dg, MCAST_JOIN_GROUP, &greq, sizeof(greq)), -EINVAL);
		struct group_source_req gsr = {};
		gsr.gsr_group.ss_family = AF_INET;
		gsr.gsr_source.ss_family = AF_INET6;
		EXPECT_EQ(set_bytes(dg, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr) + 1), -EINVAL);
		// The group is IPv4 and the source is not. A wrong source family gives -EADDRNOTAVAIL,
		// unlike a wrong group family above, which gives -EINVAL.
		EXPECT_EQ(set_bytes(dg, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);

		std::vector<u8> gf(GROUP_FILTER_SIZE(2));
		struct group_filter *g = (struct group_filter *)gf.data();
		g->gf_group.ss_family = AF_INET;
		g->gf_numsrc = 2;
		g->gf_slist[0].ss_family = AF_INET;
		g->gf_slist[1].ss_family = AF_INET6;
		// Three stages: too short for the fixed part, too short for the two sources it claims, and
		// long enough but with an IPv6 address as its second source.
		EXPECT_EQ(set_bytes(dg, MCAST_MSFILTER, gf.data(), GROUP_FILTER_SIZE(0) - 1), -EINVAL);
		EXPECT_EQ(set_bytes(dg, MCAST_MSFILTER, gf.data(), GROUP_FILTER_SIZE(2) - 1), -EINVAL);
		EXPECT_EQ(set_bytes(dg, MCAST_MSFILTER, gf.data(), GROUP_FILTER_SIZE(2)), -EADDRNOTAVAIL)
			<< "the second source is not IPv4";
		// The buffer still holds two sources. -ENOBUFS instead of -EINVAL shows that the count is
		// held against the limit before the length is held against the count.
		g->gf_numsrc = 11;
		EXPECT_EQ(set_bytes(dg, MCAST_MSFILTER, gf.data(), GROUP_FILTER_SIZE(2)), -ENOBUFS);
		close_sock(st);
		close_sock(dg);
	});
}

TEST(SolIp, UnicastAndMulticastInterfaces)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		struct sock *dg = make_sock(SOCK_DGRAM);
		struct sock *st = make_sock(SOCK_STREAM);
		// IP_UNICAST_IF takes the index in network byte order, although the socket keeps it in
		// host order; leaving out the conversion would name another device on a little-endian
		// machine.
		int idx = (int)cpu_to_be32((u32)c0->ifindex);
		EXPECT_EQ(set_int(dg, IP_UNICAST_IF, idx, 3), -EINVAL);
		EXPECT_EQ(set_int(dg, IP_UNICAST_IF, (int)cpu_to_be32(9999)), -EADDRNOTAVAIL);
		EXPECT_EQ(set_int(dg, IP_UNICAST_IF, idx), 0);
		EXPECT_EQ(inet_sk(dg)->uc_index, c0->ifindex);
		EXPECT_EQ(get_int(dg, IP_UNICAST_IF).val, idx) << "read back in network order";
		// Index 0 lifts the choice and needs no device lookup to succeed.
		EXPECT_EQ(set_int(dg, IP_UNICAST_IF, 0), 0);
		EXPECT_EQ(inet_sk(dg)->uc_index, 0);

		struct in_addr a = {ip("10.0.0.1")};
		EXPECT_EQ(set_bytes(st, IP_MULTICAST_IF, &a, 4), -EINVAL) << "not for stream sockets";
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &a, 3), -EINVAL);
		// A bare address is enough: the device is found from it, and both the index and the
		// address are kept in the socket.
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &a, 4), 0);
		EXPECT_EQ(inet_sk(dg)->mc_index, c0->ifindex) << "the device holding the address";
		EXPECT_EQ(inet_sk(dg)->mc_addr, ip("10.0.0.1"));
		u8 buf[8] = {};
		// The buffer has room for 8 bytes but the answer is one address, so the length must come
		// back as 4.
		int len = 8;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_MULTICAST_IF, sockopt_kernel(buf), sockopt_kernel(&len)), 0);
		EXPECT_EQ(len, 4);
		EXPECT_EQ(memcmp(buf, &a, 4), 0);
		struct in_addr other = {ip("10.9.9.9")};
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &other, 4), -EADDRNOTAVAIL);
		// The longer form names the device by index, here one that no device has.
		struct ip_mreqn mreqn = {};
		mreqn.imr_ifindex = 9999;
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &mreqn, sizeof(mreqn)), -EADDRNOTAVAIL);
		// A socket bound elsewhere may not send multicast on c0.
		dg->sk_bound_dev_if = 1;
		// Both multicast and unicast choices must agree with the bound device. The index is valid,
		// so the mismatch with device 1 is what gives -EINVAL.
		mreqn.imr_ifindex = c0->ifindex;
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &mreqn, sizeof(mreqn)), -EINVAL);
		EXPECT_EQ(set_int(dg, IP_UNICAST_IF, idx), -EINVAL);
		// Unbound again, so that the binding plays no part in the last step.
		dg->sk_bound_dev_if = 0;
		// The zero address clears the choice: index and address both return to 0.
		struct in_addr any = {0};
		EXPECT_EQ(set_bytes(dg, IP_MULTICAST_IF, &any, 4), 0);
		EXPECT_EQ(inet_sk(dg)->mc_index, 0);
		EXPECT_EQ(inet_sk(dg)->mc_addr, 0u);
		close_sock(dg);
		close_sock(st);
	});
}

// Follows sockets on and off the namespace's router-alert chain: who may join, in which order they
// stand, and when the chain gives up its reference.
TEST(SolIp, RouterAlertChain)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *raw = make_sock(SOCK_RAW, 254);
		struct sock *raw2 = make_sock(SOCK_RAW, 17);
		struct sock *rawip = make_sock(SOCK_RAW, IPPROTO_RAW);
		struct sock *dg = make_sock(SOCK_DGRAM);
		EXPECT_EQ(set_int(dg, IP_ROUTER_ALERT, 1), -EINVAL);
		// A raw socket of protocol IPPROTO_RAW is for sending, so it has no received packets to be
		// handed.
		EXPECT_EQ(set_int(rawip, IP_ROUTER_ALERT, 1), -EINVAL);
		EXPECT_EQ(set_int(raw, IP_ROUTER_ALERT, 0), -ENOBUFS) << "off when off";
		EXPECT_EQ(set_int(raw, IP_ROUTER_ALERT, 1), 0);
		EXPECT_EQ(set_int(raw, IP_ROUTER_ALERT, 1), -EADDRINUSE);
		EXPECT_EQ(set_int(raw2, IP_ROUTER_ALERT, 1), 0);
		// Read without a lock, which works here because nothing else changes the chain during the
		// test.
		struct ip_ra_chain *ra = init_net.ipv4.ra_chain;
		ASSERT_NE(ra, nullptr);
		EXPECT_EQ(ra->sk, raw);
		ASSERT_NE(ra->next, nullptr);
		EXPECT_EQ(ra->next->sk, raw2) << "appended at the tail";
		// One reference is the creator's and one the chain's. Without the second, closing the
		// socket could leave the chain pointing at freed memory.
		EXPECT_EQ(refcount_read(&raw->sk_refcnt), 2u) << "the chain holds the socket";
		EXPECT_EQ(get_int(raw, IP_ROUTER_ALERT).err, -ENOPROTOOPT) << "not readable";
		EXPECT_EQ(set_int(raw, IP_ROUTER_ALERT, 0), 0);
		// The entry is unlinked at once, but its reference on the socket is dropped later, after
		// readers that may still see it are done. That is why the count is checked only after
		// rcu_barrier.
		EXPECT_EQ(init_net.ipv4.ra_chain->sk, raw2);
		rcu_barrier();
		EXPECT_EQ(refcount_read(&raw->sk_refcnt), 1u) << "released after the grace period";
		EXPECT_EQ(set_int(raw2, IP_ROUTER_ALERT, 0), 0);
		EXPECT_EQ(init_net.ipv4.ra_chain, nullptr);
		// Lets the release for raw2 finish before the sockets are closed.
		rcu_barrier();
		close_sock(raw);
		close_sock(raw2);
		close_sock(rawip);
		close_sock(dg);
	});
}

TEST(SolIp, OptionsPoliciesAndTheFilterFallback)
{
	ip_test::run_out([](client &, struct net_device *) {
		struct sock *dg = make_sock(SOCK_DGRAM);
		// Three no-operation bytes and an end-of-list byte, four in all: well-formed IPv4 options,
		// so the refusal below is not due to bad contents.
		u8 opts[40] = {1, 1, 1, 0};
		EXPECT_EQ(set_bytes(dg, IP_OPTIONS, opts, 0), 0) << "length 0 clears";
		EXPECT_EQ(set_bytes(dg, IP_OPTIONS, opts, 4), -EINVAL) << "option bytes are refused";
		// An IPv4 header has at most 60 bytes, 20 of them fixed, so 40 is the most that options
		// can take.
		EXPECT_EQ(set_bytes(dg, IP_OPTIONS, opts, 41), -EINVAL);
		u8 buf[40];
		int len = 40;
		EXPECT_EQ(ip_getsockopt(dg, SOL_IP, IP_OPTIONS, sockopt_kernel(buf), sockopt_kernel(&len)), 0);
		EXPECT_EQ(len, 0);
		EXPECT_EQ(ip_setsockopt(dg, SOL_IP, IP_IPSEC_POLICY, sockopt_kernel(nullptr), 0), 0)
			<< "clearing without a buffer";
		// The length is checked first: 0 and 4097 both give -EMSGSIZE, while 5 is in range and
		// fails later with -EINVAL.
		EXPECT_EQ(set_bytes(dg, IP_XFRM_POLICY, opts, 0), -EMSGSIZE);
		EXPECT_EQ(set_bytes(dg, IP_XFRM_POLICY, opts, 5), -EINVAL) << "no key manager";
		std::vector<u8> huge(4097);
		EXPECT_EQ(set_bytes(dg, IP_XFRM_POLICY, huge.data(), 4097), -EMSGSIZE);
		EXPECT_EQ(get_int(dg, IP_PKTOPTIONS).err, -ENOPROTOOPT) << "stream sockets only";
		close_sock(dg);
	});
}

// First sends one control message at a time and checks the verdict, then combines accepted ones
// and checks what they leave in the cookie. The sizes in the case names include the 16-byte
// cmsghdr, so one data byte makes 17 and an int makes 20.
TEST(SolIp, SendControlMessages)
{
	ip_test::run_out([](client &, struct net_device *c0) {
		struct sock *sk = make_sock(SOCK_DGRAM);
		struct in_pktinfo info = {};
		info.ipi_ifindex = c0->ifindex;
		info.ipi_spec_dst.s_addr = ip("10.0.0.1");
		struct in6_pktinfo info6 = {};
		info6.ipi6_addr.s6_addr32[2] = cpu_to_be32(0xffff);
		info6.ipi6_addr.s6_addr32[3] = ip("10.0.0.7");
		info6.ipi6_ifindex = 3;
		// An address that starts with 0xfe and has no ffff word is not mapped, so no IPv4 source
		// can be taken from it.
		struct in6_pktinfo plain6 = {};
		plain6.ipi6_addr.s6_addr[0] = 0xfe;
		u8 tos1 = 0x10;
		u16 tos2 = 0x10;
		int tos4 = 0x08, ttl0 = 0, ttl1 = 1, big = 256;
		const struct {
			const char *what;
			int level, type;
			const void *data;
			size_t len;
			// The same IPv6 packet info is passed over when this is false and parsed when it is
			// true.
			bool allow_ipv6;
			int err;
		} cases[] = {
			{"IP_TOS of 17 bytes", SOL_IP, IP_TOS, &tos1, 1, false, 0},
			{"IP_TOS of 18 bytes", SOL_IP, IP_TOS, &tos2, 2, false, -EINVAL},
			{"IP_TOS of 20 bytes", SOL_IP, IP_TOS, &tos4, 4, false, 0},
			{"IP_TOS 256", SOL_IP, IP_TOS, &big, 4, false, -EINVAL},
			{"IP_PKTINFO of 28 bytes", SOL_IP, IP_PKTINFO, &info, 12, false, 0},
			{"IP_PKTINFO of 27 bytes", SOL_IP, IP_PKTINFO, &info, 11, false, -EINVAL},
			{"IP_TTL 0", SOL_IP, IP_TTL, &ttl0, 4, false, -EINVAL},
			{"IP_TTL 1", SOL_IP, IP_TTL, &ttl1, 4, false, 0},
			{"IP_TTL of one byte", SOL_IP, IP_TTL, &ttl1, 1, false, -EINVAL},
			{"IP_RETOPTS of no bytes", SOL_IP, IP_RETOPTS, &ttl0, 0, false, 0},
			{"IP_RETOPTS with option bytes", SOL_IP, IP_RETOPTS, &ttl1, 4, false, -EINVAL},
			{"an unknown type", SOL_IP, 99, &ttl1, 4, false, -EINVAL},
			{"another level is skipped", 6, 99, &ttl1, 4, false, 0},
			{"IPv6 packet info is skipped for IPv4", SOL_IPV6, IPV6_PKTINFO, &info6, 20, false, 0},
			{"mapped IPv6 packet info", SOL_IPV6, IPV6_PKTINFO, &info6, 20, true, 0},
			{"short IPv6 packet info", SOL_IPV6, IPV6_PKTINFO, &info6, 19, true, -EINVAL},
			{"unmapped IPv6 packet info", SOL_IPV6, IPV6_PKTINFO, &plain6, 20, true, -EINVAL},
		};
		for (auto &k : cases) {
			out_msg m(0);
			m.cmsg(k.level, k.type, k.data, k.len);
			struct ipcm_cookie ipc;
			// Filled afresh for every case, so that nothing set by an earlier message carries
			// over.
			ipcm_init_sk(&ipc, inet_sk(sk));
			EXPECT_EQ(ip_cmsg_send(sk, &m.msg, &ipc, k.allow_ipv6), k.err) << k.what;
			EXPECT_EQ(ipc.opt, nullptr) << k.what;
		}
		// What the accepted ones set.
		out_msg m(0);
		m.cmsg(SOL_IP, IP_TOS, &tos1, 1);
		m.cmsg(SOL_IP, IP_PKTINFO, &info, sizeof(info));
		m.cmsg(SOL_IP, IP_TTL, &ttl1, 4);
		struct ipcm_cookie ipc;
		ipcm_init_sk(&ipc, inet_sk(sk));
		// Three messages in one buffer, so the walk has to step over the padding after the 17-byte
		// TOS message to find the next header.
		ASSERT_EQ(ip_cmsg_send(sk, &m.msg, &ipc, false), 0);
		EXPECT_EQ(ipc.tos, 0x10);
		// Not sent as such: it is derived from TOS 0x10, with the same result as the IP_TOS socket
		// option.
		EXPECT_EQ(ipc.priority, 6);
		EXPECT_EQ(ipc.oif, c0->ifindex);
		EXPECT_EQ(ipc.addr, ip("10.0.0.1"));
		EXPECT_EQ(ipc.ttl, 1);
		out_msg m6(0);
		m6.cmsg(SOL_IPV6, IPV6_PKTINFO, &info6, sizeof(info6));
		// The cookie is reused, so it is set up again; otherwise the address and device of the
		// IPv4 message would still be in it.
		ipcm_init_sk(&ipc, inet_sk(sk));
		ASSERT_EQ(ip_cmsg_send(sk, &m6.msg, &ipc, true), 0);
		EXPECT_EQ(ipc.addr, ip("10.0.0.7"));
		EXPECT_EQ(ipc.oif, 3);
		// A message that claims more than the buffer holds, or less than its header.
		out_msg bad(0);
		// An int makes a message of 20 bytes, 24 with padding. A claimed 25 runs past the end, and
		// 15 does not even cover the 16-byte header.
		bad.cmsg(SOL_IP, IP_TTL, &ttl1, 4);
		((struct cmsghdr *)bad.control.data())->cmsg_len = 25;
		EXPECT_EQ(ip_cmsg_send(sk, &bad.msg, &ipc, false), -EINVAL);
		((struct cmsghdr *)bad.control.data())->cmsg_len = 15;
		EXPECT_EQ(ip_cmsg_send(sk, &bad.msg, &ipc, false), -EINVAL);
		close_sock(sk);
	});
}

// A packet from 10.0.0.2:5000 to 10.0.0.1:7 on protocol 254 with 4 data bytes.
struct sk_buff *tdgram_in(struct net_device *dev, u8 ttl, u8 tos)
{
	// The first eight bytes are a UDP-like header: source port 0x1388 = 5000, destination port 7,
	// length 0x0c = 12 (8 header and 4 data bytes), checksum 0.
	std::vector<u8> payload = {0x13, 0x88, 0x00, 0x07, 0x00, 0x0c, 0x00, 0x00, 'd', 'a', 't', 'a'};
	struct sk_buff *skb = ip_checked(dev, "10.0.0.2", "10.0.0.1", TDGRAM_PROTO, tos, payload);
	ip_hdr(skb)->ttl = ttl;
	// The TTL is covered by the header checksum, which was made before the change, so it has to be
	// computed again or the packet would be dropped on input.
	ip_send_check(ip_hdr(skb));
	return skb;
}

// The options decide which messages come, and the order is fixed by the receiving code. The test
// also covers a control area that is too small and what stays in a queued packet once IP_PKTINFO
// is off.
TEST(SolIp, ReceiveControlMessagesInOrder)
{
	ip_test::run_out([](client &c, struct net_device *c0) {
		tdgram_protocol proto;
		struct sock *sk = make_sock(SOCK_DGRAM);
		tdgram_bound = sk;
		for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVORIGDSTADDR})
			ASSERT_EQ(set_int(sk, opt, 1), 0);
		ASSERT_EQ(inject(tdgram_in(c0, 33, 0x10)), NET_RX_SUCCESS);
		in_msg m(c.um, 16);
		ASSERT_EQ(recv(sk, m), 4);
		EXPECT_EQ(memcmp(m.data.data(), "data", 4), 0);
		EXPECT_EQ(m.msg.msg_flags & MSG_CTRUNC, 0u);
		auto got = m.cmsgs();
		ASSERT_EQ(got.size(), 4u);
		// Lengths are the 16-byte header plus the data: 12 for the packet info, 4 for the TTL as
		// an int, 1 for the TOS byte and 16 for a sockaddr_in.
		const struct {
			int type;
			size_t len;
		} want[] = {{IP_PKTINFO, 28}, {IP_TTL, 20}, {IP_TOS, 17}, {IP_ORIGDSTADDR, 32}};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(got[i].level, SOL_IP) << i;
			EXPECT_EQ(got[i].type, want[i].type) << i;
			EXPECT_EQ(got[i].len, want[i].len) << i;
		}
		struct in_pktinfo info;
		memcpy(&info, got[0].data.data(), sizeof(info));
		EXPECT_EQ(info.ipi_ifindex, c0->ifindex);
		EXPECT_EQ(info.ipi_spec_dst.s_addr, ip("10.0.0.1"));
		EXPECT_EQ(info.ipi_addr.s_addr, ip("10.0.0.1"));
		int ttl;
		memcpy(&ttl, got[1].data.data(), 4);
		EXPECT_EQ(ttl, 33);
		EXPECT_EQ(got[2].data[0], 0x10);
		struct sockaddr_in sin;
		memcpy(&sin, got[3].data.data(), sizeof(sin));
		EXPECT_EQ(sin.sin_family, AF_INET);
		EXPECT_EQ(sin.sin_addr.s_addr, ip("10.0.0.1"));
		// The port comes from the payload, bytes 2 and 3 of the header built by tdgram_in, not
		// from the IP header.
		EXPECT_EQ(be16_to_cpu(sin.sin_port), 7);

		// A control area too small for all four is marked cut.
		ASSERT_EQ(inject(tdgram_in(c0, 33, 0x10)), NET_RX_SUCCESS);
		// With padding the four messages need 32 + 24 + 24 + 32 = 112 bytes, so 40 cannot hold
		// them. The data itself must still arrive whole.
		in_msg small(c.um, 16, 40);
		ASSERT_EQ(recv(sk, small), 4);
		EXPECT_NE(small.msg.msg_flags & MSG_CTRUNC, 0u);
		// The difference is the part of the control area that was used; it must not exceed what
		// the caller offered.
		EXPECT_LE(small.controllen - small.msg.msg_controllen, 40u);

		// Without IP_PKTINFO, the packet's info is cleared when it is queued.
		ASSERT_EQ(set_int(sk, IP_PKTINFO, 0), 0);
		ASSERT_EQ(inject(tdgram_in(c0, 33, 0x10)), NET_RX_SUCCESS);
		// Peeked at instead of received, because the control block has to be seen as it stands in
		// the queue.
		struct sk_buff *queued = skb_peek(&sk->sk_receive_queue);
		ASSERT_NE(queued, nullptr);
		EXPECT_EQ(PKTINFO_SKB_CB(queued)->ipi_ifindex, 0);
		EXPECT_EQ(skb_dst(queued), nullptr) << "the route is dropped in every case";
		close_sock(sk);
	});
}

// An ICMP message from 10.0.0.2 quoting a packet 10.0.0.1:5000 -> 10.0.0.9:7.
struct sk_buff *icmp_quote(struct net_device *dev, u8 type, u8 code)
{
	// An ICMP header, the quoted 20-byte IP header and the first 8 bytes behind it, 36 bytes
	// together. The quoted header starts at offset 8 and the ports at 28.
	std::vector<u8> body(8 + 20 + 8);
	struct icmphdr icmph = {};
	icmph.type = type;
	icmph.code = code;
	memcpy(body.data(), &icmph, 8);
	struct iphdr inner = {};
	inner.version = 4;
	inner.ihl = 5;
	inner.protocol = TDGRAM_PROTO;
	inner.saddr = ip("10.0.0.1");
	inner.daddr = ip("10.0.0.9");
	memcpy(body.data() + 8, &inner, 20);
	// Port 5000 to port 7 with a length of 8, a header without data.
	const u8 ports[8] = {0x13, 0x88, 0x00, 0x07, 0, 8, 0, 0};
	memcpy(body.data() + 28, ports, 8);
	return ip_checked(dev, "10.0.0.2", "10.0.0.1", IPPROTO_ICMP, 0, body);
}

// An error is queued by ip_icmp_error or ip_local_error and read back with MSG_ERRQUEUE. The name
// returned is the destination of the packet that failed, while the control message carries the
// error and, for ICMP, the host that reported it.
TEST(SolIp, ErrorQueue)
{
	ip_test::run_out([](client &c, struct net_device *c0) {
		struct sock *sk = make_sock(SOCK_DGRAM);
		ASSERT_EQ(set_int(sk, IP_RECVERR, 1), 0);
		// Type 3 code 3 is port unreachable, matching the ECONNREFUSED passed below.
		struct sk_buff *icmp = icmp_quote(c0, 3, 3);
		// Skips the outer IP header (20), the ICMP header (8) and the quoted IP header (20) to
		// reach the quoted ports.
		u8 *payload = skb_network_header(icmp) + 20 + 8 + 20;
		ip_icmp_error(sk, icmp, ECONNREFUSED, cpu_to_be16(7), 0, payload);
		// The test still owns its packet after the call. The queue entry has to outlive it, as the
		// read below happens after this release.
		kfree_skb(icmp);

		in_msg m(c.um, 0);
		EXPECT_EQ(recv(sk, m, MSG_ERRQUEUE), 0);
		EXPECT_NE(m.msg.msg_flags & MSG_TRUNC, 0u) << "8 quoted bytes into none";
		EXPECT_NE(m.msg.msg_flags & MSG_ERRQUEUE, 0u);
		EXPECT_EQ(m.sin.sin_family, AF_INET);
		EXPECT_EQ(m.sin.sin_addr.s_addr, ip("10.0.0.9")) << "the quoted destination";
		EXPECT_EQ(be16_to_cpu(m.sin.sin_port), 7);
		auto got = m.cmsgs();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].level, SOL_IP);
		EXPECT_EQ(got[0].type, IP_RECVERR);
		// 16 bytes of header, then 16 of sock_extended_err and 16 of the offender's address.
		EXPECT_EQ(got[0].len, 16u + 32u);
		struct sock_extended_err ee;
		memcpy(&ee, got[0].data.data(), sizeof(ee));
		// 111 is ECONNREFUSED, kept as a positive number.
		EXPECT_EQ(ee.ee_errno, 111u);
		EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_ICMP);
		EXPECT_EQ(ee.ee_type, 3);
		EXPECT_EQ(ee.ee_code, 3);
		struct sockaddr_in off;
		memcpy(&off, got[0].data.data() + 16, sizeof(off));
		EXPECT_EQ(off.sin_family, AF_INET);
		EXPECT_EQ(off.sin_addr.s_addr, ip("10.0.0.2")) << "the ICMP sender is the offender";
		in_msg empty(c.um, 8);
		// The one entry was used up by the first read, although its data did not fit. An empty
		// error queue answers at once instead of waiting.
		EXPECT_EQ(recv(sk, empty, MSG_ERRQUEUE), -EAGAIN);

		// A local error: origin 1, the MTU as info, no offender.
		ip_local_error(sk, EMSGSIZE, ip("10.0.0.9"), cpu_to_be16(7), 1500);
		in_msg l(c.um, 64);
		// There is room for 64 bytes, yet 0 come back: this local error brings no quoted data with
		// it.
		EXPECT_EQ(recv(sk, l, MSG_ERRQUEUE), 0);
		got = l.cmsgs();
		ASSERT_EQ(got.size(), 1u);
		memcpy(&ee, got[0].data.data(), sizeof(ee));
		EXPECT_EQ(ee.ee_errno, (u32)EMSGSIZE);
		EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_LOCAL);
		EXPECT_EQ(ee.ee_info, 1500u);
		memcpy(&off, got[0].data.data() + 16, sizeof(off));
		const struct sockaddr_in zero = {};
		// No host reported the error, so the whole address must be zero, not just its family;
		// stale bytes would otherwise reach the caller.
		EXPECT_EQ(memcmp(&off, &zero, sizeof(off)), 0);
		EXPECT_EQ(l.sin.sin_addr.s_addr, ip("10.0.0.9"));

		// Turning IP_RECVERR off empties the queue and stops local errors.
		ip_local_error(sk, EMSGSIZE, ip("10.0.0.9"), 0, 1500);
		// One entry is left unread on purpose, so that switching the option off has something to
		// discard.
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
		ASSERT_EQ(set_int(sk, IP_RECVERR, 0), 0);
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
		ip_local_error(sk, EMSGSIZE, ip("10.0.0.9"), 0, 1500);
		// With the option off the same call must queue nothing, so the count stays at 0.
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
		close_sock(sk);
	});
}

} // namespace
