// Virtual Ethernet pairs: two devices made together by one link request of kind "veth",
// each handing what it transmits to the other's receive path, in the same or another
// namespace. Deleting either end removes both; the carrier of both is on exactly while
// both are up.
#include <ombri/etherdevice.h>
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/module.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/percpu.h>
#include <ombri/random.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/veth.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/if_link.h>
#include <uapi/ombri/veth.h>

// Registers the link kind with rtnetlink and supplies the operations the network core calls back.
// veth_newlink builds and registers the peer before the requested device, then joins the two
// through the peer pointer in their private areas. Control paths read that pointer under the rtnl
// lock, the transmit and statistics paths under RCU; null means the pair is not joined yet or is
// being taken apart. A delivered packet is counted once, by its sender on the current CPU, so a
// device's receive figures come from the other end's counters.
MODULE_DESCRIPTION("Virtual Ethernet Tunnel");
MODULE_ALIAS("rtnl-link-veth");

namespace {

constexpr const char *DRV_NAME = "veth";
constexpr const char *DRV_VERSION = "1.0";
constexpr unsigned int ETH_MAX_MTU = 65535;

// Written by veth_xmit on its own CPU and read from others without a lock, so a reader may catch
// packets and bytes one frame apart.
struct veth_lstats {
	u64 packets;
	u64 bytes;
};

struct veth_pair_priv *veth_priv(const struct net_device *dev) { return (struct veth_pair_priv *)netdev_priv(dev); }

#define VETH_FEATURES                                                                                       \
	(NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_SCTP_CRC | NETIF_F_HIGHDMA | \
	 NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |                    \
	 NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL | NETIF_F_GSO_UDP_TUNNEL_CSUM | NETIF_F_HW_VLAN_CTAG_TX |   \
	 NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_STAG_TX | NETIF_F_HW_VLAN_STAG_RX)
#define VETH_VLAN_OFFLOADS \
	(NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_STAG_TX | NETIF_F_HW_VLAN_STAG_RX)

// Per-queue statistics names, formatted with the queue number.
const char *const veth_rq_stat_names[] = {"xdp_packets", "xdp_bytes", "xdp_drops"};
// Must equal the number of names above: the announced size of the string set uses this constant,
// while veth_get_strings walks the array.
constexpr int VETH_RQ_STATS = 3;

void veth_lstats_sum(const struct net_device *dev, u64 *packets, u64 *bytes)
{
	unsigned int cpu;
	*packets = *bytes = 0;
	// Possible rather than online CPUs, because counts made on a CPU that has since gone offline
	// still belong to the total.
	for_each_possible_cpu(cpu) {
		const struct veth_lstats *s = per_cpu_ptr((struct veth_lstats __percpu *)dev->lstats, cpu);
		*packets += READ_ONCE(s->packets);
		*bytes += READ_ONCE(s->bytes);
	}
}

void veth_rings_sum(const struct net_device *dev, struct veth_rx_ring_stats *sum)
{
	const struct veth_pair_priv *priv = veth_priv(dev);
	*sum = {};
	// Runs over num_rx_queues, the length veth_dev_init allocated, and not over the possibly
	// smaller real_num_rx_queues.
	for (unsigned int i = 0; i < dev->num_rx_queues; i++) {
		const struct veth_rx_ring_stats *s = &priv->rings[i].stats;
		sum->xdp_packets += READ_ONCE(s->xdp_packets);
		sum->xdp_bytes += READ_ONCE(s->xdp_bytes);
		sum->xdp_drops += READ_ONCE(s->xdp_drops);
	}
}

// ---- device operations ----

int veth_dev_init(struct net_device *dev)
{
	dev->lstats = __alloc_percpu(sizeof(struct veth_lstats), 8);
	if (!dev->lstats)
		return -ENOMEM;
	struct veth_pair_priv *priv = veth_priv(dev);
	priv->rings = (struct veth_rx_ring *)kcalloc(dev->num_rx_queues, sizeof(struct veth_rx_ring), GFP_KERNEL);
	if (!priv->rings) {
		// A failed init must leave nothing allocated; the cleared pointer keeps a later free from
		// reaching the same counters again.
		free_percpu(dev->lstats);
		dev->lstats = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < dev->num_rx_queues; i++)
		priv->rings[i].dev = dev;
	return 0;
}

void veth_dev_free(struct net_device *dev)
{
	kfree(veth_priv(dev)->rings);
	free_percpu(dev->lstats);
}

int veth_open(struct net_device *dev)
{
	struct net_device *peer = rcu_dereference_protected(veth_priv(dev)->peer, rtnl_is_locked());
	if (!peer)
		return -ENOTCONN;
	// The core sets IFF_UP on dev only after this function succeeds, so just the peer's flag is
	// tested. Opening the first end finds the other down and changes nothing; opening the second
	// turns both carriers on.
	if (peer->flags & IFF_UP) {
		netif_carrier_on(dev);
		netif_carrier_on(peer);
	}
	return 0;
}

int veth_close(struct net_device *dev)
{
	struct net_device *peer = rcu_dereference_protected(veth_priv(dev)->peer, rtnl_is_locked());
	netif_carrier_off(dev);
	// The pointer is already null when veth_dellink cleared it and the unregistration then closes
	// the device.
	if (peer)
		netif_carrier_off(peer);
	return 0;
}

// Uses up the buffer on every path, so even a drop returns NETDEV_TX_OK: a busy return would make
// the stack send a freed buffer again. The RCU section spans the whole hand-over and keeps the
// peer from being freed under it.
netdev_tx_t veth_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct veth_pair_priv *priv = veth_priv(dev);
	rcu_read_lock();
	struct net_device *rcv = rcu_dereference(priv->peer);
	if (unlikely(!rcv) || !pskb_may_pull(skb, ETH_HLEN)) {
		kfree_skb(skb);
		goto drop;
	}
	{
		if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
			skb_tstamp_tx(skb, nullptr);
		// Taken before the forward, which pulls the Ethernet header off skb->len, and before
		// netif_rx, which takes the buffer away. A 60-byte frame counts as 60, where a reading
		// after the forward would give 46.
		unsigned int length = skb->len;
		// The forward scrubs the packet for the peer and frees it when the peer cannot take it.
		if (__dev_forward_skb(rcv, skb))
			goto drop;
		if (likely(netif_rx(skb) == NET_RX_SUCCESS)) {
			struct veth_lstats *stats = this_cpu_ptr((struct veth_lstats __percpu *)dev->lstats);
			WRITE_ONCE(stats->packets, stats->packets + 1);
			WRITE_ONCE(stats->bytes, stats->bytes + length);
		} else {
			// netif_rx disposes of the buffer even when it refuses it, so this path counts the
			// loss and frees nothing.
			goto drop;
		}
	}
	rcu_read_unlock();
	return NETDEV_TX_OK;
drop:
	// Atomic because NETIF_F_LLTX removes the core's transmit lock, and senders on several CPUs
	// share this one counter.
	atomic64_inc(&priv->dropped);
	rcu_read_unlock();
	return NETDEV_TX_OK;
}

