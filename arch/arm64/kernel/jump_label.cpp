// The architecture's half of static keys: a site becomes a B to its target or a NOP.
// Both are single instructions that another CPU may run while the word changes, so the
// write needs no stop-machine. The I-cache invalidation reaches every CPU, but a CPU that
// has already fetched the old instruction may go on running it until its next context
// synchronisation: every other CPU is made to take an interrupt before the switch returns,
// so that a caller which goes on to rely on the new state (a probe registered, a feature
// turned on) finds it on every CPU.
#include <asm/insn.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/jump_label.h>
#include <ombri/smp.h>

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	void *addr = (void *)jump_entry_code(entry);
	u32 insn = type == JUMP_LABEL_JMP
			   ? aarch64_insn_gen_branch_imm(jump_entry_code(entry), jump_entry_target(entry), AARCH64_INSN_BRANCH_NOLINK)
			   : aarch64_insn_gen_nop();
	int ret = aarch64_insn_patch_text_nosync(addr, insn);
	WARN_ON_ONCE(ret);
	// Before the secondary CPUs start there is nobody to tell (and interrupts may be off).
	if (ret || num_online_cpus() < 2)
		return;
	kick_all_cpus_sync();
	// An emulator that translates code (QEMU's TCG) notices writes to code it has already
	// translated, but a translation that read the word before the write and was stored
	// after it keeps the old instruction: its I-cache invalidation is a no-op, so nothing
	// else would replace it. Every CPU has finished any translation it had begun once the
	// kick returns, so writing the same word again reaches such a copy. On hardware the
	// second write changes nothing.
	WARN_ON_ONCE(aarch64_insn_patch_text_nosync(addr, insn));
}
