// Class "net" in sysfs: each device's attribute files, its "statistics" directory, and the
// "queues" directory with one object per receive queue ("rx-%u": steering maps) and per
// transmit queue ("tx-%u": timeouts, classes, steering, rate and byte-queue limits).
// Writers take the RTNL by try-lock and restart their call when it is busy, so that a
// sysfs removal under the RTNL never waits for a writer that waits for the RTNL.
#include "dev_internal.h"

#include <ombri/capability.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/ethtool.h>
#include <ombri/cpu.h>
#include <ombri/jiffies.h>
#include <ombri/bitmap.h>
#include <ombri/vmalloc.h>
#include <ombri/kobject_ns.h>
#include <ombri/export.h>
#include <ombri/kobject.h>
#include <ombri/kstrtox.h>
#include <ombri/net_namespace.h>
#include <ombri/netdev_datapath.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>
#include <asm/thread_info.h>
#include <uapi/ombri/if_link.h>

// Nearly every file here follows one pattern: a show or store handler recovers its net_device or
// queue from the embedded object, checks that the operation applies, takes a lock and formats or
// applies one value. Device files go through shared helpers, where plain reads take dev_base_lock
// and writes take the RTNL, while queue files are dispatched by templates that serve both
// directions. Registration builds the device first, then the "queues" kset, then the queue objects
// under it, and removal runs the other way. Each queue object holds a reference on its device,
// which its release function drops.
extern struct class_ net_class;

namespace {

// Works because the struct device is embedded in net_device as its member dev, so the pointer
// passed in must be that member and not a separate device.
struct net_device *to_ndev(struct device *d) { return container_of(d, struct net_device, dev); }

// Relies on the order of the reg_state values: those up to NETREG_REGISTERED pass, and those
// numbered after it fail.
bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Tests the number of transmit queues the device has, not real_num_tx_queues, so a device with
// several queues and one in use still counts as multiqueue.
bool netif_is_multiqueue(const struct net_device *dev) { return dev->num_tx_queues > 1; }

// The call runs again from the start once the RTNL may be free.
ssize_t restart_write(void)
{
	// -ERESTARTNOINTR is acted on when the task handles signals on its way back to user space, so
	// the flag is set to force that path even with no signal waiting.
	set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

using show_fn = ssize_t (*)(const struct net_device *dev, char *buf);
using set_fn = int (*)(struct net_device *dev, unsigned long val);

// Reads take dev_base_lock instead of the RTNL, so they need no restart. The formatter runs with
// that lock held and must not sleep; its result, a length or a negative error, is returned
// unchanged.
ssize_t netdev_show(struct device *d, char *buf, show_fn format)
{
	struct net_device *ndev = to_ndev(d);
	ssize_t ret = -EINVAL;
	read_lock(&dev_base_lock);
	// The test sits inside the lock so that the state and the value are read in one critical
	// section. A device past registration gives -EINVAL.
	if (dev_isalive(ndev))
		ret = format(ndev, buf);
	read_unlock(&dev_base_lock);
	return ret;
}

// Common path for numeric writes: permission, then parsing, then the lock, so bad input is refused
// without touching the RTNL. The setter returns 0 on success, which becomes the full length;
// another value is passed to the writer as it is.
ssize_t netdev_store(struct device *d, const char *buf, size_t len, set_fn set)
{
	struct net_device *netdev = to_ndev(d);
	struct net *net = dev_net(netdev);
	// The right is checked in the user namespace that owns the device's network namespace, so a
	// container's administrator can set its own devices.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	unsigned long new_;
	// Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10. One
	// trailing newline is accepted.
	int err = kstrtoul(buf, 0, &new_);
	if (err)
		return err;
	// Nothing has been changed or allocated by this point, so running the whole call again is
	// harmless.
	if (!rtnl_trylock())
		return restart_write();
	ssize_t ret;
	// A device already going away takes no value: nothing was written.
	if (dev_isalive(netdev)) {
		ret = set(netdev, new_);
		// Returning the whole length tells the writer that everything was consumed; a return of 0
		// would look like a write that made no progress.
		if (ret == 0)
			ret = (ssize_t)len;
	} else {
		ret = -ENODEV;
	}
	rtnl_unlock();
	return ret;
}

// The field name serves three times, as the member read, as the stem of the function names and as
// the file name, so it must be a real net_device member and the format must suit its type.
#define NETDEV_SHOW_RO(field, fmt_string)                                                        \
	ssize_t format_##field(const struct net_device *dev, char *buf)                          \
	{                                                                                        \
		return sprintf(buf, fmt_string, dev->field);                                     \
	}                                                                                        \
	ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                        \
		return netdev_show(d, buf, format_##field);                                      \
	}                                                                                        \
	struct device_attribute dev_attr_##field = __ATTR(field, 0444, field##_show, nullptr);

// Adds a store that goes through netdev_store, so the setter runs under the RTNL on a live device
// with CAP_NET_ADMIN already checked. The setter must be declared before the macro is used.
#define NETDEV_SHOW_RW(field, fmt_string, setter)                                                \
	ssize_t format_##field(const struct net_device *dev, char *buf)                          \
	{                                                                                        \
		return sprintf(buf, fmt_string, dev->field);                                     \
	}                                                                                        \
	ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                        \
		return netdev_show(d, buf, format_##field);                                      \
	}                                                                                        \
	ssize_t field##_store(struct device *d, struct device_attribute *, const char *buf, size_t len) \
	{                                                                                        \
		return netdev_store(d, buf, len, setter);                                        \
	}                                                                                        \
	[[maybe_unused]] struct device_attribute dev_attr_##field = __ATTR(field, 0644, field##_show, field##_store);

NETDEV_SHOW_RO(dev_id, "%#x\n")
NETDEV_SHOW_RO(dev_port, "%d\n")
NETDEV_SHOW_RO(addr_assign_type, "%d\n")
NETDEV_SHOW_RO(addr_len, "%d\n")
NETDEV_SHOW_RO(ifindex, "%d\n")
NETDEV_SHOW_RO(type, "%d\n")
NETDEV_SHOW_RO(link_mode, "%d\n")

int change_group(struct net_device *dev, unsigned long new_group)
{
	dev_set_group(dev, (int)new_group);
	return 0;
}
NETDEV_SHOW_RW(group, "%d\n", change_group)

int change_mtu(struct net_device *dev, unsigned long new_mtu) { return dev_set_mtu(dev, (int)new_mtu); }
NETDEV_SHOW_RW(mtu, "%d\n", change_mtu)

int change_flags(struct net_device *dev, unsigned long new_flags)
{
	// The null argument is the place for extended netlink error text; a sysfs write can return
	// just an error number.
	return dev_change_flags(dev, (unsigned int)new_flags, nullptr);
}
NETDEV_SHOW_RW(flags, "%#x\n", change_flags)

int change_proto_down(struct net_device *dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
// The setter turns its number into a boolean, so writing 5 has the same effect as writing 1.
NETDEV_SHOW_RW(proto_down, "%d\n", change_proto_down)

int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
	// WRITE_ONCE makes this a single store, for readers that look at the timeout without holding
	// the RTNL.
	WRITE_ONCE(dev->gro_flush_timeout, val);
	return 0;
}

int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	return dev_change_tx_queue_len(dev, new_len);
}

ssize_t format_tx_queue_len(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", (int)dev->tx_queue_len); }
ssize_t tx_queue_len_show(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, format_tx_queue_len);
}
ssize_t tx_queue_len_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	// This asks for the capability in the initial user namespace, and netdev_store then checks the
	// device's own namespace as well. A container's administrator passes the second test but is
	// stopped here.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, change_tx_queue_len);
}
struct device_attribute dev_attr_tx_queue_len = __ATTR(tx_queue_len, 0644, tx_queue_len_show, tx_queue_len_store);

