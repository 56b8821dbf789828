// The virtio bus: devices a transport registers, drivers matched by their id tables, and
// the virtio standard's status and feature handshake around probe, removal, freeze and
// restore. Status writes may reach a remote processor and sleep, so they are made only from
// process context; configuration-change notices may come from an interrupt and take only
// the device's config_lock.
#include <ombri/bug.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/kobject.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/spinlock.h>
#include <ombri/sysfs.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>

namespace {

// Source of the number in a device's name. register_virtio_device takes one and
// unregister_virtio_device gives it back, so a number can be reused once its device is gone.
DEFINE_IDA(virtio_index_ida);

ssize_t device_show(struct device *d, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(d)->id.device);
}

ssize_t vendor_show(struct device *d, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(d)->id.vendor);
}

ssize_t status_show(struct device *d, struct device_attribute *, char *buf)
{
	struct virtio_device *dev = dev_to_virtio(d);
	return sysfs_emit(buf, "0x%08x\n", dev->config->get_status(dev));
}

ssize_t modalias_show(struct device *d, struct device_attribute *, char *buf)
{
	struct virtio_device *dev = dev_to_virtio(d);
	// Must keep the same format as MODALIAS in virtio_uevent, since both spell the alias a driver
	// module is looked up by. Device 2 with vendor 0x10 gives virtio:d00000002v00000010.
	return sysfs_emit(buf, "virtio:d%08Xv%08X\n", dev->id.device, dev->id.vendor);
}

ssize_t features_show(struct device *d, struct device_attribute *, char *buf)
{
	struct virtio_device *dev = dev_to_virtio(d);
	ssize_t len = 0;
	// Bit 0 is printed first, so the string reads in the opposite direction to a binary number:
	// features of 0x2 start with "01". These are the negotiated bits in dev->features, not the
	// device's full offer.
	for (unsigned int i = 0; i < 64; i++)
		len += sysfs_emit_at(buf, (int)len, "%c", __virtio_test_bit(dev, i) ? '1' : '0');
	len += sysfs_emit_at(buf, (int)len, "\n");
	return len;
}

DEVICE_ATTR_RO(device);
DEVICE_ATTR_RO(vendor);
DEVICE_ATTR_RO(status);
DEVICE_ATTR_RO(modalias);
DEVICE_ATTR_RO(features);

struct attribute *virtio_dev_attrs[] = {&dev_attr_device.attr, &dev_attr_vendor.attr, &dev_attr_status.attr,
					&dev_attr_modalias.attr, &dev_attr_features.attr, nullptr};
const struct attribute_group virtio_dev_group = {.attrs = virtio_dev_attrs};
const struct attribute_group *virtio_dev_groups[] = {&virtio_dev_group, nullptr};

bool virtio_id_match(const struct virtio_device *dev, const struct virtio_device_id *id)
{
	// VIRTIO_DEV_ANY_ID is a wildcard in the driver's entry only; in the device's own id it has no
	// special meaning.
	if (id->device != dev->id.device && id->device != VIRTIO_DEV_ANY_ID)
		return false;
	return id->vendor == VIRTIO_DEV_ANY_ID || id->vendor == dev->id.vendor;
}

int virtio_dev_match(struct device *d, struct device_driver *drv)
{
	struct virtio_device *dev = dev_to_virtio(d);
	const struct virtio_device_id *ids = drv_to_virtio(drv)->id_table;
	if (!ids)
		return 0;
	// The table ends at the first entry whose device id is 0. A table without that terminator
	// would be read past its end.
	for (unsigned int i = 0; ids[i].device; i++)
		if (virtio_id_match(dev, &ids[i]))
			return 1;
	return 0;
}

int virtio_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct virtio_device *dev = dev_to_virtio(d);
	return add_uevent_var(env, "MODALIAS=virtio:d%08Xv%08X", dev->id.device, dev->id.vendor);
}

// The caller holds config_lock, so the driver's config_changed runs under a spinlock with
// interrupts off and must not sleep. While notices are disabled, several of them collapse into one
// pending flag.
void __virtio_config_changed(struct virtio_device *dev)
{
	struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
	if (!dev->config_enabled)
		dev->config_change_pending = true;
	else if (drv && drv->config_changed)
		drv->config_changed(dev);
}

