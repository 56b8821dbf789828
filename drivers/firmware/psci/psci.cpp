// The power-state firmware interface at run time: the conduit, one call per function, the
// firmware's return codes as error numbers, and the machine's restart and power-off hooks.
// The probe (psci_probe.cpp) fills the state once at boot; afterwards it is only read.
#define pr_fmt(fmt) "psci: " fmt

#include <ombri/arm-smccc.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/errno.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/psci.h>
#include <ombri/reboot.h>
#include <ombri/string.h>

// Firmware requests here funnel through one pointer, invoke_psci_fn, which
// get_set_conduit_method() sets from the device node. The wrappers for CPU_SUSPEND, CPU_OFF,
// CPU_ON and MIGRATE look their function id up in psci_function_id and turn the answer into an
// errno, while the query calls use fixed ids and hand the firmware's word back raw. So the conduit
// has to be chosen and the ids filled before those wrappers are of use.
struct psci_operations psci_ops;
u32 psci_function_id[PSCI_FN_MAX];
psci_fn *invoke_psci_fn;
// Stays 0 unless the firmware reports a feature word, and 0 selects the original power-state
// format.
u32 psci_cpu_suspend_feature;
bool psci_system_reset2_supported;
// A logical CPU number, not a hardware id; -1 means no CPU is known to hold the trusted OS.
int resident_cpu = -1;

namespace {

// Reboot modes whose warm form SYSTEM_RESET2 gives.
constexpr int reboot_warm = 1, reboot_soft = 3;
constexpr u32 psci_system_reset2_warm = 0;

unsigned long __invoke_psci_fn_hvc(unsigned long function_id, unsigned long arg0, unsigned long arg1,
				   unsigned long arg2)
{
	struct arm_smccc_res res;
	arm_smccc_hvc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res);
	return res.a0;
}

unsigned long __invoke_psci_fn_smc(unsigned long function_id, unsigned long arg0, unsigned long arg1,
				   unsigned long arg2)
{
	struct arm_smccc_res res;
	arm_smccc_smc(function_id, arg0, arg1, arg2, 0, 0, 0, 0, &res);
	return res.a0;
}

// A call before the probe found a conduit must not reach firmware that is not there.
unsigned long invoke(unsigned long function_id, unsigned long arg0, unsigned long arg1, unsigned long arg2)
{
	// The code is widened as a signed value, so -1 survives the trip through unsigned long and the
	// wrappers' cast to int still yields -EOPNOTSUPP.
	if (!invoke_psci_fn)
		return (unsigned long)(long)PSCI_RET_NOT_SUPPORTED;
	return invoke_psci_fn(function_id, arg0, arg1, arg2);
}

int psci_sys_reset(struct notifier_block *, unsigned long action, void *)
{
	// The action is the reboot mode: 1 and 3 take SYSTEM_RESET2 when it was offered, while 0, 2
	// and 4 take SYSTEM_RESET.
	if ((action == reboot_warm || action == reboot_soft) && psci_system_reset2_supported)
		invoke(PSCI_1_1_FN64_SYSTEM_RESET2, psci_system_reset2_warm, 0, 0);
	else
		invoke(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0);
	// Reached only if the firmware came back without resetting; NOTIFY_DONE lets lower-priority
	// handlers try.
	return NOTIFY_DONE;
}

// One below the secure-channel device's reset, which knows the SoC's own reset reasons.
struct notifier_block psci_sys_reset_nb = {psci_sys_reset, nullptr, 129};

bool psci_has_ext_power_state(void) { return psci_cpu_suspend_feature & PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK; }

} // namespace

int psci_code_to_errno(int code)
{
	switch (code) {
	case PSCI_RET_SUCCESS:
		return 0;
	case PSCI_RET_NOT_SUPPORTED:
		return -EOPNOTSUPP;
	case PSCI_RET_INVALID_PARAMS:
	case PSCI_RET_INVALID_ADDRESS:
		return -EINVAL;
	case PSCI_RET_DENIED:
		return -EPERM;
	}
	// Other codes collapse here, so a caller cannot tell -4 from -7: both arrive as -EINVAL.
	return -EINVAL;
}

