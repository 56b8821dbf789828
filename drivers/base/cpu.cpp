// CPU devices: one device per logical CPU on the "cpu" subsystem, with the system-wide masks,
// the feature alias and the vulnerability reports on the subsystem's root device.
#include "base.h"

#include <ombri/cpu.h>
#include <ombri/cpu_device.h>
#include <ombri/bitmap.h>
#include <ombri/cpumask.h>
#include <ombri/of.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <asm/cpufeature.h>

namespace {

// Ties each logical CPU to a device and publishes CPU state through files on the subsystem's root
// device. cpu_dev_init creates that root. register_cpu fills in the device embedded in the
// caller's struct cpu, registers it and stores its pointer in this per-CPU table, which
// get_cpu_device reads and unregister_cpu clears. Online and offline requests come back through
// the bus callbacks, which take the device id as the logical CPU number.
DEFINE_PER_CPU(struct device *, cpu_device_table);

// Zero means no match, so the driver core's matching never offers a CPU device to a driver.
int cpu_bus_match(struct device *, struct device_driver *) { return 0; }
int cpu_bus_online(struct device *dev) { return cpu_up(dev->id); }
int cpu_bus_offline(struct device *dev) { return cpu_down(dev->id); }

// "cpu:type:aarch64:feature:" and each feature the CPU has, for module autoloading.
ssize_t print_cpu_modalias(char *buf)
{
	ssize_t n = snprintf(buf, PAGE_SIZE, "cpu:type:%s:feature:", "aarch64");
	for (unsigned int i = 0; i < 64; i++) {
		if (!cpu_have_feature(i))
			continue;
		// One entry takes 5 characters, and the newline and terminator need 2 more, hence 7. With
		// a 4096-byte page, n = 4089 still fits exactly: the entry ends at 4094 and the last two
		// bytes hold the newline and the terminator.
		if (n + 7 > (ssize_t)PAGE_SIZE) {
			WARN(1, "CPU features overflow page\n");
			break;
		}
		// Feature 10 is written as ",000A": four upper-case hex digits, padded with zeros.
		n += snprintf(buf + n, PAGE_SIZE - (size_t)n, ",%04X", i);
	}
	// The returned length counts the newline but not the terminator.
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}

int cpu_bus_uevent(struct device *, struct kobj_uevent_env *env)
{
	// If the allocation fails the event still goes out, only without MODALIAS.
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (buf) {
		print_cpu_modalias(buf);
		add_uevent_var(env, "MODALIAS=%s", buf);
		kfree(buf);
	}
	return 0;
}

// Prints the mask as a list of ranges: CPUs 0, 1, 2, 3 and 5 come out as "0-3,5".
ssize_t show_mask(char *buf, const struct cpumask *mask) { return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(mask)); }

ssize_t online_show(struct device *, struct device_attribute *, char *buf) { return show_mask(buf, cpu_online_mask); }
ssize_t possible_show(struct device *, struct device_attribute *, char *buf) { return show_mask(buf, cpu_possible_mask); }
ssize_t present_show(struct device *, struct device_attribute *, char *buf) { return show_mask(buf, cpu_present_mask); }
ssize_t core_ctl_isolated_show(struct device *, struct device_attribute *, char *buf)
{
	return show_mask(buf, cpu_isolated_mask);
}
// The highest CPU number the build allows, not the number of CPUs: NR_CPUS of 8 prints 7.
ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", NR_CPUS - 1); }
ssize_t offline_show(struct device *, struct device_attribute *, char *buf)
{
	struct cpumask offline;
	// Possible but not online, so CPUs that are not present count too: possible 0-7 with online
	// 0-3 gives 4-7.
	bitmap_andnot(offline.bits, cpu_possible_mask->bits, cpu_online_mask->bits, NR_CPUS);
	return show_mask(buf, &offline);
}
// Every CPU keeps its scheduler domains: none is set apart from housekeeping.
ssize_t isolated_show(struct device *, struct device_attribute *, char *buf) { return sysfs_emit(buf, "\n"); }
ssize_t modalias_show(struct device *, struct device_attribute *, char *buf) { return print_cpu_modalias(buf); }

DEVICE_ATTR_RO(online);
DEVICE_ATTR_RO(possible);
DEVICE_ATTR_RO(present);
DEVICE_ATTR_RO(core_ctl_isolated);
DEVICE_ATTR_RO(kernel_max);
DEVICE_ATTR_RO(offline);
DEVICE_ATTR_RO(isolated);
DEVICE_ATTR_RO(modalias);