ssize_t format_gro_flush_timeout(const struct net_device *dev, char *buf)
{
	return sprintf(buf, "%lu\n", dev->gro_flush_timeout);
}
ssize_t gro_flush_timeout_show(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, format_gro_flush_timeout);
}
ssize_t gro_flush_timeout_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	// As for tx_queue_len, the capability is required in the initial user namespace before the
	// common checks run.
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, change_gro_flush_timeout);
}
struct device_attribute dev_attr_gro_flush_timeout =
	__ATTR(gro_flush_timeout, 0644, gro_flush_timeout_show, gro_flush_timeout_store);

// The value comes from a function call and not from a member, so the macros above cannot generate
// this file.
ssize_t format_iflink(const struct net_device *dev, char *buf) { return sprintf(buf, "%d\n", dev_get_iflink(dev)); }
ssize_t iflink_show(struct device *d, struct device_attribute *, char *buf) { return netdev_show(d, buf, format_iflink); }
struct device_attribute dev_attr_iflink = __ATTR(iflink, 0444, iflink_show, nullptr);

ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
	// An unknown origin is reported as an error and not as a number, so a reader can tell it from
	// a real assignment type.
	if (dev->name_assign_type == NET_NAME_UNKNOWN)
		return -EINVAL;
	return sprintf(buf, "%d\n", dev->name_assign_type);
}
ssize_t name_assign_type_show(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, format_name_assign_type);
}
struct device_attribute dev_attr_name_assign_type = __ATTR(name_assign_type, 0444, name_assign_type_show, nullptr);

ssize_t address_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *ndev = to_ndev(d);
	ssize_t ret = -EINVAL;
	read_lock(&dev_base_lock);
	// The length and the bytes are read under one hold of the lock. The C in the format separates
	// the bytes with colons, and addr_len sets how many are printed, so addresses that are not six
	// bytes long work too.
	if (dev_isalive(ndev))
		ret = sprintf(buf, "%*phC\n", (int)ndev->addr_len, ndev->dev_addr);
	read_unlock(&dev_base_lock);
	return ret;
}
struct device_attribute dev_attr_address = __ATTR(address, 0444, address_show, nullptr);

ssize_t broadcast_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *ndev = to_ndev(d);
	if (!dev_isalive(ndev))
		return -EINVAL;
	return sprintf(buf, "%*phC\n", (int)ndev->addr_len, ndev->broadcast);
}
struct device_attribute dev_attr_broadcast = __ATTR(broadcast, 0444, broadcast_show, nullptr);

// Called through netdev_store with the RTNL held. An interface that is down refuses the change
// with -EINVAL, matching carrier_show, which also fails for it.
int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
	if (!netif_running(dev))
		return -EINVAL;
	return dev_change_carrier(dev, new_carrier != 0);
}
ssize_t carrier_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	// Checked ahead of permission, parsing and the lock, so a device whose driver cannot set its
	// carrier answers -EOPNOTSUPP whatever was written.
	if (!to_ndev(d)->netdev_ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	return netdev_store(d, buf, len, change_carrier);
}
ssize_t carrier_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_ndev(d);
	// While the interface is down the read fails instead of printing 0, so 0 means up but without
	// a carrier.
	if (netif_running(netdev))
		return sprintf(buf, "%d\n", netif_carrier_ok(netdev) ? 1 : 0);
	return -EINVAL;
}
struct device_attribute dev_attr_carrier = __ATTR(carrier, 0644, carrier_show, carrier_store);

