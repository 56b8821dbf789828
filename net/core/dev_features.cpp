// Offload features: what the stack may use on a device now, recomputed from what the
// driver can change, what was asked for, the driver's fix-ups, the fixed dependencies
// between features, and the devices stacked above and below.
#include "dev_internal.h"

#include <ombri/bug.h>
#include <ombri/export.h>
#include <ombri/notifier.h>

namespace {

netdev_features_t netdev_get_wanted_features(const struct net_device *dev)
{
	return (dev->features & ~dev->hw_features) | dev->wanted_features;
}

netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
	if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	// Segmentation hands the device a list of fragments.
	if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG))
		features &= ~NETIF_F_ALL_TSO;
	if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IP_CSUM))
		features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
	if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IPV6_CSUM))
		features &= ~NETIF_F_TSO6;
	if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO))
		features &= ~NETIF_F_TSO_MANGLEID;
	// ECN marking alone segments nothing.
	if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
		features &= ~NETIF_F_TSO_ECN;
	if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
		features &= ~NETIF_F_GSO;
	if (!(features & NETIF_F_GSO_PARTIAL))
		features &= ~dev->gso_partial_features;
	if (!(features & NETIF_F_RXCSUM))
		features &= ~NETIF_F_GRO_HW;
	// Frames with their check sequence cannot be merged.
	if (features & NETIF_F_RXFCS)
		features &= ~(NETIF_F_LRO | NETIF_F_GRO_HW);
	return features;
}

netdev_features_t netdev_sync_upper_features(struct net_device *lower, struct net_device *upper,
					     netdev_features_t features)
{
	for (int bit = 0; bit < NETDEV_FEATURE_COUNT; bit++) {
		netdev_features_t feature = (netdev_features_t)1 << bit;
		if (!(NETIF_F_UPPER_DISABLES & feature))
			continue;
		if (!(upper->wanted_features & feature) && (features & feature))
			features &= ~feature;
	}
	return features;
}

void netdev_sync_lower_features(struct net_device *upper, struct net_device *lower, netdev_features_t features)
{
	for (int bit = 0; bit < NETDEV_FEATURE_COUNT; bit++) {
		netdev_features_t feature = (netdev_features_t)1 << bit;
		if (!(NETIF_F_UPPER_DISABLES & feature))
			continue;
		if (!(features & feature) && (lower->features & feature)) {
			lower->wanted_features &= ~feature;
			__netdev_update_features(lower);
			if (unlikely(lower->features & feature))
				WARN(1, "netdevice: %s%s: failed to disable %pNF on %s!\n", netdev_name(upper),
				     netdev_reg_state(upper), &feature, lower->name);
			else
				netdev_features_change(lower);
		}
	}
}

} // namespace

int __netdev_update_features(struct net_device *dev)
{
	struct net_device *upper, *lower;
	struct list_head *iter;
	int err = -1;
	ASSERT_RTNL();

	netdev_features_t features = netdev_get_wanted_features(dev);
	if (dev->netdev_ops->ndo_fix_features)
		features = dev->netdev_ops->ndo_fix_features(dev, features);
	features = netdev_fix_features(dev, features);

	netdev_for_each_upper_dev_rcu(dev, upper, iter)
		features = netdev_sync_upper_features(dev, upper, features);

	if (dev->features == features)
		goto sync_lower;
	if (dev->netdev_ops->ndo_set_features)
		err = dev->netdev_ops->ndo_set_features(dev, features);
	else
		err = 0;
	if (unlikely(err < 0)) {
		netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
		// A driver may have changed part of them before failing.
		return -1;
	}

sync_lower:
	netdev_for_each_lower_dev(dev, lower, iter)
		netdev_sync_lower_features(dev, lower, features);

	if (!err) {
		netdev_features_t diff = features ^ dev->features;
		if (diff & NETIF_F_RX_UDP_TUNNEL_PORT) {
			if (features & NETIF_F_RX_UDP_TUNNEL_PORT) {
				dev->features = features;
				call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
			} else {
				call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
			}
		}
		if (diff & NETIF_F_HW_VLAN_CTAG_FILTER) {
			if (features & NETIF_F_HW_VLAN_CTAG_FILTER) {
				dev->features = features;
				err |= notifier_to_errno(call_netdevice_notifiers(NETDEV_CVLAN_FILTER_PUSH_INFO, dev));
			} else {
				call_netdevice_notifiers(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
			}
		}
		if (diff & NETIF_F_HW_VLAN_STAG_FILTER) {
			if (features & NETIF_F_HW_VLAN_STAG_FILTER) {
				dev->features = features;
				err |= notifier_to_errno(call_netdevice_notifiers(NETDEV_SVLAN_FILTER_PUSH_INFO, dev));
			} else {
				call_netdevice_notifiers(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
			}
		}
		dev->features = features;
	}
	return err < 0 ? 0 : 1;
}

void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev))
		netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_update_features);

