// ICMP and raw sockets against scapy: scapy builds the requests (icmp_scapy.py build), they
// arrive through ip_rcv on a device that keeps what it sends, and scapy decodes and checks
// every reply (icmp_scapy.py check). The rules about what no error may answer, the two
// limits on virtual time, the busy control socket, and raw sockets' filter, delivery,
// sending and binding are checked here too.
#include <gtest/gtest.h>

#include "scapy_io.h"
#include "../icmp_internal.h"
#include "../raw_internal.h"
#include "../../../fs/proc/tests/proc_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"

#include <ombri/cred.h>
#include <ombri/icmp.h>
#include <ombri/net.h>
#include <ombri/sched.h>
#include <ombri/socket.h>
#include <ombri/uio.h>


using namespace ip_test;

namespace {

// The static local runs the scapy script once, on the first call, and each later call in the
// process gets the same map. It is handed out as const because the tests share it.
const std::map<std::string, std::vector<u8>> &scapy_packets()
{
	static const auto pk = scapy_io::build("icmp_scapy.py");
	return pk;
}

// Builds a fresh packet from the stored bytes on each call, so one name can be used many times. A
// name that scapy did not build makes at() throw instead of giving an empty packet.
struct sk_buff *pkt(struct net_device *dev, const std::string &name)
{
	return ip_from_bytes(dev, scapy_packets().at(name));
}

// Sums the per-CPU parts of one counter. The counters run on from whatever came before, so callers
// compare the values before and after a step, not absolute numbers.
u64 icmp_stat(int field) { return snmp_fold_field(init_net.mib.icmp_statistics, field); }

struct scapy_check : scapy_io::check {
	scapy_check() : scapy_io::check("icmp_scapy.py") {}
};

// The error a protocol sends about a packet scapy built, as it arrived on dev.
void error_about(struct net_device *dev, const std::string &name, int type = ICMP_DEST_UNREACH,
		 int code = ICMP_PROT_UNREACH, u8 pkt_type = PACKET_HOST, __be32 info = 0)
{
	struct sk_buff *skb = pkt(dev, name);
	// The link-layer type belongs to the packet's arrival, not to its bytes, so it has to be set
	// here, before routing and before icmp_send looks at it.
	skb->pkt_type = pkt_type;
	// icmp_send answers along the route attached to the offending packet and sends nothing for a
	// packet without one, so routing comes first.
	ASSERT_EQ(route_in(skb, dev), 0) << name;
	// Bottom halves are off as they would be on the receive path, since the ICMP code works on
	// this CPU's control socket. icmp_send only quotes the packet; it still belongs to this
	// function and is freed below.
	local_bh_disable();
	icmp_send(skb, type, code, info);
	local_bh_enable();
	kfree_skb(skb);
}

// An offending packet from src to this host, to spread errors over destinations.
void error_from(struct net_device *dev, const char *src)
{
	struct sk_buff *skb = ip_checked(dev, src, "10.0.0.1", 253);
	ASSERT_EQ(route_in(skb, dev), 0);
	local_bh_disable();
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
	local_bh_enable();
	kfree_skb(skb);
}

// The global bucket's random draw fixed for a block.
struct fixed_draw {
	u32 (*saved)(u32);
	// Ignores the bound it is given. With a draw of 1 each error costs the bucket exactly one
	// token, so a test can expect exact counts, such as 50 sent out of 60.
	static u32 one(u32) { return 1; }
	fixed_draw() : saved(icmp_global_draw) { icmp_global_draw = one; }
	~fixed_draw() { icmp_global_draw = saved; }
};

// Owns one raw kernel socket for a scope. If creation fails the failure is recorded and sock stays
// null, which is why the destructor checks it.
struct ksock {
	struct socket *sock = nullptr;
	explicit ksock(int protocol, struct net *net = &init_net)
	{
		EXPECT_EQ(sock_create_kern(net, AF_INET, SOCK_RAW, protocol, &sock), 0);
	}
	~ksock()
	{
		if (sock)
			sock_release(sock);
	}
	int setopt(int level, int name, const void *val, unsigned int len)
	{
		return sock->ops->setsockopt(sock, level, name, sockopt_kernel((void *)val), len);
	}
	// The family is a parameter only so that a test can pass a wrong one; the address is filled in
	// as IPv4 whatever the family says. The result is the byte count or a negative error.
	int send(const void *data, size_t len, const char *dst, u16 family = AF_INET)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = family;
		sin.sin_addr.s_addr = ip(dst);
		struct msghdr msg = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		struct kvec iov = {(void *)data, len};
		return kernel_sendmsg(sock, &msg, &iov, 1, len);
	}
	// The next queued packet, or nothing.
	std::vector<u8> recv()
	{
		std::vector<u8> buf(2048);
		struct msghdr msg = {};
		struct kvec iov = {buf.data(), buf.size()};
		// MSG_DONTWAIT turns an empty queue into a negative result instead of a sleep. Any result
		// of zero or less becomes an empty vector, so callers cannot tell an error from an empty
		// queue.
		int n = kernel_recvmsg(sock, &msg, &iov, 1, buf.size(), MSG_DONTWAIT);
		buf.resize(n > 0 ? (size_t)n : 0);
		return buf;
	}
	int bind(const char *addr)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = ip(addr);
		return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
	}
};

} // namespace

