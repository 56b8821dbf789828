/* The power-state firmware interface: CPUs on and off, CPU suspend, system reset, power-off
 * and suspend, through the conduit the firmware's device-tree node names. */
#ifndef OMBRI_PSCI_H
#define OMBRI_PSCI_H

#include <ombri/types.h>

/* Function identifiers of the standard interface (the 64-bit forms where there are two). */
#define PSCI_0_2_FN_PSCI_VERSION 0x84000000U
#define PSCI_0_2_FN64_CPU_SUSPEND 0xC4000001U
#define PSCI_0_2_FN_CPU_OFF 0x84000002U
#define PSCI_0_2_FN64_CPU_ON 0xC4000003U
#define PSCI_0_2_FN64_AFFINITY_INFO 0xC4000004U
#define PSCI_0_2_FN64_MIGRATE 0xC4000005U
#define PSCI_0_2_FN_MIGRATE_INFO_TYPE 0x84000006U
#define PSCI_0_2_FN64_MIGRATE_INFO_UP_CPU 0xC4000007U
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008U
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009U
#define PSCI_1_0_FN_PSCI_FEATURES 0x8400000AU
#define PSCI_1_0_FN64_SYSTEM_SUSPEND 0xC400000EU
#define PSCI_1_0_FN_SET_SUSPEND_MODE 0x8400000FU
#define PSCI_1_1_FN64_SYSTEM_RESET2 0xC4000012U

/* Firmware return codes. */
#define PSCI_RET_SUCCESS 0
#define PSCI_RET_NOT_SUPPORTED (-1)
#define PSCI_RET_INVALID_PARAMS (-2)
#define PSCI_RET_DENIED (-3)
#define PSCI_RET_ALREADY_ON (-4)
#define PSCI_RET_INVALID_ADDRESS (-9)

/* AFFINITY_INFO's answers. */
#define PSCI_0_2_AFFINITY_LEVEL_ON 0
#define PSCI_0_2_AFFINITY_LEVEL_OFF 1
#define PSCI_0_2_AFFINITY_LEVEL_ON_PENDING 2

/* MIGRATE_INFO_TYPE's answer when no trusted OS needs migrating. */
#define PSCI_0_2_TOS_MP 2

/* Power-state words: the original format and the extended one (CPU_SUSPEND feature bit 1). */
#define PSCI_0_2_POWER_STATE_MASK 0x0301FFFFU
#define PSCI_0_2_POWER_STATE_TYPE_MASK 0x10000U
#define PSCI_1_0_EXT_POWER_STATE_MASK 0x4FFFFFFFU
#define PSCI_1_0_EXT_POWER_STATE_TYPE_MASK 0x40000000U
#define PSCI_1_0_FEATURES_CPU_SUSPEND_PF_MASK 0x2U
#define PSCI_1_0_OS_INITIATED 0x1U
#define PSCI_1_0_SUSPEND_MODE_OSI 1

#define PSCI_VERSION_MAJOR(v) (((v) >> 16) & 0xFFFF)
#define PSCI_VERSION_MINOR(v) ((v) & 0xFFFF)

enum psci_conduit {
	PSCI_CONDUIT_NONE = 0,
	PSCI_CONDUIT_SMC = 1,
	PSCI_CONDUIT_HVC = 2,
};

enum smccc_version {
	SMCCC_VERSION_1_0 = 0,
	SMCCC_VERSION_1_1 = 1,
};

struct device_node;

struct psci_operations {
	u32 (*get_version)(void);
	int (*cpu_suspend)(u32 state, unsigned long entry_point);
	int (*cpu_off)(u32 state);
	int (*cpu_on)(unsigned long cpuid, unsigned long entry_point);
	int (*migrate)(unsigned long cpuid);
	int (*affinity_info)(unsigned long target_affinity, unsigned long lowest_affinity_level);
	int (*migrate_info_type)(void);
	enum psci_conduit conduit;
	enum smccc_version smccc_version;
};

/* The identifiers of the four calls whose numbers old firmware takes from the tree. */
enum psci_function {
	PSCI_FN_CPU_SUSPEND,
	PSCI_FN_CPU_ON,
	PSCI_FN_CPU_OFF,
	PSCI_FN_MIGRATE,
	PSCI_FN_MAX,
};

typedef unsigned long(psci_fn)(unsigned long, unsigned long, unsigned long, unsigned long);

__BEGIN_DECLS
extern struct psci_operations psci_ops;
extern u32 psci_function_id[PSCI_FN_MAX];
extern psci_fn *invoke_psci_fn;
extern u32 psci_cpu_suspend_feature;
extern bool psci_system_reset2_supported;
/* The logical CPU the trusted OS lives on, -1 for none. */
extern int resident_cpu;

/* Picks the conduit from the node's "method": 0, -ENXIO without one, -EINVAL for others. */
int get_set_conduit_method(struct device_node *np);
/* Finds the firmware's node and runs the probe of its most specific compatible. */
int psci_dt_init(void);
/* Installs the standard calls, the restart and power-off hooks and the optional features
 * of the firmware found (0.2 and later); the version probes call it. */
int psci_probe(void);
/* A PSCI return code as the kernel's error number (unknown codes: -EINVAL). */
int psci_code_to_errno(int code);
u32 psci_get_version(void);
int psci_cpu_suspend(u32 state, unsigned long entry_point);
int psci_cpu_off(u32 state);
int psci_cpu_on(unsigned long cpuid, unsigned long entry_point);
int psci_migrate(unsigned long cpuid);
int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level);
int psci_migrate_info_type(void);
unsigned long psci_migrate_info_up_cpu(void);
int psci_features(u32 psci_func_id);
void psci_sys_poweroff(void);
/* Registers the restart handler (priority 129) and installs the power-off hook. */
int psci_register_restart_and_poweroff(void);
bool psci_power_state_loses_context(u32 state);
bool psci_power_state_is_valid(u32 state);
bool psci_tos_resident_on(int cpu);
/* The conduit SMC-calling-convention 1.1 callers use: none on a 1.0 firmware. */
enum psci_conduit arm_smccc_1_1_get_conduit(void);
/* Image only: enters an idle state, losing context through the suspend finisher. */
int psci_cpu_suspend_enter(u32 state);
/* Image only: registers PSCI's system suspend with the suspend core. */
void psci_init_system_suspend(void);
__END_DECLS

#endif
