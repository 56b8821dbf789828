// Finding the power-state firmware at boot: the node's most specific compatible picks the
// probe; the probe learns the version, installs the calls and the machine's hooks and asks
// the firmware for its optional features.
#define pr_fmt(fmt) "psci: " fmt

#include <ombri/arm-smccc.h>
#include <ombri/cpu_logical_map.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/psci.h>

namespace {

// The affinity fields of an MPIDR; a resident CPU's id may carry no other bit.
constexpr unsigned long mpidr_hwid_mask = 0xff00ffffffUL;

// Sets resident_cpu when the firmware names a CPU this kernel knows; the early returns leave it as
// it was. It calls through psci_ops, so psci_0_2_set_functions() has to run first.
void psci_init_migrate(void)
{
	int type = psci_ops.migrate_info_type();
	if (type == PSCI_0_2_TOS_MP) {
		pr_info("Trusted OS migration not required\n");
		return;
	}
	if (type == PSCI_RET_NOT_SUPPORTED) {
		pr_info("MIGRATE_INFO_TYPE not supported.\n");
		return;
	}
	// Types 0 and 1 both mean that the trusted OS sits on one CPU, so both go on to ask which.
	if (type != 0 && type != 1) {
		pr_err("MIGRATE_INFO_TYPE returned unknown type (%d)\n", type);
		return;
	}
	unsigned long cpuid = psci_migrate_info_up_cpu();
	// For example 0x10000000000 has bit 40 set, which lies outside the mask, so it is rejected
	// before the lookup.
	if (cpuid & ~mpidr_hwid_mask) {
		pr_warn("MIGRATE_INFO_UP_CPU reported invalid physical ID (0x%lx)\n", cpuid);
		return;
	}
	resident_cpu = -1;
	// Translates the hardware id to a logical number: with 0x100 in slot 1, resident_cpu becomes
	// 1. An id that is not in the map, such as 0x200, leaves -1.
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (__cpu_logical_map[cpu] == cpuid) {
			resident_cpu = cpu;
			break;
		}
	}
	pr_info("Trusted OS resident on physical CPU 0x%lx\n", cpuid);
}