TEST(Icmp, RepliesAndErrorsDecodeInScapy)
{
	run_out([](client &, struct net_device *c0) {
		scapy_check chk;
		fixed_draw draw;
		// Moves virtual time on by a second so that the global bucket is full, whatever earlier
		// tests took from it.
		neigh_test::ticks(HZ);
		for (const char *name : {"echo", "ts4", "big253"}) {
			// The capture lives for one round of the loop, so the frames passed on belong to this
			// request alone.
			capture cap;
			inject(pkt(c0, name));
			chk.add(name, cap.frames);
		}
		// Dropped without an answer, each counting what it should.
		struct {
			const char *name;
			int counter;
		} drops[] = {
			{"ts3", ICMP_MIB_INERRORS},
			{"echo_bcast", ICMP_MIB_INERRORS},
			{"type40", ICMP_MIB_INERRORS},
			{"echo_badsum", ICMP_MIB_CSUMERRORS},
		};
		for (auto &d : drops) {
			capture cap;
			// Two counters are read because a bad checksum must raise both its own counter and the
			// general error counter. For the other rows both names mean the same counter, and the
			// two checks agree.
			u64 before = icmp_stat(d.counter), in_errors = icmp_stat(ICMP_MIB_INERRORS);
			inject(pkt(c0, d.name));
			EXPECT_EQ(icmp_stat(d.counter), before + 1) << d.name;
			EXPECT_EQ(icmp_stat(ICMP_MIB_INERRORS), in_errors + 1) << d.name;
			// The frames go to the checker even here, since the counters alone would not show a
			// reply that was sent all the same.
			chk.add(d.name, cap.frames);
		}
	});
}

TEST(Icmp, NoErrorAnswersWhatItMustNot)
{
	run_out([](client &, struct net_device *c0) {
		fixed_draw draw;
		neigh_test::ticks(HZ);
		recorder rec;
		struct {
			const char *name;
			u8 pkt_type;
			size_t sent;
		} cases[] = {
			{"about_253", PACKET_HOST, 1},		 {"about_echo", PACKET_HOST, 1},
			{"never_icmp_error", PACKET_HOST, 0},	 {"never_icmp_type40", PACKET_HOST, 0},
			{"never_fragment", PACKET_HOST, 0},	 {"never_bcast", PACKET_HOST, 0},
			{"never_llbcast", PACKET_BROADCAST, 0},
		};
		for (auto &c : cases) {
			// The recorder keeps everything sent during the test, so each case counts only what it
			// added.
			size_t before = rec.icmp.size();
			error_about(c0, c.name, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, c.pkt_type);
			EXPECT_EQ(rec.icmp.size() - before, c.sent) << c.name;
		}
		// Informational messages are not errors: a reply may quote an ICMP error.
		size_t before = rec.icmp.size();
		error_about(c0, "never_icmp_error", ICMP_ECHOREPLY, 0);
		EXPECT_EQ(rec.icmp.size() - before, 1u);
	});
}

