// The clock sources and clock-event devices as sysfs shows them: the "clocksource" subsystem
// with its one device clocksource0, and the "clockevents" subsystem with a device per CPU.
#include <ombri/clockchips.h>
#include <ombri/clocksource.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/percpu.h>
#include <asm/page.h>

namespace {

// Connects sysfs attribute files to the clocksource and clockevents code. The callbacks pass the
// buffer on and return the result unchanged, so parsing and formatting are not done here. Each of
// the two initcalls registers its subsystem and then the devices on it, with id, bus and attribute
// groups filled in beforehand so that the files appear together with the device. The clocksource
// side has a single device for the whole system; the clockevents side has one per possible CPU,
// and the device id tells its callbacks which CPU is meant.
ssize_t current_clocksource_attr_show(struct device *, struct device_attribute *, char *buf)
{
	return current_clocksource_show(buf);
}
ssize_t current_clocksource_attr_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return current_clocksource_store(buf, count);
}
ssize_t unbind_clocksource_attr_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return unbind_clocksource_store(buf, count);
}
ssize_t available_clocksource_attr_show(struct device *, struct device_attribute *, char *buf)
{
	return available_clocksource_show(buf);
}

struct device_attribute dev_attr_current_clocksource =
	__ATTR(current_clocksource, 0644, current_clocksource_attr_show, current_clocksource_attr_store);
// Mode 0200 matches the missing show callback: the file can be written but not read.
struct device_attribute dev_attr_unbind_clocksource = __ATTR(unbind_clocksource, 0200, nullptr, unbind_clocksource_attr_store);
struct device_attribute dev_attr_available_clocksource =
	__ATTR(available_clocksource, 0444, available_clocksource_attr_show, nullptr);

// The null pointer ends the list for sysfs, so a new attribute goes in front of it.
struct attribute *clocksource_attrs[] = {&dev_attr_current_clocksource.attr, &dev_attr_unbind_clocksource.attr,
					 &dev_attr_available_clocksource.attr, nullptr};
const struct attribute_group clocksource_group = {.attrs = clocksource_attrs};
const struct attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

struct bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};
struct device device_clocksource = {};

int init_clocksource_sysfs(void)
{
	// The subsystem has to exist before the device that names it as its bus; on failure the device
	// is not registered.
	int error = subsys_system_register(&clocksource_subsys, nullptr);
	if (error)
		return error;
	device_clocksource.id = 0;
	device_clocksource.bus = &clocksource_subsys;
	device_clocksource.groups = clocksource_groups;
	return device_register(&device_clocksource);
}
device_initcall(init_clocksource_sysfs);

// The id is the CPU number stored by clockevents_init_sysfs. PAGE_SIZE is the size of the buffer
// that sysfs gives a show callback.
ssize_t current_device_show(struct device *dev, struct device_attribute *, char *buf)
{
	return clockevents_current_device_show((int)dev->id, buf, PAGE_SIZE);
}
ssize_t unbind_device_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return clockevents_unbind_device_store((int)dev->id, buf, count);
}

struct device_attribute dev_attr_current_device = __ATTR(current_device, 0444, current_device_show, nullptr);
struct device_attribute dev_attr_unbind_device = __ATTR(unbind_device, 0200, nullptr, unbind_device_store);
struct attribute *clockevents_attrs[] = {&dev_attr_current_device.attr, &dev_attr_unbind_device.attr, nullptr};
const struct attribute_group clockevents_group = {.attrs = clockevents_attrs};
const struct attribute_group *clockevents_groups[] = {&clockevents_group, nullptr};

struct bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
DEFINE_PER_CPU(struct device, tick_percpu_dev);

int clockevents_init_sysfs(void)
{
	int err = subsys_system_register(&clockevents_subsys, nullptr);
	if (err)
		return err;
	int cpu;
	// Possible CPUs rather than online ones, so a CPU brought up later already has its device.
	for_each_possible_cpu(cpu) {
		struct device *dev = &per_cpu(tick_percpu_dev, cpu);
		dev->id = (u32)cpu;
		dev->bus = &clockevents_subsys;
		dev->groups = clockevents_groups;
		err = device_register(dev);
		if (err)
			return err;
	}
	return 0;
}
device_initcall(clockevents_init_sysfs);

} // namespace
