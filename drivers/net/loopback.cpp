// "lo", the device every namespace sends to itself through, and "blackhole_dev", the
// unregistered device that stale routes point at and that discards whatever it is given.
#include <ombri/etherdevice.h>
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rtnetlink.h>
#include <ombri/sock.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_arp.h>
#include <uapi/ombri/if_link.h>

// Provides two software devices that share one setup routine. A packet sent on lo is detached from
// its sender, has its Ethernet header parsed and re-enters the receive path on the same device;
// accepted packets are counted per CPU and summed when statistics are read. Each namespace gets
// its lo through the pernet hook, and the device's init and destructor callbacks allocate and free
// the counters. blackhole_dev uses the same setup with a transmit that frees the packet, and is
// activated by hand because it is not registered.
#define LOOPBACK_IFINDEX 1

struct pcpu_lstats {
	u64 packets;
	u64 bytes;
} __attribute__((aligned(16)));

// Each CPU counts only what it looped itself; readers add the CPUs up.
static netdev_tx_t lo_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// A software transmit stamp is reported before the packet turns around.
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
	// The receive side must not see a stamp of another clock base.
	skb->tstamp = 0;
	// Ends the sending socket's charge for the packet here, so one waiting in a receive queue no
	// longer uses up the sender's buffer space.
	skb_orphan(skb);
	// The packet keeps its route after the sender's reference would have lapsed.
	skb_dst_force(skb);
	skb->protocol = eth_type_trans(skb, dev);
	// Read after eth_type_trans has pulled the 14-byte header, so a 114-byte frame counts as 100,
	// and before netif_rx, which takes the packet over and may free it.
	unsigned int len = skb->len;
	if (likely(netif_rx(skb) == NET_RX_SUCCESS)) {
		struct pcpu_lstats *lb_stats = this_cpu_ptr((struct pcpu_lstats __percpu *)dev->lstats);
		// Only this CPU writes its slot, so no lock or atomic add is needed; the marked accesses
		// are for lo_get_stats64 reading from another CPU.
		WRITE_ONCE(lb_stats->bytes, lb_stats->bytes + len);
		WRITE_ONCE(lb_stats->packets, lb_stats->packets + 1);
	}
	// Also returned when netif_rx dropped the packet: it is consumed either way and must not be
	// queued again.
	return NETDEV_TX_OK;
}

static void lo_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 bytes = 0, packets = 0;
	unsigned int i;
	// Walks possible rather than online CPUs, so what a CPU counted before going offline stays in
	// the total.
	for_each_possible_cpu(i) {
		const struct pcpu_lstats *lb_stats = per_cpu_ptr((struct pcpu_lstats __percpu *)dev->lstats, i);
		bytes += READ_ONCE(lb_stats->bytes);
		packets += READ_ONCE(lb_stats->packets);
	}
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
}

static int lo_dev_init(struct net_device *dev)
{
	dev->lstats = __alloc_percpu(sizeof(struct pcpu_lstats), 16);
	return dev->lstats ? 0 : -ENOMEM;
}

static void lo_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->lstats);
}

static const struct net_device_ops lo_netdev_ops = {
	.ndo_init = lo_dev_init,
	.ndo_start_xmit = lo_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = lo_get_stats64,
};

// A loopback link is always up.
static u32 lo_link_always_up(struct net_device *) { return 1; }

static const struct ethtool_ops lo_ethtool_ops = {
	.get_link = lo_link_always_up,
	.get_ts_info = ethtool_op_get_ts_info,
};

#define LO_FEATURES                                                                                        \
	(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED |     \
	 NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID |        \
	 NETIF_F_TSO6 | NETIF_F_GSO_SCTP | NETIF_F_SCTP_CRC | NETIF_F_RXCSUM | NETIF_F_LOOPBACK)

static void gen_lo_setup(struct net_device *dev, unsigned int mtu, const struct ethtool_ops *eth_ops,
			 const struct header_ops *hdr_ops, const struct net_device_ops *dev_ops,
			 void (*dev_destructor)(struct net_device *))
{
	dev->mtu = mtu;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	// lo_xmit hands the packet on with its route attached, so the core must not release the route
	// at transmit time.
	dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
	dev->hw_features = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | NETIF_F_GSO_SCTP;
	dev->features = LO_FEATURES;
	if (eth_ops)
		dev->ethtool_ops = eth_ops;
	dev->header_ops = hdr_ops;
	dev->netdev_ops = dev_ops;
	dev->needs_free_netdev = true;
	dev->priv_destructor = dev_destructor;
}

static void loopback_setup(struct net_device *dev)
{
	gen_lo_setup(dev, 64 * 1024, &lo_ethtool_ops, &eth_header_ops, &lo_netdev_ops, lo_dev_free);
	// No queueing discipline: the length only matters to one added later.
	dev->tx_queue_len = 0;
}

static int loopback_net_init(struct net *net)
{
	int err = -ENOMEM;
	struct net_device *dev = alloc_netdev_mqs(0, "lo", NET_NAME_PREDICTABLE, loopback_setup, 1, 1);
	if (!dev)
		goto out;
	// The namespace must be set before registration, which picks the name and index within it.
	dev_net_set(dev, net);
	err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		goto out;
	}
	BUG_ON(dev->ifindex != LOOPBACK_IFINDEX);
	net->loopback_dev = dev;
	return 0;
out:
	// The initial namespace cannot run without lo, so failure there panics; for another namespace
	// the error is returned and its setup fails.
	if (net_eq(net, &init_net))
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_net_ops = {
	.init = loopback_net_init,
};

// ---- the blackhole device ----

struct net_device *blackhole_netdev;
EXPORT_SYMBOL(blackhole_netdev);

static netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	if (net_ratelimit())
		pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
	return NETDEV_TX_OK;
}

static const struct net_device_ops blackhole_dev_ops = {
	.ndo_start_xmit = blackhole_netdev_xmit,
};

static void blackhole_dev_setup(struct net_device *dev)
{
	gen_lo_setup(dev, ETH_MIN_MTU, nullptr, nullptr, &blackhole_dev_ops, nullptr);
}

int blackhole_dev_init(void)
{
	blackhole_netdev = alloc_netdev_mqs(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_dev_setup, 1, 1);
	if (!blackhole_netdev)
		return -ENOMEM;
	// Registration would normally prepare the queueing state; this device skips it, so the
	// scheduler is attached and activated here under the RTNL lock.
	rtnl_lock();
	dev_init_scheduler(blackhole_netdev);
	dev_activate(blackhole_netdev);
	rtnl_unlock();
	blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
	dev_net_set(blackhole_netdev, &init_net);
	return 0;
}
