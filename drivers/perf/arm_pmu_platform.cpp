// Probing a CPU PMU from its device-tree node: which CPUs it serves and by which
// interrupts, the CPU driver's initialisation, the interrupts' requests and registration.
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/of.h>
#include <ombri/of_device.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/platform_device.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <asm/cpufeature.h>

// Builds a working PMU out of a platform device. arm_pmu_device_probe allocates it, reads its
// interrupts to learn the CPUs it serves, lets the CPU driver fill in its callbacks, then requests
// the interrupts and registers. The driver's init is chosen by the device-tree match or, failing
// that, by the ID register of the running CPU. The hw_events irq slots and supported_cpus carry
// the parsed result from step to step.
#define PMU_PFX "hw perfevents: "

namespace {

// The first entry that matches decides, even if its init fails; an entry with a null init ends the
// table.
int probe_current_pmu(struct arm_pmu *pmu, const struct pmu_probe_info *info)
{
	// Holds the task on one CPU, so that the number printed and the ID register read belong
	// together.
	preempt_guard guard;
	int cpu = (int)smp_processor_id();
	unsigned int cpuid = (unsigned int)read_cpu_id_reg(SYS_MIDR_EL1);
	int ret = -ENODEV;
	pr_info(PMU_PFX "probing PMU on CPU %d\n", cpu);
	for (; info->init != nullptr; info++) {
		if ((cpuid & info->mask) != info->cpuid)
			continue;
		ret = info->init(pmu);
		break;
	}
	return ret;
}

// One PPI number stands for a private line on each CPU, so every CPU in its partition gets the
// same number.
int pmu_parse_percpu_irq(struct arm_pmu *pmu, int irq)
{
	int ret = irq_get_percpu_devid_partition((unsigned int)irq, &pmu->supported_cpus);
	if (ret)
		return ret;
	unsigned int cpu;
	for_each_cpu(cpu, &pmu->supported_cpus)
		pmu->hw_events[cpu].irq = irq;
	return 0;
}

bool pmu_has_irq_affinity(struct device_node *node)
{
	return node && of_get_property(node, "interrupt-affinity", nullptr) != nullptr;
}

// The logical CPU the i-th interrupt serves: its own index without an affinity list.
int pmu_parse_irq_affinity(struct device_node *node, int i)
{
	if (!pmu_has_irq_affinity(node))
		return i;
	struct device_node *dn = of_parse_phandle(node, "interrupt-affinity", i);
	if (!dn) {
		pr_warn(PMU_PFX "failed to parse interrupt-affinity[%d] for %pOFn\n", i, node);
		return -EINVAL;
	}
	int cpu = of_cpu_node_to_id(dn);
	if (cpu < 0) {
		pr_warn(PMU_PFX "failed to find logical CPU for %pOFn\n", dn);
		// An unknown CPU is not an error: the caller sees a number out of range and skips this
		// interrupt. A missing list entry, by contrast, fails the probe.
		cpu = (int)nr_cpu_ids;
	}
	// Drops the reference of_parse_phandle took.
	of_node_put(dn);
	return cpu;
}

// Fills supported_cpus and the per-CPU irq slots. A lone PPI covers its whole partition, while
// ordinary interrupts add one CPU each, so a CPU without one is not served.
int armpmu_irqs_from_dt(struct arm_pmu *pmu)
{
	struct platform_device *pdev = pmu->plat_device;
	int num_irqs = platform_irq_count(pdev);
	if (num_irqs < 0) {
		pr_err(PMU_PFX "unable to count PMU IRQs\n");
		return num_irqs;
	}
	// Without an interrupt the counters still count; nothing can sample.
	if (num_irqs == 0) {
		pr_warn(PMU_PFX "no irqs for PMU, sampling events not supported\n");
		pmu->pmu.capabilities |= PERF_PMU_CAP_NO_INTERRUPT;
		cpumask_copy(&pmu->supported_cpus, cpu_possible_mask);
		return 0;
	}
	if (num_irqs == 1) {
		int irq = platform_get_irq(pdev, 0);
		if (irq > 0 && irq_is_percpu_devid((unsigned int)irq))
			return pmu_parse_percpu_irq(pmu, irq);
	}
	if (nr_cpu_ids != 1 && !pmu_has_irq_affinity(pdev->dev.of_node))
		pr_warn(PMU_PFX "no interrupt-affinity property for %pOF, guessing.\n", pdev->dev.of_node);
	for (int i = 0; i < num_irqs; i++) {
		int irq = platform_get_irq(pdev, (unsigned int)i);
		if (WARN_ON(irq <= 0))
			continue;
		if (irq_is_percpu_devid((unsigned int)irq)) {
			pr_warn(PMU_PFX "multiple PPIs or mismatched SPI/PPI detected\n");
			return -EINVAL;
		}
		int cpu = pmu_parse_irq_affinity(pdev->dev.of_node, i);
		if (cpu < 0)
			return cpu;
		if ((unsigned int)cpu >= nr_cpu_ids)
			continue;
		// A CPU has a single slot; a second interrupt would overwrite the first.
		if (pmu->hw_events[cpu].irq) {
			pr_warn(PMU_PFX "multiple PMU IRQs for the same CPU detected\n");
			return -EINVAL;
		}
		pmu->hw_events[cpu].irq = irq;
		cpumask_set_cpu((unsigned int)cpu, &pmu->supported_cpus);
	}
	return 0;
}

// Stops at the first failure and leaves the earlier requests in place; the caller releases them
// with armpmu_free_irqs.
int armpmu_request_irqs(struct arm_pmu *armpmu)
{
	unsigned int cpu;
	int err = 0;
	for_each_cpu(cpu, &armpmu->supported_cpus) {
		int irq = armpmu->hw_events[cpu].irq;
		if (!irq)
			continue;
		err = armpmu_request_irq(irq, (int)cpu);
		if (err)
			break;
	}
	return err;
}

void armpmu_free_irqs(struct arm_pmu *armpmu)
{
	unsigned int cpu;
	for_each_cpu(cpu, &armpmu->supported_cpus)
		armpmu_free_irq(armpmu->hw_events[cpu].irq, (int)cpu);
}

} // namespace

