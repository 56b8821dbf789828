// Bringing devices up and down, interface flags, and the promiscuous and all-multicast
// counts that independent users share. Everything here holds the RTNL.
#include "dev_internal.h"

#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/random.h>

int __dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	ASSERT_RTNL();
	if (!netif_device_present(dev))
		return -ENODEV;
	int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
	if (ret)
		return ret;
	set_bit(__LINK_STATE_START, &dev->state);
	if (ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops->ndo_open)
		ret = ops->ndo_open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	dev_activate(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack)
{
	if (dev->flags & IFF_UP)
		return 0;
	int ret = __dev_open(dev, extack);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}
EXPORT_SYMBOL(dev_open);

namespace {

// The part of a close that every form shares: stop, deactivate together, let the drivers
// stop.
void __dev_close_many(struct list_head *head)
{
	struct net_device *dev;
	ASSERT_RTNL();
	list_for_each_entry(dev, head, close_list) {
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(__LINK_STATE_START, &dev->state);
		// Pollers must see the device stopped before its queues are taken down.
		smp_mb__after_atomic();
	}
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_list) {
		if (dev->netdev_ops->ndo_stop)
			dev->netdev_ops->ndo_stop(dev);
		dev->flags &= ~IFF_UP;
	}
}

} // namespace

void __dev_close(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_list, &single);
	__dev_close_many(&single);
	list_del(&single);
}

void dev_close_many(struct list_head *head, bool unlink)
{
	struct net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, close_list)
		if (!(dev->flags & IFF_UP))
			list_del_init(&dev->close_list);
	__dev_close_many(head);
	list_for_each_entry_safe(dev, tmp, head, close_list) {
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		if (unlink)
			list_del_init(&dev->close_list);
	}
}
EXPORT_SYMBOL(dev_close_many);

void dev_close(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP))
		return;
	LIST_HEAD(single);
	list_add(&dev->close_list, &single);
	dev_close_many(&single, true);
	list_del(&single);
}
EXPORT_SYMBOL(dev_close);

namespace {

void dev_change_rx_flags(struct net_device *dev, int flags)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops->ndo_change_rx_flags)
		ops->ndo_change_rx_flags(dev, flags);
}

int dev_promiscuity_adjust(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;
	ASSERT_RTNL();
	dev->flags |= IFF_PROMISC;
	dev->promiscuity += (unsigned int)inc;
	if (dev->promiscuity == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_PROMISC;
		} else {
			dev->promiscuity -= (unsigned int)inc;
			dev->flags = old_flags;
			pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
		if (dev->flags & IFF_UP)
			dev_change_rx_flags(dev, IFF_PROMISC);
	}
	if (notify)
		__dev_notify_flags(dev, old_flags, IFF_PROMISC);
	return 0;
}

int dev_allmulti_adjust(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	ASSERT_RTNL();
	dev->flags |= IFF_ALLMULTI;
	dev->allmulti += (unsigned int)inc;
	if (dev->allmulti == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_ALLMULTI;
		} else {
			dev->allmulti -= (unsigned int)inc;
			dev->flags = old_flags;
			pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
				dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		if (dev->flags & IFF_UP)
			dev_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
		if (notify)
			__dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
	}
	return 0;
}

} // namespace

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = dev_promiscuity_adjust(dev, inc, true);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}
EXPORT_SYMBOL(dev_set_promiscuity);

int dev_set_allmulti(struct net_device *dev, int inc) { return dev_allmulti_adjust(dev, inc, true); }
EXPORT_SYMBOL(dev_set_allmulti);

void __dev_set_rx_mode(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		// Without a unicast filter the device must hear everything while it has unicast
		// addresses to accept.
		if (!netdev_uc_empty(dev) && !dev->uc_promisc) {
			dev_promiscuity_adjust(dev, 1, false);
			dev->uc_promisc = true;
		} else if (netdev_uc_empty(dev) && dev->uc_promisc) {
			dev_promiscuity_adjust(dev, -1, false);
			dev->uc_promisc = false;
		}
	}
	if (ops->ndo_set_rx_mode)
		ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(struct net_device *dev)
{
	netif_addr_lock_bh(dev);
	__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
}

unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
			     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}
EXPORT_SYMBOL(dev_get_flags);

int __dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags;
	int ret = 0;
	ASSERT_RTNL();

	dev->flags = (flags & IFF_USER_SETTABLE) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	if ((old_flags ^ flags) & IFF_MULTICAST)
		if (dev->flags & IFF_UP)
			dev_change_rx_flags(dev, IFF_MULTICAST);
	dev_set_rx_mode(dev);

	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP)
			__dev_close(dev);
		else
			ret = __dev_open(dev, extack);
	}

	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		unsigned int before = dev->flags;
		dev->gflags ^= IFF_PROMISC;
		if (dev_promiscuity_adjust(dev, inc, false) >= 0)
			if (dev->flags != before)
				dev_set_rx_mode(dev);
	}
	// All-multicast after promiscuity, so that a driver sees the two in this order.
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		dev_allmulti_adjust(dev, inc, false);
	}
	return ret;
}

void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
	unsigned int changes = dev->flags ^ old_flags;
	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
	if (changes & IFF_UP) {
		if (dev->flags & IFF_UP)
			call_netdevice_notifiers(NETDEV_UP, dev);
		else
			call_netdevice_notifiers(NETDEV_DOWN, dev);
	}
	if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		struct netdev_notifier_change_info change_info = {};
		change_info.info.dev = dev;
		change_info.flags_changed = changes;
		netdev_chain_call_info(NETDEV_CHANGE, &change_info.info);
	}
}

int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	int ret = __dev_change_flags(dev, flags, extack);
	if (ret < 0)
		return ret;
	unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes);
	return ret;
}
EXPORT_SYMBOL(dev_change_flags);