void veth_set_multicast_list(struct net_device *) {}

// Each direction adds one end's transmit counters to the other end's ring counters. If this end
// sent 10 packets, the peer sent 4, this end's rings counted 3 and the peer's none, tx_packets is
// 10 and rx_packets is 3 + 4 = 7.
void veth_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot)
{
	struct veth_pair_priv *priv = veth_priv(dev);
	u64 packets, bytes;
	struct veth_rx_ring_stats rings;
	veth_lstats_sum(dev, &packets, &bytes);
	tot->tx_packets = packets;
	tot->tx_bytes = bytes;
	tot->tx_dropped = (u64)atomic64_read(&priv->dropped);
	veth_rings_sum(dev, &rings);
	tot->rx_packets = rings.xdp_packets;
	tot->rx_bytes = rings.xdp_bytes;
	tot->rx_dropped = rings.xdp_drops;
	rcu_read_lock();
	struct net_device *peer = rcu_dereference(priv->peer);
	if (peer) {
		veth_lstats_sum(peer, &packets, &bytes);
		tot->rx_dropped += (u64)atomic64_read(&veth_priv(peer)->dropped);
		tot->rx_packets += packets;
		tot->rx_bytes += bytes;
		veth_rings_sum(peer, &rings);
		tot->tx_packets += rings.xdp_packets;
		tot->tx_bytes += rings.xdp_bytes;
	}
	rcu_read_unlock();
}

