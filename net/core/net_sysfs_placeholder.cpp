// PLACEHOLDER for a device's sysfs attributes, until the device control and views land (they
// delete this file): a registered device joins class "net" with its directory, its
// namespace tag and its uevent, but without attribute groups or queue directories.
#include "dev_internal.h"

#include <ombri/device.h>
#include <ombri/net_namespace.h>

extern struct class_ net_class;

int netdev_sysfs_register(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	device_initialize(dev);
	dev->class_ = &net_class;
	dev->platform_data = ndev;
	dev_set_name(dev, "%s", ndev->name);
	return device_add(dev);
}

void netdev_sysfs_unregister(struct net_device *ndev)
{
	struct device *dev = &ndev->dev;
	// A namespace being dismantled takes its devices without telling anyone.
	if (!refcount_read(&dev_net(ndev)->count))
		dev->kobj.uevent_suppress = 1;
	// Held until the end of unregistration drops it.
	get_device(dev);
	device_del(dev);
}