void psci_init_smccc(void)
{
	u32 ver = ARM_SMCCC_VERSION_1_0;
	// The version function is itself optional, so PSCI_FEATURES is asked before it is called.
	if (psci_features(ARM_SMCCC_VERSION_FUNC_ID) != PSCI_RET_NOT_SUPPORTED) {
		struct arm_smccc_res res;
		// The conduit is known by now; the query goes the same way as every PSCI call.
		res.a0 = invoke_psci_fn(ARM_SMCCC_VERSION_FUNC_ID, 0, 0, 0);
		// Only exactly 1.1 counts: an answer of 0x10002 is logged as v1.0 and leaves smccc_version
		// alone.
		if ((u32)res.a0 == ARM_SMCCC_VERSION_1_1) {
			psci_ops.smccc_version = SMCCC_VERSION_1_1;
			ver = (u32)res.a0;
		}
	}
	pr_info("SMC Calling Convention v%d.%d\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
}

void psci_init_cpu_suspend(void)
{
	int feature = psci_features(psci_function_id[PSCI_FN_CPU_SUSPEND]);
	// The refusal code must not be stored: -1 as a u32 has every bit set and would read as the
	// extended format plus OS-initiated mode.
	if (feature != PSCI_RET_NOT_SUPPORTED)
		psci_cpu_suspend_feature = (u32)feature;
}

void psci_init_system_suspend_if_offered(void)
{
	if (psci_features(PSCI_1_0_FN64_SYSTEM_SUSPEND) != PSCI_RET_NOT_SUPPORTED)
		psci_init_system_suspend();
}

void psci_init_system_reset2(void)
{
	if (psci_features(PSCI_1_1_FN64_SYSTEM_RESET2) != PSCI_RET_NOT_SUPPORTED)
		psci_system_reset2_supported = true;
}

// CPU_OFF uses a 32-bit id (0x84000002), while calls that pass addresses or CPU ids use the 64-bit
// forms, such as 0xC4000003 for CPU_ON.
void psci_0_2_set_functions(void)
{
	pr_info("Using standard PSCI v0.2 function IDs\n");
	psci_ops.get_version = psci_get_version;
	psci_function_id[PSCI_FN_CPU_SUSPEND] = PSCI_0_2_FN64_CPU_SUSPEND;
	psci_ops.cpu_suspend = psci_cpu_suspend;
	psci_function_id[PSCI_FN_CPU_OFF] = PSCI_0_2_FN_CPU_OFF;
	psci_ops.cpu_off = psci_cpu_off;
	psci_function_id[PSCI_FN_CPU_ON] = PSCI_0_2_FN64_CPU_ON;
	psci_ops.cpu_on = psci_cpu_on;
	psci_function_id[PSCI_FN_MIGRATE] = PSCI_0_2_FN64_MIGRATE;
	psci_ops.migrate = psci_migrate;
	psci_ops.affinity_info = psci_affinity_info;
	psci_ops.migrate_info_type = psci_migrate_info_type;
	psci_register_restart_and_poweroff();
}

// Makes no firmware call. A function whose property is absent keeps a null pointer in psci_ops, so
// callers must test the pointer before using it, and no restart or power-off hook is installed.
int psci_0_1_init(struct device_node *np)
{
	int err = get_set_conduit_method(np);
	if (err)
		return err;
	pr_info("Using PSCI v0.1 Function IDs from DT\n");
	u32 id;
	if (!of_property_read_u32(np, "cpu_suspend", &id)) {
		psci_function_id[PSCI_FN_CPU_SUSPEND] = id;
		psci_ops.cpu_suspend = psci_cpu_suspend;
	}
	if (!of_property_read_u32(np, "cpu_off", &id)) {
		psci_function_id[PSCI_FN_CPU_OFF] = id;
		psci_ops.cpu_off = psci_cpu_off;
	}
	if (!of_property_read_u32(np, "cpu_on", &id)) {
		psci_function_id[PSCI_FN_CPU_ON] = id;
		psci_ops.cpu_on = psci_cpu_on;
	}
	if (!of_property_read_u32(np, "migrate", &id)) {
		psci_function_id[PSCI_FN_MIGRATE] = id;
		psci_ops.migrate = psci_migrate;
	}
	return 0;
}

int psci_0_2_init(struct device_node *np)
{
	// The conduit comes first because psci_probe() opens with a version call through it.
	int err = get_set_conduit_method(np);
	if (err)
		return err;
	return psci_probe();
}

int psci_1_0_init(struct device_node *np)
{
	int err = psci_0_2_init(np);
	if (err)
		return err;
	// psci_probe() has filled this word by now if the firmware is 1.0 or later; otherwise it is
	// still 0 and the block is skipped. A word of 3 sets this bit along with the extended-format
	// bit.
	if (psci_cpu_suspend_feature & PSCI_1_0_OS_INITIATED) {
		pr_info("OSI mode supported.\n");
		// The mode is advertised but cannot be switched, so the firmware is taken to be in it
		// already and no switch call is sent.
		if (psci_features(PSCI_1_0_FN_SET_SUSPEND_MODE) == PSCI_RET_NOT_SUPPORTED) {
			pr_info("Assuming FW runs OSI.\n");
			pr_info("Switched to OSI mode.\n");
		} else if (!invoke_psci_fn(PSCI_1_0_FN_SET_SUSPEND_MODE, PSCI_1_0_SUSPEND_MODE_OSI, 0, 0)) {
			// Printed only when the firmware answers 0. A refused switch is silent, and the probe
			// still succeeds.
			pr_info("Switched to OSI mode.\n");
		}
	}
	return 0;
}

typedef int (*psci_initcall_t)(struct device_node *);

const struct of_device_id psci_of_match[] = {
	{.compatible = "arm,psci", .data = (const void *)psci_0_1_init},
	{.compatible = "arm,psci-0.2", .data = (const void *)psci_0_2_init},
	{.compatible = "arm,psci-1.0", .data = (const void *)psci_1_0_init},
	{},
};

} // namespace

int psci_probe(void)
{
	u32 ver = psci_get_version();
	pr_info("PSCIv%d.%d detected in firmware.\n", PSCI_VERSION_MAJOR(ver), PSCI_VERSION_MINOR(ver));
	// The major number sits in the upper 16 bits, so 0x2 is 0.2 and 0x10000 is 1.0. Refusing 0.1
	// here happens before any hook or function pointer is installed.
	if (PSCI_VERSION_MAJOR(ver) == 0 && PSCI_VERSION_MINOR(ver) < 2) {
		pr_err("Conflicting PSCI version detected.\n");
		return -EINVAL;
	}
	psci_0_2_set_functions();
	psci_init_migrate();
	// PSCI_FEATURES exists only from 1.0, so older firmware is never asked. The CPU_SUSPEND query
	// also needs the id set above.
	if (ver >= 0x10000) {
		psci_init_smccc();
		psci_init_cpu_suspend();
		psci_init_system_suspend_if_offered();
		psci_init_system_reset2();
	}
	return 0;
}

int psci_dt_init(void)
{
	const struct of_device_id *matched = nullptr;
	struct device_node *np = of_find_matching_node_and_match(nullptr, psci_of_match, &matched);
	if (!np || !of_device_is_available(np)) {
		of_node_put(np);
		return -ENODEV;
	}
	// The match scores each compatible by its place in the node's list, so a node that
	// names "arm,psci-1.0" first reaches the 1.0 probe even though it also names the
	// older ones the table lists first.
	psci_initcall_t init_fn = (psci_initcall_t)matched->data;
	int ret = init_fn(np);
	// Drops the reference taken by the match, so the probes must not keep np.
	of_node_put(np);
	return ret;
}