TEST(Icmp, GlobalBucketAndExemptTypes)
{
	run_out([](client &, struct net_device *c0) {
		fixed_draw draw;
		recorder rec;
		neigh_test::ticks(HZ);
		char src[32];
		int next = 10;
		auto errors = [&](int n) {
			size_t before = rec.icmp.size();
			for (int i = 0; i < n; i++) {
				snprintf(src, sizeof(src), "10.0.%d.%d", 0, next++ % 240 + 10);
				error_from(c0, src);
			}
			return rec.icmp.size() - before;
		};
		EXPECT_EQ(errors(60), 50u) << "a second idle fills the burst of 50";
		neigh_test::ticks(4);
		EXPECT_EQ(errors(5), 0u) << "no tokens before 5 ticks";
		// The five refused tries at 4 ticks must not restart the wait: one more tick pays for all
		// 5, at 4 tokens a tick, so 20 of the 30 errors leave.
		neigh_test::ticks(1);
		EXPECT_EQ(errors(30), 20u) << "5 ticks bring 20";
		// The bucket is empty: fragmentation needed and echo replies still leave.
		size_t before = rec.icmp.size();
		error_about(c0, "about_253", ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, PACKET_HOST, cpu_to_be32(1400));
		inject(pkt(c0, "echo"));
		// An assertion that ends the test, because the lines below index both new records.
		ASSERT_EQ(rec.icmp.size(), before + 2);
		EXPECT_EQ(rec.icmp[before].code, ICMP_FRAG_NEEDED);
		EXPECT_EQ(be32_to_cpu(rec.icmp[before].info), 1400u);
		EXPECT_EQ(rec.icmp[before + 1].type, ICMP_ECHOREPLY);
		neigh_test::ticks(4);
		EXPECT_EQ(errors(1), 0u) << "none until 5 ticks after the last refill";
	});
}

TEST(Icmp, PerDestinationLimitButNotOverLoopback)
{
	run_out([](client &c, struct net_device *c0) {
		struct net_device *lo = init_net.loopback_dev;
		rtnl_lock();
		// Loopback may already be up, and may already have its address, from an earlier test; both
		// are accepted. The flags are read and changed under one hold of the RTNL lock.
		if (!(lo->flags & IFF_UP))
			EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
		rtnl_unlock();
		int added = add_addr(c, lo, "127.0.0.1", 8);
		EXPECT_TRUE(added == 0 || added == -EEXIST) << added;
		fixed_draw draw;
		recorder rec;
		neigh_test::ticks(HZ);
		// Sends n errors about packets from one source, so all of them count against the same
		// destination. Returns how many really left.
		auto errors = [&](const char *src, struct net_device *dev, int n, const char *dst = "10.0.0.1") {
			size_t before = rec.icmp.size();
			for (int i = 0; i < n; i++) {
				struct sk_buff *skb = ip_checked(dev, src, dst, 253);
				int err = 0;
				if (dev->flags & IFF_LOOPBACK) {
					// Looped back: it carries the route it was sent on.
					struct rtable *rt = route_out(dst);
					if (IS_ERR(rt)) {
						ADD_FAILURE() << PTR_ERR(rt);
						kfree_skb(skb);
						continue;
					}
					// The route's reference passes to the packet here, and kfree_skb below drops
					// it with the packet.
					skb_dst_set(skb, &rt->dst);
				} else {
					err = route_in(skb, dev);
				}
				EXPECT_EQ(err, 0) << src;
				if (err == 0) {
					local_bh_disable();
					icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
					local_bh_enable();
				}
				kfree_skb(skb);
			}
			return rec.icmp.size() - before;
		};
		// Ten errors are far below the global burst of 50, so the cut to 6 comes from the limit
		// for this one destination.
		EXPECT_EQ(errors("10.0.0.77", c0, 10), 6u);
		neigh_test::ticks(249);
		// One tick short of 250 buys nothing. The refused try does not lose the time already saved
		// up, since a single further tick is enough for the next error.
		EXPECT_EQ(errors("10.0.0.77", c0, 1), 0u);
		neigh_test::ticks(1);
		EXPECT_EQ(errors("10.0.0.77", c0, 1), 1u);
		neigh_test::ticks(HZ);
		// Twenty is above the burst of 6 for one destination but below the global 50, so only the
		// per-destination limit could have cut it.
		EXPECT_EQ(errors("127.0.0.1", init_net.loopback_dev, 20, "127.0.0.1"), 20u) << "loopback is never limited";
	});
}

