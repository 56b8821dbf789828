// The chain that tells the rest of the kernel about every change of a network device. It
// is called only with the RTNL held; a new subscriber is shown every existing device, and
// one that leaves is shown each of them going away, so each sees a consistent history.
#include "dev_internal.h"

#include <ombri/export.h>
#include <ombri/net_namespace.h>
#include <ombri/notifier.h>
#include <ombri/rwsem.h>

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);

constexpr const char *netdev_cmd_names[] = {
	nullptr, "NETDEV_UP", "NETDEV_DOWN", "NETDEV_REBOOT", "NETDEV_CHANGE", "NETDEV_REGISTER",
	"NETDEV_UNREGISTER", "NETDEV_CHANGEMTU", "NETDEV_CHANGEADDR", "NETDEV_PRE_CHANGEADDR",
	"NETDEV_GOING_DOWN", "NETDEV_CHANGENAME", "NETDEV_FEAT_CHANGE", "NETDEV_BONDING_FAILOVER",
	"NETDEV_PRE_UP", "NETDEV_PRE_TYPE_CHANGE", "NETDEV_POST_TYPE_CHANGE", "NETDEV_POST_INIT",
	"NETDEV_RELEASE", "NETDEV_NOTIFY_PEERS", "NETDEV_JOIN", "NETDEV_CHANGEUPPER", "NETDEV_RESEND_IGMP",
	"NETDEV_PRECHANGEMTU", "NETDEV_CHANGEINFODATA", "NETDEV_BONDING_INFO", "NETDEV_PRECHANGEUPPER",
	"NETDEV_CHANGELOWERSTATE", "NETDEV_UDP_TUNNEL_PUSH_INFO", "NETDEV_UDP_TUNNEL_DROP_INFO",
	"NETDEV_CHANGE_TX_QUEUE_LEN", "NETDEV_CVLAN_FILTER_PUSH_INFO", "NETDEV_CVLAN_FILTER_DROP_INFO",
	"NETDEV_SVLAN_FILTER_PUSH_INFO", "NETDEV_SVLAN_FILTER_DROP_INFO",
};
static_assert(sizeof(netdev_cmd_names) / sizeof(netdev_cmd_names[0]) == NETDEV_SVLAN_FILTER_DROP_INFO + 1);

// One block alone, as the replays address it.
int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = nullptr};
	return nb->notifier_call(nb, val, &info);
}

void call_netdevice_unregister_notifiers(struct notifier_block *nb, struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
		call_netdevice_notifier(nb, NETDEV_DOWN, dev);
	}
	call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

} // namespace

// Cleared once start-up has made the device core: until then there is no device to replay.
int dev_boot_phase = 1;

const char *netdev_cmd_to_name(enum netdev_cmd cmd)
{
	unsigned int i = (unsigned int)cmd;
	if (i < sizeof(netdev_cmd_names) / sizeof(netdev_cmd_names[0]) && netdev_cmd_names[i])
		return netdev_cmd_names[i];
	return "UNKNOWN_NETDEV_EVENT";
}
EXPORT_SYMBOL(netdev_cmd_to_name);

int register_netdevice_notifier(struct notifier_block *nb)
{
	down_write(&net_rwsem);
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err || dev_boot_phase)
		goto unlock;
	{
		struct net *net;
		struct net_device *dev;
		for_each_net(net) {
			for_each_netdev(net, dev) {
				err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
				if (err)
					goto rollback;
				if (dev->flags & IFF_UP)
					call_netdevice_notifier(nb, NETDEV_UP, dev);
			}
		}
		goto unlock;
	rollback : {
		struct net_device *last = dev;
		for_each_net(net) {
			for_each_netdev(net, dev) {
				if (dev == last)
					goto outroll;
				call_netdevice_unregister_notifiers(nb, dev);
			}
		}
	}
	outroll:
		raw_notifier_chain_unregister(&netdev_chain, nb);
	}
unlock:
	rtnl_unlock();
	up_write(&net_rwsem);
	return err;
}
EXPORT_SYMBOL(register_netdevice_notifier);

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	down_write(&net_rwsem);
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	if (!err) {
		struct net *net;
		struct net_device *dev;
		for_each_net(net)
			for_each_netdev(net, dev)
				call_netdevice_unregister_notifiers(nb, dev);
	}
	rtnl_unlock();
	up_write(&net_rwsem);
	return err;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

int netdev_chain_call_info(unsigned long val, struct netdev_notifier_info *info)
{
	ASSERT_RTNL();
	return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers_extack(unsigned long val, struct net_device *dev, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_info info = {.dev = dev, .extack = extack};
	return netdev_chain_call_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	return call_netdevice_notifiers_extack(val, dev, nullptr);
}
EXPORT_SYMBOL(call_netdevice_notifiers);

int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg)
{
	struct netdev_notifier_info_ext info = {.info = {.dev = dev, .extack = nullptr}, .ext = {.mtu = arg}};
	return netdev_chain_call_info(val, &info.info);
}

void netdev_state_change(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		struct netdev_notifier_change_info change_info = {.info = {.dev = dev, .extack = nullptr},
								  .flags_changed = 0};
		netdev_chain_call_info(NETDEV_CHANGE, &change_info.info);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
	}
}
EXPORT_SYMBOL(netdev_state_change);

void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }
EXPORT_SYMBOL(netdev_features_change);

void netdev_notify_peers(struct net_device *dev)
{
	rtnl_lock();
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
	rtnl_unlock();
}
EXPORT_SYMBOL(netdev_notify_peers);

int dev_pre_changeaddr_notify(struct net_device *dev, const char *addr, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_pre_changeaddr_info info = {.info = {.dev = dev, .extack = extack}, .dev_addr = (const unsigned char *)addr};
	return notifier_to_errno(netdev_chain_call_info(NETDEV_PRE_CHANGEADDR, &info.info));
}
EXPORT_SYMBOL(dev_pre_changeaddr_notify);
