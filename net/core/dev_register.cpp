// A device's life: allocation with its private area and queues, registration into its
// namespace, unregistration alone or in batches, the end of unregistration that waits for
// every reference, and the free.
#include "dev_internal.h"

#include <ombri/bug.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/ethtool.h>
#include <ombri/netdev_datapath.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/net_namespace.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/wait.h>

DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);
EXPORT_SYMBOL(netdev_unregistering_wq);

namespace {

// Devices past their point of no return, waiting for their references; RTNL held.
LIST_HEAD(net_todo_list);

void netdev_init_one_queue(struct net_device *dev, struct netdev_queue *queue)
{
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
}

int netif_alloc_netdev_queues(struct net_device *dev)
{
	unsigned int count = dev->num_tx_queues;
	if (count < 1 || count > 0xffff)
		return -EINVAL;
	auto *tx = (struct netdev_queue *)kvzalloc(count * sizeof(struct netdev_queue), GFP_KERNEL);
	if (!tx)
		return -ENOMEM;
	dev->_tx = tx;
	for (unsigned int i = 0; i < count; i++)
		netdev_init_one_queue(dev, &tx[i]);
	spin_lock_init(&dev->tx_global_lock);
	return 0;
}

void netif_free_rx_queues(struct net_device *dev)
{
	if (!dev->_rx)
		return;
	for (unsigned int i = dev->num_rx_queues; i-- > 0;) {
		// Without queue objects of their own, the queues' steering records go with them.
		rx_queue_release_rps(&dev->_rx[i]);
		xdp_rxq_info_unreg(&dev->_rx[i].xdp_rxq);
	}
	kvfree(dev->_rx);
	dev->_rx = nullptr;
}

int netif_alloc_rx_queues(struct net_device *dev)
{
	unsigned int count = dev->num_rx_queues;
	auto *rx = (struct netdev_rx_queue *)kvzalloc(count * sizeof(struct netdev_rx_queue), GFP_KERNEL);
	if (!rx)
		return -ENOMEM;
	dev->_rx = rx;
	for (unsigned int i = 0; i < count; i++) {
		rx[i].dev = dev;
		int err = xdp_rxq_info_reg(&rx[i].xdp_rxq, dev, i);
		if (err) {
			while (i-- > 0)
				xdp_rxq_info_unreg(&rx[i].xdp_rxq);
			kvfree(rx);
			dev->_rx = nullptr;
			return err;
		}
	}
	return 0;
}

void netdev_free_memory(struct net_device *dev) { kvfree((char *)dev - dev->padded); }

} // namespace

// Every device has a device-control table; the default one offers no operation.
const struct ethtool_ops default_ethtool_ops = {};

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
	if (dev->ethtool_ops == &default_ethtool_ops)
		dev->ethtool_ops = ops;
}
EXPORT_SYMBOL_GPL(netdev_set_default_ethtool_ops);

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs)
{
	BUG_ON(strlen(name) >= IFNAMSIZ);
	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}
	size_t alloc_size = sizeof(struct net_device);
	if (sizeof_priv) {
		alloc_size = (alloc_size + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1);
		alloc_size += (size_t)sizeof_priv;
	}
	// Room to move the record up to the next boundary.
	alloc_size += NETDEV_ALIGN - 1;
	char *p = (char *)kvzalloc(alloc_size, GFP_KERNEL | __GFP_NOWARN | __GFP_RETRY_MAYFAIL);
	if (!p)
		return nullptr;
	auto *dev = (struct net_device *)(((uintptr_t)p + NETDEV_ALIGN - 1) & ~(uintptr_t)(NETDEV_ALIGN - 1));
	dev->padded = (unsigned short)((char *)dev - p);

	dev->pcpu_refcnt = alloc_percpu_gfp(int, GFP_KERNEL);
	if (!dev->pcpu_refcnt) {
		kvfree(p);
		return nullptr;
	}
	if (dev_addr_list_init(dev))
		goto free_pcpu;
	dev_mc_init(dev);
	dev_uc_init(dev);

	dev_net_set(dev, &init_net);
	dev->gso_max_size = GSO_MAX_SIZE;
	dev->gso_max_segs = GSO_MAX_SEGS;
	dev->upper_level = 1;
	dev->lower_level = 1;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->ptype_all);
	INIT_LIST_HEAD(&dev->ptype_specific);
	INIT_LIST_HEAD(&dev->todo_list);
	for (auto &h : dev->qdisc_hash)
		INIT_HLIST_HEAD(&h);
	dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	setup(dev);

	if (!dev->tx_queue_len) {
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->tx_queue_len = 1000;
	}
	dev->num_tx_queues = txqs;
	dev->real_num_tx_queues = txqs;
	if (netif_alloc_netdev_queues(dev))
		goto free_all;
	dev->num_rx_queues = rxqs;
	dev->real_num_rx_queues = rxqs;
	if (netif_alloc_rx_queues(dev))
		goto free_all;

	memcpy(dev->name, name, strlen(name) + 1);
	dev->name_assign_type = name_assign_type;
	dev->group = 0;
	if (!dev->ethtool_ops)
		dev->ethtool_ops = &default_ethtool_ops;
	dev->nf_hooks_ingress = nullptr;
	return dev;