TEST(Icmp, BogusErrorToABroadcastIsLoggedAndBusySocketDrops)
{
	run_out([](client &, struct net_device *c0) {
		neigh_test::ticks(HZ);
		// With the switch at 0 the bogus error is logged, and at 1 the same packet must pass in
		// silence. Both halves are needed to show that the switch decides.
		init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = 0;
		std::string log = vfs_test::captured([&] { inject(pkt(c0, "bogus")); });
		EXPECT_NE(log.find("icmp: 10.0.0.2 sent an invalid ICMP type 3, code 3 error to a broadcast: "
				   "10.0.0.255 on c0"),
			  std::string::npos)
			<< log;
		init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
		EXPECT_EQ(vfs_test::captured([&] { inject(pkt(c0, "bogus")); }).find("invalid ICMP"), std::string::npos);

		// An error raised while this CPU's control socket sends is dropped.
		recorder rec;
		struct sock *sk = *this_cpu_ptr(init_net.ipv4.icmp_sk);
		// Holding this lock is what a send in progress on this CPU looks like. icmp_send has to
		// give up when it cannot take the lock; waiting for it here would never end.
		spin_lock(&sk->sk_lock.slock);
		error_about(c0, "about_253");
		spin_unlock(&sk->sk_lock.slock);
		EXPECT_TRUE(rec.icmp.empty());
		// The same packet is answered once the lock is free, which shows that the lock caused the
		// silence above.
		error_about(c0, "about_253");
		EXPECT_EQ(rec.icmp.size(), 1u);
	});
}

TEST(RawSocket, FilterDeliveryAndProtocolUnreachable)
{
	run_out([](client &, struct net_device *c0) {
		neigh_test::ticks(HZ);
		{
			ksock s(IPPROTO_ICMP);
			// A set bit hides that ICMP type: echo is type 8, so the mask is 256. The mask has 32
			// bits, so type 40 lies outside it and cannot be hidden.
			struct icmp_filter f = {1u << ICMP_ECHO};
			ASSERT_EQ(s.setopt(SOL_RAW, ICMP_FILTER, &f, sizeof(f)), 0);
			for (const char *name : {"echo", "echoreply", "type40"})
				inject(pkt(c0, name));
			std::vector<u8> a = s.recv(), b = s.recv(), c = s.recv();
			// Byte 20 is the first one after a 20-byte IPv4 header, the ICMP type, so at least 21
			// bytes must be there before it is read.
			ASSERT_GE(a.size(), 21u);
			ASSERT_GE(b.size(), 21u);
			EXPECT_EQ(a[0], 0x45) << "raw sockets read the IPv4 header";
			EXPECT_EQ(a[20], ICMP_ECHOREPLY);
			EXPECT_EQ(b[20], 40);
			EXPECT_TRUE(c.empty()) << "the echo request is hidden";
			// This socket also supplies the second line looked for in /proc/net/raw below, where
			// 253 shows as port 00FD. It has to stay open until that file is read.
			ksock other(253);
			EXPECT_EQ(other.setopt(SOL_RAW, ICMP_FILTER, &f, sizeof(f)), -EOPNOTSUPP);
			// /proc/net/raw: the protocol as the local port, in chains 1 and 253.
			proc_test::proc_mount pm;
			std::string raw = pm.read("net/raw");
			EXPECT_EQ(raw.rfind("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when", 0), 0u) << raw;
			EXPECT_NE(raw.find("   1: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "),
				  std::string::npos)
				<< raw;
			EXPECT_NE(raw.find(" 253: 00000000:00FD 00000000:0000 07 "), std::string::npos) << raw;
		}
		// Both raw sockets are closed by now. With the one for protocol 253 still open, the packet
		// would have a taker and no error would be sent.
		recorder rec;
		inject(pkt(c0, "plain253"));
		ASSERT_EQ(rec.icmp.size(), 1u);
		EXPECT_EQ(rec.icmp[0].type, ICMP_DEST_UNREACH);
		EXPECT_EQ(rec.icmp[0].code, ICMP_PROT_UNREACH);
		ksock s(253);
		inject(pkt(c0, "plain253"));
		EXPECT_EQ(rec.icmp.size(), 1u) << "a raw socket for 253 takes it";
		// The socket gets the whole datagram, IPv4 header included, byte for byte as scapy built
		// it.
		EXPECT_EQ(s.recv(), scapy_packets().at("plain253"));
	});
}