netdev_features_t veth_fix_features(struct net_device *dev, netdev_features_t features)
{
	struct net_device *peer = rcu_dereference_protected(veth_priv(dev)->peer, rtnl_is_locked());
	if (peer && veth_priv(peer)->xdp_prog)
		features &= ~NETIF_F_GSO_SOFTWARE;
	return features;
}

int veth_get_iflink(const struct net_device *dev)
{
	rcu_read_lock();
	struct net_device *peer = rcu_dereference(veth_priv(dev)->peer);
	int iflink = peer ? peer->ifindex : 0;
	rcu_read_unlock();
	return iflink;
}

void veth_set_rx_headroom(struct net_device *dev, int new_hr)
{
	// A negative value withdraws the request and counts as asking for none.
	if (new_hr < 0)
		new_hr = 0;
	rcu_read_lock();
	struct net_device *peer = rcu_dereference(veth_priv(dev)->peer);
	if (peer) {
		veth_priv(dev)->requested_headroom = (unsigned int)new_hr;
		// Both ends get the larger request, since a packet leaving one arrives at the other. With
		// 256 asked here and 64 by the peer, both use 256; when this end withdraws, both fall to
		// 64.
		unsigned int headroom = max(veth_priv(dev)->requested_headroom, veth_priv(peer)->requested_headroom);
		dev->needed_headroom = (unsigned short)headroom;
		peer->needed_headroom = (unsigned short)headroom;
	}
	rcu_read_unlock();
}

const struct net_device_ops veth_netdev_ops = {
	.ndo_init = veth_dev_init,
	.ndo_open = veth_open,
	.ndo_stop = veth_close,
	.ndo_start_xmit = veth_xmit,
	.ndo_features_check = passthru_features_check,
	.ndo_set_rx_mode = veth_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = veth_get_stats64,
	.ndo_fix_features = veth_fix_features,
	.ndo_get_iflink = veth_get_iflink,
	.ndo_set_rx_headroom = veth_set_rx_headroom,
};

// ---- device control ----

void veth_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	snprintf(info->driver, sizeof(info->driver), "%s", DRV_NAME);
	snprintf(info->version, sizeof(info->version), "%s", DRV_VERSION);
}

int veth_get_sset_count(struct net_device *dev, int sset)
{
	if (sset != ETH_SS_STATS)
		return -EOPNOTSUPP;
	// One entry for the peer index and three per active queue: 4 queues give 1 + 3 * 4 = 13. The
	// names and the values are written in the same order and number, so the three functions must
	// change together.
	return 1 + VETH_RQ_STATS * (int)dev->real_num_rx_queues;
}

void veth_get_strings(struct net_device *dev, u32 stringset, u8 *buf)
{
	if (stringset != ETH_SS_STATS)
		return;
	char *p = (char *)buf;
	memset(p, 0, ETH_GSTRING_LEN);
	snprintf(p, ETH_GSTRING_LEN, "%s", "peer_ifindex");
	p += ETH_GSTRING_LEN;
	for (unsigned int i = 0; i < dev->real_num_rx_queues; i++)
		for (const char *name : veth_rq_stat_names) {
			memset(p, 0, ETH_GSTRING_LEN);
			// The longest result fits exactly: 9 characters of prefix, up to 10 digits, an
			// underscore and 11 of the name make 31, plus the terminator.
			snprintf(p, ETH_GSTRING_LEN, "rx_queue_%u_%.11s", i, name);
			p += ETH_GSTRING_LEN;
		}
}

