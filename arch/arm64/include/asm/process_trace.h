/* The hooks the thread switch, the register dump and the idle entry fire. The two vendor
 * hooks have no subscriber in the kernel; vendor modules may attach. */
#ifndef ASM_ARM64_PROCESS_TRACE_H
#define ASM_ARM64_PROCESS_TRACE_H

#include <ombri/tracepoint.h>

struct pt_regs;
struct task_struct;

/* The state of an idle exit. */
#define PWR_EVENT_EXIT 4294967295U

DECLARE_TRACE(cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id));
DECLARE_TRACE(virelan_vh_show_regs, TP_PROTO(struct pt_regs *regs), TP_ARGS(regs));
DECLARE_TRACE(virelan_vh_is_fpsimd_save, TP_PROTO(struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(prev, next));

#endif
