// Benchmark under QEMU, one run: a 65,535-byte datagram received as the 45 fragments of a
// 1500-byte link (44 of 1480 payload bytes and one of 395) and reassembled, against the same
// bytes received as one packet, both through ip_rcv on "lo" to the same counting handler.
//   tools/qemu-run --image build/image/Image-test --ktest ip_defrag_bench --smp 1
#include <ombri/atomic.h>
#include <ombri/bottom_half.h>
#include <ombri/inetdevice.h>
#include <ombri/ip.h>
#include <ombri/ktest.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/protocol.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/skbuff.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/sockios.h>

namespace {

constexpr u8 kProto = 251;
constexpr unsigned int kPayload = 65535 - 20, kPiece = 1480, kRounds = 200;

atomic_t received;
atomic_t wrong_length;

int count(struct sk_buff *skb)
{
	if (skb->len != kPayload)
		atomic_inc(&wrong_length);
	atomic_inc(&received);
	consume_skb(skb);
	return 0;
}

const struct net_protocol counter = {.handler = count, .netns_ok = 1};

u8 bytes[kPayload];

// One IPv4 packet from 10.9.0.2 to 10.9.0.1 (an address of "lo" here) holding bytes [off, off + len) of the datagram.
struct sk_buff *packet(u16 id, unsigned int off, unsigned int len, bool more)
{
	struct sk_buff *skb = alloc_skb(64 + 20 + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	struct iphdr *iph = (struct iphdr *)skb_put_zero(skb, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = kProto;
	iph->tot_len = cpu_to_be16((u16)(20 + len));
	iph->id = cpu_to_be16(id);
	iph->frag_off = cpu_to_be16((u16)((off / 8) | (more ? IP_MF : 0)));
	iph->saddr = cpu_to_be32(0x0a090002);
	iph->daddr = cpu_to_be32(0x0a090001);
	ip_send_check(iph);
	memcpy(skb_put(skb, len), bytes + off, len);
	skb->protocol = cpu_to_be16(ETH_P_IP);
	skb->dev = init_net.loopback_dev;
	skb->skb_iif = skb->dev->ifindex;
	return skb;
}

void receive(struct sk_buff *skb)
{
	local_bh_disable();
	rcu_read_lock();
	ip_rcv(skb, skb->dev, nullptr, skb->dev);
	rcu_read_unlock();
	local_bh_enable();
}

// kRounds datagrams, each as fragments or whole: the time in nanoseconds, or -1 when one
// did not arrive whole.
s64 run(bool fragmented)
{
	atomic_set(&received, 0);
	atomic_set(&wrong_length, 0);
	u64 start = ktime_get_ns();
	for (unsigned int r = 0; r < kRounds; r++) {
		if (!fragmented) {
			struct sk_buff *skb = packet((u16)r, 0, kPayload, false);
			if (!skb)
				return -1;
			receive(skb);
			continue;
		}
		for (unsigned int off = 0; off < kPayload; off += kPiece) {
			unsigned int len = kPayload - off < kPiece ? kPayload - off : kPiece;
			struct sk_buff *skb = packet((u16)r, off, len, off + len < kPayload);
			if (!skb)
				return -1;
			receive(skb);
		}
	}
	s64 ns = (s64)(ktime_get_ns() - start);
	if ((unsigned int)atomic_read(&received) != kRounds || atomic_read(&wrong_length))
		return -1;
	return ns;
}

bool lo_up()
{
	rtnl_lock();
	int err = dev_open(init_net.loopback_dev, nullptr);
	rtnl_unlock();
	if (err)
		return false;
	struct ifreq ifr = {};
	memcpy(ifr.ifr_name, "lo", 3);
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = cpu_to_be32(0x0a090001);
	err = devinet_ioctl(&init_net, SIOCSIFADDR, &ifr);
	sin->sin_addr.s_addr = cpu_to_be32(0xffffff00);
	return (!err || err == -EEXIST) && !devinet_ioctl(&init_net, SIOCSIFNETMASK, &ifr);
}

void reassembled_against_whole(struct ktest *t)
{
	for (unsigned int i = 0; i < kPayload; i++)
		bytes[i] = (u8)(i * 13 + 5);
	KTEST_EXPECT(t, lo_up());
	KTEST_EXPECT_EQ(t, inet_add_protocol(&counter, kProto), 0);
	// One warm-up round of each.
	run(true);
	run(false);
	s64 ours = run(true);
	s64 peer = run(false);
	KTEST_EXPECT(t, ours > 0);
	KTEST_EXPECT(t, peer > 0);
	if (ours > 0 && peer > 0)
		printk("bench-row\t65535-byte datagram as 45 fragments reassembled, against one packet (%u datagrams)\t%lld ns\t%lld ns\t%lld.%02lld\n",
		       kRounds, (long long)ours, (long long)peer, (long long)(peer / ours),
		       (long long)(peer * 100 / ours % 100));
	inet_del_protocol(&counter, kProto);
}

const struct ktest_case ip_defrag_bench_cases[] = {
	KTEST_CASE(reassembled_against_whole),
	{},
};

} // namespace

KTEST_SUITE(ip_defrag_bench, ip_defrag_bench_cases);