free_all:
	free_netdev(dev);
	return nullptr;
free_pcpu:
	free_percpu(dev->pcpu_refcnt);
	kvfree(p);
	return nullptr;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

void free_netdev(struct net_device *dev)
{
	kvfree(dev->_tx);
	dev->_tx = nullptr;
	netif_free_rx_queues(dev);
	kfree(dev->ingress_queue);
	dev->ingress_queue = nullptr;
	dev_addr_list_free(dev);
	free_percpu(dev->pcpu_refcnt);
	dev->pcpu_refcnt = nullptr;

	// A device never registered has no driver-model object holding it.
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		netdev_free_memory(dev);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	// The class's release frees the memory once the last driver-model reference goes.
	put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

// The class's release of the record's memory, once nobody holds its device object.
void netdev_release_memory(struct net_device *dev)
{
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree(rcu_access_pointer(dev->ifalias));
	netdev_free_memory(dev);
}

int init_dummy_netdev(struct net_device *dev)
{
	memset(dev, 0, sizeof(struct net_device));
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	dev_net_set(dev, &init_net);
	return 0;
}
EXPORT_SYMBOL(init_dummy_netdev);

namespace {

// The next index of the namespace not in use: after the last one handed out, wrapping to 1.
int dev_new_index(struct net *net)
{
	int ifindex = net->ifindex;
	for (;;) {
		if (ifindex == INT_MAX || ++ifindex <= 0)
			ifindex = 1;
		if (!__dev_get_by_index(net, ifindex)) {
			net->ifindex = ifindex;
			return ifindex;
		}
	}
}

// What a driver's own set-up is undone with when registration stops.
void netdev_undo_init(struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	if (dev->priv_destructor)
		dev->priv_destructor(dev);
}

void netdev_registration_features(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
	dev->features |= NETIF_F_GSO | NETIF_F_GRO;
	if (ops->ndo_udp_tunnel_add) {
		dev->features |= NETIF_F_RX_UDP_TUNNEL_PORT;
		dev->hw_features |= NETIF_F_RX_UDP_TUNNEL_PORT;
	}
	dev->wanted_features = dev->features & dev->hw_features;
	if (!(dev->flags & IFF_LOOPBACK))
		dev->hw_features |= NETIF_F_NOCACHE_COPY;
	netdev_features_t *sets[] = {&dev->hw_features, &dev->vlan_features, &dev->mpls_features, &dev->hw_enc_features};
	for (netdev_features_t *f : sets)
		if (*f & NETIF_F_TSO)
			*f |= NETIF_F_TSO_MANGLEID;
	dev->vlan_features |= NETIF_F_HIGHDMA;
	dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
	dev->mpls_features |= NETIF_F_SG;
}

// Unregisters a batch linked through unreg_list: closed together, unlinked, and announced,
// with the packet paths given two chances in all to let go of them.
void rollback_registered_many(struct list_head *head)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(close_head);
	ASSERT_RTNL();

	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
			WARN_ON(1);
			list_del(&dev->unreg_list);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
	}

	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->close_list, &close_head);
	dev_close_many(&close_head, true);

	list_for_each_entry(dev, head, unreg_list) {
		unlist_netdevice(dev);
		dev->reg_state = NETREG_UNREGISTERING;
	}
	// What the backlogs still hold of these devices goes before the devices do.
	flush_all_backlogs();
	synchronize_net();

	list_for_each_entry(dev, head, unreg_list) {
		dev_shutdown(dev);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		// Built while the device still has its addresses, sent once the driver let go.
		struct sk_buff *skb = nullptr;
		if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
			skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, 0, GFP_KERNEL, nullptr, 0);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		if (dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		if (skb)
			rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
		WARN_ON(netdev_has_any_upper_dev(dev));
		WARN_ON(netdev_has_any_lower_dev(dev));
		netdev_sysfs_unregister(dev);
		// Transmit steering set through the queues' files goes with them.
		netif_reset_xps_queues(dev, 0, (u16)dev->num_tx_queues);
	}

	synchronize_net();
	list_for_each_entry(dev, head, unreg_list)
		dev_put(dev);
}