// Speed and duplex ask the driver under the RTNL; a device without link settings answers
// before the lock is tried.
ssize_t link_query(struct device *d, char *buf, bool need_present, bool speed)
{
	struct net_device *netdev = to_ndev(d);
	if (!netdev->ethtool_ops || !netdev->ethtool_ops->get_link_ksettings)
		return -EINVAL;
	if (!rtnl_trylock())
		return restart_write();
	// This default covers both an interface that is not running and a driver whose query fails;
	// the reader sees -EINVAL in either case.
	ssize_t ret = -EINVAL;
	if (netif_running(netdev) && (!need_present || netif_device_present(netdev))) {
		struct ethtool_link_ksettings cmd;
		if (!__ethtool_get_link_ksettings(netdev, &cmd)) {
			if (speed) {
				// The speed field is unsigned, and the cast makes the unknown value, all bits set,
				// print as -1 instead of 4294967295.
				ret = sprintf(buf, "%d\n", (int)cmd.base.speed);
			} else {
				// A value that is neither half nor full prints as "unknown", so a new duplex code
				// does not turn into an error.
				const char *duplex = cmd.base.duplex == DUPLEX_HALF   ? "half"
						     : cmd.base.duplex == DUPLEX_FULL ? "full"
										      : "unknown";
				ret = sprintf(buf, "%s\n", duplex);
			}
		}
	}
	rtnl_unlock();
	return ret;
}
ssize_t speed_show(struct device *d, struct device_attribute *, char *buf) { return link_query(d, buf, true, true); }
struct device_attribute dev_attr_speed = __ATTR(speed, 0444, speed_show, nullptr);
ssize_t duplex_show(struct device *d, struct device_attribute *, char *buf) { return link_query(d, buf, false, false); }
struct device_attribute dev_attr_duplex = __ATTR(duplex, 0444, duplex_show, nullptr);

ssize_t dormant_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_ndev(d);
	if (netif_running(netdev))
		return sprintf(buf, "%d\n", netif_dormant(netdev) ? 1 : 0);
	return -EINVAL;
}
struct device_attribute dev_attr_dormant = __ATTR(dormant, 0444, dormant_show, nullptr);

// Indexed directly by the IF_OPER_ values, so the order is part of the interface: 0 is "unknown",
// 2 is "down" and 6 is "up". A new state must be added at its own number.
const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
	const struct net_device *netdev = to_ndev(d);
	read_lock(&dev_base_lock);
	unsigned char operstate = netdev->operstate;
	// An interface that is not running is reported as down whatever its stored state says. The
	// stored state is not changed, as only the local copy is overwritten.
	if (!netif_running(netdev))
		operstate = IF_OPER_DOWN;
	read_unlock(&dev_base_lock);
	// Guards the table lookup: the seven names cover 0 to 6, so a state of 7 or more gives -EINVAL
	// instead of reading past the end.
	if (operstate >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[operstate]);
}
struct device_attribute dev_attr_operstate = __ATTR(operstate, 0444, operstate_show, nullptr);

ssize_t carrier_changes_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *netdev = to_ndev(d);
	// No total is kept. It is the sum of the two counters that have their own files, so 3 ups and
	// 2 downs read as 5.
	return sprintf(buf, "%d\n", atomic_read(&netdev->carrier_up_count) + atomic_read(&netdev->carrier_down_count));
}
struct device_attribute dev_attr_carrier_changes = __ATTR(carrier_changes, 0444, carrier_changes_show, nullptr);

ssize_t carrier_up_count_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_up_count));
}
struct device_attribute dev_attr_carrier_up_count = __ATTR(carrier_up_count, 0444, carrier_up_count_show, nullptr);

ssize_t carrier_down_count_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&to_ndev(d)->carrier_down_count));
}
struct device_attribute dev_attr_carrier_down_count =
	__ATTR(carrier_down_count, 0444, carrier_down_count_show, nullptr);

// Does its own version of netdev_store's sequence because the value is text and not a number. The
// alias is passed with an explicit length.
ssize_t ifalias_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	struct net_device *netdev = to_ndev(d);
	struct net *net = dev_net(netdev);
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	size_t count = len;
	// Drops one trailing newline, as echo adds. For "lan0\n" len is 5 and count is 4, so the alias
	// is "lan0" while the writer is still told that 5 bytes were taken. A lone newline gives a
	// count of 0.
	if (len > 0 && buf[len - 1] == '\n')
		--count;
	if (!rtnl_trylock())
		return restart_write();
	ssize_t ret = (ssize_t)len;
	if (dev_isalive(netdev)) {
		int err = dev_set_alias(netdev, buf, count);
		// Other listeners are told of the new alias only when it was really set; a failure
		// replaces the length with the error.
		if (err < 0)
			ret = err;
		else
			netdev_state_change(netdev);
	} else {
		ret = -ENODEV;
	}
	rtnl_unlock();
	return ret;
}
ssize_t ifalias_show(struct device *d, struct device_attribute *, char *buf)
{
	char tmp[IFALIASZ];
	ssize_t ret = 0;
	// With no alias, or when the lookup fails, the read returns 0 bytes, so the file looks empty
	// instead of giving an error.
	if (dev_get_alias(to_ndev(d), tmp, sizeof(tmp)) > 0)
		ret = sprintf(buf, "%s\n", tmp);
	return ret;
}
struct device_attribute dev_attr_ifalias = __ATTR(ifalias, 0644, ifalias_show, ifalias_store);

// The port's identities, each from the driver under the RTNL.
enum class port_query { id, name, switch_id };

