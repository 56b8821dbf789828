// The class "bdi": one device per registered backing device, named as it was registered,
// carrying the readahead size, the dirty-share limits and the stable-writes flag as files.
#include <ombri/backing-dev.h>
#include <ombri/device.h>
#include <ombri/device/class.h>
#include <ombri/err.h>
#include <ombri/init.h>
#include <ombri/sysfs.h>

// Publishes each backing device's settings as sysfs files. bdi_class_init creates the class at
// boot and hangs the attribute group on it, so a device made in the class gets its files without
// further calls. A read or write of a file goes through a thin wrapper here, which finds the
// backing device behind the struct device and passes the buffer to the matching bdi_ function.
// bdi_register_va creates its devices in this class, so the class must exist before the first
// registration.
struct class_ *bdi_class;

namespace {

// Works because bdi_register_va passes the bdi to device_create as the driver data.
struct backing_dev_info *bdi_of(struct device *dev) { return (struct backing_dev_info *)dev_get_drvdata(dev); }

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bdi_read_ahead_kb_show(bdi_of(dev), buf);
}
ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return bdi_read_ahead_kb_store(bdi_of(dev), buf, count);
}
ssize_t min_ratio_show(struct device *dev, struct device_attribute *, char *buf) { return bdi_min_ratio_show(bdi_of(dev), buf); }
ssize_t min_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return bdi_min_ratio_store(bdi_of(dev), buf, count);
}
ssize_t max_ratio_show(struct device *dev, struct device_attribute *, char *buf) { return bdi_max_ratio_show(bdi_of(dev), buf); }
ssize_t max_ratio_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return bdi_max_ratio_store(bdi_of(dev), buf, count);
}
ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bdi_stable_pages_required_show(bdi_of(dev), buf);
}

// The macro pastes the name into read_ahead_kb_show and read_ahead_kb_store, so renaming a wrapper
// renames the file.
DEVICE_ATTR_RW(read_ahead_kb);
DEVICE_ATTR_RW(min_ratio);
DEVICE_ATTR_RW(max_ratio);
DEVICE_ATTR_RO(stable_pages_required);

struct attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr, &dev_attr_max_ratio.attr,
				     &dev_attr_stable_pages_required.attr, nullptr};
const struct attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

} // namespace

int bdi_class_init(void)
{
	struct class_ *cls = class_create(nullptr, "bdi");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	// Set before bdi_class is published, so no device is created in the class without its files.
	cls->dev_groups = bdi_dev_groups;
	bdi_class = cls;
	return 0;
}
postcore_initcall(bdi_class_init);
