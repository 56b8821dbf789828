/* Host tests of the device core: the network start-up as boot runs it (net_fixture.h),
 * bare device records linked into a namespace's tables as registration links them, and a
 * notifier that keeps every event it receives. */
#ifndef NET_CORE_TESTS_DEV_FIXTURE_H
#define NET_CORE_TESTS_DEV_FIXTURE_H

#include "net_fixture.h"
#include "../dev_internal.h"

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/percpu.h>
#include <ombri/slab.h>
#include <ombri/errno.h>
#include <uapi/ombri/socket.h>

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

// A driver whose operations answer from a script kept in the device's private area, and
// write down what they were asked in one log.
struct script {
	int init_err = 0;
	int open_err = 0;
	int set_features_err = 0;
	// What ndo_fix_features takes away from every request.
	netdev_features_t fix_away = 0;
	int iflink = 0;
	bool destructor_ran = false;
	// The port's parent id; none when its length is 0.
	unsigned char parent_id_len = 0;
	unsigned char parent_id = 0;
};

inline std::mutex driver_lock;
inline std::vector<std::string> driver_calls;

inline void driver_note(struct net_device *dev, const std::string &what)
{
	std::lock_guard<std::mutex> g(driver_lock);
	driver_calls.push_back(what + " " + dev->name);
}
inline std::vector<std::string> take_driver_calls()
{
	std::lock_guard<std::mutex> g(driver_lock);
	std::vector<std::string> out = std::move(driver_calls);
	driver_calls.clear();
	return out;
}

inline struct script *script_of(struct net_device *dev) { return *(struct script **)netdev_priv(dev); }

struct test_driver {
	static int init(struct net_device *dev)
	{
		driver_note(dev, "init");
		return script_of(dev)->init_err;
	}
	static void uninit(struct net_device *dev) { driver_note(dev, "uninit"); }
	static int open(struct net_device *dev)
	{
		driver_note(dev, "open");
		return script_of(dev)->open_err;
	}
	static int stop(struct net_device *dev)
	{
		driver_note(dev, "stop");
		return 0;
	}
	static void change_rx_flags(struct net_device *dev, int flags)
	{
		driver_note(dev, "rx_flags " + std::to_string(flags));
	}
	static netdev_features_t fix_features(struct net_device *dev, netdev_features_t features)
	{
		return features & ~script_of(dev)->fix_away;
	}
	static int set_features(struct net_device *dev, netdev_features_t features)
	{
		driver_note(dev, "set_features");
		return script_of(dev)->set_features_err;
	}
	static int get_iflink(const struct net_device *dev)
	{
		int l = script_of((struct net_device *)dev)->iflink;
		return l ? l : dev->ifindex;
	}
	static void destructor(struct net_device *dev) { script_of(dev)->destructor_ran = true; }
	static int set_mac_address(struct net_device *dev, void *p)
	{
		driver_note(dev, "set_mac");
		memcpy(dev->dev_addr, ((struct sockaddr *)p)->sa_data, dev->addr_len);
		return 0;
	}
	static int get_port_parent_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
	{
		struct script *s = script_of(dev);
		if (!s->parent_id_len)
			return -EOPNOTSUPP;
		memset(ppid, 0, sizeof(*ppid));
		ppid->id_len = s->parent_id_len;
		memset(ppid->id, s->parent_id, s->parent_id_len);
		return 0;
	}
	static const struct net_device_ops *ops()
	{
		static struct net_device_ops o = [] {
			struct net_device_ops r = {};
			r.ndo_init = init;
			r.ndo_uninit = uninit;
			r.ndo_open = open;
			r.ndo_stop = stop;
			r.ndo_change_rx_flags = change_rx_flags;
			r.ndo_fix_features = fix_features;
			r.ndo_set_features = set_features;
			r.ndo_get_iflink = get_iflink;
			r.ndo_set_mac_address = set_mac_address;
			r.ndo_get_port_parent_id = get_port_parent_id;
			return r;
		}();
		return &o;
	}
};

inline void test_setup(struct net_device *dev)
{
	dev->netdev_ops = test_driver::ops();
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 9000;
	dev->addr_len = 6;
	dev->tx_queue_len = 500;
}

// A device of the test driver not yet registered, with its script; the script outlives the
// device (the test owns it).
inline struct net_device *new_device(const char *name, struct script *s,
				     void (*setup)(struct net_device *) = test_setup)
{
	struct net_device *dev = alloc_netdev(sizeof(struct script *), name, NET_NAME_USER, setup);
	EXPECT_NE(dev, nullptr);
	if (dev)
		*(struct script **)netdev_priv(dev) = s;
	return dev;
}

// A registered device of the test driver; RTNL taken and released around it.
inline struct net_device *registered(const char *name, struct script *s, struct net *net = &init_net)
{
	struct net_device *dev = new_device(name, s);
	dev_net_set(dev, net);
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	EXPECT_EQ(err, 0) << name;
	return dev;
}

// Unregisters and frees devices registered by registered().
inline void gone(std::initializer_list<struct net_device *> devs)
{
	rtnl_lock();
	for (auto *d : devs)
		unregister_netdevice(d);
	rtnl_unlock();
	for (auto *d : devs)
		free_netdev(d);
}

} // namespace dev_test

#endif