// One body serves three files. It first asks whether the driver offers the query at all, then
// takes the RTNL and requires a live device, and formats only when the query returned 0.
ssize_t port_show(struct device *d, char *buf, port_query q)
{
	struct net_device *netdev = to_ndev(d);
	const struct net_device_ops *ops = netdev->netdev_ops;
	// The name and the switch identity can also be derived from a devlink port, so either hook is
	// enough for them; the port id has a single source. Testing this before the lock spares
	// unsupported devices the restart.
	bool can = q == port_query::id     ? ops->ndo_get_phys_port_id != nullptr
		   : q == port_query::name ? (ops->ndo_get_phys_port_name || ops->ndo_get_devlink_port)
					   : (ops->ndo_get_port_parent_id || ops->ndo_get_devlink_port);
	if (!can)
		return -EOPNOTSUPP;
	if (!rtnl_trylock())
		return restart_write();
	ssize_t ret = -EINVAL;
	if (dev_isalive(netdev)) {
		struct netdev_phys_item_id ppid;
		char name[IFNAMSIZ];
		switch (q) {
		case port_query::id:
			ret = dev_get_phys_port_id(netdev, &ppid);
			// The driver fills both the bytes and their count, so ppid is read only after success.
			// The N format prints hex without separators: bytes ab and 01 appear as "ab01".
			if (!ret)
				ret = sprintf(buf, "%*phN\n", (int)ppid.id_len, ppid.id);
			break;
		case port_query::name:
			ret = dev_get_phys_port_name(netdev, name, sizeof(name));
			if (!ret)
				ret = sprintf(buf, "%s\n", name);
			break;
		case port_query::switch_id:
			ret = dev_get_port_parent_id(netdev, &ppid, false);
			if (!ret)
				ret = sprintf(buf, "%*phN\n", (int)ppid.id_len, ppid.id);
			break;
		}
	}
	rtnl_unlock();
	return ret;
}
ssize_t phys_port_id_show(struct device *d, struct device_attribute *, char *buf) { return port_show(d, buf, port_query::id); }
struct device_attribute dev_attr_phys_port_id = __ATTR(phys_port_id, 0444, phys_port_id_show, nullptr);
ssize_t phys_port_name_show(struct device *d, struct device_attribute *, char *buf)
{
	return port_show(d, buf, port_query::name);
}
struct device_attribute dev_attr_phys_port_name = __ATTR(phys_port_name, 0444, phys_port_name_show, nullptr);
ssize_t phys_switch_id_show(struct device *d, struct device_attribute *, char *buf)
{
	return port_show(d, buf, port_query::switch_id);
}
struct device_attribute dev_attr_phys_switch_id = __ATTR(phys_switch_id, 0444, phys_switch_id_show, nullptr);

// "group" is the field; its file is "netdev_group".
struct device_attribute dev_attr_netdev_group = __ATTR(netdev_group, 0644, group_show, group_store);

// A device_attribute becomes a file only by being listed here, and the null entry ends the list.
// Those made by the macros for other names, such as dev_attr_group, are not published by their
// definition alone.
struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr,
	&dev_attr_type.attr,
	&dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr,
	&dev_attr_iflink.attr,
	&dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr,
	&dev_attr_addr_assign_type.attr,
	&dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr,
	&dev_attr_address.attr,
	&dev_attr_broadcast.attr,
	&dev_attr_speed.attr,
	&dev_attr_duplex.attr,
	&dev_attr_dormant.attr,
	&dev_attr_operstate.attr,
	&dev_attr_carrier_changes.attr,
	&dev_attr_ifalias.attr,
	&dev_attr_carrier.attr,
	&dev_attr_mtu.attr,
	&dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr,
	&dev_attr_gro_flush_timeout.attr,
	&dev_attr_phys_port_id.attr,
	&dev_attr_phys_port_name.attr,
	&dev_attr_phys_switch_id.attr,
	&dev_attr_proto_down.attr,
	&dev_attr_carrier_up_count.attr,
	&dev_attr_carrier_down_count.attr,
	nullptr,
};
// With no name, the group's files go straight into the device's own directory.
const struct attribute_group net_class_group = {.name = nullptr, .attrs = net_class_attrs};

/* ---- "statistics" ---- */

ssize_t netstat_show(struct device *d, char *buf, size_t offset)
{
	// The field is chosen by byte offset, so one function serves all the counters. The offset must
	// be that of a 64-bit member of rtnl_link_stats64.
	struct net_device *dev = to_ndev(d);
	ssize_t ret = -EINVAL;
	read_lock(&dev_base_lock);
	if (dev_isalive(dev)) {
		struct rtnl_link_stats64 temp;
		// The counters are read through the returned pointer and not from temp, because the caller
		// may not assume that the two are the same.
		const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
		ret = sprintf(buf, "%llu\n", (unsigned long long)*(const u64 *)((const u8 *)stats + offset));
	}
	read_unlock(&dev_base_lock);
	return ret;
}

// The name must match a member of rtnl_link_stats64 exactly, since it gives both the offset and
// the file name. A new counter also needs an entry in netstat_attrs.
#define NETSTAT_ENTRY(name)                                                                     \
	ssize_t name##_show(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                       \
		return netstat_show(d, buf, offsetof(struct rtnl_link_stats64, name));          \
	}                                                                                       \
	struct device_attribute dev_attr_##name = __ATTR(name, 0444, name##_show, nullptr);

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)
NETSTAT_ENTRY(rx_nohandler)

struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,	    &dev_attr_tx_packets.attr,	      &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,	    &dev_attr_rx_errors.attr,	      &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,	    &dev_attr_tx_dropped.attr,	      &dev_attr_multicast.attr,
	&dev_attr_collisions.attr,	    &dev_attr_rx_length_errors.attr,  &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,	    &dev_attr_rx_frame_errors.attr,   &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,    &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,	    &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,	    &dev_attr_tx_compressed.attr,     &dev_attr_rx_nohandler.attr,
	nullptr,
};
// The name makes sysfs put these files in a subdirectory of the device.
const struct attribute_group netstat_group = {.name = "statistics", .attrs = netstat_attrs};

/* ---- queue objects: one kind per direction, the same machinery ---- */

template <typename Q> struct queue_attribute {
	// Embedded so that the generic attribute pointer sysfs hands over can be turned back into this
	// structure and its typed handlers.
	struct attribute attr;
	ssize_t (*show)(Q *queue, char *buf);
	ssize_t (*store)(Q *queue, const char *buf, size_t len);
};
using rx_queue_attribute = queue_attribute<struct netdev_rx_queue>;
using netdev_queue_attribute = queue_attribute<struct netdev_queue>;

// Valid only for a kobject that is the kobj member of a Q; the two kobj_types below keep this true
// by pairing each direction with its own template instance.
template <typename Q> Q *to_queue(struct kobject *kobj) { return container_of(kobj, Q, kobj); }

// A file without the operation asked for answers -EIO.
template <typename Q> ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, queue_attribute<Q>, attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(to_queue<Q>(kobj), buf);
}

template <typename Q> ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *attribute = container_of(attr, queue_attribute<Q>, attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(to_queue<Q>(kobj), buf, count);
}

// Gives sysfs the network namespace that a queue object belongs to. A class without a namespace
// type yields null, which means the object is not tagged.
template <typename Q> const void *queue_namespace(struct kobject *kobj)
{
	struct net_device *dev = to_queue<Q>(kobj)->dev;
	return dev->dev.class_ && dev->dev.class_->ns_type ? dev_net(dev) : nullptr;
}

// The uid and gid come from the device's network namespace, so a container's root owns the queue
// files of the devices in it.
template <typename Q> void queue_get_ownership(struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	net_ns_get_ownership(dev_net(to_queue<Q>(kobj)->dev), uid, gid);
}

// The object holds its device until its release; an optional extra group joins it.
template <typename Q>
int queue_add_kobject(Q *queue, const struct kobj_type *ktype, const char *fmt, int index,
		      const struct attribute_group *group)
{
	struct kobject *kobj = &queue->kobj;
	// Taken before the object is set up because a failure below ends in kobject_put, whose release
	// drops a device reference. Without this the count would fall one too far.
	dev_hold(queue->dev);
	// Must be set before the add: no parent is passed, so the kobject core uses the kset, and the
	// object appears under "queues".
	kobj->kset = queue->dev->queues_kset;
	int error = kobject_init_and_add(kobj, ktype, nullptr, fmt, index);
	if (!error && group)
		error = sysfs_create_group(kobj, group);
	// Once kobject_init_and_add has been called, the object must be given up through its reference
	// count, even if the add failed. The put runs the release, which also returns the device
	// reference.
	if (error) {
		kobject_put(kobj);
		return error;
	}
	// Announced last, so that a listener reacting to the event finds the optional group's files
	// already in place.
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
}

/* ---- receive queues ---- */

const struct sysfs_ops rx_queue_sysfs_ops = {.show = queue_attr_show<struct netdev_rx_queue>,
					     .store = queue_attr_store<struct netdev_rx_queue>};

rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
	{"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt};

struct attribute *rx_queue_default_attrs[] = {&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr, nullptr};
const struct attribute_group rx_queue_default_group = {.name = nullptr, .attrs = rx_queue_default_attrs};
const struct attribute_group *rx_queue_default_groups[] = {&rx_queue_default_group, nullptr};

// Runs when the last reference goes, which may be later than the removal if someone still holds
// the object. Steering state goes first, then the object is wiped, then the device reference is
// dropped.
void rx_queue_release(struct kobject *kobj)
{
	struct netdev_rx_queue *queue = to_queue<struct netdev_rx_queue>(kobj);
	rx_queue_release_rps(queue);
	// The queue outlives its object, and a later increase of the queue count initialises the same
	// memory again; the kobject core expects it not to look initialised already.
	memset(kobj, 0, sizeof(*kobj));
	// Must come last: the queue lives in the device's array, so the device must stay until the
	// queue is no longer touched.
	dev_put(queue->dev);
}

const struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_groups = rx_queue_default_groups,
	.namespace_ = queue_namespace<struct netdev_rx_queue>,
	.get_ownership = queue_get_ownership<struct netdev_rx_queue>,
};

int rx_queue_add_kobject(struct net_device *dev, int index)
{
	// The extra group is the driver's own and may be null, in which case just the default files
	// are created.
	return queue_add_kobject(dev->_rx + index, &rx_queue_ktype, "rx-%u", index, dev->sysfs_rx_queue_group);
}

/* ---- transmit queues ---- */

const struct sysfs_ops netdev_queue_sysfs_ops = {.show = queue_attr_show<struct netdev_queue>,
						 .store = queue_attr_store<struct netdev_queue>};

unsigned int get_netdev_queue_index(struct netdev_queue *queue)
{
	// Pointer subtraction counts in elements, so the queue at _tx + 3 gives 3. It holds only for a
	// queue inside its own device's _tx array.
	return (unsigned int)(queue - queue->dev->_tx);
}

ssize_t tx_timeout_show(struct netdev_queue *queue, char *buf)
{
	// The counter is copied under the queue's transmit lock, and formatting is left until after
	// the unlock to keep the hold short.
	spin_lock_bh(&queue->_xmit_lock);
	unsigned long trans_timeout = queue->trans_timeout;
	spin_unlock_bh(&queue->_xmit_lock);
	return sprintf(buf, "%lu\n", trans_timeout);
}

