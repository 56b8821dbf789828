/* The arm64 hardware breakpoint and watchpoint back end: the debug control format, the slot
 * banks of each CPU, and the hooks the breakpoint layer and the thread switch call. */
#ifndef ASM_ARM64_HW_BREAKPOINT_H
#define ASM_ARM64_HW_BREAKPOINT_H

#include <ombri/types.h>

struct arch_hw_breakpoint_ctrl {
	u32 len : 8, type : 2, privilege : 2, enabled : 1;
};

struct arch_hw_breakpoint {
	u64 address;
	u64 trigger;
	struct arch_hw_breakpoint_ctrl ctrl;
};

/* Bank offsets: register = bank + slot. */
#define AARCH64_DBG_REG_BVR 0
#define AARCH64_DBG_REG_BCR 16
#define AARCH64_DBG_REG_WVR 32
#define AARCH64_DBG_REG_WCR 48

#define ARM_BREAKPOINT_EXECUTE 0
#define ARM_BREAKPOINT_LOAD 1
#define ARM_BREAKPOINT_STORE 2
#define AARCH64_ESR_ACCESS_MASK (1 << 6)

#define AARCH64_BREAKPOINT_EL1 1
#define AARCH64_BREAKPOINT_EL0 2

#define ARM_BREAKPOINT_LEN_1 0x1
#define ARM_BREAKPOINT_LEN_2 0x3
#define ARM_BREAKPOINT_LEN_3 0x7
#define ARM_BREAKPOINT_LEN_4 0xf
#define ARM_BREAKPOINT_LEN_5 0x1f
#define ARM_BREAKPOINT_LEN_6 0x3f
#define ARM_BREAKPOINT_LEN_7 0x7f
#define ARM_BREAKPOINT_LEN_8 0xff

/* Set on an EL1 breakpoint's control when the kernel runs at EL2, so that it matches there. */
#define ARM_BREAKPOINT_HMC (1U << 13)

#define ARM_KERNEL_STEP_NONE 0
#define ARM_KERNEL_STEP_ACTIVE 1
#define ARM_KERNEL_STEP_SUSPEND 2

static inline u32 encode_ctrl_reg(struct arch_hw_breakpoint_ctrl ctrl)
{
	return ((u32)ctrl.len << 5) | ((u32)ctrl.type << 3) | ((u32)ctrl.privilege << 1) | ctrl.enabled;
}

static inline void decode_ctrl_reg(u32 reg, struct arch_hw_breakpoint_ctrl *ctrl)
{
	ctrl->enabled = reg & 0x1;
	reg >>= 1;
	ctrl->privilege = reg & 0x3;
	reg >>= 2;
	ctrl->type = reg & 0x3;
	reg >>= 2;
	ctrl->len = reg & 0xff;
}

struct perf_event;
struct perf_event_attr;
struct pt_regs;
struct task_struct;

__BEGIN_DECLS
extern int num_bp_slots, num_wp_slots;
/* The debug registers' slot counts, or 0 with a warning for another type. */
int hw_breakpoint_slots(int type);
u64 read_wb_reg(int reg, int n);
void write_wb_reg(int reg, int n, u64 val);
int arch_bp_generic_fields(struct arch_hw_breakpoint_ctrl ctrl, int *gen_len, int *gen_type);
int arch_check_bp_in_kernelspace(struct arch_hw_breakpoint *hw);
int hw_breakpoint_arch_parse(struct perf_event *bp, const struct perf_event_attr *attr,
			     struct arch_hw_breakpoint *hw);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
void hw_breakpoint_pmu_read(struct perf_event *bp);
void hw_breakpoint_thread_switch(struct task_struct *next);
/* 0 when the step exception carried a hit breakpoint over its instruction (consumed). */
int reinstall_suspended_bps(struct pt_regs *regs);
int breakpoint_handler(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int watchpoint_handler(unsigned long addr, unsigned int esr, struct pt_regs *regs);
int hw_breakpoint_reset(unsigned int cpu);
int arch_hw_breakpoint_init(void);
/* A tracer's breakpoints of the task go (exec, reaping); a new task starts with none. */
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
void ptrace_hw_copy_thread(struct task_struct *tsk);
__END_DECLS

#endif
