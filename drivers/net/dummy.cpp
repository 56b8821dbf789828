// The "dummy" device: an Ethernet-like link that counts what is sent to it and drops it, a
// place to hang addresses and routes or a sink for traffic. Made through link requests of
// kind "dummy", and "dummy.numdummies" of them at start-up.
#include <ombri/dummy_netdev.h>
#include <ombri/etherdevice.h>
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/moduleparam.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/random.h>
#include <ombri/rtnetlink.h>
#include <ombri/rwsem.h>
#include <ombri/sprintf.h>
#include <ombri/skbuff.h>
#include <ombri/sock.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_link.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dummy."

// Devices made at start-up ("Number of dummy pseudo devices").
int numdummies = 1;
// Permission 0 gives the parameter no sysfs file. Zero or a negative number makes no devices at
// start-up, but the link kind is still registered.
module_param(numdummies, int, 0);

namespace {

// One instance per CPU, hung on dev->lstats; dummy_get_stats64 adds them up.
struct dummy_tx_stats {
	u64 packets;
	u64 bytes;
};

netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// Each CPU counts its own sends; no lock, since transmission takes none here.
	struct dummy_tx_stats *stats = this_cpu_ptr((struct dummy_tx_stats __percpu *)dev->lstats);
	WRITE_ONCE(stats->packets, stats->packets + 1);
	WRITE_ONCE(stats->bytes, stats->bytes + skb->len);
	// The timestamp has to be taken before the packet is freed below.
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
		skb_tstamp_tx(skb, nullptr);
	kfree_skb(skb);
	// The packet is consumed, so the stack must neither resend nor touch it.
	return NETDEV_TX_OK;
}

// Called by the core while the device is being registered, before a packet can be sent;
// dummy_dev_uninit frees the counters.
int dummy_dev_init(struct net_device *dev)
{
	dev->lstats = __alloc_percpu(sizeof(struct dummy_tx_stats), 8);
	return dev->lstats ? 0 : -ENOMEM;
}

void dummy_dev_uninit(struct net_device *dev) { free_percpu(dev->lstats); }

void dummy_set_multicast_list(struct net_device *) {}

void dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 packets = 0, bytes = 0;
	unsigned int i;
	// Possible CPUs, not just those online, so sends counted on a CPU that has since gone offline
	// are kept.
	for_each_possible_cpu(i) {
		const struct dummy_tx_stats *s = per_cpu_ptr((struct dummy_tx_stats __percpu *)dev->lstats, i);
		packets += READ_ONCE(s->packets);
		bytes += READ_ONCE(s->bytes);
	}
	// Added rather than assigned, so values already in stats are kept.
	stats->tx_packets += packets;
	stats->tx_bytes += bytes;
}

// There is no real link, so the carrier is whatever the user sets.
int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

const struct net_device_ops dummy_netdev_ops = {
	.ndo_init = dummy_dev_init,
	.ndo_uninit = dummy_dev_uninit,
	.ndo_start_xmit = dummy_xmit,
	.ndo_set_rx_mode = dummy_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = dummy_get_stats64,
	.ndo_change_carrier = dummy_change_carrier,
};

void dummy_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	snprintf(info->driver, sizeof(info->driver), "%s", "dummy");
	snprintf(info->version, sizeof(info->version), "%s", "1.0");
}

const struct ethtool_ops dummy_ethtool_ops = {
	.get_drvinfo = dummy_get_drvinfo,
	.get_ts_info = ethtool_op_get_ts_info,
};

// Packets are dropped whole, so segmentation and checksum work can be claimed without being done,
// and large packets arrive uncut. NETIF_F_LLTX means the core takes no transmit lock, which is why
// dummy_xmit counts per CPU.
#define DUMMY_FEATURES                                                                                    \
	(NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_ALL_TSO | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX | \
	 NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 | NETIF_F_GSO_IPXIP6 |                  \
	 NETIF_F_GSO_UDP_TUNNEL | NETIF_F_GSO_UDP_TUNNEL_CSUM)

void dummy_setup(struct net_device *dev)
{
	// Must come first: it fills in the Ethernet defaults, some of which the lines below change.
	ether_setup(dev);
	dev->netdev_ops = &dummy_netdev_ops;
	dev->ethtool_ops = &dummy_ethtool_ops;
	// The core frees the device after it is unregistered.
	dev->needs_free_netdev = true;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	// The address may be changed while the device is up, and packets are sent without a queue in
	// front.
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	dev->features |= DUMMY_FEATURES;
	dev->hw_features |= DUMMY_FEATURES;
	dev->hw_enc_features |= DUMMY_FEATURES;
	eth_hw_addr_random(dev);
	// Zero as the maximum means no upper limit, in place of the Ethernet limits set above.
	dev->min_mtu = 0;
	dev->max_mtu = 0;
}

// Checks a link request before a device is made. The address is optional; 5 bytes give -EINVAL,
// and a multicast or all-zero address gives -EADDRNOTAVAIL.
int dummy_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

struct rtnl_link_ops dummy_link_ops = {
	.kind = "dummy",
	.setup = dummy_setup,
	.validate = dummy_validate,
};

// The caller must hold the rtnl lock, which register_netdevice requires.
int dummy_init_one(void)
{
	struct net_device *dev_dummy = alloc_netdev(0, "dummy%d", NET_NAME_ENUM, dummy_setup);
	if (!dev_dummy)
		return -ENOMEM;
	// Set before registration, so the device belongs to the "dummy" kind from the start and goes
	// when that kind is unregistered.
	dev_dummy->rtnl_link_ops = &dummy_link_ops;
	int err = register_netdevice(dev_dummy);
	if (err < 0) {
		free_netdev(dev_dummy);
		return err;
	}
	return 0;
}

} // namespace

int dummy_init_module(void)
{
	// Taken before the rtnl lock and released after it. Unregistering the link kind walks the
	// network namespaces, which must not come or go meanwhile.
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	int err = __rtnl_link_register(&dummy_link_ops);
	if (err < 0)
		goto out;
	// Stops at the first failure, and cond_resched lets others run when many devices are asked
	// for.
	for (int i = 0; i < numdummies && !err; i++) {
		err = dummy_init_one();
		cond_resched();
	}
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_ops);
out:
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;
}
