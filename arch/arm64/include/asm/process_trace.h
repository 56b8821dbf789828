/* The hooks the thread switch and the register dump fire (the idle entry fires the power
 * system's cpu_idle). The two vendor
 * hooks have no subscriber in the kernel; vendor modules may attach. */
#ifndef ASM_ARM64_PROCESS_TRACE_H
#define ASM_ARM64_PROCESS_TRACE_H

#include <ombri/tracepoint.h>
#include <trace/events/power.h>

struct pt_regs;
struct task_struct;

DECLARE_TRACE(virelan_vh_show_regs, TP_PROTO(struct pt_regs *regs), TP_ARGS(regs));
DECLARE_TRACE(virelan_vh_is_fpsimd_save, TP_PROTO(struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(prev, next));

#endif
