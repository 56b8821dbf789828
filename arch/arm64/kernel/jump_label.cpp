// The architecture's half of static keys: a site becomes a B to its target or a NOP.
// Both are single instructions that another CPU may run while the word changes, so the
// write needs no stop-machine.
#include <asm/insn.h>
#include <ombri/bug.h>
#include <ombri/jump_label.h>

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	void *addr = (void *)jump_entry_code(entry);
	u32 insn = type == JUMP_LABEL_JMP
			   ? aarch64_insn_gen_branch_imm(jump_entry_code(entry), jump_entry_target(entry), AARCH64_INSN_BRANCH_NOLINK)
			   : aarch64_insn_gen_nop();
	int ret = aarch64_insn_patch_text_nosync(addr, insn);
	WARN_ON_ONCE(ret);
}
