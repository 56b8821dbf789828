// An RTC's battery-backed memory as the NVMEM provider "nvram" of its parent, and on request
// the older binary file "nvram" in the registered RTC's directory that forwards to it.
#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>
#include <ombri/printk.h>
#include <ombri/rtc.h>
#include <ombri/slab.h>
#include <ombri/sysfs.h>

namespace {

bool deprecated_warned;

void warn_deprecated(struct rtc_device *rtc)
{
	if (!deprecated_warned) {
		deprecated_warned = true;
		dev_warn(&rtc->dev, "Deprecated ABI, please use nvmem\n");
	}
}

ssize_t rtc_nvram_read(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
		       size_t count)
{
	struct rtc_device *rtc = to_rtc_device(container_of(kobj, struct device, kobj));
	warn_deprecated(rtc);
	return nvmem_device_read((struct nvmem_device *)attr->private_, (unsigned int)off, count, buf);
}

ssize_t rtc_nvram_write(struct file *, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			size_t count)
{
	struct rtc_device *rtc = to_rtc_device(container_of(kobj, struct device, kobj));
	warn_deprecated(rtc);
	return nvmem_device_write((struct nvmem_device *)attr->private_, (unsigned int)off, count, buf);
}

void rtc_nvram_unregister(void *data)
{
	auto *rtc = (struct rtc_device *)data;
	auto *attr = (struct bin_attribute *)rtc->nvram;
	sysfs_remove_bin_file(&rtc->dev.kobj, attr);
	kfree(attr);
	rtc->nvram = nullptr;
}

int rtc_nvram_register(struct rtc_device *rtc, struct nvmem_device *nvmem, size_t size)
{
	auto *attr = (struct bin_attribute *)kzalloc(sizeof(struct bin_attribute), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->attr.name = "nvram";
	attr->attr.mode = 0644;
	attr->private_ = nvmem;
	attr->read = rtc_nvram_read;
	attr->write = rtc_nvram_write;
	attr->size = size;
	int err = sysfs_create_bin_file(&rtc->dev.kobj, attr);
	if (err) {
		kfree(attr);
		return err;
	}
	rtc->nvram = attr;
	return devm_add_action_or_reset(rtc->dev.parent, rtc_nvram_unregister, rtc);
}

} // namespace

extern "C" int rtc_nvmem_register(struct rtc_device *rtc, struct nvmem_config *nvmem_config)
{
	if (!nvmem_config)
		return -ENODEV;
	struct device *dev = rtc->dev.parent;
	nvmem_config->dev = dev;
	nvmem_config->owner = rtc->owner;
	if (!nvmem_config->name)
		nvmem_config->name = "nvram";
	struct nvmem_device *nvmem = devm_nvmem_register(dev, nvmem_config);
	if (IS_ERR(nvmem))
		return (int)PTR_ERR(nvmem);
	// The old file lives in the RTC's own directory (the parent's holds the provider's
	// directory of the same name) and goes with the parent's resources, before the RTC.
	if (rtc->nvram_old_abi)
		return rtc_nvram_register(rtc, nvmem, (size_t)nvmem_config->size);
	return 0;
}
