/* What the probe decoder makes of one A64 instruction: whether it can run from an
 * out-of-line slot, must be simulated against the saved registers, or cannot be probed. */
#ifndef ASM_PROBES_H
#define ASM_PROBES_H

#include <ombri/types.h>

struct pt_regs;

typedef u32 probe_opcode_t;
/* (instruction word, address of the probed instruction, the task's saved registers) */
typedef void(probes_handler_t)(u32 opcode, long addr, struct pt_regs *regs);

enum probe_insn_class : int {
	PROBE_INSN_REJECTED = 0,
	PROBE_INSN_SIMULATE = 1,
	PROBE_INSN_STEP = 2,
};

struct arch_probe_insn {
	probes_handler_t *handler;
};

#endif