ssize_t traffic_class_show(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;
	if (!netif_is_multiqueue(dev))
		return -ENOENT;
	unsigned int index = get_netdev_queue_index(queue);
	// A queue of a subordinate device reports its class there.
	if (queue->sb_dev)
		dev = queue->sb_dev;
	int tc = netdev_txq_to_tc(dev, index);
	if (tc < 0)
		return -EINVAL;
	// A negative num_tc is appended with its sign: class 0 with num_tc -1 reads "0-1". With num_tc
	// 4, class 2 reads plainly as "2".
	return dev->num_tc < 0 ? sprintf(buf, "%u%d\n", (unsigned int)tc, dev->num_tc) : sprintf(buf, "%u\n", (unsigned int)tc);
}

ssize_t tx_maxrate_show(struct netdev_queue *queue, char *buf) { return sprintf(buf, "%lu\n", queue->tx_maxrate); }

ssize_t tx_maxrate_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	u32 rate = 0;
	int err = kstrtou32(buf, 10, &rate);
	if (err < 0)
		return err;
	if (!rtnl_trylock())
		return restart_write();
	// Stays in force when the driver has no such operation; otherwise the driver's result replaces
	// it.
	err = -EOPNOTSUPP;
	if (dev->netdev_ops->ndo_set_tx_maxrate)
		err = dev->netdev_ops->ndo_set_tx_maxrate(dev, (int)get_netdev_queue_index(queue), rate);
	rtnl_unlock();
	// The stored rate is what tx_maxrate_show prints, so it changes only once the driver has
	// accepted the new one. A refused rate leaves the old value visible.
	if (!err) {
		queue->tx_maxrate = rate;
		return (ssize_t)len;
	}
	return err;
}

// The queues whose steering map for the queue's class lists it, over n sources.
ssize_t xps_show(struct netdev_queue *queue, char *buf, bool rxqs)
{
	struct net_device *dev = queue->dev;
	unsigned int index = get_netdev_queue_index(queue);
	if (!rtnl_trylock())
		return restart_write();
	// A device without traffic classes is treated as having one, numbered 0, so the table index
	// below reduces to the source number j.
	int tc = 0, num_tc = 1;
	if (dev->num_tc) {
		num_tc = dev->num_tc;
		// The count is used as the stride of the table, so a negative one cannot be used. This
		// exit and the ones below must release the RTNL themselves.
		if (num_tc < 0) {
			rtnl_unlock();
			return -EINVAL;
		}
		tc = netdev_txq_to_tc(queue->sb_dev ? queue->sb_dev : dev, index);
		if (tc < 0) {
			rtnl_unlock();
			return -EINVAL;
		}
	}
	// The sources are receive queues or CPUs, depending on the file, and this number sizes both
	// the bitmap and the scan.
	unsigned int n = rxqs ? dev->num_rx_queues : nr_cpu_ids;
	unsigned long *mask = bitmap_zalloc(n, GFP_KERNEL);
	if (!mask) {
		rtnl_unlock();
		return -ENOMEM;
	}
	// The maps are RCU protected, so the pointers are followed only inside this section. The
	// bitmap is allocated before it because GFP_KERNEL may sleep.
	rcu_read_lock();
	struct xps_dev_maps *dev_maps = rcu_dereference(rxqs ? dev->xps_rxqs_map : dev->xps_cpus_map);
	if (dev_maps) {
		for (unsigned int j = 0; j < n; j++) {
			// CPU numbers can have gaps, and one that cannot exist is skipped. Receive queues are
			// numbered without gaps and need no such test.
			if (!rxqs && !cpu_possible(j))
				continue;
			// The table holds num_tc entries in a row for each source. With 4 classes, class 2 of
			// source 3 is entry 3 * 4 + 2 = 14.
			struct xps_map *map = rcu_dereference(dev_maps->attr_map[j * (unsigned int)num_tc + (unsigned int)tc]);
			if (!map)
				continue;
			for (unsigned int i = map->len; i--;)
				if (map->queues[i] == index) {
					// One match settles this source, so the scan of its queue list stops. Bits set
					// for sources 0 and 2 print as 05 when n is 8.
					set_bit(j, mask);
					break;
				}
		}
	}
	rcu_read_unlock();
	rtnl_unlock();
	int len = snprintf(buf, PAGE_SIZE, "%*pb\n", (int)n, mask);
	bitmap_free(mask);
	// snprintf returns the length it wanted, so a value of PAGE_SIZE or more means the text was
	// cut, and that is reported as -EINVAL instead of a partial mask.
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

ssize_t xps_cpus_show(struct netdev_queue *queue, char *buf)
{
	if (!netif_is_multiqueue(queue->dev))
		return -ENOENT;
	return xps_show(queue, buf, false);
}

ssize_t xps_cpus_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	if (!netif_is_multiqueue(dev))
		return -ENOENT;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	struct cpumask mask;
	// Parsed before the lock is tried, so malformed text fails without waiting for the RTNL. After
	// a restart the text is parsed again from the start.
	int err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(&mask), (int)nr_cpumask_bits);
	if (err)
		return err;
	if (!rtnl_trylock())
		return restart_write();
	err = netif_set_xps_queue(dev, &mask, (u16)get_netdev_queue_index(queue));
	rtnl_unlock();
	return err ? err : (ssize_t)len;
}

ssize_t xps_rxqs_show(struct netdev_queue *queue, char *buf) { return xps_show(queue, buf, true); }