TEST(RawSocket, SendingAndBinding)
{
	run_out([](client &, struct net_device *c0) {
		scapy_check chk;
		ksock s(253);
		u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
		std::string expect = std::string("raw_sendmsg: ") + current->comm + " forgot to set AF_INET. Fix it!";
		// The send fails both times but the message appears only on the first, so this relies on
		// no earlier send in the same boot having used a wrong family.
		std::string first = vfs_test::captured([&] { EXPECT_EQ(s.send(data, 8, "10.0.0.2", AF_INET6), -EAFNOSUPPORT); });
		EXPECT_NE(first.find(expect), std::string::npos) << first;
		std::string second = vfs_test::captured([&] { EXPECT_EQ(s.send(data, 8, "10.0.0.2", AF_INET6), -EAFNOSUPPORT); });
		EXPECT_EQ(second.find("forgot"), std::string::npos) << "once per boot";
		{
			capture cap;
			EXPECT_EQ(s.send(data, 8, "10.0.0.2", AF_UNSPEC), 8) << "family 0 is taken as AF_INET";
			ASSERT_EQ(cap.frames.size(), 1u);
			EXPECT_EQ(cap.frames[0].ip().protocol, 253);
			EXPECT_EQ(cap.frames[0].payload(), std::vector<u8>(data, data + 8));
		}
		// IP_HDRINCL: the caller's header, with a zero source filled and identifier chosen.
		ksock h(IPPROTO_RAW);
		// The low half of 0x4f is a header length of 15 words, 60 bytes, which is more than the 40
		// bytes passed.
		u8 bad[40] = {0x4f};
		EXPECT_EQ(h.send(bad, sizeof(bad), "10.0.0.2"), -EINVAL) << "IHL 15 over 40 bytes";
		for (bool df : {false, true}) {
			// A 20-byte header and 8 bytes of data: total length 28, TTL 64, protocol 253.
			// Identifier, checksum and source are left at zero for the kernel to fill in. 0x40 in
			// byte 6 is the don't-fragment flag.
			u8 p[28] = {0x45, 0, 0, 28, 0, 0, (u8)(df ? 0x40 : 0), 0, 64, 253};
			memcpy(p + 16, "\x0a\x00\x00\x02", 4);
			capture cap;
			EXPECT_EQ(h.send(p, sizeof(p), "10.0.0.2"), (int)sizeof(p));
			chk.add(df ? "hdrincl_df" : "hdrincl_nodf", cap.frames);
		}
		// No interface here has this address, so the bind is refused, unlike the subnet's
		// broadcast address on the next line.
		EXPECT_EQ(s.bind("192.0.2.99"), -EADDRNOTAVAIL);
		EXPECT_EQ(s.bind("10.0.0.255"), 0) << "a broadcast address binds";
		ksock b(253);
		EXPECT_EQ(b.bind("10.0.0.1"), 0);
	});
}

namespace {

// Owns one ping socket. Creation may be refused by the group range, so the error is kept for the
// test to check. Unless err is 0, sock is null and none of the other methods may be called.
struct ping_sock {
	struct socket *sock = nullptr;
	int err;
	ping_sock() { err = sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &sock); }
	~ping_sock()
	{
		if (sock)
			sock_release(sock);
	}
	u16 ident() const { return inet_sk(sock->sk)->inet_num; }
	// A ping socket has no port; its ICMP identifier travels in the port field of the address, in
	// network order.
	int bind(u16 id)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = cpu_to_be16(id);
		return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
	}
	int send(const std::vector<u8> &data, const char *dst = "10.0.0.2")
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = ip(dst);
		struct msghdr msg = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		struct kvec iov = {(void *)data.data(), data.size()};
		return kernel_sendmsg(sock, &msg, &iov, 1, data.size());
	}
};

// Sets the groups of the first namespace that may open ping sockets. A low end above the high end,
// as in (1, 0), admits nobody. The namespace outlives a test, so tests that widen the range put
// (1, 0) back at the end.
void set_range(u32 low, u32 high)
{
	init_net.ipv4.ping_group_range.range[0] = KGIDT_INIT(low);
	init_net.ipv4.ping_group_range.range[1] = KGIDT_INIT(high);
}

// An 8-byte ICMP header and then data bytes of 0x61. Identifier and sequence are big-endian:
// sequence 0x0102 gives bytes 1 and 2. The checksum stays zero, so a message that is to be
// received needs it filled in first.
std::vector<u8> echo_request(u16 id, u16 seq, size_t data, u8 type = ICMP_ECHO)
{
	std::vector<u8> m(8 + data, 0x61);
	m[0] = type;
	m[1] = 0;
	m[2] = m[3] = 0;
	m[4] = (u8)(id >> 8);
	m[5] = (u8)id;
	m[6] = (u8)(seq >> 8);
	m[7] = (u8)seq;
	return m;
}

} // namespace