// Must follow finalize_features. The bit is read back after it is set because a device refuses the
// feature set by leaving FEATURES_OK clear. Devices without VIRTIO_F_VERSION_1 have no such step
// and pass at once.
int virtio_features_ok(struct virtio_device *dev)
{
	if (!virtio_has_feature(dev, VIRTIO_F_VERSION_1))
		return 0;
	virtio_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
	unsigned int status = dev->config->get_status(dev);
	if (!(status & VIRTIO_CONFIG_S_FEATURES_OK)) {
		dev_err(&dev->dev, "virtio: device refuses features: %x\n", status);
		return -ENODEV;
	}
	return 0;
}

// The driver's supported set from one table; a bit number of 64 or more is a driver bug and
// counts for nothing.
u64 table_features(const unsigned int *table, unsigned int size)
{
	u64 set = 0;
	for (unsigned int i = 0; i < size; i++) {
		if (WARN_ON_ONCE(table[i] >= 64))
			continue;
		// The 64-bit constant is needed for bits from 32 up. A table of 0, 5 and 32 gives
		// 0x100000021.
		set |= 1ULL << table[i];
	}
	return set;
}

// Walks the status bits in order: DRIVER, FEATURES_OK, DRIVER_OK. A failing step adds FAILED and
// returns its error. config_enabled is still false throughout, so a configuration change during
// probe stays pending until the end.
int virtio_dev_probe(struct device *d)
{
	struct virtio_device *dev = dev_to_virtio(d);
	struct virtio_driver *drv = drv_to_virtio(dev->dev.driver);
	int err;

	virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
	u64 device_features = dev->config->get_features(dev);
	u64 driver_features = table_features(drv->feature_table, drv->feature_table_size);
	u64 driver_legacy = drv->feature_table_legacy
				    ? table_features(drv->feature_table_legacy, drv->feature_table_size_legacy)
				    : driver_features;
	// A driver without a legacy table offers its ordinary one to legacy devices too. With driver
	// bits 0, 5 and 32 and device bits 0 and 32, the result is 0x100000001.
	if (device_features & (1ULL << VIRTIO_F_VERSION_1))
		dev->features = driver_features & device_features;
	else
		dev->features = driver_legacy & device_features;
	// The transport's own bits are kept for it to finalise.
	for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++)
		if (device_features & (1ULL << i))
			__virtio_set_bit(dev, i);

	err = dev->config->finalize_features(dev);
	if (err)
		goto fail;
	if (drv->validate) {
		// validate may alter dev->features, so the transport has to be told again if it did, and
		// before FEATURES_OK closes the negotiation.
		u64 before = dev->features;
		err = drv->validate(dev);
		if (err)
			goto fail;
		if (before != dev->features) {
			err = dev->config->finalize_features(dev);
			if (err)
				goto fail;
		}
	}
	err = virtio_features_ok(dev);
	if (err)
		goto fail;
	err = drv->probe(dev);
	if (err)
		goto fail;
	// The driver may already have set DRIVER_OK from its own probe because it needed working
	// queues there.
	if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
		virtio_device_ready(dev);
	if (drv->scan)
		drv->scan(dev);
	// Comes last so that config_changed cannot run before probe and scan have finished.
	virtio_config_enable(dev);
	return 0;
fail:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return err;
}

int virtio_dev_remove(struct device *d)
{
	struct virtio_device *dev = dev_to_virtio(d);
	struct virtio_driver *drv = drv_to_virtio(dev->dev.driver);
	// Comes first so that config_changed cannot run against a driver being torn down. A notice
	// arriving later stays pending for the next driver that binds.
	virtio_config_disable(dev);
	drv->remove(dev);
	// The driver must have reset the device.
	WARN_ON_ONCE(dev->config->get_status(dev));
	// Puts the device back in the state register_virtio_device left it in, ready for another
	// probe.
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	return 0;
}

struct bus_type virtio_bus = {
	.name = "virtio",
	.dev_groups = virtio_dev_groups,
	.match = virtio_dev_match,
	.uevent = virtio_uevent,
	.probe = virtio_dev_probe,
	.remove = virtio_dev_remove,
};

} // namespace

