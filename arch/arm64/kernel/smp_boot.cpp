// Secondary CPUs: made present, started one at a time through the hand-over record and their
// enable method, taken down again for hotplug, and stopped on a panic; the IPI senders of
// the cross-CPU calls and the scheduler.
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/boot.h>
#include <asm/cacheflush.h>
#include <asm/cpu_ops.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/sysreg.h>
#include <ombri/completion.h>
#include <ombri/cpu.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/errno.h>
#include <ombri/irq.h>
#include <ombri/irqflags.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/mm_struct.h>
#include <ombri/bug.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/smp_ipi.h>
#include <ombri/topology.h>

#define CPU_MMU_OFF (-1)
#define CPU_BOOT_SUCCESS 0
#define CPU_KILL_ME 1
#define CPU_PANIC_KERNEL 3
#define CPU_BOOT_STATUS_MASK 0xff
#define CPU_STUCK_REASON_52_BIT_VA (1UL << 8)

__BEGIN_DECLS
__noreturn void secondary_start_kernel(void);
__noreturn void cpu_die_early(void);
bool cpus_are_stuck_in_kernel(void);
__END_DECLS

namespace {

DECLARE_COMPLETION(cpu_running);
int stuck_cpu_count;

// The new CPU reads the record with its caches off.
void update_cpu_boot_status(long status)
{
	WRITE_ONCE(secondary_data.status, status);
	__asm__ __volatile__("dsb ishst" ::: "memory");
	__flush_dcache_area(&secondary_data, sizeof(secondary_data));
}

const struct cpu_operations *ops_of(unsigned int cpu) { return cpu < NR_CPUS ? cpu_ops[cpu] : nullptr; }

int op_cpu_kill(unsigned int cpu)
{
	const struct cpu_operations *ops = ops_of(cpu);
	// No way to ask: take the CPU for dead.
	if (!ops || !ops->cpu_kill)
		return 0;
	return ops->cpu_kill(cpu);
}

void hyp_mode_check(void)
{
	if (__boot_cpu_mode[0] == BOOT_CPU_MODE_EL2 && __boot_cpu_mode[1] == BOOT_CPU_MODE_EL2)
		pr_info("CPU: All CPU(s) started at EL2\n");
	else if (__boot_cpu_mode[0] == __boot_cpu_mode[1])
		pr_info("CPU: All CPU(s) started at EL1\n");
	else {
		WARN(1, "CPU: CPUs started in inconsistent modes");
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	}
}

} // namespace

void smp_prepare_cpus(unsigned int max_cpus)
{
	init_cpu_topology();
	unsigned int this_cpu = smp_processor_id();
	store_cpu_topology(this_cpu);
	if (max_cpus == 0)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(cpu_number, cpu) = cpu;
		if (cpu == this_cpu)
			continue;
		const struct cpu_operations *ops = ops_of(cpu);
		if (!ops || !ops->cpu_prepare || ops->cpu_prepare(cpu))
			continue;
		set_cpu_present(cpu, true);
	}
}

int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
	secondary_data.task = idle;
	secondary_data.stack = (char *)idle->stack + THREAD_SIZE;
	// The entry takes its shadow call stack from the task. A CPU that ran before died with
	// frames on it that never return (the stack pointer was not even saved), so every start
	// begins at the bottom again: a pointer left behind by a death would leak the idle
	// path's frames on each cycle until the shadow stack overflows.
	idle->thread_info.shadow_call_stack = idle->thread_info.scs_base;
	update_cpu_boot_status(CPU_MMU_OFF);

	const struct cpu_operations *ops = ops_of(cpu);
	int ret = ops && ops->cpu_boot ? ops->cpu_boot(cpu) : -EOPNOTSUPP;
	const bool cpu_boot_ok = !ret;
	if (ret) {
		pr_err("CPU%u: failed to boot: %d\n", cpu, ret);
	} else {
		// The CPU signals once it is online; it may be slow to get there.
		wait_for_completion_timeout(&cpu_running, msecs_to_jiffies(5000));
		if (!cpu_online(cpu)) {
			pr_crit("CPU%u: failed to come online\n", cpu);
			ret = -EIO;
		}
	}
	secondary_data.task = nullptr;
	secondary_data.stack = nullptr;
	__flush_dcache_area(&secondary_data, sizeof(secondary_data));
	// A CPU the firmware did not start never ran kernel code: it is not stuck anywhere.
	if (!ret || !cpu_boot_ok)
		return ret;

	long status = READ_ONCE(secondary_data.status);
	if (status == CPU_MMU_OFF)
		status = READ_ONCE(__early_cpu_boot_status);
	switch (status & CPU_BOOT_STATUS_MASK) {
	default:
		pr_err("CPU%u: failed in unknown state : 0x%lx\n", cpu, status);
		stuck_cpu_count++;
		break;
	case CPU_KILL_ME:
		if (!op_cpu_kill(cpu)) {
			pr_crit("CPU%u: died during early boot\n", cpu);
			break;
		}
		pr_crit("CPU%u: may not have shut down cleanly\n", cpu);
		[[fallthrough]];
	case CPU_STUCK_IN_KERNEL:
		pr_crit("CPU%u: is stuck in kernel\n", cpu);
		if (status & CPU_STUCK_REASON_52_BIT_VA)
			pr_crit("CPU%u: does not support 52-bit VAs\n", cpu);
		if (status & CPU_STUCK_REASON_NO_GRAN)
			pr_crit("CPU%u: does not support %luK granule \n", cpu, 4UL);
		stuck_cpu_count++;
		break;
	case CPU_PANIC_KERNEL:
		panic("CPU%u detected unsupported configuration\n", cpu);
	}
	return ret;
}