TEST(PingSocket, GroupRangeIdentifiersAndBinds)
{
	run_out([](client &, struct net_device *) {
		{
			ping_sock p;
			EXPECT_EQ(p.err, -EACCES) << "the default range (1, 0) admits nobody, root included";
		}
		set_range(100, 200);
		{
			ping_sock p;
			EXPECT_EQ(p.err, -EACCES);
		}
		struct group_info *gi = groups_alloc(1);
		gi->gid[0] = KGIDT_INIT(150);
		ASSERT_EQ(set_current_groups(gi), 0);
		// The credentials hold their own reference to the list, so the one from groups_alloc is
		// dropped here.
		put_group_info(gi);
		{
			ping_sock p;
			EXPECT_EQ(p.err, 0) << "a supplementary group inside the range admits";
		}
		// An empty list takes the extra group away again, so the sockets below are admitted by the
		// wide range alone.
		gi = groups_alloc(0);
		ASSERT_EQ(set_current_groups(gi), 0);
		put_group_info(gi);
		set_range(0, 2147483647);
		ping_sock a, b, c, d;
		ASSERT_EQ(a.err, 0);
		EXPECT_EQ(a.send(echo_request(0, 1, 8)), 16) << "the first send binds an identifier";
		EXPECT_NE(a.ident(), 0);
		EXPECT_EQ(b.send(echo_request(0, 1, 8)), 16);
		EXPECT_EQ(b.ident(), (u16)(a.ident() + 1 ? a.ident() + 1 : 1)) << "identifiers follow the last one";
		// The switch entry makes them reuse addresses; without it, the second bind is refused.
		c.sock->sk->sk_reuse = 0;
		d.sock->sk->sk_reuse = 0;
		EXPECT_EQ(c.bind(4242), 0);
		EXPECT_EQ(d.bind(4242), -EADDRINUSE);
		// Socket c was bound while its flag was 0, yet d may now join it: the flags count as they
		// stand when the second bind is made, and both must be set.
		c.sock->sk->sk_reuse = 1;
		d.sock->sk->sk_reuse = 1;
		EXPECT_EQ(d.bind(4242), 0) << "both reuse";
		proc_test::proc_mount pm;
		std::string icmp = pm.read("net/icmp");
		// 1092 is 4242 in hexadecimal, the identifier c and d are bound to, shown as the local
		// port.
		EXPECT_NE(icmp.find(":1092 00000000:0000 07 "), std::string::npos) << icmp;
		EXPECT_EQ(icmp.size() % 128, 0u) << "lines of 127 characters and a newline";
		set_range(1, 0);
	});
}

