// IPv4's control protocols from the wire: a selector byte, then one packet. Selector 2: an
// ARP frame from its Ethernet header on into t1's receive path, whose entries are flushed
// after each input. Selector 0: an
// ICMP message behind a valid IPv4 header from t0's peer (to this host, or to the subnet's
// broadcast address by the next byte's low bit) into ip_rcv, with a raw ICMP socket (its
// filter from the packet's first bytes) and a raw protocol-253 socket open. Selector 1: an
// IPv4 packet from the peer (checksum and length fixed) that draws an ICMP error whose type
// and code come from its first byte. Every message ICMP builds is checked as it leaves: no
// error quotes an ICMP error or an unknown type, no error exceeds 576 bytes, the quoted
// bytes lie inside the packet. Every ICMP message that reaches ICMP is counted in InMsgs,
// and a second run of an input leaves nothing behind.
#include <cstring>
#include <vector>

#include "../../net/core/tests/rtnl_fixture.h"
#include "fuzz_kernel.h"
#include "ipv4_devices.h"

#include <ombri/bottom_half.h>
#include <ombri/etherdevice.h>
#include <ombri/neighbour.h>
#include <ombri/netdev_datapath.h>
#include <ombri/icmp.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/net.h>
#include <ombri/rcupdate.h>
#include <ombri/route.h>
#include <ombri/socket.h>
#include <uapi/ombri/icmp.h>
#include <uapi/ombri/in.h>

namespace {

struct net_device *t0, *t1;
struct socket *raw_icmp, *raw_253;

bool is_error(int type)
{
	return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
	       type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB || (type >= 1 && type <= 2) ||
	       (type >= 6 && type <= 7) || type == 9 || type == 10;
}

void on_message(const struct sk_buff *msg)
{
	int off = skb_transport_offset(msg);
	struct icmphdr h;
	FUZZ_CHECK(skb_copy_bits(msg, off, &h, sizeof(h)) == 0);
	if (!is_error(h.type))
		return;
	long quoted = (long)msg->len - off - 8;
	FUZZ_CHECK_MSG(quoted <= 576 - 28 - 40, "%ld quoted bytes", quoted);
	if (quoted < 20)
		return;
	u8 q[28] = {};
	FUZZ_CHECK(skb_copy_bits(msg, off + 8, q, quoted < 28 ? (int)quoted : 28) == 0);
	unsigned int ihl = (q[0] & 15) * 4u;
	if (q[9] == IPPROTO_ICMP && quoted >= (long)ihl + 1) {
		u8 inner;
		FUZZ_CHECK(skb_copy_bits(msg, off + 8 + (int)ihl, &inner, 1) == 0);
		FUZZ_CHECK_MSG(inner <= NR_ICMP_TYPES && !is_error(inner), "an error about ICMP type %u", inner);
	}
}
struct icmp_test_hook hook = {on_message};

struct sk_buff *ip_packet(const u8 *p, size_t len, u8 proto, __be32 daddr, bool fix)
{
	struct sk_buff *skb = alloc_skb((unsigned int)len + 128, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	u8 *d = (u8 *)skb_put(skb, (unsigned int)len);
	memcpy(d, p, len);
	struct iphdr h;
	memcpy(&h, d, sizeof(h));
	if (fix) {
		h.version = 4;
		h.ihl = 5;
		h.protocol = proto;
		h.frag_off = 0;
		h.ttl = 64;
	}
	h.saddr = cpu_to_be32(0x0a000002);
	h.daddr = daddr;
	h.tot_len = cpu_to_be16((u16)len);
	h.check = 0;
	memcpy(d, &h, sizeof(h));
	unsigned int ihl = h.ihl * 4u;
	if (ihl >= 20 && ihl <= len) {
		std::vector<u32> words(ihl / 4);
		memcpy(words.data(), d, ihl);
		__sum16 sum = ip_fast_csum(words.data(), h.ihl);
		memcpy(d + 10, &sum, 2);
	}
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = t0;
	skb->skb_iif = t0->ifindex;
	return skb;
}

void drain(struct socket *s)
{
	skb_queue_purge(&s->sk->sk_receive_queue);
	skb_queue_purge(&s->sk->sk_error_queue);
}

void feed(const uint8_t *data, size_t size)
{
	u8 sel = data[0] % 3;
	data++;
	size--;
	if (sel == 2) {
		if (size < ETH_HLEN)
			return;
		struct sk_buff *skb = alloc_skb((unsigned int)size + 64, GFP_ATOMIC);
		if (!skb)
			return;
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned int)size), data, size);
		// Always ARP, to this host or broadcast as the frame's destination says.
		memcpy(skb->data + 12, "\x08\x06", 2);
		skb->dev = t1;
		skb->protocol = eth_type_trans(skb, t1);
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		rtnl_lock();
		neigh_ifdown(neigh_table_slots[NEIGH_ARP_TABLE], t1);
		rtnl_unlock();
	} else if (sel == 0) {
		if (size < 2)
			return;
		bool bcast = data[0] & 1;
		u32 filter = 0;
		memcpy(&filter, data, size < sizeof(filter) ? size : sizeof(filter));
		raw_icmp->sk->sk_prot->setsockopt(raw_icmp->sk, SOL_RAW, ICMP_FILTER, sockopt_kernel(&filter), 4);
		// The message behind a 20-byte header.
		std::vector<u8> p(20 + size);
		memcpy(p.data() + 20, data, size);
		struct sk_buff *skb =
			ip_packet(p.data(), p.size(), IPPROTO_ICMP, cpu_to_be32(bcast ? 0x0a0000ff : 0x0a000001), true);
		if (!skb)
			return;
		u64 before = snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INMSGS);
		local_bh_disable();
		rcu_read_lock();
		ip_rcv(skb, t0, nullptr, t0);
		rcu_read_unlock();
		local_bh_enable();
		FUZZ_CHECK(snmp_fold_field(init_net.mib.icmp_statistics, ICMP_MIB_INMSGS) == before + 1);
	} else {
		if (size < 20)
			return;
		int type = data[0] % (NR_ICMP_TYPES + 1), code = data[1] % 16;
		struct sk_buff *skb = ip_packet(data, size, data[9], cpu_to_be32(0x0a000001), false);
		if (!skb)
			return;
		if (ip_route_input_noref(skb, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, ip_hdr(skb)->tos, t0) == 0) {
			local_bh_disable();
			icmp_send(skb, type, code, cpu_to_be32(1400));
			local_bh_enable();
		}
		kfree_skb(skb);
	}
	drain(raw_icmp);
	drain(raw_253);
}