// Adds bits and clears none; going back takes a reset. The read and the write are separate calls
// with no lock here, so callers must not race each other.
void virtio_add_status(struct virtio_device *dev, unsigned int status)
{
	dev->config->set_status(dev, (u8)(dev->config->get_status(dev) | status));
}

void virtio_config_changed(struct virtio_device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->config_lock, flags);
	__virtio_config_changed(dev);
	spin_unlock_irqrestore(&dev->config_lock, flags);
}

void virtio_config_disable(struct virtio_device *dev)
{
	spin_lock_irq(&dev->config_lock);
	// Taking the lock also waits out a config_changed call in progress, so none is running once
	// this returns.
	dev->config_enabled = false;
	spin_unlock_irq(&dev->config_lock);
}

void virtio_config_enable(struct virtio_device *dev)
{
	spin_lock_irq(&dev->config_lock);
	// Must be set before the call below, which would otherwise just mark the change pending again.
	dev->config_enabled = true;
	if (dev->config_change_pending)
		__virtio_config_changed(dev);
	dev->config_change_pending = false;
	spin_unlock_irq(&dev->config_lock);
}

int register_virtio_driver(struct virtio_driver *drv)
{
	// A driver that claims features names them.
	BUG_ON(drv->feature_table_size && !drv->feature_table);
	drv->driver.bus = &virtio_bus;
	return driver_register(&drv->driver);
}

void unregister_virtio_driver(struct virtio_driver *drv) { driver_unregister(&drv->driver); }

int register_virtio_device(struct virtio_device *dev)
{
	int err;
	dev->dev.bus = &virtio_bus;
	device_initialize(&dev->dev);
	err = ida_alloc(&virtio_index_ida, GFP_KERNEL);
	if (err < 0)
		goto out;
	dev->index = err;
	err = dev_set_name(&dev->dev, "virtio%u", dev->index);
	if (err)
		goto out_ida;
	// The lock, the flags and the vqs list must be ready before device_add, which can bind a
	// driver and run its probe at once.
	spin_lock_init(&dev->config_lock);
	dev->config_enabled = false;
	dev->config_change_pending = false;
	// Whatever a previous driver left, the device starts from reset.
	dev->config->reset(dev);
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	INIT_LIST_HEAD(&dev->vqs);
	err = device_add(&dev->dev);
	if (err)
		goto out_ida;
	return 0;
out_ida:
	ida_free(&virtio_index_ida, dev->index);
out:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return err;
}

void unregister_virtio_device(struct virtio_device *dev)
{
	// Copied first because device_unregister may drop the last reference and free dev.
	int index = dev->index;
	device_unregister(&dev->dev);
	ida_free(&virtio_index_ida, index);
}

int virtio_device_freeze(struct virtio_device *dev)
{
	struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
	virtio_config_disable(dev);
	// Remembered because the reset in virtio_device_restore wipes the status.
	dev->failed = dev->config->get_status(dev) & VIRTIO_CONFIG_S_FAILED;
	if (drv && drv->freeze)
		return drv->freeze(dev);
	return 0;
}

// Repeats the handshake with the features already in dev->features; nothing is negotiated anew.
// Without a bound driver it stops after ACKNOWLEDGE.
int virtio_device_restore(struct virtio_device *dev)
{
	struct virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
	int ret;
	dev->config->reset(dev);
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	if (dev->failed)
		virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	if (!drv)
		return 0;
	virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
	ret = dev->config->finalize_features(dev);
	if (ret)
		goto err;
	ret = virtio_features_ok(dev);
	if (ret)
		goto err;
	if (drv->restore) {
		ret = drv->restore(dev);
		if (ret)
			goto err;
	}
	virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER_OK);
	virtio_config_enable(dev);
	return 0;
err:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return ret;
}

int virtio_init(void)
{
	if (bus_register(&virtio_bus) != 0)
		panic("virtio bus registration failed");
	return 0;
}
// Runs early so that the bus exists before drivers at later initcall levels register with it.
core_initcall(virtio_init);