void secondary_start_kernel(void)
{
	unsigned int cpu = task_cpu(current);
	set_my_cpu_offset(per_cpu_offset(cpu));

	// The kernel's memory map from here on; the identity map is not needed any more.
	struct mm_struct *mm = &init_mm;
	mmgrab(mm);
	current->active_mm = mm;
	cpu_uninstall_idmap();

	preempt_disable();
	if (check_local_cpu_capabilities())
		cpu_die_early();
	const struct cpu_operations *ops = ops_of(cpu);
	if (ops && ops->cpu_postboot)
		ops->cpu_postboot();

	cpuinfo_store_cpu();
	if (notify_cpu_starting(cpu))
		cpu_die_early();
	store_cpu_topology(cpu);

	u64 mpidr = read_cpuid_mpidr() & MPIDR_HWID_BITMASK;
	pr_info("CPU%u: Booted secondary processor 0x%010lx [0x%08x]\n", cpu, (unsigned long)mpidr, read_cpuid_id());
	update_cpu_boot_status(CPU_BOOT_SUCCESS);
	set_cpu_online(cpu, true);
	complete(&cpu_running);

	__asm__ __volatile__("msr daifclr, #0xf" ::: "memory");
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

void smp_cpus_done(unsigned int)
{
	pr_info("SMP: Total of %d processors activated.\n", num_online_cpus());
	setup_cpu_features();
	apply_alternatives_all();
	hyp_mode_check();
}

int __cpu_disable(void)
{
	unsigned int cpu = smp_processor_id();
	const struct cpu_operations *ops = ops_of(cpu);
	if (!ops || !ops->cpu_die)
		return -EOPNOTSUPP;
	if (ops->cpu_disable) {
		int ret = ops->cpu_disable(cpu);
		if (ret)
			return ret;
	}
	remove_cpu_topology(cpu);
	set_cpu_online(cpu, false);
	irq_migrate_all_off_this_cpu();
	return 0;
}

void __cpu_die(unsigned int cpu)
{
	// The hotplug core has waited for the CPU's report of its death.
	if (cpuhp_cpu_state(cpu) != CPUHP_AP_IDLE_DEAD) {
		pr_crit("CPU%u: cpu didn't die\n", cpu);
		return;
	}
	pr_notice("CPU%u: shutdown\n", cpu);
	int err = op_cpu_kill(cpu);
	if (err)
		pr_warn("CPU%d may not have shut down cleanly: %d\n", cpu, err);
}

void cpu_die(void)
{
	unsigned int cpu = smp_processor_id();
	const struct cpu_operations *ops = ops_of(cpu);
	idle_task_exit();
	__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
	// The idle loop has reported this CPU dead already; a second report would find it
	// past the state the first one left.
	// Powered down by the firmware; a later CPU_ON enters at the secondary entry afresh.
	ops->cpu_die(cpu);
	panic("Failed to power down CPU%u\n", cpu);
}

void cpu_die_early(void)
{
	unsigned int cpu = smp_processor_id();
	pr_crit("CPU%d: will not boot\n", cpu);
	set_cpu_present(cpu, false);
	update_cpu_boot_status(CPU_KILL_ME);
	const struct cpu_operations *ops = ops_of(cpu);
	if (ops && ops->cpu_die)
		ops->cpu_die(cpu);
	update_cpu_boot_status(CPU_STUCK_IN_KERNEL);
	for (;;) {
		__asm__ __volatile__("wfe" ::: "memory");
		__asm__ __volatile__("wfi" ::: "memory");
	}
}

bool cpus_are_stuck_in_kernel(void)
{
	const struct cpu_operations *ops = ops_of(smp_processor_id());
	bool smp_spin_tables = num_possible_cpus() > 1 && !(ops && ops->cpu_die);
	return stuck_cpu_count || smp_spin_tables;
}

void smp_send_reschedule(int cpu) { smp_raise_ipi(cpumask_of((unsigned int)cpu), IPI_RESCHEDULE); }

void arch_send_call_function_ipi_mask(const struct cpumask *mask) { smp_raise_ipi(mask, IPI_CALL_FUNC); }

void arch_send_call_function_single_ipi(int cpu) { smp_raise_ipi(cpumask_of((unsigned int)cpu), IPI_CALL_FUNC); }

void smp_send_stop(void)
{
	// Without an interrupt controller's sender no other CPU can be reached: the host's
	// simulated CPUs, or a machine that dies before its controller is set up.
	if (num_online_cpus() <= 1 || !__smp_cross_call)
		return;
	struct cpumask mask;
	cpumask_copy(&mask, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &mask);
	if (system_state <= SYSTEM_RUNNING)
		pr_crit("SMP: stopping secondary CPUs\n");
	smp_raise_ipi(&mask, IPI_CPU_STOP);
	// Up to a second for the others to leave the online mask.
	for (unsigned long timeout = USEC_PER_SEC; num_online_cpus() > 1 && timeout; timeout--)
		udelay(1);
	if (num_online_cpus() > 1)
		pr_warn("SMP: failed to stop secondary CPUs %*pbl\n", cpumask_pr_args(cpu_online_mask));
}
