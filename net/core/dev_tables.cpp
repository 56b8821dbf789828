// Each namespace's devices: one list in order of registration and two hash tables, by
// name and by index. Writers hold the RTNL and dev_base_lock; readers use RCU.
#include "dev_internal.h"

#include <ombri/dcache.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/net_namespace.h>
#include <ombri/panic.h>
#include <ombri/slab.h>
#include <ombri/string.h>

DEFINE_RWLOCK(dev_base_lock);
EXPORT_SYMBOL(dev_base_lock);

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	unsigned int hash = full_name_hash(net, name, (unsigned int)strnlen(name, IFNAMSIZ));
	return &net->dev_name_head[hash_32(hash, NETDEV_HASHBITS)];
}

struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[(unsigned int)ifindex & (NETDEV_HASHENTRIES - 1)];
}

namespace {

void dev_base_seq_inc(struct net *net)
{
	// 0 means "no change seen yet" to the dump code that compares it.
	while (++net->dev_base_seq == 0) {
	}
}

} // namespace

void list_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	ASSERT_RTNL();
	write_lock_bh(&dev_base_lock);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	write_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(net);
}

void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	write_lock_bh(&dev_base_lock);
	list_del_rcu(&dev->dev_list);
	hlist_del_rcu(&dev->name_hlist);
	hlist_del_rcu(&dev->index_hlist);
	write_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(dev_net(dev));
}

namespace {

struct hlist_head *netdev_create_hash(void)
{
	auto *hash = (struct hlist_head *)kmalloc_array(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL);
	if (hash)
		for (int i = 0; i < NETDEV_HASHENTRIES; i++)
			INIT_HLIST_HEAD(&hash[i]);
	return hash;
}

int netdev_init(struct net *net)
{
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = netdev_create_hash();
	if (!net->dev_name_head)
		return -ENOMEM;
	net->dev_index_head = netdev_create_hash();
	if (!net->dev_index_head) {
		kfree(net->dev_name_head);
		net->dev_name_head = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	if (net != &init_net)
		WARN_ON_ONCE(!list_empty(&net->dev_base_head));
}

struct pernet_operations netdev_net_ops = {
	.init = netdev_init,
	.exit = netdev_exit,
};

} // namespace

int net_device_core_init(void)
{
	// The namespaces' device files come first, so that every namespace made later has them.
	if (dev_proc_init())
		return -ENOMEM;
	linkwatch_init();
	// The namespace type and class "net" before any device can join it.
	if (netdev_class_init())
		panic("net_device_core_init: class \"net\" could not be made\n");
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	if (net_dev_datapath_init())
		return -ENOMEM;
	if (netdev_exit_setup())
		return -ENOMEM;
	// From here on a new notifier subscriber is shown the devices that exist.
	dev_boot_phase = 0;
	return 0;
}