void rollback_registered(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->unreg_list, &single);
	rollback_registered_many(&single);
	list_del(&single);
}

void net_set_todo(struct net_device *dev)
{
	list_add_tail(&dev->todo_list, &net_todo_list);
	dev_net(dev)->dev_unreg_count++;
}

} // namespace

int register_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	int ret;

	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	spin_lock_init(&dev->addr_list_lock);

	ret = dev_get_valid_name(net, dev, dev->name);
	if (ret < 0)
		return ret;

	if (dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret) {
			if (ret > 0)
				ret = -EIO;
			return ret;
		}
	}

	if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
	    (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
		WARN(1, "netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_name(dev), netdev_reg_state(dev));
		ret = -EINVAL;
		goto err_uninit;
	}

	ret = -EBUSY;
	if (!dev->ifindex)
		dev->ifindex = dev_new_index(net);
	else if (__dev_get_by_index(net, dev->ifindex))
		goto err_uninit;

	netdev_registration_features(dev);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		goto err_uninit;

	ret = netdev_sysfs_register(dev);
	if (ret) {
		dev->reg_state = NETREG_UNREGISTERED;
		goto err_uninit;
	}
	dev->reg_state = NETREG_REGISTERED;

	__netdev_update_features(dev);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	linkwatch_init_dev(dev);
	dev_init_scheduler(dev);

	dev_hold(dev);
	list_netdevice(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	if (dev->addr_assign_type == NET_ADDR_PERM)
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		rcu_barrier();
		dev->reg_state = NETREG_UNREGISTERED;
		// The reference the sysfs removal took; free_netdev drops the last.
		put_device(&dev->dev);
		return ret;
	}

	if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	return 0;

err_uninit:
	netdev_undo_init(dev);
	return ret;
}
EXPORT_SYMBOL(register_netdevice);

int register_netdev(struct net_device *dev)
{
	if (rtnl_lock_killable())
		return -EINTR;
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(register_netdev);

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
		return;
	}
	rollback_registered(dev);
	net_set_todo(dev);
}
EXPORT_SYMBOL(unregister_netdevice_queue);

void unregister_netdevice_many(struct list_head *head)
{
	if (list_empty(head))
		return;
	rollback_registered_many(head);
	struct net_device *dev;
	list_for_each_entry(dev, head, unreg_list)
		net_set_todo(dev);
	// The devices stay linked to each other; the caller's head is empty again.
	list_del_init(head);
}
EXPORT_SYMBOL(unregister_netdevice_many);

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}
EXPORT_SYMBOL(unregister_netdev);

void synchronize_net(void)
{
	synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);

namespace {

// Waits for the device's references to drain, reminding their holders each second with
// NETDEV_UNREGISTER and saying so on the console every ten.
void netdev_wait_allrefs(struct net_device *dev)
{
	unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
	int refcnt = netdev_refcnt_read(dev);
	while (refcnt != 0) {
		if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			__rtnl_unlock();
			rcu_barrier();
			rtnl_lock();
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				linkwatch_run_queue();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}
		msleep(250);
		refcnt = netdev_refcnt_read(dev);
		if (refcnt && time_after(jiffies, warning_time + 10 * HZ)) {
			pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
				 refcnt);
			warning_time = jiffies;
		}
	}
}

} // namespace

void netdev_run_todo(void)
{
	LIST_HEAD(list);
	list_replace_init(&net_todo_list, &list);
	__rtnl_unlock();
	if (!list_empty(&list))
		rcu_barrier();

	while (!list_empty(&list)) {
		struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);
		list_del(&dev->todo_list);
		if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
			pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		dev->reg_state = NETREG_UNREGISTERED;
		// Handling a queued link change announces it, which needs the RTNL.
		rtnl_lock();
		linkwatch_forget_dev(dev);
		__rtnl_unlock();
		netdev_wait_allrefs(dev);

		BUG_ON(netdev_refcnt_read(dev));
		BUG_ON(!list_empty(&dev->ptype_all));
		BUG_ON(!list_empty(&dev->ptype_specific));
		WARN_ON(rcu_access_pointer(dev->ip_ptr));
		WARN_ON(rcu_access_pointer(dev->ip6_ptr));

		if (dev->priv_destructor)
			dev->priv_destructor(dev);
		struct net *net = dev_net(dev);
		if (dev->needs_free_netdev)
			free_netdev(dev);
		rtnl_lock();
		net->dev_unreg_count--;
		__rtnl_unlock();
		wake_up(&netdev_unregistering_wq);
		// The reference the sysfs removal took: the record may go with it.
		put_device(&dev->dev);
	}
}
