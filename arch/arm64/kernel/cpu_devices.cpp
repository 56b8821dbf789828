// Every possible CPU as a device of the "cpu" subsystem, hot-pluggable when its enable
// method can take it down.
#include <asm/cpu_ops.h>
#include <ombri/cpu_device.h>
#include <ombri/cpumask.h>
#include <ombri/init.h>
#include <ombri/percpu.h>

namespace {

DEFINE_PER_CPU(struct cpu, cpu_data_dev);

int arm64_register_cpus(void)
{
	int i;
	for_each_possible_cpu(i) {
		struct cpu *c = &per_cpu(cpu_data_dev, i);
		const struct cpu_operations *ops = cpu_ops[i];
		c->hotpluggable = ops && ops->cpu_can_disable && ops->cpu_can_disable((unsigned int)i);
		(void)register_cpu(c, i);
	}
	return 0;
}
subsys_initcall(arm64_register_cpus);

} // namespace