void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_change_features);

void dev_disable_lro(struct net_device *dev)
{
	struct net_device *lower;
	struct list_head *iter;
	dev->wanted_features &= ~NETIF_F_LRO;
	netdev_update_features(dev);
	if (unlikely(dev->features & NETIF_F_LRO))
		WARN(1, "netdevice: %s%s: failed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
	netdev_for_each_lower_dev(dev, lower, iter)
		dev_disable_lro(lower);
}
EXPORT_SYMBOL(dev_disable_lro);

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
	if (mask & NETIF_F_HW_CSUM)
		mask |= NETIF_F_CSUM_MASK;
	mask |= NETIF_F_VLAN_CHALLENGED;
	all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
	all &= one | ~NETIF_F_ALL_FOR_ALL;
	if (all & NETIF_F_HW_CSUM)
		all &= ~(NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM);
	return all;
}
EXPORT_SYMBOL(netdev_increment_features);

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	return features;
}
EXPORT_SYMBOL(passthru_features_check);

namespace {

// A checksum feature on one side alone stands for both protocol checksums before the and.
netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
	if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
		if (f1 & NETIF_F_HW_CSUM)
			f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
		else
			f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	}
	return f1 & f2;
}

bool skb_vlan_tagged(const struct sk_buff *skb)
{
	return skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol);
}

// More than one tag: in the header behind a hardware-accelerated one, or two in the header.
bool skb_vlan_tagged_multi(struct sk_buff *skb)
{
	__be16 protocol = skb->protocol;
	if (!skb_vlan_tag_present(skb)) {
		if (likely(!eth_type_vlan(protocol)))
			return false;
		__be16 tag[2];
		const __be16 *h = (const __be16 *)skb_header_pointer(skb, ETH_HLEN, sizeof(tag), tag);
		if (!h)
			return false;
		protocol = h[1];
	}
	return eth_type_vlan(protocol);
}

netdev_features_t dflt_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	if (skb_vlan_tagged_multi(skb))
		features = netdev_intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
							       NETIF_F_HW_CSUM | NETIF_F_HW_VLAN_CTAG_TX |
							       NETIF_F_HW_VLAN_STAG_TX);
	return features;
}

netdev_features_t gso_features_check(const struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
	u16 gso_segs = skb_shinfo(skb)->gso_segs;
	if (gso_segs > dev->gso_max_segs)
		return features & ~NETIF_F_GSO_MASK;
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL))
		features &= ~dev->gso_partial_features;
	// Without don't-fragment the identifiers must increase: the device may not fix them.
	if (skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) {
		const unsigned char *iph = skb->encapsulation ? skb->head + skb->inner_network_header
							      : skb_network_header(skb);
		// The flags and fragment offset word, bit 14 of it.
		u16 frag_off = (u16)(iph[6] << 8 | iph[7]);
		if (!(frag_off & 0x4000))
			features &= ~NETIF_F_TSO_MANGLEID;
	}
	return features;
}

netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
	int tmp;
	__be16 type = skb_network_protocol(skb, &tmp);
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
		features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
	return features;
}

} // namespace

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	netdev_features_t features = dev->features;
	if (skb_is_gso(skb))
		features = gso_features_check(skb, dev, features);
	if (skb->encapsulation)
		features &= dev->hw_enc_features;
	if (skb_vlan_tagged(skb))
		features = netdev_intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX |
								       NETIF_F_HW_VLAN_STAG_TX);
	if (dev->netdev_ops->ndo_features_check)
		features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
	else
		features &= dflt_features_check(skb, dev, features);
	return harmonize_features(skb, features);
}
EXPORT_SYMBOL(netif_skb_features);
