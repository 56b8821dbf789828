// The simulators. Each runs in the probed task's return-to-user work on its own saved
// registers: register 31 reads as zero and a write to it is dropped, the new PC is always
// written, and only the instruction's own destination (Rd, Rt or x30) changes besides.
#include "simulate-insn.h"

#include <asm/ptrace.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/sched.h>
#include <ombri/signal.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/signal.h>
#include <uapi/ombri/siginfo.h>

namespace {

constexpr long sign_extend(u64 value, unsigned int bits)
{
	return (long)(value << (64 - bits)) >> (64 - bits);
}

u64 get_x_reg(struct pt_regs *regs, unsigned int reg) { return reg == 31 ? 0 : regs->regs[reg]; }
u32 get_w_reg(struct pt_regs *regs, unsigned int reg) { return (u32)get_x_reg(regs, reg); }
void set_x_reg(struct pt_regs *regs, unsigned int reg, u64 val)
{
	if (reg != 31)
		regs->regs[reg] = val;
}

long branch_offset(u32 opcode, unsigned int shift, unsigned int bits)
{
	return sign_extend((opcode >> shift) & ((1u << bits) - 1), bits) * 4;
}

void next_insn(struct pt_regs *regs, long addr) { regs->pc = (u64)addr + 4; }

// The literal a load names, read as the unprobed load would: a page not present is
// faulted in, and an address the task may not read gives it the fault that load would
// have taken, with the PC still at the load so that a handler sees the load's own address.
bool read_literal(long addr, u32 opcode, void *val, unsigned long size)
{
	unsigned long from = (unsigned long)(addr + branch_offset(opcode, 5, 19));
	if (!copy_from_user(val, (const void __user *)from, size))
		return true;
	int code = SEGV_MAPERR;
	struct mm_struct *mm = current->mm;
	if (mm) {
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = find_vma(mm, from);
		if (vma && vma->vm_start <= from)
			code = SEGV_ACCERR;
		up_read(&mm->mmap_sem);
	}
	force_sig_fault(SIGSEGV, code, from);
	return false;
}

} // namespace

bool probe_condition_holds(unsigned int cond, u64 pstate)
{
	bool n = pstate & PSR_N_BIT, z = pstate & PSR_Z_BIT, c = pstate & PSR_C_BIT, v = pstate & PSR_V_BIT;
	bool holds;
	switch ((cond & 15) >> 1) {
	case 0: holds = z; break;                 // EQ / NE
	case 1: holds = c; break;                 // CS / CC
	case 2: holds = n; break;                 // MI / PL
	case 3: holds = v; break;                 // VS / VC
	case 4: holds = c && !z; break;           // HI / LS
	case 5: holds = n == v; break;            // GE / LT
	case 6: holds = n == v && !z; break;      // GT / LE
	default: return true;                     // AL and NV both always hold
	}
	return (cond & 1) ? !holds : holds;
}

void probe_sim_adr(u32 opcode, long addr, struct pt_regs *regs)
{
	long imm = sign_extend(((opcode >> 5) & 0x7ffff) << 2 | ((opcode >> 29) & 3), 21);
	u64 value = (opcode & 0x80000000) ? ((u64)addr & ~0xfffUL) + ((u64)imm << 12) : (u64)(addr + imm);
	set_x_reg(regs, opcode & 31, value);
	next_insn(regs, addr);
}

void probe_sim_branch(u32 opcode, long addr, struct pt_regs *regs)
{
	if (opcode & 0x80000000)
		regs->regs[30] = (u64)addr + 4;
	regs->pc = (u64)(addr + branch_offset(opcode, 0, 26));
}

void probe_sim_bcond(u32 opcode, long addr, struct pt_regs *regs)
{
	if (probe_condition_holds(opcode & 15, regs->pstate))
		regs->pc = (u64)(addr + branch_offset(opcode, 5, 19));
	else
		next_insn(regs, addr);
}

void probe_sim_branch_reg(u32 opcode, long addr, struct pt_regs *regs)
{
	// The target is read before x30 is written: BLR x30 jumps to the old link.
	u64 target = get_x_reg(regs, (opcode >> 5) & 31);
	if (((opcode >> 21) & 3) == 1)
		regs->regs[30] = (u64)addr + 4;
	regs->pc = target;
}

void probe_sim_cbz(u32 opcode, long addr, struct pt_regs *regs)
{
	unsigned int rt = opcode & 31;
	u64 value = (opcode & 0x80000000) ? get_x_reg(regs, rt) : get_w_reg(regs, rt);
	bool nonzero = opcode & (1u << 24);
	if ((value != 0) == nonzero)
		regs->pc = (u64)(addr + branch_offset(opcode, 5, 19));
	else
		next_insn(regs, addr);
}

void probe_sim_tbz(u32 opcode, long addr, struct pt_regs *regs)
{
	unsigned int bit = ((opcode >> 31) & 1) * 32 + ((opcode >> 19) & 31);
	bool set = (get_x_reg(regs, opcode & 31) >> bit) & 1;
	bool nonzero = opcode & (1u << 24);
	if (set == nonzero)
		regs->pc = (u64)(addr + branch_offset(opcode, 5, 14));
	else
		next_insn(regs, addr);
}

void probe_sim_ldr_literal(u32 opcode, long addr, struct pt_regs *regs)
{
	u64 value = 0;
	if (opcode & (1u << 30)) {
		if (!read_literal(addr, opcode, &value, 8))
			return;
	} else {
		u32 word;
		if (!read_literal(addr, opcode, &word, 4))
			return;
		value = word;
	}
	set_x_reg(regs, opcode & 31, value);
	next_insn(regs, addr);
}

void probe_sim_ldrsw_literal(u32 opcode, long addr, struct pt_regs *regs)
{
	s32 word;
	if (!read_literal(addr, opcode, &word, 4))
		return;
	set_x_reg(regs, opcode & 31, (u64)(s64)word);
	next_insn(regs, addr);
}
