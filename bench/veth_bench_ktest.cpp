// Benchmark under QEMU, one run: frames per second from a kernel sender through a veth pair
// whose ends are in two namespaces to a counting handler of the local experimental type,
// against the same frames sent on "lo", for 64-byte and 1500-byte frames.
//   tools/qemu-run --image build/image/Image-test --ktest veth_bench --smp 4
#include <ombri/atomic.h>
#include <ombri/etherdevice.h>
#include <ombri/ktest.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/skbuff.h>
#include <ombri/timekeeping.h>
#include <ombri/user_namespace.h>
#include <ombri/veth.h>
#include <uapi/ombri/sched.h>

namespace {

constexpr u16 kLocalType = 0x88B5;
constexpr unsigned int kFrames = 20000;

atomic_t received;

int count_frame(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	atomic_inc(&received);
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

struct packet_type counter = {
	.type = cpu_to_be16(kLocalType),
	.func = count_frame,
};

// Sends kFrames frames of len bytes on dev and waits until the handler has them all:
// the time in nanoseconds, or -1 when frames went missing.
s64 send_all(struct net_device *dev, const u8 *dst, unsigned int len)
{
	atomic_set(&received, 0);
	u64 start = ktime_get_ns();
	for (unsigned int i = 0; i < kFrames; i++) {
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		if (!skb)
			return -1;
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put_zero(skb, len);
		memcpy(p, dst, ETH_ALEN);
		memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
		p[12] = kLocalType >> 8;
		p[13] = kLocalType & 0xff;
		skb->dev = dev;
		skb->protocol = cpu_to_be16(kLocalType);
		dev_queue_xmit(skb);
	}
	u64 deadline = start + 30ULL * NSEC_PER_SEC;
	while ((unsigned int)atomic_read(&received) < kFrames && ktime_get_ns() < deadline)
		cond_resched();
	if ((unsigned int)atomic_read(&received) != kFrames)
		return -1;
	return (s64)(ktime_get_ns() - start);
}

void veth_across_namespaces_against_lo(struct ktest *t)
{
	struct net *other = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_EXPECT(t, !IS_ERR(other));
	if (IS_ERR(other))
		return;
	rtnl_lock();
	const struct rtnl_link_ops *ops = rtnl_link_ops_find("veth");
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct net_device *a = ops ? rtnl_create_link(&init_net, "vbench%d", NET_NAME_ENUM, ops, tb, nullptr)
				   : (struct net_device *)ERR_PTR(-ENOENT);
	KTEST_EXPECT(t, !IS_ERR(a));
	if (IS_ERR(a) || ops->newlink(&init_net, a, tb, nullptr, nullptr)) {
		KTEST_EXPECT(t, false);
		rtnl_unlock();
		put_net(other);
		return;
	}
	struct net_device *b = ((struct veth_pair_priv *)netdev_priv(a))->peer;
	KTEST_EXPECT_EQ(t, dev_change_net_namespace(b, other, "vbench%d"), 0);
	KTEST_EXPECT_EQ(t, dev_open(a, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_open(b, nullptr), 0);
	KTEST_EXPECT_EQ(t, dev_open(init_net.loopback_dev, nullptr), 0);
	rtnl_unlock();
	dev_add_pack(&counter);
	const unsigned int lengths[] = {64, 1500};
	for (unsigned int len : lengths) {
		s64 ours = send_all(a, b->dev_addr, len);
		s64 peer = send_all(init_net.loopback_dev, init_net.loopback_dev->dev_addr, len);
		KTEST_EXPECT(t, ours > 0);
		KTEST_EXPECT(t, peer > 0);
		if (ours <= 0 || peer <= 0)
			continue;
		s64 ours_fps = (s64)kFrames * NSEC_PER_SEC / ours, peer_fps = (s64)kFrames * NSEC_PER_SEC / peer;
		// The peer is "lo": the ratio is its time over the pair's.
		printk("bench-row\t%u-byte frames through veth across namespaces (%lld/s) against lo (%lld/s)\t%lld ns\t%lld ns\t%lld.%02lld\n",
		       len, (long long)ours_fps, (long long)peer_fps, (long long)ours, (long long)peer,
		       (long long)(peer / ours), (long long)(peer * 100 / ours % 100));
	}
	dev_remove_pack(&counter);
	rtnl_lock();
	LIST_HEAD(kill);
	ops->dellink(a, &kill);
	unregister_netdevice_many(&kill);
	rtnl_unlock();
	put_net(other);
}

const struct ktest_case veth_bench_cases[] = {
	KTEST_CASE(veth_across_namespaces_against_lo),
	{},
};

} // namespace

KTEST_SUITE(veth_bench, veth_bench_cases);
