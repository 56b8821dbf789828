// Suspending a CPU into a state that loses its context: the registers go into a record on
// the suspending CPU's stack, the platform's finisher powers the CPU down, and the resume
// entry rebuilds what the power-down lost (translation, PAN and UAO, debug registers, the
// firmware's speculation setting) before returning 0 from the same call.
#include <asm/asid.h>
#include <asm/cpufeature.h>
#include <asm/mmu_context.h>
#include <asm/suspend.h>
#include <asm/sysreg.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/arm-smccc.h>
#include <ombri/bug.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/mm_struct.h>
#include <ombri/printk.h>
#include <ombri/psci.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>

#include "mpidr_hash.h"
#include <asm/processor.h>
#include <asm/spectre.h>
#include <ombri/notifier.h>
#include <ombri/smp_ipi.h>
#include <ombri/zrm_rtb.h>

static_assert(__builtin_offsetof(struct mpidr_hash, mask) == 0 && __builtin_offsetof(struct mpidr_hash, shift_aff) == 8,
	      "sleep.S reads the hash by these offsets");

struct sleep_stack_data **sleep_save_stash;

namespace {

int (*hw_breakpoint_restore)(unsigned int cpu);

// The firmware's speculative-store-bypass switch.
constexpr unsigned long arm_smccc_arch_workaround_2 = 0x80007fff;

unsigned long mpidr_hash_index(u64 mpidr)
{
	u64 m = mpidr & mpidr_hash.mask;
	return ((m & 0xff) >> mpidr_hash.shift_aff[0]) | ((m & 0xff00) >> mpidr_hash.shift_aff[1]) |
	       ((m & 0xff0000) >> mpidr_hash.shift_aff[2]) | ((m & 0xff00000000ULL) >> mpidr_hash.shift_aff[3]);
}

void set_pstate_pan_on(void) { __asm__ __volatile__(".inst 0xd500419f" ::: "memory"); /* msr pan, #1 */ }

void __cpu_suspend_exit(void)
{
	unsigned int cpu = smp_processor_id();
	// The resume entry ran from the identity map.
	cpu_uninstall_idmap();
	struct mm_struct *mm = current->active_mm;
	// Without hardware PAN the return to user space installs TTBR0 from thread_info.
	if (mm && mm != &init_mm && !system_uses_ttbr0_pan())
		cpu_switch_mm(mm);
	// PSTATE does not survive the power-down.
	if (cpus_have_const_cap(ARM64_HAS_PAN))
		set_pstate_pan_on();
	uao_thread_switch(current);
	if (hw_breakpoint_restore)
		hw_breakpoint_restore(cpu);
	// The firmware turns the mitigation back on at reset.
	if (arm64_get_ssbd_state() == ARM64_SSBD_FORCE_DISABLE) {
		struct arm_smccc_res res;
		if (psci_ops.conduit == PSCI_CONDUIT_HVC)
			arm_smccc_hvc(arm_smccc_arch_workaround_2, 0, 0, 0, 0, 0, 0, 0, &res);
		else if (psci_ops.conduit == PSCI_CONDUIT_SMC)
			arm_smccc_smc(arm_smccc_arch_workaround_2, 0, 0, 0, 0, 0, 0, 0, &res);
	}
}

int cpu_suspend_alloc_save_stash(void)
{
	sleep_save_stash = (struct sleep_stack_data **)kcalloc(1UL << mpidr_hash.bits, sizeof(*sleep_save_stash),
								GFP_KERNEL);
	if (WARN_ON(!sleep_save_stash))
		return -ENOMEM;
	return 0;
}
early_initcall(cpu_suspend_alloc_save_stash);

} // namespace

void cpu_suspend_set_debug_restorer(int (*hw_bp_restore)(unsigned int))
{
	// The restorer is set once; a second one would be a second debug driver.
	WARN_ON(hw_breakpoint_restore);
	if (!hw_breakpoint_restore)
		hw_breakpoint_restore = hw_bp_restore;
}

int cpu_suspend(unsigned long arg, int (*fn)(unsigned long))
{
	struct sleep_stack_data state;
	// No debug exception may change MDSCR_EL1 between its save and its restore.
	unsigned long flags = read_sysreg(daif);
	__asm__ __volatile__("msr daifset, #0xf" ::: "memory");
	int ret;
	if (__cpu_suspend_enter(&state)) {
		sleep_save_stash[mpidr_hash_index(read_sysreg(mpidr_el1))] = &state;
		ret = fn(arg);
		if (!ret)
			ret = -EOPNOTSUPP;
	} else {
		__cpu_suspend_exit();
		ret = 0;
	}
	write_sysreg(flags, daif);
	return ret;
}
