// Device attributes that are not flags: the MTU, the transmit queue length, the hardware
// address, carrier and protocol-down state and the port's identity. Each setter asks the
// notifier chain where a subscriber may refuse, and rolls back when one does.
#include "dev_internal.h"

#include <ombri/errno.h>
#include <ombri/net_core.h>
#include <ombri/export.h>
#include <ombri/netlink.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/rcupdate.h>
#include <ombri/rwsem.h>
#include <ombri/string.h>
#include <uapi/ombri/socket.h>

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

namespace {

// Writers of the hardware address exclude readers that copy it out for user space.
DECLARE_RWSEM(dev_addr_sem);

} // namespace

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
	if (err)
		return err;
	err = ops->ndo_set_mac_address(dev, sa);
	if (err)
		return err;
	dev->addr_assign_type = NET_ADDR_SET;
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(dev_set_mac_address);

int dev_set_mac_address_user(struct net_device *dev, struct sockaddr *sa, struct netlink_ext_ack *extack)
{
	down_write(&dev_addr_sem);
	int ret = dev_set_mac_address(dev, sa, extack);
	up_write(&dev_addr_sem);
	return ret;
}
EXPORT_SYMBOL(dev_set_mac_address_user);

int dev_get_mac_address(struct sockaddr *sa, struct net *net, char *dev_name)
{
	size_t size = sizeof(sa->sa_data);
	int ret = 0;
	down_read(&dev_addr_sem);
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, dev_name);
	if (!dev) {
		ret = -ENODEV;
		goto unlock;
	}
	if (!dev->addr_len)
		memset(sa->sa_data, 0, size);
	else
		memcpy(sa->sa_data, dev->dev_addr, dev->addr_len < size ? dev->addr_len : size);
	sa->sa_family = dev->type;
unlock:
	rcu_read_unlock();
	up_read(&dev_addr_sem);
	return ret;
}
EXPORT_SYMBOL(dev_get_mac_address);

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}
EXPORT_SYMBOL(dev_change_carrier);

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return ops->ndo_get_phys_port_id(dev, ppid);
}
EXPORT_SYMBOL(dev_get_phys_port_id);

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops->ndo_get_phys_port_name) {
		int err = ops->ndo_get_phys_port_name(dev, name, len);
		if (err != -EOPNOTSUPP)
			return err;
	}
	return -EOPNOTSUPP;
}
EXPORT_SYMBOL(dev_get_phys_port_name);

namespace {

struct parent_id_walk {
	struct netdev_phys_item_id first;
	bool found;
	int err;
};

int lower_parent_id(struct net_device *lower, void *data)
{
	auto *w = (parent_id_walk *)data;
	struct netdev_phys_item_id id = {};
	int err = dev_get_port_parent_id(lower, &id, true);
	if (err) {
		w->err = err;
		return 1;
	}
	if (!w->found) {
		w->first = id;
		w->found = true;
	} else if (memcmp(&w->first, &id, sizeof(id))) {
		w->err = -EOPNOTSUPP;
		return 1;
	}
	return 0;
}

} // namespace

int dev_get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid, bool recurse)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int err = -EOPNOTSUPP;
	if (ops->ndo_get_port_parent_id) {
		err = ops->ndo_get_port_parent_id(dev, ppid);
		if (err != -EOPNOTSUPP)
			return err;
	}
	if (!recurse)
		return -EOPNOTSUPP;
	// Direct neighbours only: each of them recurses in its turn.
	parent_id_walk w = {};
	struct net_device *lower;
	struct list_head *iter;
	netdev_for_each_lower_dev(dev, lower, iter)
		if (lower_parent_id(lower, &w))
			break;
	if (w.err)
		return w.err;
	if (!w.found)
		return -EOPNOTSUPP;
	*ppid = w.first;
	return 0;
}
EXPORT_SYMBOL(dev_get_port_parent_id);

bool netdev_port_same_parent_id(struct net_device *a, struct net_device *b)
{
	struct netdev_phys_item_id a_id = {}, b_id = {};
	if (dev_get_port_parent_id(a, &a_id, true) || dev_get_port_parent_id(b, &b_id, true))
		return false;
	return a_id.id_len == b_id.id_len && !memcmp(a_id.id, b_id.id, a_id.id_len);
}
EXPORT_SYMBOL(netdev_port_same_parent_id);

int dev_change_proto_down(struct net_device *dev, bool proto_down)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!ops->ndo_change_proto_down)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_proto_down(dev, proto_down);
}
EXPORT_SYMBOL(dev_change_proto_down);

int dev_change_proto_down_generic(struct net_device *dev, bool proto_down)
{
	if (proto_down)
		netif_carrier_off(dev);
	else
		netif_carrier_on(dev);
	dev->proto_down = proto_down;
	return 0;
}
EXPORT_SYMBOL(dev_change_proto_down_generic);