int get_set_conduit_method(struct device_node *np)
{
	const char *method = nullptr;
	pr_info("probing for conduit method from DT.\n");
	if (of_property_read_string(np, "method", &method)) {
		pr_warn("missing \"method\" property\n");
		return -ENXIO;
	}
	// The match is exact: "SMC" is refused, and a refusal leaves both the pointer and
	// psci_ops.conduit untouched.
	if (!strcmp("hvc", method)) {
		invoke_psci_fn = __invoke_psci_fn_hvc;
		psci_ops.conduit = PSCI_CONDUIT_HVC;
	} else if (!strcmp("smc", method)) {
		invoke_psci_fn = __invoke_psci_fn_smc;
		psci_ops.conduit = PSCI_CONDUIT_SMC;
	} else {
		pr_warn("invalid \"method\" property: %s\n", method);
		return -EINVAL;
	}
	return 0;
}

u32 psci_get_version(void) { return (u32)invoke(PSCI_0_2_FN_PSCI_VERSION, 0, 0, 0); }

int psci_cpu_suspend(u32 state, unsigned long entry_point)
{
	return psci_code_to_errno((int)invoke(psci_function_id[PSCI_FN_CPU_SUSPEND], state, entry_point, 0));
}

int psci_cpu_off(u32 state)
{
	return psci_code_to_errno((int)invoke(psci_function_id[PSCI_FN_CPU_OFF], state, 0, 0));
}

int psci_cpu_on(unsigned long cpuid, unsigned long entry_point)
{
	return psci_code_to_errno((int)invoke(psci_function_id[PSCI_FN_CPU_ON], cpuid, entry_point, 0));
}

int psci_migrate(unsigned long cpuid)
{
	return psci_code_to_errno((int)invoke(psci_function_id[PSCI_FN_MIGRATE], cpuid, 0, 0));
}

int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level)
{
	// Not converted to an errno, because positive answers carry meaning: 1 is
	// PSCI_0_2_AFFINITY_LEVEL_OFF. Negative results are PSCI codes.
	return (int)invoke(PSCI_0_2_FN64_AFFINITY_INFO, target_affinity, lowest_affinity_level, 0);
}

int psci_migrate_info_type(void) { return (int)invoke(PSCI_0_2_FN_MIGRATE_INFO_TYPE, 0, 0, 0); }

// Kept at full width, since an affinity value can use bits 32 to 39.
unsigned long psci_migrate_info_up_cpu(void) { return invoke(PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU, 0, 0, 0); }

int psci_features(u32 psci_func_id) { return (int)invoke(PSCI_1_0_FN_PSCI_FEATURES, psci_func_id, 0, 0); }

void psci_sys_poweroff(void) { invoke(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0); }

int psci_register_restart_and_poweroff(void)
{
	register_restart_handler(&psci_sys_reset_nb);
	pm_power_off = psci_sys_poweroff;
	return 0;
}

bool psci_power_state_loses_context(u32 state)
{
	// The type bit moves with the format: 0x00010002 loses context in the original one but not in
	// the extended one, where 0x40000000 does.
	const u32 mask = psci_has_ext_power_state() ? PSCI_1_0_EXT_POWER_STATE_TYPE_MASK : PSCI_0_2_POWER_STATE_TYPE_MASK;
	return state & mask;
}

bool psci_power_state_is_valid(u32 state)
{
	const u32 valid = psci_has_ext_power_state() ? PSCI_1_0_EXT_POWER_STATE_MASK : PSCI_0_2_POWER_STATE_MASK;
	return !(state & ~valid);
}

bool psci_tos_resident_on(int cpu) { return cpu == resident_cpu; }

enum psci_conduit arm_smccc_1_1_get_conduit(void)
{
	// Without a confirmed 1.1 convention the answer is NONE, even though PSCI calls themselves
	// have a working conduit.
	if (psci_ops.smccc_version == SMCCC_VERSION_1_0)
		return PSCI_CONDUIT_NONE;
	if (psci_ops.conduit == PSCI_CONDUIT_SMC || psci_ops.conduit == PSCI_CONDUIT_HVC)
		return psci_ops.conduit;
	return PSCI_CONDUIT_NONE;
}