int arm_pmu_device_probe(struct platform_device *pdev, const struct of_device_id *of_table,
			 const struct pmu_probe_info *probe_table)
{
	struct device_node *node = pdev->dev.of_node;
	const struct of_device_id *of_id = node && of_table ? of_match_node(of_table, node) : nullptr;
	int ret = -ENODEV;
	struct arm_pmu *pmu = armpmu_alloc();
	if (!pmu)
		return -ENOMEM;
	pmu->plat_device = pdev;
	// Comes before the driver's init, which may need supported_cpus to pick a CPU to probe on.
	ret = armpmu_irqs_from_dt(pmu);
	if (ret)
		goto out_free;
	if (of_id) {
		pmu->secure_access = of_property_read_bool(node, "secure-reg-access");
		// The kernel never runs in the secure world here: the property has nothing to grant.
		if (pmu->secure_access) {
			pr_warn(PMU_PFX "ignoring \"secure-reg-access\" property for arm64\n");
			pmu->secure_access = false;
		}
		ret = reinterpret_cast<armpmu_init_fn>(const_cast<void *>(of_id->data))(pmu);
	} else if (probe_table) {
		// The ID table path serves all possible CPUs, replacing the mask taken from the
		// interrupts.
		cpumask_copy(&pmu->supported_cpus, cpu_possible_mask);
		ret = probe_current_pmu(pmu, probe_table);
	} else {
		// Nothing to say what this PMU is: left as allocated, its first event would call
		// a callback no driver filled.
		ret = -ENODEV;
	}
	if (ret) {
		pr_info(PMU_PFX "%pOF: failed to probe PMU!\n", node);
		goto out_free;
	}
	// Requested before registration, whose hot-plug hook enables them.
	ret = armpmu_request_irqs(pmu);
	if (ret)
		goto out_free_irqs;
	ret = armpmu_register(pmu);
	if (ret)
		goto out_free_irqs;
	return 0;
// Also right after a partial request, since armpmu_free_irq ignores CPUs with nothing recorded.
out_free_irqs:
	armpmu_free_irqs(pmu);
out_free:
	pr_info(PMU_PFX "%pOF: failed to register PMU devices!\n", node);
	armpmu_free(pmu);
	return ret;
}
