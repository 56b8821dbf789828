// The running CPU's ID registers by encoding, for the feature code. Encodings are written out
// (S3_0_C0_C6_2 and kin) so that registers the assembler has no name for read the same way.
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ombri/bug.h>
#include <ombri/init.h>

#define ID_REG_CASE(op0, op1, crn, crm, op2)                                                  \
	case sys_reg(op0, op1, crn, crm, op2): {                                              \
		u64 v;                                                                        \
		__asm__ __volatile__("mrs %0, S" #op0 "_" #op1 "_C" #crn "_C" #crm "_" #op2 : "=r"(v)); \
		return v;                                                                     \
	}

u64 read_cpu_id_reg(u32 sys_id)
{
	switch (sys_id) {
	ID_REG_CASE(3, 0, 0, 0, 0)
	ID_REG_CASE(3, 0, 0, 0, 5)
	ID_REG_CASE(3, 0, 0, 0, 6)
	ID_REG_CASE(3, 0, 0, 1, 0)
	ID_REG_CASE(3, 0, 0, 1, 1)
	ID_REG_CASE(3, 0, 0, 1, 2)
	ID_REG_CASE(3, 0, 0, 1, 4)
	ID_REG_CASE(3, 0, 0, 1, 5)
	ID_REG_CASE(3, 0, 0, 1, 6)
	ID_REG_CASE(3, 0, 0, 1, 7)
	ID_REG_CASE(3, 0, 0, 2, 0)
	ID_REG_CASE(3, 0, 0, 2, 1)
	ID_REG_CASE(3, 0, 0, 2, 2)
	ID_REG_CASE(3, 0, 0, 2, 3)
	ID_REG_CASE(3, 0, 0, 2, 4)
	ID_REG_CASE(3, 0, 0, 2, 5)
	ID_REG_CASE(3, 0, 0, 2, 6)
	ID_REG_CASE(3, 0, 0, 3, 0)
	ID_REG_CASE(3, 0, 0, 3, 1)
	ID_REG_CASE(3, 0, 0, 3, 2)
	ID_REG_CASE(3, 0, 0, 4, 0)
	ID_REG_CASE(3, 0, 0, 4, 1)
	ID_REG_CASE(3, 0, 0, 4, 4)
	ID_REG_CASE(3, 0, 0, 5, 0)
	ID_REG_CASE(3, 0, 0, 5, 1)
	ID_REG_CASE(3, 0, 0, 6, 0)
	ID_REG_CASE(3, 0, 0, 6, 1)
	ID_REG_CASE(3, 0, 0, 6, 2)
	ID_REG_CASE(3, 0, 0, 7, 0)
	ID_REG_CASE(3, 0, 0, 7, 1)
	ID_REG_CASE(3, 0, 0, 7, 2)
	ID_REG_CASE(3, 0, 1, 2, 0)
	ID_REG_CASE(3, 1, 0, 0, 1)
	ID_REG_CASE(3, 3, 0, 0, 1)
	ID_REG_CASE(3, 3, 0, 0, 7)
	ID_REG_CASE(3, 3, 14, 0, 0)
	default:
		// Only the feature code asks, and only for registers it keeps a record of.
		BUG();
	}
}

// EL0 reads of the ID-register space (MRS with op0 3, op1 0, CRn 0) that the CPU treats as
// undefined instructions: the emulation answers them with the sanitised values.
namespace {

int emulate_mrs(struct pt_regs *regs, u32 insn)
{
	// The system-register field of MRS is op0:op1:CRn:CRm:op2 in bits 20:5, as sys_reg lays it out.
	u32 sys = insn & 0x1fffe0;
	return do_emulate_mrs(regs, sys, insn & 0x1f);
}

struct undef_hook mrs_hook = {
	.instr_mask = 0xfffff000,
	.instr_val = 0xd5380000,
	.pstate_mask = PSR_MODE32_BIT | PSR_MODE_MASK,
	.pstate_val = PSR_MODE_EL0t,
	.fn = emulate_mrs,
};

int enable_mrs_emulation(void)
{
	register_undef_hook(&mrs_hook);
	return 0;
}

} // namespace
core_initcall(enable_mrs_emulation);
