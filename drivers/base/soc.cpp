// The SoC bus: the identity of the system-on-chip as "soc%d" devices, and matching by glob
// patterns over it. A record given before the bus exists is kept and registered with it.
#include <ombri/sys_soc.h>
#include <ombri/glob.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "base.h"

// attr points at the caller's record and is not a copy, so that record has to outlive the device.
// soc_dev_num is the id taken from soc_ida and the number in the device's name.
struct soc_device {
	struct device dev;
	struct soc_device_attribute *attr;
	int soc_dev_num;
};

namespace {

DEFINE_IDA(soc_ida);
struct soc_device_attribute *early_soc_dev_attr;

struct bus_type soc_bus_type = {.name = "soc"};

#define to_soc_device(d) container_of((d), struct soc_device, dev)

// Declared ahead because the attributes below take its address, while its own path through
// soc_field compares against those same attributes.
ssize_t soc_info_show(struct device *dev, struct device_attribute *attr, char *buf);

struct device_attribute dev_attr_machine = __ATTR(machine, 0444, soc_info_show, nullptr);
struct device_attribute dev_attr_family = __ATTR(family, 0444, soc_info_show, nullptr);
struct device_attribute dev_attr_serial_number = __ATTR(serial_number, 0444, soc_info_show, nullptr);
struct device_attribute dev_attr_soc_id = __ATTR(soc_id, 0444, soc_info_show, nullptr);
struct device_attribute dev_attr_revision = __ATTR(revision, 0444, soc_info_show, nullptr);

// Tells the fields apart by the address of the attribute object, not by its name. An attribute
// other than the five above gives null, the same answer as a field the record leaves unset.
const char *soc_field(struct soc_device_attribute *a, struct device_attribute *attr)
{
	if (attr == &dev_attr_machine)
		return a->machine;
	if (attr == &dev_attr_family)
		return a->family;
	if (attr == &dev_attr_revision)
		return a->revision;
	if (attr == &dev_attr_serial_number)
		return a->serial_number;
	if (attr == &dev_attr_soc_id)
		return a->soc_id;
	return nullptr;
}

ssize_t soc_info_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const char *v = soc_field(to_soc_device(dev)->attr, attr);
	return v ? sysfs_emit(buf, "%s\n", v) : -EINVAL;
}

struct attribute *soc_attr[] = {&dev_attr_machine.attr, &dev_attr_family.attr, &dev_attr_serial_number.attr,
				&dev_attr_soc_id.attr, &dev_attr_revision.attr, nullptr};

// A null field gets mode 0, which keeps its file out of sysfs: a record with just machine and
// soc_id shows two of the five files.
umode_t soc_attribute_mode(struct kobject *kobj, struct attribute *attr, int)
{
	struct soc_device *soc_dev = to_soc_device(kobj_to_dev(kobj));
	auto *dattr = container_of(attr, struct device_attribute, attr);
	return soc_field(soc_dev->attr, dattr) ? attr->mode : 0;
}

const struct attribute_group soc_attr_group = {.is_visible = soc_attribute_mode, .attrs = soc_attr};

// Runs when the last reference to the device goes. It undoes the three allocations of
// soc_device_register and leaves the caller's record alone.
void soc_release(struct device *dev)
{
	struct soc_device *soc_dev = to_soc_device(dev);
	ida_free(&soc_ida, (unsigned int)soc_dev->soc_dev_num);
	kfree(soc_dev->dev.groups);
	kfree(soc_dev);
}

// A null pattern accepts whatever the record has, but a set pattern fails against a null field.
// With soc_id "ab*" as the one pattern, a record with soc_id "abc" gives 1 and a record without
// soc_id gives 0. serial_number takes no part.
int soc_device_match_attr(const struct soc_device_attribute *attr, const struct soc_device_attribute *match)
{
	struct {
		const char *want, *have;
	} fields[] = {
		{match->machine, attr->machine},
		{match->family, attr->family},
		{match->revision, attr->revision},
		{match->soc_id, attr->soc_id},
	};
	for (auto &f : fields)
		if (f.want && (!f.have || !glob_match(f.want, f.have)))
			return 0;
	return 1;
}