ssize_t xps_rxqs_store(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// Sized by the number of receive queues, known only at run time, so it is allocated and each
	// exit below has to free it.
	unsigned long *mask = bitmap_zalloc(dev->num_rx_queues, GFP_KERNEL);
	if (!mask)
		return -ENOMEM;
	int err = bitmap_parse(buf, (unsigned int)len, mask, (int)dev->num_rx_queues);
	if (err) {
		bitmap_free(mask);
		return err;
	}
	if (!rtnl_trylock()) {
		// The restarted call begins from nothing and allocates its own mask, so this one would be
		// lost if it were not freed first.
		bitmap_free(mask);
		return restart_write();
	}
	// This call is made with the CPU set held steady by its caller. The lock is taken inside the
	// RTNL and released before it; keep that order.
	cpus_read_lock();
	err = __netif_set_xps_queue(dev, mask, (u16)get_netdev_queue_index(queue), true);
	cpus_read_unlock();
	rtnl_unlock();
	bitmap_free(mask);
	return err ? err : (ssize_t)len;
}

// A null store goes with mode 0444. A write that reaches the dispatcher anyway gets -EIO from
// queue_attr_store.
netdev_queue_attribute queue_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
netdev_queue_attribute queue_traffic_class = {{"traffic_class", 0444}, traffic_class_show, nullptr};
netdev_queue_attribute queue_tx_maxrate = {{"tx_maxrate", 0644}, tx_maxrate_show, tx_maxrate_store};
netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, xps_cpus_show, xps_cpus_store};
netdev_queue_attribute xps_rxqs_attribute = {{"xps_rxqs", 0644}, xps_rxqs_show, xps_rxqs_store};

/* byte queue limits */

// "max" or a decimal value no larger than it.
constexpr unsigned int BQL_LIMIT_MAX = DQL_MAX_LIMIT;
static_assert(BQL_LIMIT_MAX == 0x70000000, "1879048192");

// Parses into a local and writes to pvalue only after the checks, so a refused write leaves the
// old limit in place. On success it returns the full count, as a store handler must.
ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue)
{
	unsigned int value;
	// The whole text is compared, so both forms are needed: echo sends the newline and echo -n
	// does not.
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		value = BQL_LIMIT_MAX;
	} else {
		int err = kstrtouint(buf, 10, &value);
		if (err < 0)
			return err;
		// The limit itself is accepted: 1879048192 passes and 1879048193 gives -EINVAL. Negative
		// numbers have already been refused by the unsigned parser.
		if (value > BQL_LIMIT_MAX)
			return -EINVAL;
	}
	*pvalue = value;
	return (ssize_t)count;
}

// The file name and the member are separate arguments because they differ for two of the three
// limits: the file limit_max sets max_limit, and limit_min sets min_limit.
#define BQL_ATTR(NAME, FIELD)                                                                    \
	ssize_t bql_show_##NAME(struct netdev_queue *queue, char *buf)                          \
	{                                                                                       \
		return sprintf(buf, "%u\n", queue->dql.FIELD);                                  \
	}                                                                                       \
	ssize_t bql_set_##NAME(struct netdev_queue *queue, const char *buf, size_t len)         \
	{                                                                                       \
		return bql_set(buf, len, &queue->dql.FIELD);                                    \
	}                                                                                       \
	netdev_queue_attribute bql_##NAME##_attribute = {{#NAME, 0644}, bql_show_##NAME, bql_set_##NAME};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, max_limit)
BQL_ATTR(limit_min, min_limit)

ssize_t bql_show_hold_time(struct netdev_queue *queue, char *buf)
{
	// The hold time is kept in jiffies and shown in milliseconds, the reverse of the conversion in
	// the store.
	return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_set_hold_time(struct netdev_queue *queue, const char *buf, size_t len)
{
	unsigned int value;
	int err = kstrtouint(buf, 10, &value);
	if (err < 0)
		return err;
	// The conversion rounds up to whole jiffies, so the value read back can be larger than the one
	// written. With HZ at 100, writing 15 stores 2 jiffies and reads back as 20.
	queue->dql.slack_hold_time = (unsigned int)msecs_to_jiffies(value);
	return (ssize_t)len;
}

ssize_t bql_show_inflight(struct netdev_queue *queue, char *buf)
{
	// Both counters run freely and may wrap, and unsigned subtraction still gives the difference:
	// 10 queued after a wrap and 4294967290 completed gives 16.
	return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_set_hold_time};
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

struct attribute *dql_attrs[] = {
	&bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
	&bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};
// Named, so it becomes a subdirectory of each transmit queue. It is added and removed by hand
// beside the default files, not through the ktype.
const struct attribute_group dql_group = {.name = "byte_queue_limits", .attrs = dql_attrs};

struct attribute *netdev_queue_default_attrs[] = {
	&queue_tx_timeout.attr, &queue_traffic_class.attr, &xps_cpus_attribute.attr,
	&xps_rxqs_attribute.attr, &queue_tx_maxrate.attr, nullptr,
};
const struct attribute_group netdev_queue_default_group = {.name = nullptr, .attrs = netdev_queue_default_attrs};
const struct attribute_group *netdev_queue_default_groups[] = {&netdev_queue_default_group, nullptr};

// As for receive queues, the object is wiped so that it can be set up again, and the device
// reference is dropped last because the queue lies in the device's memory.
void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = to_queue<struct netdev_queue>(kobj);
	memset(kobj, 0, sizeof(*kobj));
	dev_put(queue->dev);
}

const struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_groups = netdev_queue_default_groups,
	.namespace_ = queue_namespace<struct netdev_queue>,
	.get_ownership = queue_get_ownership<struct netdev_queue>,
};

