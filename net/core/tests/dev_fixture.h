/* Host tests of the device core: the network start-up as boot runs it (net_fixture.h),
 * bare device records linked into a namespace's tables as registration links them, and a
 * notifier that keeps every event it receives. */
#ifndef NET_CORE_TESTS_DEV_FIXTURE_H
#define NET_CORE_TESTS_DEV_FIXTURE_H

#include "net_fixture.h"
#include "../dev_internal.h"

#include <string>
#include <vector>

#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>

namespace dev_test {

// Bare records linked straight into init_net's tables, as registration links them.
struct listed_devices {
	std::vector<struct net_device *> devs;
	struct net_device *add(const char *name, int ifindex)
	{
		auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
		EXPECT_NE(dev, nullptr);
		dev->pcpu_refcnt = alloc_percpu_gfp(int, GFP_KERNEL);
		EXPECT_NE(dev->pcpu_refcnt, nullptr);
		dev_net_set(dev, &init_net);
		memcpy(dev->name, name, strnlen(name, IFNAMSIZ - 1));
		dev->ifindex = ifindex;
		rtnl_lock();
		list_netdevice(dev);
		rtnl_unlock();
		devs.push_back(dev);
		return dev;
	}
	~listed_devices()
	{
		rtnl_lock();
		for (auto *dev : devs)
			unlist_netdevice(dev);
		rtnl_unlock();
		synchronize_rcu();
		for (auto *dev : devs) {
			dev_set_alias(dev, "", 0);
			free_percpu(dev->pcpu_refcnt);
			kfree(dev);
		}
	}
};

// A subscriber that writes down each event with its device's name, and refuses one
// (event, device name) pair with an error when told to.
struct event_log {
	struct notifier_block nb = {};
	std::vector<std::string> events;
	std::vector<u32> mtus;
	unsigned long refuse_event = 0;
	std::string refuse_dev;
	int refuse_err = 0;

	static int call(struct notifier_block *nb, unsigned long event, void *ptr)
	{
		auto *log = (event_log *)((char *)nb - offsetof(event_log, nb));
		auto *info = (struct netdev_notifier_info *)ptr;
		struct net_device *dev = netdev_notifier_info_to_dev(info);
		log->events.push_back(std::string(netdev_cmd_to_name((enum netdev_cmd)event)) + " " + dev->name);
		if (event == NETDEV_CHANGEMTU || event == NETDEV_PRECHANGEMTU)
			log->mtus.push_back(((struct netdev_notifier_info_ext *)ptr)->ext.mtu);
		if (event == log->refuse_event && log->refuse_dev == dev->name)
			return notifier_from_errno(log->refuse_err);
		return NOTIFY_DONE;
	}
	event_log() { nb.notifier_call = call; }
	std::vector<std::string> take()
	{
		std::vector<std::string> out = std::move(events);
		events.clear();
		return out;
	}
};

} // namespace dev_test

#endif