TEST(PingSocket, SendReceiveAndErrors)
{
	run_out([](client &, struct net_device *c0) {
		neigh_test::ticks(HZ);
		set_range(0, 2147483647);
		ping_sock p;
		ASSERT_EQ(p.err, 0);
		ASSERT_EQ(p.bind(777), 0);
		// 65536 is one more than the largest length an IPv4 packet can state. The next line is one
		// byte short of the 8-byte ICMP header, and the one after has a type other than echo.
		EXPECT_EQ(p.send(std::vector<u8>(65536)), -EMSGSIZE);
		EXPECT_EQ(p.send(std::vector<u8>(7)), -EINVAL);
		EXPECT_EQ(p.send(echo_request(1, 1, 8, ICMP_TIMESTAMP)), -EINVAL);
		{
			capture cap;
			EXPECT_EQ(p.send(echo_request(0x9999, 0x0102, 16)), 24);
			ASSERT_EQ(cap.frames.size(), 1u);
			std::vector<u8> icmp = cap.frames[0].payload();
			ASSERT_EQ(icmp.size(), 24u);
			EXPECT_EQ(icmp[4] << 8 | icmp[5], 777) << "the socket's identifier replaces the user's";
			EXPECT_EQ(icmp[6] << 8 | icmp[7], 0x0102) << "the sequence is kept";
			// Summing a message together with its own correct checksum folds to zero, so no
			// separate expected value is needed.
			EXPECT_EQ(csum_fold(csum_partial(icmp.data(), (int)icmp.size(), 0)), 0) << "a valid checksum";
		}
		// The reply carrying its identifier reaches it.
		std::vector<u8> reply = echo_request(777, 0x0102, 16, ICMP_ECHOREPLY);
		// Computed while the checksum field is still zero. The result is already in wire order, so
		// its bytes are copied in without a swap.
		__sum16 sum = csum_fold(csum_partial(reply.data(), (int)reply.size(), 0));
		memcpy(&reply[2], &sum, 2);
		struct sk_buff *skb = ip_checked(c0, "10.0.0.2", "10.0.0.1", IPPROTO_ICMP, 0, reply);
		inject(skb);
		std::vector<u8> buf(64);
		struct msghdr msg = {};
		struct kvec iov = {buf.data(), buf.size()};
		// 24 is the 8-byte ICMP header plus 16 bytes of data: unlike a raw socket, a ping socket
		// does not hand over the IPv4 header, so byte 0 is the ICMP type.
		EXPECT_EQ(kernel_recvmsg(p.sock, &msg, &iov, 1, buf.size(), MSG_DONTWAIT), 24);
		EXPECT_EQ(buf[0], ICMP_ECHOREPLY);
		// Fragmentation needed under "don't" teaches the route and reports nothing.
		inet_sk(p.sock->sk)->pmtudisc = IP_PMTUDISC_DONT;
		inet_sk(p.sock->sk)->recverr = 0;
		std::vector<u8> quoted(28);
		quoted[0] = 0x45;
		quoted[3] = 44;
		quoted[8] = 64;
		quoted[9] = IPPROTO_ICMP;
		memcpy(&quoted[12], "\x0a\x00\x00\x01", 4);
		memcpy(&quoted[16], "\x0a\x00\x00\x02", 4);
		std::vector<u8> req = echo_request(777, 1, 0);
		memcpy(&quoted[20], req.data(), 8);
		std::vector<u8> err(8);
		err[0] = ICMP_DEST_UNREACH;
		err[1] = ICMP_FRAG_NEEDED;
		// The next-hop MTU sits in bytes 6 and 7, high byte first: 1400 is 5 * 256 + 120.
		err[6] = 1400 >> 8;
		err[7] = 1400 & 0xff;
		err.insert(err.end(), quoted.begin(), quoted.end());
		// The checksum covers the quoted packet too, so it is taken only after the quote has been
		// appended.
		sum = csum_fold(csum_partial(err.data(), (int)err.size(), 0));
		memcpy(&err[2], &sum, 2);
		inject(ip_checked(c0, "10.0.0.2", "10.0.0.1", IPPROTO_ICMP, 0, err));
		// An error could reach the user by either of two ways, the socket's pending error or its
		// error queue, so both must be empty.
		EXPECT_EQ(p.sock->sk->sk_err, 0);
		EXPECT_TRUE(skb_queue_empty(&p.sock->sk->sk_error_queue));
		set_range(1, 0);
	});
}

// Two namespaces whose identifiers share a bucket each bind the same identifier, and the
// automatic choice does not skip what the other namespace holds.
TEST(PingSocket, AnotherNamespaceNeverMakesAnIdentifierBusy)
{
	run_out([](client &, struct net_device *) {
		struct net *net = net_test::new_net("ping");
		ASSERT_FALSE(IS_ERR(net));
		// Without equal values the two sockets could land in different buckets, and the bind below
		// would succeed without the namespaces ever being compared.
		net->hash_mix = init_net.hash_mix; // the same buckets as the first namespace
		set_range(0, 2147483647);
		net->ipv4.ping_group_range.range[0] = KGIDT_INIT(0);
		net->ipv4.ping_group_range.range[1] = KGIDT_INIT(2147483647);
		{
			ping_sock a;
			struct socket *other = nullptr;
			ASSERT_EQ(sock_create_kern(net, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &other), 0);
			// Address reuse is off on both sockets, so only the difference in namespace can let
			// the second bind through.
			a.sock->sk->sk_reuse = 0;
			other->sk->sk_reuse = 0;
			ASSERT_EQ(a.bind(5151), 0);
			struct sockaddr_in sin = {};
			sin.sin_family = AF_INET;
			sin.sin_port = cpu_to_be16(5151);
			EXPECT_EQ(kernel_bind(other, (struct sockaddr *)&sin, sizeof(sin)), 0);
			// The socket lives in the second namespace, so it is released before put_net gives
			// that namespace up.
			sock_release(other);
		}
		set_range(1, 0);
		put_net(net);
	});
}
