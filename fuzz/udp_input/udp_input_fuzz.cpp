// UDP and UDP-Lite datagrams from the wire, and ICMP errors quoting them. Each input is a run
// of records: a control byte, a two-byte length and that many bytes from the UDP header on.
// The control byte picks UDP or UDP-Lite, the destination (10.0.0.1, the subnet's broadcast,
// the limited broadcast, an address not ours), whether the length field and the checksum are
// made right, and whether the record goes up through ip_rcv or is handed to the error handler
// as the datagram an ICMP error quotes (type and code from the payload's first bytes).
// Sockets made afresh for each input listen on ports 53 to 57: bound to the address and to
// the wildcard, connected, a reuseport pair, a UDP-Lite one with a coverage floor, one with
// UDP_GRO, and an encapsulation socket whose hook consumes, passes on or resubmits by the
// payload's first byte. No byte outside a record is read, every unicast datagram ends under
// exactly one counter, and once the sockets are read and closed the UDP pool and the heap
// are where they started.
#include <cstring>
#include <vector>

#include "../../net/core/tests/rtnl_fixture.h"
#include "fuzz_kernel.h"
#include "ipv4_devices.h"

#include <ombri/af_inet.h>
#include <ombri/bottom_half.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/protocol.h>
#include <ombri/udp.h>
#include <uapi/ombri/icmp.h>

namespace {

struct net_device *t0;

int take(struct sk_buff *skb)
{
	consume_skb(skb);
	return 0;
}
struct net_protocol resubmitted = {.handler = take, .netns_ok = 1};

// The test encapsulation: first payload byte 0 consumes, 1 resubmits as protocol 253,
// anything else hands the datagram back to the socket's queue.
int test_encap_rcv(struct sock *, struct sk_buff *skb)
{
	u8 first = 2;
	if (skb->len > sizeof(struct udphdr))
		skb_copy_bits(skb, sizeof(struct udphdr), &first, 1);
	if (first == 0) {
		consume_skb(skb);
		return 0;
	}
	if (first == 1) {
		__skb_pull(skb, sizeof(struct udphdr));
		return -253;
	}
	return 1;
}

u64 udp_sum(bool lite, int field)
{
	return snmp_fold_field(lite ? init_net.mib.udplite_statistics : init_net.mib.udp_statistics, field);
}
u64 ends(bool lite)
{
	return udp_sum(lite, UDP_MIB_INDATAGRAMS) + udp_sum(lite, UDP_MIB_INERRORS) + udp_sum(lite, UDP_MIB_NOPORTS) +
	       udp_sum(lite, UDP_MIB_IGNOREDMULTI);
}

struct sockets {
	std::vector<struct socket *> all;
	struct socket *make(int protocol, const char *addr, u16 port, bool reuse = false, bool reuseport = false)
	{
		struct socket *sock = nullptr;
		FUZZ_CHECK(__sock_create(&init_net, AF_INET, SOCK_DGRAM, protocol, &sock, 1) == 0);
		int one = 1;
		if (reuse)
			FUZZ_CHECK(sock_setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, sockopt_kernel(&one), 4) == 0);
		if (reuseport)
			FUZZ_CHECK(sock_setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, sockopt_kernel(&one), 4) == 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		unsigned x, y, z, w;
		sscanf(addr, "%u.%u.%u.%u", &x, &y, &z, &w);
		a.sin_addr.s_addr = cpu_to_be32(x << 24 | y << 16 | z << 8 | w);
		a.sin_port = cpu_to_be16(port);
		FUZZ_CHECK(sock->ops->bind(sock, (struct sockaddr *)&a, sizeof(a)) == 0);
		all.push_back(sock);
		return sock;
	}
	sockets()
	{
		make(IPPROTO_UDP, "10.0.0.1", 53, true);
		make(IPPROTO_UDP, "0.0.0.0", 53, true);
		struct socket *conn = make(IPPROTO_UDP, "0.0.0.0", 54);
		struct sockaddr_in peer = {};
		peer.sin_family = AF_INET;
		peer.sin_addr.s_addr = cpu_to_be32(0x0a000002);
		peer.sin_port = cpu_to_be16(5000);
		FUZZ_CHECK(conn->ops->connect(conn, (struct sockaddr *)&peer, sizeof(peer), 0) == 0);
		make(IPPROTO_UDP, "0.0.0.0", 55, false, true);
		make(IPPROTO_UDP, "0.0.0.0", 55, false, true);
		struct socket *lite = make(IPPROTO_UDPLITE, "0.0.0.0", 53);
		int cov = 20;
		FUZZ_CHECK(lite->ops->setsockopt(lite, SOL_UDPLITE, UDPLITE_RECV_CSCOV, sockopt_kernel(&cov), 4) == 0);
		struct socket *gro = make(IPPROTO_UDP, "0.0.0.0", 56);
		int one = 1;
		FUZZ_CHECK(gro->ops->setsockopt(gro, SOL_UDP, UDP_GRO, sockopt_kernel(&one), 4) == 0);
		struct socket *encap = make(IPPROTO_UDP, "0.0.0.0", 57);
		int l2tp = UDP_ENCAP_L2TPINUDP;
		FUZZ_CHECK(encap->ops->setsockopt(encap, SOL_UDP, UDP_ENCAP, sockopt_kernel(&l2tp), 4) == 0);
		udp_sk(encap->sk)->encap_rcv = test_encap_rcv;
	}
	// Reads every queued datagram, each counted as it is read.
	void drain()
	{
		std::vector<u8> buf(70000);
		for (struct socket *sock : all) {
			for (;;) {
				struct kvec vec = {buf.data(), buf.size()};
				struct msghdr msg = {};
				iov_iter_kvec(&msg.msg_iter, READ, &vec, 1, buf.size());
				if (sock->ops->recvmsg(sock, &msg, buf.size(), MSG_DONTWAIT) < 0)
					break;
			}
		}
	}
	~sockets()
	{
		for (struct socket *sock : all)
			sock_release(sock);
	}
};

