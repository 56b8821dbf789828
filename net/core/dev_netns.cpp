// Moving devices between namespaces, and what a dying namespace does with its devices:
// physical ones go home to the initial namespace, the rest are unregistered with it.
#include "dev_internal.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kobject.h>
#include <ombri/net_namespace.h>
#include <ombri/netns_ids.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sprintf.h>
#include <ombri/wait.h>

namespace {

int dev_index_in(struct net *net, int ifindex)
{
	if (!__dev_get_by_index(net, ifindex))
		return ifindex;
	int next = net->ifindex;
	for (;;) {
		if (next == INT_MAX || ++next <= 0)
			next = 1;
		if (!__dev_get_by_index(net, next)) {
			net->ifindex = next;
			return next;
		}
	}
}

} // namespace

int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	struct net *net_old = dev_net(dev);
	if (net_eq(net_old, net))
		return 0;

	if (__dev_get_by_name(net, dev->name)) {
		if (!pat)
			return -EEXIST;
		int err = dev_get_valid_name(net, dev, pat);
		if (err < 0)
			return err;
	}

	dev_close(dev);
	unlist_netdevice(dev);
	synchronize_net();
	dev_shutdown(dev);

	// Still registered: subscribers that stack on it see a move, not a removal.
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	rcu_barrier();

	int new_nsid = peernet2id_alloc(net_old, net, GFP_KERNEL);
	int new_ifindex = dev_index_in(net, dev->ifindex);
	// The old namespace's listeners learn where it went and under which index.
	rtmsg_ifinfo_newnet(RTM_DELLINK, dev, ~0U, GFP_KERNEL, &new_nsid, new_ifindex);

	dev_uc_flush(dev);
	dev_mc_flush(dev);

	kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
	netdev_adjacent_del_links(dev);
	dev_net_set(dev, net);
	dev->ifindex = new_ifindex;
	kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	netdev_adjacent_add_links(dev);

	int err = device_rename(&dev->dev, dev->name);
	WARN_ON(err);
	list_netdevice(dev);

	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	synchronize_net();
	return 0;
}
EXPORT_SYMBOL(dev_change_net_namespace);

namespace {

void default_device_exit(struct net *net)
{
	struct net_device *dev, *aux;
	rtnl_lock();
	list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list) {
		// Namespace-local and link-kind devices go with the namespace.
		if (dev->features & NETIF_F_NETNS_LOCAL)
			continue;
		if (dev->rtnl_link_ops)
			continue;
		char fb_name[IFNAMSIZ];
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		if (__dev_get_by_name(&init_net, fb_name))
			snprintf(fb_name, IFNAMSIZ, "dev%%d");
		int err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err) {
			pr_emerg("%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
			BUG();
		}
	}
	rtnl_unlock();
}

bool dev_unreg_in_flight(struct list_head *net_list)
{
	struct net *net;
	list_for_each_entry(net, net_list, exit_list)
		if (net->dev_unreg_count > 0)
			return true;
	return false;
}

// Returns holding the RTNL, once no namespace of the list has unregistrations in flight.
void rtnl_lock_unregistering(struct list_head *net_list)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(&netdev_unregistering_wq, &wait);
	for (;;) {
		rtnl_lock();
		if (!dev_unreg_in_flight(net_list))
			break;
		__rtnl_unlock();
		wait_woken(&wait, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&netdev_unregistering_wq, &wait);
}

void default_device_exit_batch(struct list_head *net_list)
{
	struct net_device *dev, *aux;
	struct net *net;
	LIST_HEAD(dev_kill_list);
	rtnl_lock_unregistering(net_list);
	list_for_each_entry(net, net_list, exit_list) {
		list_for_each_entry_safe_reverse(dev, aux, &net->dev_base_head, dev_list)
			unregister_netdevice_queue(dev, &dev_kill_list);
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}

struct pernet_operations default_device_ops = {
	.exit = default_device_exit,
	.exit_batch = default_device_exit_batch,
};

} // namespace

int netdev_exit_setup(void) { return register_pernet_device(&default_device_ops); }
