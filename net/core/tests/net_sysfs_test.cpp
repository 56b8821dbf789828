// Class "net"'s files: the attribute table in order, the formats of a device of the test
// driver, the writers' permission and RTNL try-lock, a write racing unregistration, the
// 24 statistics, and the queue objects' steering and byte-queue-limit files.
#include <string>
#include <vector>

#include "ethtool_fixture.h"

#include <ombri/errno.h>
#include <ombri/kobject.h>
#include <ombri/sysfs.h>
#include <ombri/kernfs.h>
#include <asm/thread_info.h>

// The tests look files up in this class's own table and call their show and store directly,
// without opening anything through a mount.
extern struct class_ net_class;

namespace {

using namespace eth_test;
using strings = std::vector<std::string>;

// Finds a file's attribute by group and name, or returns null. A null group means the unnamed
// group, whose files lie in the device's directory itself.
struct device_attribute *find_attr(const struct attribute_group *const *groups, const char *group, const char *name)
{
	for (; *groups; groups++) {
		// Skips a group when just one of the two names is null. Past this test both are null or
		// both are set, so strcmp below is never given a null.
		if (((*groups)->name == nullptr) != (group == nullptr))
			continue;
		if (group && strcmp((*groups)->name, group))
			continue;
		for (struct attribute **a = (*groups)->attrs; *a; a++)
			if (!strcmp((*a)->name, name))
				return container_of(*a, struct device_attribute, attr);
	}
	return nullptr;
}

// Unnamed files come from the class's table and named groups from the device's own. A failing show
// becomes text such as "error -22", without a newline, so one string comparison serves both
// outcomes.
std::string read_attr(struct net_device *dev, const char *name, const char *group = nullptr)
{
	struct device_attribute *attr = find_attr(group ? dev->dev.groups : net_class.dev_groups, group, name);
	EXPECT_NE(attr, nullptr) << name;
	if (!attr)
		return "";
	static char page[4096];
	ssize_t n = attr->show(&dev->dev, attr, page);
	// The page is shared by all calls, so the result is copied out using the length show returned.
	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

// The result is what the store returned: the number of bytes taken, or a negative error.
ssize_t write_attr(struct net_device *dev, const char *name, const char *text)
{
	struct device_attribute *attr = find_attr(net_class.dev_groups, nullptr, name);
	EXPECT_NE(attr, nullptr) << name;
	EXPECT_NE(attr->store, nullptr) << name;
	return attr->store(&dev->dev, attr, text, strlen(text));
}

// A queue object's file through the object's own operations, as sysfs calls them.
struct attribute *queue_attr(struct kobject *kobj, const char *name, const char *group = nullptr)
{
	if (!group) {
		for (const struct attribute_group *const *g = kobj->ktype->default_groups; *g; g++)
			for (struct attribute **a = (*g)->attrs; *a; a++)
				if (!strcmp((*a)->name, name))
					return *a;
		return nullptr;
	}
	return nullptr;
}

// Gives errors the same text form as read_attr, so -2 reads as "error -2".
std::string read_queue(struct kobject *kobj, struct attribute *attr)
{
	static char page[4096];
	ssize_t n = kobj->ktype->sysfs_ops->show(kobj, attr, page);
	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

ssize_t write_queue(struct kobject *kobj, struct attribute *attr, const char *text)
{
	return kobj->ktype->sysfs_ops->store(kobj, attr, text, strlen(text));
}

TEST(NetSysfs, TheAttributeTableInOrderWithItsModes)
{
	// Only the static table is read, so the test needs no task of its own.
	net_test::machine_up();
	ASSERT_NE(net_class.dev_groups, nullptr);
	strings names;
	std::vector<unsigned> modes;
	for (struct attribute **a = net_class.dev_groups[0]->attrs; *a; a++) {
		names.push_back((*a)->name);
		modes.push_back((*a)->mode);
	}
	EXPECT_EQ(names, (strings{"netdev_group", "type", "dev_id", "dev_port", "iflink", "ifindex", "name_assign_type",
				  "addr_assign_type", "addr_len", "link_mode", "address", "broadcast", "speed", "duplex",
				  "dormant", "operstate", "carrier_changes", "ifalias", "carrier", "mtu", "flags",
				  "tx_queue_len", "gro_flush_timeout", "phys_port_id", "phys_port_name",
				  "phys_switch_id", "proto_down", "carrier_up_count", "carrier_down_count"}));
	std::vector<unsigned> rw;
	// Collects the positions of the writable files and requires 0444 of the others. Position 0 is
	// "netdev_group", 17 to 22 run from "ifalias" to "gro_flush_timeout", and 26 is "proto_down".
	// Adding a file in the middle shifts these numbers.
	for (size_t i = 0; i < names.size(); i++)
		if (modes[i] == 0644)
			rw.push_back((unsigned)i);
		else
			EXPECT_EQ(modes[i], 0444u) << names[i];
	EXPECT_EQ(rw, (std::vector<unsigned>{0, 17, 18, 19, 20, 21, 22, 26}));
}

TEST(NetSysfs, ADevicesFilesInTheirFormats)
{
	net_test::run_in_task([] {
		auto *s = new eth_script;
		struct net_device *dev = eth_device("t0", s);
		// A device of the driver without a control table, and one queue each way.
		dev_test::script sc;
		struct net_device *plain = dev_test::registered("t1", &sc);
		const struct {
			struct net_device *dev;
			const char *name;
			std::string text;
		} rows[] = {
			{dev, "type", "1\n"},
			{dev, "address", "02:03:04:05:06:07\n"},
			{dev, "addr_len", "6\n"},
			{dev, "ifindex", std::to_string(dev->ifindex) + "\n"},
			{dev, "mtu", "1500\n"},
			{dev, "flags", "0x0\n"},
			{dev, "tx_queue_len", "500\n"},
			{dev, "dev_id", "0x0\n"},
			{dev, "operstate", "down\n"},
			{dev, "duplex", "error -22\n"},
			{dev, "carrier", "error -22\n"},
			{dev, "name_assign_type", "3\n"},
			{dev, "ifalias", ""},
			{dev, "phys_port_id", "error -95\n"},
			{plain, "speed", "error -22\n"},
		};
		for (const auto &r : rows) {
			std::string want = r.text;
			// The rows all end in a newline, but read_attr adds none to an error, so "error -22\n"
			// is shortened before the comparison.
			if (want.rfind("error", 0) == 0)
				want.pop_back();
			EXPECT_EQ(read_attr(r.dev, r.name), want) << r.name;
		}
		rtnl_lock();
		// Duplex was an error in the table above because the device was down; opening it makes the
		// link settings readable and sets the flag bit 0x1.
		ASSERT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		EXPECT_EQ(read_attr(dev, "flags"), "0x1\n");
		EXPECT_EQ(read_attr(dev, "speed"), "10000\n");
		EXPECT_EQ(read_attr(dev, "duplex"), "full\n");
		// All 7 bytes count as written, newline included, yet the read gives back a single
		// newline, so the alias is kept without it.
		EXPECT_EQ(write_attr(dev, "ifalias", "uplink\n"), 7);
		EXPECT_EQ(read_attr(dev, "ifalias"), "uplink\n");
		// The statistics directory: 24 counters of the device's 64-bit statistics.
		dev->stats.rx_packets = 12345678901ULL;
		const struct attribute_group *stats = dev->dev.groups[0];
		ASSERT_NE(stats, nullptr);
		EXPECT_STREQ(stats->name, "statistics");
		int n = 0;
		for (struct attribute **a = stats->attrs; *a; a++)
			n++;
		EXPECT_EQ(n, 24);
		// The value does not fit in 32 bits, so a narrowed counter would show here.
		EXPECT_EQ(read_attr(dev, "rx_packets", "statistics"), "12345678901\n");
		EXPECT_EQ(read_attr(dev, "rx_nohandler", "statistics"), "0\n");
		rtnl_lock();
		dev_close(dev);
		rtnl_unlock();
		dev_test::gone({dev, plain});
		// The device was made with this script, so the script is deleted only after the device is
		// gone.
		delete s;
	});
}

TEST(NetSysfs, WritersNeedTheCapabilityAndNeverWaitForTheLock)
{
	net_test::run_in_task([] {
		auto *s = new eth_script;
		struct net_device *dev = eth_device("t0", s);
		{
			// The capability is missing only inside this block; the same kind of write succeeds
			// right after it.
			cred_test::without_capability nocap(CAP_NET_ADMIN);
			EXPECT_EQ(write_attr(dev, "mtu", "1500"), -EPERM);
			EXPECT_EQ(write_attr(dev, "ifalias", "x"), -EPERM);
			EXPECT_EQ(write_attr(dev, "tx_queue_len", "10"), -EPERM);
		}
		// 9000 is accepted and 9001 refused, which pins the device's upper limit from both sides.
		EXPECT_EQ(write_attr(dev, "mtu", "9000"), 4);
		EXPECT_EQ(dev->mtu, 9000u);
		EXPECT_EQ(write_attr(dev, "mtu", "9001"), -EINVAL);
		// 0x600 is 1536, and the result 5 is the length of the text, not the value.
		EXPECT_EQ(write_attr(dev, "mtu", "0x600"), 5) << "any base";
		EXPECT_EQ(dev->mtu, 1536u);
		EXPECT_EQ(write_attr(dev, "mtu", "15z"), -EINVAL);
		EXPECT_EQ(write_attr(dev, "carrier", "1"), -EOPNOTSUPP);
		// With the RTNL held elsewhere the write asks for its call to be run again.
		rtnl_lock();
		// This task holds the lock itself, so a writer that waited would hang here. The try-lock
		// fails at once, and the pending-signal flag goes with the error so that the call is
		// restarted.
		EXPECT_EQ(write_attr(dev, "mtu", "1500"), -ERESTARTNOINTR);
		EXPECT_TRUE(test_ti_thread_flag(&current->thread_info, TIF_SIGPENDING));
		// The store was called directly, with no return to user space to consume the flag. Left
		// set, it would spoil the later check that no flag was raised.
		clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		// Reading speed needs the lock as well when the device has link settings, so a reader gets
		// the same answer as a writer.
		EXPECT_EQ(read_attr(dev, "speed"), "error -" + std::to_string(ERESTARTNOINTR));
		clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
		rtnl_unlock();
		EXPECT_EQ(dev->mtu, 1536u);
		// A device without link settings answers speed without trying the lock.
		dev_test::script sc;
		struct net_device *plain = dev_test::registered("t1", &sc);
		rtnl_lock();
		// The lock is still held, so -22 with no flag raised shows that the missing link settings
		// are noticed before the lock is tried.
		EXPECT_EQ(read_attr(plain, "speed"), "error -22");
		EXPECT_FALSE(test_ti_thread_flag(&current->thread_info, TIF_SIGPENDING));
		rtnl_unlock();
		// A write that finds the device already unregistering writes nothing and says so.
		rtnl_lock();
		// Set by hand to reproduce what a writer finds when it gets the lock after unregistration
		// has begun.
		dev->reg_state = NETREG_UNREGISTERING;
		rtnl_unlock();
		EXPECT_EQ(write_attr(dev, "mtu", "1400"), -ENODEV);
		EXPECT_EQ(write_attr(dev, "ifalias", "x"), -ENODEV);
		EXPECT_EQ(dev->mtu, 1536u);
		// Readers report the same state differently: -22 where the writers gave -ENODEV.
		EXPECT_EQ(read_attr(dev, "mtu"), "error -22");
		rtnl_lock();
		// The device is really still registered, and the state must say so again before it is
		// unregistered below.
		dev->reg_state = NETREG_REGISTERED;
		rtnl_unlock();
		dev_test::gone({dev, plain});
		delete s;
	});
}

TEST(NetSysfs, QueueObjectsSteeringAndByteQueueLimits)
{
	net_test::run_in_task([] {
		auto *s = new eth_script;
		struct net_device *dev = eth_device("t0", s);
		ASSERT_NE(dev->queues_kset, nullptr);
		EXPECT_STREQ(kobject_name(&dev->_rx[3].kobj), "rx-3");
		EXPECT_STREQ(kobject_name(&dev->_tx[3].kobj), "tx-3");
		struct kobject *rx = &dev->_rx[0].kobj;
		struct attribute *cnt = queue_attr(rx, "rps_flow_cnt");
		ASSERT_NE(cnt, nullptr);
		EXPECT_EQ(read_queue(rx, cnt), "0\n");
		EXPECT_EQ(write_queue(rx, cnt, "100"), 3);
		// The count is rounded up to a power of two, so 100 becomes 128. Zero is kept as zero and
		// turns the table off.
		EXPECT_EQ(read_queue(rx, cnt), "128\n");
		EXPECT_EQ(write_queue(rx, cnt, "0"), 1);
		EXPECT_EQ(read_queue(rx, cnt), "0\n");
		struct kobject *tx = &dev->_tx[1].kobj;
		EXPECT_EQ(read_queue(tx, queue_attr(tx, "tx_timeout")), "0\n");
		EXPECT_EQ(read_queue(tx, queue_attr(tx, "traffic_class")), "0\n") << "no classes: all in class 0";
		EXPECT_EQ(read_queue(tx, queue_attr(tx, "tx_maxrate")), "0\n");
		EXPECT_EQ(write_queue(tx, queue_attr(tx, "tx_maxrate"), "100"), -EOPNOTSUPP);
		// Transmit steering: queue 1 for CPUs 1 and 2.
		struct attribute *xps = queue_attr(tx, "xps_cpus");
		// The mask is hexadecimal: 6 is binary 110, bits 1 and 2.
		EXPECT_EQ(write_queue(tx, xps, "6"), 1);
		EXPECT_EQ(read_queue(tx, xps), "6\n");
		// The attribute is shared by the queues; the object passed with it decides whose mask is
		// shown, and queue 0 was given no CPU.
		EXPECT_EQ(read_queue(&dev->_tx[0].kobj, xps), "0\n");
		// Byte queue limits, in their directory on the queue object.
		struct kernfs_node *dir = sysfs_get_dirent(tx->sd, "byte_queue_limits");
		ASSERT_NE(dir, nullptr);
		// queue_attr looks only through the default groups, so these files are found through their
		// directory node instead. The reference from the lookup is dropped once the attribute
		// pointer has been read out of the node.
		auto bql = [&](const char *name) {
			struct kernfs_node *kn = sysfs_get_dirent(dir, name);
			EXPECT_NE(kn, nullptr) << name;
			auto *attr = static_cast<struct attribute *>(kn->priv);
			kernfs_put(kn);
			return attr;
		};
		EXPECT_EQ(write_queue(tx, bql("limit_max"), "max"), 3);
		// The word "max" stands for the highest value allowed, 0x70000000.
		EXPECT_EQ(read_queue(tx, bql("limit_max")), "1879048192\n");
		EXPECT_EQ(write_queue(tx, bql("limit_min"), "1879048192"), 10);
		// One above the highest value is refused, and the read below shows the earlier limit still
		// in place.
		EXPECT_EQ(write_queue(tx, bql("limit_min"), "1879048193"), -EINVAL);
		EXPECT_EQ(read_queue(tx, bql("limit_min")), "1879048192\n");
		EXPECT_EQ(write_queue(tx, bql("hold_time"), "1000"), 4);
		// The file takes milliseconds but the queue keeps ticks: 1000 becomes 250, at 4 ms a tick,
		// and reading converts it back.
		EXPECT_EQ(dev->_tx[1].dql.slack_hold_time, 250u);
		EXPECT_EQ(read_queue(tx, bql("hold_time")), "1000\n");
		EXPECT_EQ(read_queue(tx, bql("inflight")), "0\n");
		// This file can be read but not written, which the queue's operations answer with -EIO.
		EXPECT_EQ(write_queue(tx, bql("inflight"), "1"), -EIO);
		kernfs_put(dir);
		// A single-queue device has no traffic class to show.
		dev_test::script sc;
		struct net_device *plain = dev_test::registered("t1", &sc);
		struct kobject *ptx = &plain->_tx[0].kobj;
		EXPECT_EQ(read_queue(ptx, queue_attr(ptx, "traffic_class")), "error -2");
		EXPECT_EQ(read_queue(ptx, queue_attr(ptx, "xps_cpus")), "error -2");
		// Fewer queues take their objects away; more bring them back.
		rtnl_lock();
		// Going from four queues to two each way removes the objects numbered 2 and 3.
		EXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
		EXPECT_EQ(netif_set_real_num_rx_queues(dev, 2), 0);
		rtnl_unlock();
		// A cleared state means the object was fully released, so the same memory can be set up
		// again when the queue returns.
		EXPECT_EQ(dev->_tx[3].kobj.state_initialized, 0u);
		EXPECT_EQ(dev->_rx[2].kobj.state_initialized, 0u);
		// Each queue object holds a reference on its device: two receive and two transmit queues
		// remain, and 1 + 4 + 1 = 6.
		EXPECT_EQ(netdev_refcnt_read(dev), 6) << "one for registration, four for the queues left, one for IPv4";
		rtnl_lock();
		EXPECT_EQ(netif_set_real_num_tx_queues(dev, 4), 0);
		rtnl_unlock();
		EXPECT_STREQ(kobject_name(&dev->_tx[3].kobj), "tx-3");
		// The steering maps the files made go with the device.
		EXPECT_NE(dev->xps_cpus_map, nullptr);
		rtnl_lock();
		// Unregistered and freed in separate steps here, because the steering map has to be
		// checked while the device's memory still exists.
		unregister_netdevice(dev);
		rtnl_unlock();
		EXPECT_EQ(dev->xps_cpus_map, nullptr);
		free_netdev(dev);
		dev_test::gone({plain});
		delete s;
	});
}

} // namespace