struct sk_buff *build(u8 ctl, const u8 *p, size_t len)
{
	static const u32 dsts[] = {0x0a000001, 0x0a0000ff, 0xffffffff, 0x0a000063};
	bool lite = ctl & 0x01;
	struct sk_buff *skb = alloc_skb((unsigned int)len + 128, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	struct iphdr h = {};
	h.version = 4;
	h.ihl = 5;
	h.ttl = 64;
	h.protocol = lite ? IPPROTO_UDPLITE : IPPROTO_UDP;
	h.tot_len = cpu_to_be16((u16)(20 + len));
	h.saddr = cpu_to_be32(0x0a000002);
	h.daddr = cpu_to_be32(dsts[(ctl >> 1) & 3]);
	h.check = ip_fast_csum(&h, 5);
	memcpy(skb_put(skb, 20), &h, 20);
	u8 *d = (u8 *)skb_put(skb, (unsigned int)len);
	memcpy(d, p, len);
	if (len >= 8) {
		if (ctl & 0x08) {
			u16 ulen = cpu_to_be16((u16)len);
			memcpy(d + 4, &ulen, 2);
		}
		if (ctl & 0x10) {
			memset(d + 6, 0, 2);
			u16 cov = be16_to_cpu(*(__be16 *)(d + 4));
			size_t covered = lite ? (cov && cov <= len ? cov : len) : len;
			__wsum sum = csum_partial(d, (int)covered, 0);
			__sum16 check = csum_tcpudp_magic(h.saddr, h.daddr, (u32)len, h.protocol, sum);
			if (!check)
				check = CSUM_MANGLED_0;
			memcpy(d + 6, &check, 2);
		}
	}
	skb_set_transport_header(skb, 20);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = t0;
	skb->skb_iif = t0->ifindex;
	return skb;
}

// An ICMP error about a datagram 10.0.0.1 sent to 10.0.0.2: the record is its UDP part.
void icmp_error(u8 ctl, const u8 *p, size_t len)
{
	struct sk_buff *skb = alloc_skb((unsigned int)len + 128, GFP_ATOMIC);
	if (!skb)
		return;
	skb_reserve(skb, 64);
	skb_reset_transport_header(skb);
	struct icmphdr *ih = (struct icmphdr *)skb_put_zero(skb, sizeof(*ih));
	static const u8 types[] = {ICMP_DEST_UNREACH, ICMP_TIME_EXCEEDED, ICMP_PARAMETERPROB, 4, ICMP_REDIRECT};
	ih->type = types[(len ? p[0] : 0) % 5];
	ih->code = len > 1 ? p[1] % 20 : 3;
	skb_pull(skb, sizeof(*ih));
	skb_reset_network_header(skb);
	struct iphdr h = {};
	h.version = 4;
	h.ihl = 5;
	h.protocol = (ctl & 1) ? IPPROTO_UDPLITE : IPPROTO_UDP;
	h.saddr = cpu_to_be32(0x0a000001);
	h.daddr = cpu_to_be32(0x0a000002);
	h.tot_len = cpu_to_be16((u16)(20 + len));
	memcpy(skb_put(skb, 20), &h, 20);
	// ICMP makes sure the quoted transport header's first 8 bytes are there.
	std::vector<u8> quoted(p, p + len);
	if (quoted.size() < 8)
		quoted.resize(8, 0);
	memcpy(skb_put(skb, (unsigned int)quoted.size()), quoted.data(), quoted.size());
	skb->dev = t0;
	skb->protocol = cpu_to_be16(ETH_P_IP);
	local_bh_disable();
	rcu_read_lock();
	if (ctl & 1)
		udplite_icmp_err(skb, 1400);
	else
		udp_err(skb, 1400);
	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
}

void one_input(const uint8_t *data, size_t size)
{
	fuzz::heap_watch watch;
	long pool = atomic_long_read(&udp_memory_allocated);
	{
		sockets socks;
		u64 before[2] = {ends(false), ends(true)};
		u64 unicast[2] = {0, 0};
		bool broadcast = false;
		while (size >= 3) {
			u8 ctl = data[0];
			size_t len = ((size_t)data[1] << 8 | data[2]) % 4096;
			data += 3;
			size -= 3;
			if (len > size)
				len = size;
			if (ctl & 0x80) {
				icmp_error(ctl, data, len);
			} else {
				struct sk_buff *skb = build(ctl, data, len);
				if (skb) {
					unsigned int dst = (ctl >> 1) & 3;
					if (dst == 1 || dst == 2)
						broadcast = true;
					else if (dst == 0)
						unicast[ctl & 1]++;
					local_bh_disable();
					rcu_read_lock();
					ip_rcv(skb, t0, nullptr, t0);
					rcu_read_unlock();
					local_bh_enable();
				}
			}
			data += len;
			size -= len;
		}
		socks.drain();
		// A broadcast reaches every socket on its port, each copy counted on its own.
		if (!broadcast)
			for (int lite = 0; lite < 2; lite++)
				FUZZ_CHECK_MSG(ends(lite) - before[lite] == unicast[lite], "%s: %llu datagrams, %llu ends",
					       lite ? "UDP-Lite" : "UDP", (unsigned long long)unicast[lite],
					       (unsigned long long)(ends(lite) - before[lite]));
	}
	rcu_barrier();
	FUZZ_CHECK_MSG(atomic_long_read(&udp_memory_allocated) == pool, "pool %ld, was %ld",
		       atomic_long_read(&udp_memory_allocated), pool);
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	nl_test::machine_up();
	vfs_test::run_in_task([] {
		t0 = fuzz::ipv4_up("t0", "10.0.0.1");
		FUZZ_CHECK(inet_add_protocol(&resubmitted, 253) == 0);
		// A first round of what the path makes once (the routes cached in next hops).
		static const u8 warm[] = {0x13, 0x88, 0, 53, 0, 12, 0, 0, 1, 2, 3, 4};
		for (u8 ctl : {0x18, 0x1a, 0x1c, 0x1e}) {
			struct sk_buff *skb = build(ctl, warm, sizeof(warm));
			local_bh_disable();
			rcu_read_lock();
			ip_rcv(skb, t0, nullptr, t0);
			rcu_read_unlock();
			local_bh_enable();
		}
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 16384)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
