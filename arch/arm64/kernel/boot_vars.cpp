// The values the boot path leaves behind, the boot task's stack and its shadow call stack.
//
// Everything the entry code writes before it clears the zero-initialised area lives in
// .data, even when its initial value is zero: otherwise the clearing would wipe it.
#include <asm/boot.h>
#include <asm/thread_info.h>
#include <ombri/cred.h>
#include <ombri/sched.h>
#include <ombri/nsproxy.h>
#include <ombri/pid.h>
#include <ombri/signal_struct.h>
#include <ombri/task.h>
#include <ombri/scs.h>
#include <asm/preempt.h>

#define __boot_data __section(".data..boot")

__boot_data u32 __boot_cpu_mode[2] = {BOOT_CPU_MODE_EL2, BOOT_CPU_MODE_EL1};
__boot_data long __early_cpu_boot_status;
__boot_data u64 pen_release_hwid = INVALID_HWID;
__boot_data u64 boot_entry_registers[4];
__boot_data phys_addr_t boot_fdt_phys;
__boot_data u64 kimage_voffset;
__boot_data u64 vabits_actual;
__boot_data u64 idmap_t0sz = IDMAP_T0SZ_DEFAULT;
__boot_data u64 idmap_ptrs_per_pgd = 512;
__boot_data struct secondary_data_rec secondary_data;

union thread_union {
	unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};

// Task stacks lie at twice their size in alignment: an SP inside one never has the
// THREAD_SIZE bit set, and one that ran below the base always has it.
__attribute__((__section__(".data..init_thread_union"), __aligned__(2 * THREAD_SIZE)))
union thread_union init_thread_union;

// The boot task's shadow call stack, of the size every task's has, with its end marker.
struct boot_scs {
	unsigned long words[SCS_SIZE / sizeof(unsigned long) - 1];
	unsigned long end;
};
__boot_data __aligned(8) struct boot_scs init_shadow_call_stack = {{}, SCS_END_MAGIC};

struct task_struct init_task = {
	.thread_info = {.flags = 0, .addr_limit = USER_DS, .ttbr0 = 0, .preempt_count = PREEMPT_ENABLED,
			.shadow_call_stack = nullptr, .scs_base = &init_shadow_call_stack},
	.stack = &init_thread_union,
	.stack_canary = 0,
	.comm = "swapper",
	.pid = 0,
	.personality = 0,
	.thread = {},
	// The boot task is a kernel thread: the tasks it makes are too.
	.state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.usage = 2,
	.real_cred = &init_cred,
	.cred = &init_cred,
	// An ordinary task's priorities from the start: nothing before sched_init may take the
	// boot task for a real-time one.
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	INIT_TASK_TREE(init_task),
	// No login has happened yet: the identity is unset, not root's.
	.loginuid = INVALID_UID,
	.sessionid = (unsigned int)-1,
};