int soc_device_match_one(struct device *dev, void *arg)
{
	return soc_device_match_attr(to_soc_device(dev)->attr, (const struct soc_device_attribute *)arg);
}

} // namespace

struct device *soc_device_to_device(struct soc_device *soc) { return &soc->dev; }

struct soc_device *soc_device_register(struct soc_device_attribute *soc_dev_attr)
{
	if (!soc_bus_type.p) {
		// There is room for one early record, so a second caller gets -EBUSY. The first gets null,
		// which is neither a device nor an error pointer.
		if (early_soc_dev_attr)
			return (struct soc_device *)ERR_PTR(-EBUSY);
		early_soc_dev_attr = soc_dev_attr;
		return nullptr;
	}
	auto *soc_dev = (struct soc_device *)kzalloc(sizeof(struct soc_device), GFP_KERNEL);
	if (!soc_dev)
		return (struct soc_device *)ERR_PTR(-ENOMEM);
	// Slots for the standard group, the caller's group and the null that ends the list. Without a
	// custom group the second slot is null and ends it sooner.
	auto **soc_attr_groups = (const struct attribute_group **)kcalloc(3, sizeof(struct attribute_group *), GFP_KERNEL);
	if (!soc_attr_groups) {
		kfree(soc_dev);
		return (struct soc_device *)ERR_PTR(-ENOMEM);
	}
	soc_attr_groups[0] = &soc_attr_group;
	soc_attr_groups[1] = soc_dev_attr->custom_attr_group;
	int ret = ida_alloc(&soc_ida, GFP_KERNEL);
	if (ret < 0) {
		kfree(soc_attr_groups);
		kfree(soc_dev);
		return (struct soc_device *)ERR_PTR(ret);
	}
	soc_dev->soc_dev_num = ret;
	soc_dev->attr = soc_dev_attr;
	soc_dev->dev.bus = &soc_bus_type;
	soc_dev->dev.groups = soc_attr_groups;
	soc_dev->dev.release = soc_release;
	dev_set_name(&soc_dev->dev, "soc%d", soc_dev->soc_dev_num);
	ret = device_register(&soc_dev->dev);
	if (ret) {
		// After device_register the structure belongs to its reference count even on failure. The
		// put leads to soc_release, so freeing the id, groups or structure here as well would free
		// them twice.
		put_device(&soc_dev->dev);
		return (struct soc_device *)ERR_PTR(ret);
	}
	return soc_dev;
}

void soc_device_unregister(struct soc_device *soc_dev)
{
	device_unregister(&soc_dev->dev);
	early_soc_dev_attr = nullptr;
}

int soc_bus_init(void)
{
	int ret = bus_register(&soc_bus_type);
	if (ret)
		return ret;
	if (early_soc_dev_attr)
		return (int)PTR_ERR_OR_ZERO(soc_device_register(early_soc_dev_attr));
	return 0;
}
core_initcall(soc_bus_init);

const struct soc_device_attribute *soc_device_match(const struct soc_device_attribute *matches)
{
	if (!matches)
		return nullptr;
	// An entry with these four fields null ends the table. The first entry that fits is returned,
	// so narrow patterns belong before broad ones.
	for (; matches->machine || matches->family || matches->revision || matches->soc_id; matches++) {
		int ret = bus_for_each_dev(&soc_bus_type, nullptr, (void *)matches, soc_device_match_one);
		// A negative result from the bus walk sends the comparison to the early record, if one is
		// held.
		if (ret < 0 && early_soc_dev_attr)
			ret = soc_device_match_attr(early_soc_dev_attr, matches);
		if (ret < 0)
			return nullptr;
		if (ret)
			return matches;
	}
	return nullptr;
}