void veth_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *stats, u64 *data)
{
	struct veth_pair_priv *priv = veth_priv(dev);
	struct net_device *peer = rcu_dereference_protected(priv->peer, rtnl_is_locked());
	*data++ = peer ? (u64)peer->ifindex : 0;
	for (unsigned int i = 0; i < dev->real_num_rx_queues; i++) {
		const struct veth_rx_ring_stats *s = &priv->rings[i].stats;
		*data++ = READ_ONCE(s->xdp_packets);
		*data++ = READ_ONCE(s->xdp_bytes);
		*data++ = READ_ONCE(s->xdp_drops);
	}
}

int veth_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	cmd->base.speed = SPEED_10000;
	cmd->base.duplex = DUPLEX_FULL;
	cmd->base.port = PORT_TP;
	cmd->base.autoneg = AUTONEG_DISABLE;
	return 0;
}

const struct ethtool_ops veth_ethtool_ops = {
	.get_drvinfo = veth_get_drvinfo,
	.get_link = ethtool_op_get_link,
	.get_strings = veth_get_strings,
	.get_ethtool_stats = veth_get_ethtool_stats,
	.get_sset_count = veth_get_sset_count,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_link_ksettings = veth_get_link_ksettings,
};

// ---- the link kind ----

void veth_setup(struct net_device *dev)
{
	ether_setup(dev);
	// veth_xmit alters the buffer and gives it away, so the stack must not pass in one that it
	// still shares.
	dev->priv_flags &= ~IFF_TX_SKB_SHARING;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE | IFF_PHONY_HEADROOM;
	dev->netdev_ops = &veth_netdev_ops;
	dev->ethtool_ops = &veth_ethtool_ops;
	dev->features |= NETIF_F_LLTX | VETH_FEATURES;
	dev->vlan_features = dev->features & ~VETH_VLAN_OFFLOADS;
	// The core frees the net_device itself after unregistration and calls veth_dev_free first, so
	// the counters last until the final users have let go.
	dev->needs_free_netdev = true;
	dev->priv_destructor = veth_dev_free;
	dev->max_mtu = ETH_MAX_MTU;
	dev->hw_features = VETH_FEATURES;
	dev->hw_enc_features = VETH_FEATURES;
	dev->mpls_features = NETIF_F_HW_CSUM | NETIF_F_GSO_SOFTWARE;
}

// Called by rtnetlink for the requested device and again by veth_newlink for the attributes nested
// for the peer.
int veth_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	if (tb[IFLA_MTU]) {
		u32 mtu = *(const u32 *)nla_data(tb[IFLA_MTU]);
		if (mtu < ETH_MIN_MTU || mtu > ETH_MAX_MTU)
			return -EINVAL;
	}
	return 0;
}

