// Messages about a device carry its identity: the driver and bus device of its parent, its
// name, and a word on its registration state when it is not simply registered.
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/device/driver.h>
#include <ombri/export.h>
#include <ombri/netdevice.h>
#include <ombri/printk.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

const char *netdev_name(const struct net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}
EXPORT_SYMBOL(netdev_name);

const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED: return " (uninitialized)";
	case NETREG_REGISTERED: return "";
	case NETREG_UNREGISTERING: return " (unregistering)";
	case NETREG_UNREGISTERED: return " (unregistered)";
	case NETREG_RELEASED: return " (released)";
	case NETREG_DUMMY: return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}
EXPORT_SYMBOL(netdev_reg_state);

namespace {

void __netdev_printk(const char *level, const struct net_device *dev, struct va_format *vaf)
{
	if (dev && dev->dev.parent) {
		dev_printk_emit(level[1] - '0', dev->dev.parent, "%s %s %s%s: %pV", dev_driver_string(dev->dev.parent),
				dev_name(dev->dev.parent), netdev_name(dev), netdev_reg_state(dev), vaf);
	} else if (dev) {
		printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
	} else {
		printk("%s(NULL net_device): %pV", level, vaf);
	}
}

} // namespace

void netdev_printk(const char *level, const struct net_device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = {fmt, &args};
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}
EXPORT_SYMBOL(netdev_printk);

#define define_netdev_printk_level(func, level)                                  \
	void func(const struct net_device *dev, const char *fmt, ...)            \
	{                                                                        \
		va_list args;                                                    \
		va_start(args, fmt);                                             \
		struct va_format vaf = {fmt, &args};                             \
		__netdev_printk(level, dev, &vaf);                               \
		va_end(args);                                                    \
	}                                                                        \
	EXPORT_SYMBOL(func);

define_netdev_printk_level(netdev_emerg, KERN_EMERG)
define_netdev_printk_level(netdev_alert, KERN_ALERT)
define_netdev_printk_level(netdev_crit, KERN_CRIT)
define_netdev_printk_level(netdev_err, KERN_ERR)
define_netdev_printk_level(netdev_warn, KERN_WARNING)
define_netdev_printk_level(netdev_notice, KERN_NOTICE)
define_netdev_printk_level(netdev_info, KERN_INFO)

// The name of the driver of the device's parent, or "" for a device without one.
const char *netdev_drivername(const struct net_device *dev)
{
	const struct device *parent = dev->dev.parent;
	if (!parent)
		return "";
	const struct device_driver *driver = parent->driver;
	if (driver && driver->name)
		return driver->name;
	return "";
}
EXPORT_SYMBOL(netdev_drivername);
