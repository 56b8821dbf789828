// The CPUs the device tree describes: their logical numbers (the logical map), the method
// that would power each on, and the possible mask. Starting them is the bring-up code's job; this only
// says which CPUs exist, which is what per-CPU areas and every per-CPU table are sized by.
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include <ombri/cpu_logical_map.h>
#include "../include/asm/cpu_ops.h"

__BEGIN_DECLS
extern u64 spin_table_release_addr[NR_CPUS];
__END_DECLS

const struct cpu_operations *cpu_ops[NR_CPUS];
u64 spin_table_release_addr[NR_CPUS];

namespace {
int smp_spin_table_cpu_init(unsigned int cpu);
} // namespace

// Releasing a spin-table CPU from its pen is not built: such a CPU is found but has no way
// to be prepared, so it is never marked present.
const struct cpu_operations smp_spin_table_ops = {.name = "spin-table", .cpu_init = smp_spin_table_cpu_init};

namespace {

// The affinity fields of MPIDR_EL1; any other bit in a "reg" makes the node invalid.
constexpr u64 mpidr_hwid_mask = 0xff00ffffffULL;

int smp_spin_table_cpu_init(unsigned int cpu)
{
	struct device_node *dn = of_get_cpu_node((int)cpu, nullptr);
	if (!dn)
		return -ENODEV;
	int ret = of_property_read_u64(dn, "cpu-release-addr", &spin_table_release_addr[cpu]);
	if (ret)
		pr_err("CPU %d: missing or invalid cpu-release-addr property\n", cpu);
	of_node_put(dn);
	return ret;
}

const struct cpu_operations *const supported_cpu_ops[] = {&smp_spin_table_ops, &cpu_psci_ops};

unsigned int cpu_count = 1;
bool boot_cpu_found;

u64 of_get_cpu_mpidr(struct device_node *dn)
{
	int len;
	const __be32 *cell = (const __be32 *)of_get_property(dn, "reg", &len);
	if (!cell) {
		pr_err("%pOF: missing reg property\n", dn);
		return CPU_HWID_INVALID;
	}
	u64 hwid = of_read_number(cell, of_n_addr_cells(dn));
	if (hwid & ~mpidr_hwid_mask) {
		pr_err("%pOF: invalid reg property\n", dn);
		return CPU_HWID_INVALID;
	}
	return hwid;
}

bool is_mpidr_duplicate(unsigned int cpu, u64 hwid)
{
	for (unsigned int i = 1; i < cpu && i < NR_CPUS; i++)
		if (__cpu_logical_map[i] == hwid)
			return true;
	return false;
}

void smp_dt_map_cpus(void)
{
	struct device_node *dn;
	for_each_of_cpu_node(dn) {
		u64 hwid = of_get_cpu_mpidr(dn);
		if (hwid == CPU_HWID_INVALID)
			goto next;
		if (is_mpidr_duplicate(cpu_count, hwid)) {
			pr_err("%pOF: duplicate cpu reg properties in the DT\n", dn);
			goto next;
		}
		if (hwid == __cpu_logical_map[0]) {
			if (boot_cpu_found) {
				pr_err("%pOF: duplicate boot cpu reg property in DT\n", dn);
				goto next;
			}
			boot_cpu_found = true;
			continue;
		}
		if (cpu_count < NR_CPUS)
			__cpu_logical_map[cpu_count] = hwid;
	next:
		cpu_count++;
	}
}

int smp_setup_one_cpu(unsigned int cpu)
{
	int ret = cpu_read_ops((int)cpu);
	if (ret)
		return ret;
	if (cpu_ops[cpu]->cpu_init) {
		ret = cpu_ops[cpu]->cpu_init(cpu);
		if (ret)
			return ret;
	}
	cpumask_set_cpu(cpu, &__cpu_possible_mask);
	return 0;
}

} // namespace

int cpu_read_ops(int cpu)
{
	struct device_node *dn = of_get_cpu_node(cpu, nullptr);
	if (!dn) {
		if (!cpu)
			pr_err("Failed to find device node for boot cpu\n");
		return -ENODEV;
	}
	const char *method = nullptr;
	of_property_read_string(dn, "enable-method", &method);
	if (!method) {
		if (cpu)
			pr_err("%pOF: missing enable-method property\n", dn);
		of_node_put(dn);
		return -ENODEV;
	}
	of_node_put(dn);
	for (const struct cpu_operations *ops : supported_cpu_ops) {
		if (!strcmp(method, ops->name)) {
			cpu_ops[cpu] = ops;
			return 0;
		}
	}
	pr_warn("Unsupported enable-method: %s\n", method);
	return -EOPNOTSUPP;
}

// The boot CPU's own method: it decides whether that CPU can be taken down too.
int cpu_read_bootcpu_ops(void) { return cpu_read_ops(0); }

void smp_init_cpus(void)
{
	cpu_read_bootcpu_ops();
	cpu_count = 1;
	boot_cpu_found = false;
	smp_dt_map_cpus();
	if (cpu_count > NR_CPUS)
		pr_warn("Number of cores (%d) exceeds configured maximum of %u - clipping\n", cpu_count, NR_CPUS);
	if (!boot_cpu_found) {
		pr_err("missing boot CPU MPIDR, not enabling secondaries\n");
		return;
	}
	unsigned int highest = 0;
	for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
		if (__cpu_logical_map[cpu] == CPU_HWID_INVALID)
			continue;
		if (smp_setup_one_cpu(cpu))
			__cpu_logical_map[cpu] = CPU_HWID_INVALID;
		else
			highest = cpu;
	}
	// Every per-CPU table is sized by the highest possible CPU from here on.
	nr_cpu_ids = highest + 1;
}
