// The firmware method of powering CPUs on and off: CPU_ON at the secondary entry, CPU_OFF
// from the dying CPU, and AFFINITY_INFO polled by a survivor until the firmware reports the
// CPU off.
#define pr_fmt(fmt) "psci: " fmt

#include <asm/boot.h>
#include <asm/cpu_ops.h>
#include <asm/memory.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/jiffies.h>
#include <ombri/printk.h>
#include <ombri/psci.h>

namespace {

int cpu_psci_cpu_init(unsigned int) { return 0; }

int cpu_psci_cpu_prepare(unsigned int cpu)
{
	if (!psci_ops.cpu_on) {
		pr_err("no cpu_on method, not booting CPU%d\n", cpu);
		return -ENODEV;
	}
	return 0;
}

int cpu_psci_cpu_boot(unsigned int cpu)
{
	int err = psci_ops.cpu_on(__cpu_logical_map[cpu], __pa_symbol(secondary_entry));
	if (err)
		pr_err("failed to boot CPU%d (%d)\n", cpu, err);
	return err;
}

bool cpu_psci_cpu_can_disable(unsigned int cpu) { return !psci_tos_resident_on((int)cpu); }

int cpu_psci_cpu_disable(unsigned int cpu)
{
	if (!psci_ops.cpu_off)
		return -EOPNOTSUPP;
	// The trusted OS cannot be left without its CPU.
	if (psci_tos_resident_on((int)cpu))
		return -EPERM;
	return 0;
}

void cpu_psci_cpu_die(unsigned int cpu)
{
	// A power-down state: the CPU comes back only through CPU_ON.
	const u32 state = PSCI_0_2_POWER_STATE_TYPE_MASK;
	int ret = psci_ops.cpu_off(state);
	pr_crit("unable to power off CPU%u (%d)\n", cpu, ret);
}

int cpu_psci_cpu_kill(unsigned int cpu)
{
	if (!psci_ops.affinity_info)
		return 0;
	// The dying CPU may still be on its way out of the kernel: ask for up to 100 ms.
	unsigned long start = jiffies, end = start + msecs_to_jiffies(100);
	int err;
	do {
		err = psci_ops.affinity_info(__cpu_logical_map[cpu], 0);
		if (err == PSCI_0_2_AFFINITY_LEVEL_OFF) {
			pr_info("CPU%d killed (polled %d ms)\n", cpu, jiffies_to_msecs(jiffies - start));
			return 0;
		}
		usleep_range(100, 1000);
	} while (time_before(jiffies, end));
	pr_warn("CPU%d may not have shut down cleanly (AFFINITY_INFO reports %d)\n", cpu, err);
	return -ETIMEDOUT;
}

} // namespace

const struct cpu_operations cpu_psci_ops = {
	.name = "psci",
	.cpu_init = cpu_psci_cpu_init,
	.cpu_prepare = cpu_psci_cpu_prepare,
	.cpu_boot = cpu_psci_cpu_boot,
	.cpu_can_disable = cpu_psci_cpu_can_disable,
	.cpu_disable = cpu_psci_cpu_disable,
	.cpu_die = cpu_psci_cpu_die,
	.cpu_kill = cpu_psci_cpu_kill,
};
