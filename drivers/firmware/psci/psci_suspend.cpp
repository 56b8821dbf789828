// The power-state firmware's suspend entries: idle states that lose context and system
// suspend go down through the architecture's CPU-suspend sequence and come back at the
// kernel's resume entry.
#include <asm/boot.h>
#include <asm/memory.h>
#include <asm/suspend.h>
#include <ombri/psci.h>
#include <ombri/suspend.h>

namespace {

int psci_suspend_finisher(unsigned long state)
{
	return psci_ops.cpu_suspend((u32)state, __pa_symbol(cpu_resume));
}

int psci_system_suspend(unsigned long)
{
	return psci_code_to_errno((int)invoke_psci_fn(PSCI_1_0_FN64_SYSTEM_SUSPEND, __pa_symbol(cpu_resume), 0, 0));
}

int psci_system_suspend_enter(suspend_state_t) { return cpu_suspend(0, psci_system_suspend); }

const struct platform_suspend_ops psci_suspend_ops = {
	.valid = suspend_valid_only_mem,
	.enter = psci_system_suspend_enter,
};

} // namespace

int psci_cpu_suspend_enter(u32 state)
{
	if (!psci_power_state_loses_context(state))
		return psci_ops.cpu_suspend(state, 0);
	return cpu_suspend(state, psci_suspend_finisher);
}

void psci_init_system_suspend(void) { suspend_set_ops(&psci_suspend_ops); }
