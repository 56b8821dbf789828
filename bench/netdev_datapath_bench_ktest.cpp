// Frames per second through "lo" (transmit, the backlog, the receive softirq and a test
// packet type) against the same frames handed straight to netif_receive_skb of a test
// device, for 64-byte and 1500-byte frames; each frame is allocated in both loops. One run:
//   tools/qemu-run --image build/image/Image-test --ktest netdev_datapath_bench --smp 4
#include <ombri/bottom_half.h>
#include <ombri/etherdevice.h>
#include <ombri/ktest.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

constexpr unsigned int kFrames = 20000;
constexpr u16 kType = 0x88B5;
// Set to zero before each timed loop and compared with kFrames after it, so a dropped frame shows
// as a failed expectation.
unsigned long received;

// The handler owns the buffer it is given and must free it, or each delivered frame would leak.
int bench_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	received++;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

struct packet_type bench_pt = {};

netdev_tx_t bench_xmit(struct sk_buff *skb, struct net_device *)
{
	consume_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops bench_ops = {.ndo_start_xmit = bench_xmit};
void bench_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &bench_ops;
}

// len counts the 14-byte Ethernet header. The destination is the device's own address, so
// eth_type_trans does not mark the frame as meant for another host, and the type goes in high byte
// first: 0x88, then 0xB5. Returns null when the allocation fails.
struct sk_buff *bench_frame(struct net_device *dev, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = (u8 *)skb_put(skb, len);
	memset(p, 0, len);
	memcpy(p, dev->dev_addr, ETH_ALEN);
	p[12] = kType >> 8;
	p[13] = kType & 0xff;
	skb->dev = dev;
	skb_set_network_header(skb, ETH_HLEN);
	return skb;
}

// For example, 20,000 frames in 10,000,000 ns give 2,000,000 a second; a zero time gives 0 instead
// of a division by zero.
u64 per_second(u64 frames, u64 ns) { return ns ? frames * 1000000000ULL / ns : 0; }

void lo_against_direct_receive(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	struct net_device *dev = alloc_netdev(0, "bench%d", NET_NAME_USER, bench_setup);
	KTEST_EXPECT(t, lo && dev);
	if (!lo || !dev)
		return;
	KTEST_EXPECT_EQ(t, register_netdev(dev), 0);
	const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0, 0x0b, 0x01};
	memcpy(dev->dev_addr, mac, ETH_ALEN);
	// dev_open needs the RTNL held, while register_netdev above takes it itself and so must stay
	// outside this section.
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(lo, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_open(dev, nullptr), 0);
	rtnl_unlock();
	bench_pt.type = cpu_to_be16(kType);
	bench_pt.func = bench_rcv;
	dev_add_pack(&bench_pt);
	const unsigned int lens[] = {64, 1500};
	for (unsigned int len : lens) {
		received = 0;
		u64 start = ktime_get_ns();
		for (unsigned int i = 0; i < kFrames; i++) {
			struct sk_buff *skb = bench_frame(lo, len);
			if (skb)
				dev_queue_xmit(skb);
		}
		u64 lo_ns = ktime_get_ns() - start;
		// Nothing waits for the backlog between the loop and this check, so the frames must all
		// have been received by now.
		KTEST_EXPECT_EQ(t, received, (unsigned long)kFrames);
		received = 0;
		start = ktime_get_ns();
		for (unsigned int i = 0; i < kFrames; i++) {
			struct sk_buff *skb = bench_frame(dev, len);
			if (!skb)
				continue;
			// Pulls the Ethernet header and returns the protocol, by which the frame is matched to
			// bench_pt.
			skb->protocol = eth_type_trans(skb, dev);
			// netif_receive_skb expects bottom halves to be off, as they are in the receive
			// softirq.
			local_bh_disable();
			netif_receive_skb(skb);
			local_bh_enable();
		}
		u64 direct_ns = ktime_get_ns() - start;
		KTEST_EXPECT_EQ(t, received, (unsigned long)kFrames);
		u64 ours = per_second(kFrames, lo_ns), peer = per_second(kFrames, direct_ns);
		// The ratio is kept in hundredths: 500,000 against 2,000,000 gives 25, printed as 0.25.
		unsigned long long r = peer ? ours * 100 / peer : 0;
		printk("bench-row\t%u-byte frames through lo (ours) against straight to netif_receive_skb (peer)\t%llu "
		       "frames/s\t%llu frames/s\t%llu.%02llu\n",
		       len, (unsigned long long)ours, (unsigned long long)peer, r / 100, r % 100);
	}
	dev_remove_pack(&bench_pt);
	unregister_netdev(dev);
	free_netdev(dev);
}

struct ktest_case netdev_datapath_bench_cases[] = {
	KTEST_CASE(lo_against_direct_receive),
	{},
};

} // namespace

KTEST_SUITE(netdev_datapath_bench, netdev_datapath_bench_cases);
