// The CPU hotplug files: "hotplug/states" and the "smt" group on the CPU subsystem's root
// device, and a "hotplug" group (state, target, fail) on every possible CPU's device. The
// text handlers live with the state machine; these are only their sysfs faces.
#include <ombri/cpu.h>
#include <ombri/cpu_device.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/init.h>
#include <ombri/sysfs.h>
#include <asm/page.h>

namespace {

ssize_t states_show(struct device *, struct device_attribute *, char *buf) { return cpuhp_states_show(buf, PAGE_SIZE); }
ssize_t state_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpuhp_state_show(dev->id, buf, PAGE_SIZE);
}
ssize_t target_show(struct device *dev, struct device_attribute *, char *buf)
{
	return cpuhp_target_show(dev->id, buf, PAGE_SIZE);
}
ssize_t target_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return cpuhp_target_write(dev->id, buf, count);
}
ssize_t fail_show(struct device *dev, struct device_attribute *, char *buf) { return cpuhp_fail_show(dev->id, buf, PAGE_SIZE); }
ssize_t fail_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	return cpuhp_fail_write(dev->id, buf, count);
}
ssize_t control_show(struct device *, struct device_attribute *, char *buf) { return cpuhp_smt_control_show(buf, PAGE_SIZE); }
ssize_t control_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	return cpuhp_smt_control_write(buf, count);
}
ssize_t active_show(struct device *, struct device_attribute *, char *buf) { return cpuhp_smt_active_show(buf, PAGE_SIZE); }

DEVICE_ATTR_RO(states);
DEVICE_ATTR_RO(state);
DEVICE_ATTR_RW(target);
DEVICE_ATTR_RW(fail);
DEVICE_ATTR_RW(control);
DEVICE_ATTR_RO(active);

struct attribute *cpuhp_root_attrs[] = {&dev_attr_states.attr, nullptr};
const struct attribute_group cpuhp_root_attr_group = {.name = "hotplug", .attrs = cpuhp_root_attrs};

struct attribute *cpuhp_cpu_attrs[] = {&dev_attr_state.attr, &dev_attr_target.attr, &dev_attr_fail.attr, nullptr};
const struct attribute_group cpuhp_cpu_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_attrs};

struct attribute *cpuhp_smt_attrs[] = {&dev_attr_control.attr, &dev_attr_active.attr, nullptr};
const struct attribute_group cpuhp_smt_attr_group = {.name = "smt", .attrs = cpuhp_smt_attrs};

} // namespace

// After the CPU devices are registered: the root's groups first, then each possible CPU's,
// stopping at the first that cannot be made.
int cpuhp_sysfs_init(void)
{
	if (!cpu_subsys.dev_root)
		return -ENODEV;
	struct kobject *root = &cpu_subsys.dev_root->kobj;
	int ret = sysfs_create_group(root, &cpuhp_smt_attr_group);
	if (ret)
		return ret;
	ret = sysfs_create_group(root, &cpuhp_root_attr_group);
	if (ret)
		return ret;
	int cpu;
	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device((unsigned int)cpu);
		if (!dev)
			continue;
		ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);