struct attribute *cpu_root_attrs[] = {
	&dev_attr_online.attr,	    &dev_attr_possible.attr, &dev_attr_present.attr, &dev_attr_core_ctl_isolated.attr,
	&dev_attr_kernel_max.attr, &dev_attr_offline.attr,  &dev_attr_isolated.attr, &dev_attr_modalias.attr,
	nullptr,
};
// The group has no name, so its files sit directly in the root device's directory; the named group
// below gets a subdirectory.
const struct attribute_group cpu_root_attr_group = {.attrs = cpu_root_attrs};
const struct attribute_group *cpu_root_attr_groups[] = {&cpu_root_attr_group, nullptr};

#define VULN_ATTR(name)                                                                   \
	ssize_t name##_show(struct device *, struct device_attribute *, char *buf) { return cpu_show_##name(buf); } \
	DEVICE_ATTR_RO(name);
VULN_ATTR(meltdown)
VULN_ATTR(spectre_v1)
VULN_ATTR(spectre_v2)
VULN_ATTR(spec_store_bypass)
VULN_ATTR(l1tf)
VULN_ATTR(mds)
VULN_ATTR(tsx_async_abort)
VULN_ATTR(itlb_multihit)
VULN_ATTR(srbds)
VULN_ATTR(mmio_stale_data)
VULN_ATTR(retbleed)

struct attribute *cpu_root_vulnerabilities_attrs[] = {
	&dev_attr_meltdown.attr,      &dev_attr_spectre_v1.attr,      &dev_attr_spectre_v2.attr,
	&dev_attr_spec_store_bypass.attr, &dev_attr_l1tf.attr,        &dev_attr_mds.attr,
	&dev_attr_tsx_async_abort.attr, &dev_attr_itlb_multihit.attr, &dev_attr_srbds.attr,
	&dev_attr_mmio_stale_data.attr, &dev_attr_retbleed.attr,      nullptr,
};
const struct attribute_group cpu_root_vulnerabilities_group = {.name = "vulnerabilities",
							       .attrs = cpu_root_vulnerabilities_attrs};

// The device is part of a struct cpu that the caller of register_cpu owns, so there is nothing to
// free here.
void cpu_device_release(struct device *) {}

} // namespace

// The reports the architecture does not give itself.
#define VULN_DEFAULT(name) \
	__attribute__((weak)) ssize_t cpu_show_##name(char *buf) { return sysfs_emit(buf, "Not affected\n"); }
// Weak definitions: a normal cpu_show_ function of the same name elsewhere replaces the default at
// link time.
VULN_DEFAULT(meltdown)
VULN_DEFAULT(spectre_v1)
VULN_DEFAULT(spectre_v2)
VULN_DEFAULT(spec_store_bypass)
VULN_DEFAULT(l1tf)
VULN_DEFAULT(mds)
VULN_DEFAULT(tsx_async_abort)
VULN_DEFAULT(itlb_multihit)
VULN_DEFAULT(srbds)
VULN_DEFAULT(mmio_stale_data)
VULN_DEFAULT(retbleed)

struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_bus_match,
	.online = cpu_bus_online,
	.offline = cpu_bus_offline,
};

int register_cpu(struct cpu *cpu, int num)
{
	cpu->node_id = 0;
	// Clears only the embedded device. hotpluggable lies outside it and must be set by the caller
	// beforehand, since offline_disabled is derived from it below.
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online((unsigned int)num);
	cpu->dev.of_node = of_get_cpu_node(num, nullptr);
	// Set before device_register, because adding the device already sends an event that should
	// carry the alias.
	cpu_subsys.uevent = cpu_bus_uevent;
	int error = device_register(&cpu->dev);
	if (error) {
		// A failed device_register still leaves a reference to drop, so put_device is required
		// here.
		put_device(&cpu->dev);
		return error;
	}
	// Published only after registration succeeded, so get_cpu_device does not hand out a device
	// that failed to register.
	per_cpu(cpu_device_table, num) = &cpu->dev;
	return 0;
}

void unregister_cpu(struct cpu *cpu)
{
	int logical_cpu = (int)cpu->dev.id;
	device_unregister(&cpu->dev);
	per_cpu(cpu_device_table, logical_cpu) = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
	// The range test comes first, so that cpu_possible is not asked about a number beyond the
	// mask. A possible CPU without a registered device yields the table's null.
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_device_table, cpu);
	return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	// container_of is valid because register_cpu alone fills the table, and always with the dev
	// member of a struct cpu.
	return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

void __init cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");
	// Needs the dev_root made by the registration above. Losing these reports is only logged,
	// while a missing subsystem stops the boot.
	if (sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_vulnerabilities_group))
		pr_err("Unable to register CPU vulnerabilities\n");
}

