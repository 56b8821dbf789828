/* The probe decoder: which A64 instructions may run from a slot, which are simulated, and
 * which cannot be probed at all. */
#ifndef ARM64_PROBES_DECODE_INSN_H
#define ARM64_PROBES_DECODE_INSN_H

#include <asm/probes.h>
#include <ombri/compiler.h>

__BEGIN_DECLS
bool aarch64_insn_is_steppable(u32 insn);
enum probe_insn_class arm_probe_decode_insn(probe_opcode_t insn, struct arch_probe_insn *api);
enum probe_insn_class probe_insn_classify(probe_opcode_t insn, struct arch_probe_insn *api);
__END_DECLS

#endif