// The first run may leave what a new flow makes once (routes cached in next hops); a leak
// per packet shows in the second.
void one_input(const uint8_t *data, size_t size)
{
	feed(data, size);
	fuzz::heap_watch watch;
	feed(data, size);
	// Routes made for one packet go after a grace period.
	rcu_barrier();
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
		// No resolution: what ICMP sends leaves (and is dropped) at once, never queued.
		rtnl_lock();
		FUZZ_CHECK(dev_change_flags(t0, t0->flags | IFF_NOARP, nullptr) == 0);
		rtnl_unlock();
		t1 = fuzz::ipv4_up("t1", "10.1.0.1");
		FUZZ_CHECK(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw_icmp) == 0);
		FUZZ_CHECK(sock_create_kern(&init_net, AF_INET, SOCK_RAW, 253, &raw_253) == 0);
		__atomic_store_n(&icmp_test_hook, &hook, __ATOMIC_RELEASE);
		// The rate limits would hide most messages from the checks.
		init_net.ipv4.sysctl_icmp_ratemask = 0;
		// A first round of what the paths make once (routes cached in next hops, peers):
		// an echo, a timestamp and an error about a packet, twice each.
		static const u8 echo[] = {0, 8, 0, 0xf7, 0xfe, 0, 1, 0, 0};
		static const u8 stamp[] = {0, 13, 0, 0xee, 0xf7, 0, 1, 0, 1, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0};
		static const u8 error[] = {1, 0x45, 0, 0, 28, 0, 2, 0, 0, 64, 253, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
					   1, 2, 3, 4, 5, 6, 7, 8};
		// ARP: a request for this host, one for a host beyond it, and a gratuitous one.
		static const u8 arp_head[] = {2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 2, 8, 6,
					      0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 2, 10, 1, 0, 2, 0, 0, 0, 0, 0, 0};
		static const u8 targets[][4] = {{10, 1, 0, 1}, {10, 1, 0, 4}, {10, 1, 0, 2}, {192, 0, 2, 1}};
		for (int round = 0; round < 2; round++) {
			feed(echo, sizeof(echo));
			feed(stamp, sizeof(stamp));
			feed(error, sizeof(error));
			for (auto &t : targets) {
				u8 frame[sizeof(arp_head) + 4];
				memcpy(frame, arp_head, sizeof(arp_head));
				memcpy(frame + sizeof(arp_head), t, 4);
				feed(frame, sizeof(frame));
			}
		}
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 4096)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