int netdev_queue_add_kobject(struct net_device *dev, int index)
{
	return queue_add_kobject(dev->_tx + index, &netdev_queue_ktype, "tx-%u", index, &dql_group);
}

// A namespace whose reference count has reached 0 is being torn down; events about its queues and
// devices are then suppressed.
bool dismantling(struct net_device *dev) { return !refcount_read(&dev_net(dev)->count); }

const struct attribute_group *net_class_groups[] = {&net_class_group, nullptr};

} // namespace

// Moves the set of objects from old_num to new_num: growing adds from old_num upward, shrinking
// removes from the top down. When an add fails, those added by this call are removed again and the
// error is returned, so the set is back at old_num.
int netdev_rx_queue_sysfs_update(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;
	for (i = old_num; i < new_num; i++) {
		error = rx_queue_add_kobject(dev, i);
		if (error) {
			// Turns the removal loop into the rollback. Growing from 2 to 5 with a failure at 4
			// leaves i at 4, so the loop removes 3 and 2; number 4 was already put by
			// queue_add_kobject.
			new_num = old_num;
			break;
		}
	}
	// After a successful growth i equals new_num, so the first test fails and nothing is removed.
	// When shrinking, the loop above did not run and i starts at old_num.
	while (--i >= new_num) {
		struct kobject *kobj = &dev->_rx[i].kobj;
		// Set before the put, because dropping the last reference is what sends the removal event.
		if (dismantling(dev))
			kobj->uevent_suppress = 1;
		// The group was added separately from the default files, so it is also removed separately,
		// while the object still has its directory.
		if (dev->sysfs_rx_queue_group)
			sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
		kobject_put(kobj);
	}
	return error;
}

// Same scheme as for receive queues, including the rollback to old_num, but the extra group is the
// byte queue limits and is present on each transmit queue.
int netdev_tx_queue_sysfs_update(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;
	for (i = old_num; i < new_num; i++) {
		error = netdev_queue_add_kobject(dev, i);
		if (error) {
			new_num = old_num;
			break;
		}
	}
	while (--i >= new_num) {
		struct netdev_queue *queue = dev->_tx + i;
		if (dismantling(dev))
			queue->kobj.uevent_suppress = 1;
		sysfs_remove_group(&queue->kobj, &dql_group);
		kobject_put(&queue->kobj);
	}
	return error;
}

namespace {

int register_queue_kobjects(struct net_device *dev)
{
	// Created before the queues because queue_add_kobject copies this pointer into each object to
	// place it under "queues".
	dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
	if (!dev->queues_kset)
		return -ENOMEM;
	int real_rx = (int)dev->real_num_rx_queues, real_tx = (int)dev->real_num_tx_queues;
	int error = netdev_rx_queue_sysfs_update(dev, 0, real_rx);
	if (error)
		goto error;
	error = netdev_tx_queue_sysfs_update(dev, 0, real_tx);
	if (error)
		goto error;
	return 0;
error:
	netdev_tx_queue_sysfs_update(dev, real_tx, 0);
	netdev_rx_queue_sysfs_update(dev, real_rx, 0);
	kset_unregister(dev->queues_kset);
	dev->queues_kset = nullptr;
	return error;
}

// Undoes register_queue_kobjects. Shrinking from the counts in use to 0 removes the objects in
// both directions.
void remove_queue_kobjects(struct net_device *dev)
{
	// Copied first, since the fields are set to 0 further down.
	int real_rx = (int)dev->real_num_rx_queues, real_tx = (int)dev->real_num_tx_queues;
	netdev_rx_queue_sysfs_update(dev, real_rx, 0);
	netdev_tx_queue_sysfs_update(dev, real_tx, 0);
	// The objects these counted are gone, so a later shrink computed from the counts finds nothing
	// to remove.
	dev->real_num_rx_queues = 0;
	dev->real_num_tx_queues = 0;
	// Comes after the queues because their directories lie inside it.
	kset_unregister(dev->queues_kset);
	dev->queues_kset = nullptr;
}

} // namespace

// Has external linkage so that code outside this file can use the device attribute groups, which
// are themselves local to it.
const struct attribute_group **const net_class_dev_groups = net_class_groups;

// Puts the device into sysfs, then its queues. The name must already be final, because it becomes
// the directory name, and the sysfs_groups array needs room for the statistics entry and a null
// end.
int netdev_sysfs_register(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	const struct attribute_group **groups = ndev->sysfs_groups;
	device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = ndev;
	// Keeps the start of the array, while the local pointer moves on below. The statistics group
	// written there is therefore seen by device_add, along with the driver's group if there is
	// one.
	dev->groups = groups;
	dev_set_name(dev, "%s", ndev->name);
	// The driver's own group stays in the first slot.
	if (*groups)
		groups++;
	*groups++ = &netstat_group;
	// The queues need the device's directory as the parent of their kset, so they can be
	// registered only after this succeeds.
	int error = device_add(dev);
	if (error)
		return error;
	error = register_queue_kobjects(ndev);
	if (error) {
		// Takes the device out of sysfs again, so that a failure with the queues does not leave a
		// device without its "queues" directory.
		device_del(dev);
		return error;
	}
	return 0;
}

void netdev_sysfs_unregister(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	// A namespace being dismantled takes its devices without telling anyone.
	if (dismantling(ndev))
		dev->kobj.uevent_suppress = 1;
	// Held until the end of unregistration drops it.
	get_device(dev);
	// Goes before device_del so that the queue directories are removed while the parent they hang
	// on is still there.
	remove_queue_kobjects(ndev);
	device_del(dev);
}