int veth_newlink(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		 struct netlink_ext_ack *extack)
{
	struct nlattr *peer_tb[IFLA_MAX + 1];
	struct nlattr **tbp = tb;
	const struct ifinfomsg *ifmp = nullptr;
	char ifname[IFNAMSIZ];
	unsigned char name_assign_type;
	int err;

	if (data && data[VETH_INFO_PEER]) {
		const struct nlattr *nla_peer = data[VETH_INFO_PEER];
		ifmp = (const struct ifinfomsg *)nla_data(nla_peer);
		// The nest starts with a plain ifinfomsg and the attributes follow it. The minimum length
		// in veth_policy keeps the remaining length from going negative.
		err = rtnl_nla_parse_ifla(peer_tb, (const struct nlattr *)((const char *)ifmp + sizeof(*ifmp)),
					  nla_len(nla_peer) - (int)sizeof(*ifmp), nullptr);
		if (err < 0)
			return err;
		err = veth_validate(peer_tb, nullptr, extack);
		if (err < 0)
			return err;
		tbp = peer_tb;
	}

	// Without a nest tbp still points at the requested device's own attributes, whose name must
	// not be used twice. The fallback pattern "veth%d" lets registration pick a free number.
	if (ifmp && tbp[IFLA_IFNAME]) {
		nla_strlcpy(ifname, tbp[IFLA_IFNAME], IFNAMSIZ);
		name_assign_type = NET_NAME_USER;
	} else {
		snprintf(ifname, IFNAMSIZ, "%s%%d", DRV_NAME);
		name_assign_type = NET_NAME_ENUM;
	}

	struct net *net = rtnl_link_get_net(src_net, tbp);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	struct net_device *peer = rtnl_create_link(net, ifname, name_assign_type, dev->rtnl_link_ops, tbp, extack);
	if (IS_ERR(peer)) {
		put_net(net);
		return (int)PTR_ERR(peer);
	}
	// Without a nest the address in tbp is the one meant for dev, so the peer gets a random one
	// instead of a duplicate.
	if (!ifmp || !tbp[IFLA_ADDRESS])
		eth_hw_addr_random(peer);
	if (ifmp && dev->ifindex != 0)
		peer->ifindex = ifmp->ifi_index;
	peer->gso_max_size = dev->gso_max_size;
	peer->gso_max_segs = dev->gso_max_segs;

	// Both ends start without carrier. The bit is set before registration, where it
	// fires no link-watch event: an event queued here for a pair deleted in the same
	// lock section leaves records behind (seen by the rtnl_link fuzz target's heap watch).
	netif_carrier_off(peer);
	err = register_netdevice(peer);
	// Drops the reference rtnl_link_get_net took; a registered device keeps its namespace by other
	// means.
	put_net(net);
	if (err < 0) {
		free_netdev(peer);
		return err;
	}
	err = rtnl_configure_link(peer, ifmp);
	if (err < 0)
		goto err_peer;

	if (!tb[IFLA_ADDRESS])
		eth_hw_addr_random(dev);
	if (tb[IFLA_IFNAME])
		nla_strlcpy(dev->name, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		snprintf(dev->name, IFNAMSIZ, "%s%%d", DRV_NAME);
	netif_carrier_off(dev);
	err = register_netdevice(dev);
	if (err < 0)
		goto err_peer;

	// Joined only now that both are registered, so neither end can transmit into a half-made
	// device.
	rcu_assign_pointer(veth_priv(dev)->peer, peer);
	rcu_assign_pointer(veth_priv(peer)->peer, dev);
	return 0;

err_peer:
	// dev is not released here: it belongs to the caller that created it.
	unregister_netdevice(peer);
	return err;
}

void veth_dellink(struct net_device *dev, struct list_head *head)
{
	struct veth_pair_priv *priv = veth_priv(dev);
	struct net_device *peer = rcu_dereference_protected(priv->peer, rtnl_is_locked());
	// Both pointers go before either device is queued: the data path, which reads them
	// under RCU, finds no peer from here on, and the devices outlive a grace period.
	RCU_INIT_POINTER(priv->peer, nullptr);
	// Both ends go on the caller's list, so one batch unregisters them together.
	unregister_netdevice_queue(dev, head);
	if (peer) {
		RCU_INIT_POINTER(veth_priv(peer)->peer, nullptr);
		unregister_netdevice_queue(peer, head);
	}
}

struct net *veth_get_link_net(const struct net_device *dev)
{
	struct net_device *peer = rcu_dereference_protected(veth_priv(dev)->peer, rtnl_is_locked());
	return peer ? dev_net(peer) : dev_net(dev);
}

const struct nla_policy veth_policy[VETH_INFO_MAX + 1] = {
	{},
	{.len = sizeof(struct ifinfomsg)},
};

// priv_size makes the core reserve the private area that veth_priv returns.
struct rtnl_link_ops veth_link_ops = {
	.kind = DRV_NAME,
	.priv_size = sizeof(struct veth_pair_priv),
	.setup = veth_setup,
	.maxtype = VETH_INFO_MAX,
	.policy = veth_policy,
	.validate = veth_validate,
	.newlink = veth_newlink,
	.dellink = veth_dellink,
	.get_link_net = veth_get_link_net,
};
} // namespace

int veth_init(void) { return rtnl_link_register(&veth_link_ops); }
