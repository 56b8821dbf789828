// Device attributes that are not flags: the MTU and the transmit queue length, each asked
// of the notifier chain where a subscriber may refuse, and rolled back when one does.
#include "dev_internal.h"

#include <ombri/errno.h>
#include <ombri/net_core.h>
#include <ombri/export.h>
#include <ombri/netlink.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>

int dev_validate_mtu(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if (new_mtu < 0 || new_mtu < (int)dev->min_mtu) {
		NL_SET_ERR_MSG(extack, "mtu less than device minimum");
		return -EINVAL;
	}
	if (dev->max_mtu > 0 && new_mtu > (int)dev->max_mtu) {
		NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL(dev_validate_mtu);

int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops->ndo_change_mtu)
		return ops->ndo_change_mtu(dev, new_mtu);
	WRITE_ONCE(dev->mtu, (unsigned int)new_mtu);
	return 0;
}
EXPORT_SYMBOL(__dev_set_mtu);

int dev_set_mtu_ext(struct net_device *dev, int new_mtu, struct netlink_ext_ack *extack)
{
	if (new_mtu == (int)dev->mtu)
		return 0;
	int err = dev_validate_mtu(dev, new_mtu, extack);
	if (err)
		return err;
	if (!netif_device_present(dev))
		return -ENODEV;
	err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_PRECHANGEMTU, dev, (u32)new_mtu));
	if (err)
		return err;
	unsigned int orig_mtu = dev->mtu;
	err = __dev_set_mtu(dev, new_mtu);
	if (err)
		return err;
	err = notifier_to_errno(call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, orig_mtu));
	if (err) {
		// Subscribers that took the first announcement learn of the way back too.
		__dev_set_mtu(dev, (int)orig_mtu);
		call_netdevice_notifiers_mtu(NETDEV_CHANGEMTU, dev, (u32)new_mtu);
	}
	return err;
}
EXPORT_SYMBOL(dev_set_mtu_ext);

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	struct netlink_ext_ack extack = {};
	int err = dev_set_mtu_ext(dev, new_mtu, &extack);
	if (err && extack._msg && net_ratelimit())
		pr_err("%s: %s\n", dev->name, extack._msg);
	return err;
}
EXPORT_SYMBOL(dev_set_mtu);

int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	unsigned int orig_len = dev->tx_queue_len;
	if (new_len != (unsigned int)new_len)
		return -ERANGE;
	if (new_len == orig_len)
		return 0;
	dev->tx_queue_len = (unsigned int)new_len;
	int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
	if (!res)
		res = dev_qdisc_change_tx_queue_len(dev);
	if (res) {
		netdev_err(dev, "refused to change device tx_queue_len\n");
		dev->tx_queue_len = orig_len;
	}
	return res;
}
EXPORT_SYMBOL(dev_change_tx_queue_len);

void dev_set_group(struct net_device *dev, int new_group) { dev->group = new_group; }
EXPORT_SYMBOL(dev_set_group);
