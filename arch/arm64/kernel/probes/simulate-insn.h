/* The simulators of the instructions whose effect depends on their own address: each
 * reads and writes only the saved user registers (and, for the literal loads, the user
 * word they name), as if the instruction had run at its probed address. */
#ifndef ARM64_PROBES_SIMULATE_INSN_H
#define ARM64_PROBES_SIMULATE_INSN_H

#include <asm/probes.h>
#include <ombri/compiler.h>

__BEGIN_DECLS
void probe_sim_adr(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_branch(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_bcond(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_branch_reg(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_cbz(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_tbz(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_ldr_literal(u32 opcode, long addr, struct pt_regs *regs);
void probe_sim_ldrsw_literal(u32 opcode, long addr, struct pt_regs *regs);
/* The condition (0-15) on the NZCV flags of a saved PSTATE. */
bool probe_condition_holds(unsigned int cond, u64 pstate);
__END_DECLS

#endif
