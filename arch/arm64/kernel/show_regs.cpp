// The register dump of oops and signal reports.
#include <asm/process_trace.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <ombri/bug.h>
#include <ombri/printk.h>

// Prints the saved state from a pt_regs frame (flags, pc, lr, sp, then the general registers from
// highest to lowest), which show_regs follows with a backtrace from the same frame.
void __show_regs(struct pt_regs *regs)
{
	int i, top_reg;
	u64 lr, sp;
	u64 pstate = regs->pstate;

	trace_virelan_vh_show_regs(regs);

	// An AArch32 task keeps its sp in r13 and lr in r14, so the register list stops at 12.
	if (compat_user_mode(regs)) {
		lr = regs->regs[14];
		sp = regs->regs[13];
		top_reg = 12;
	} else {
		lr = regs->regs[30];
		sp = regs->sp;
		top_reg = 29;
	}

	show_regs_print_info(KERN_DEFAULT);
	// Setting bit 0x20 lowercases an ASCII letter, so a clear flag prints as 'n' and a set one as
	// 'N'.
	auto f = [&](u64 bit, char set) { return (pstate & bit) ? set : (char)(set | 0x20); };
	if (compat_user_mode(regs))
		printk("pstate: %08llx (%c%c%c%c %c %s %s %c%c%c)\n", (unsigned long long)pstate, f(PSR_N_BIT, 'N'),
		       f(PSR_Z_BIT, 'Z'), f(PSR_C_BIT, 'C'), f(PSR_V_BIT, 'V'), f(1UL << 27, 'Q'),
		       (pstate & PSR_AA32_T_BIT) ? "T32" : "A32", (pstate & (1UL << 9)) ? "BE" : "LE",
		       f(PSR_A_BIT, 'A'), f(PSR_I_BIT, 'I'), f(PSR_F_BIT, 'F'));
	else
		printk("pstate: %08llx (%c%c%c%c %c%c%c%c %cPAN %cUAO)\n", (unsigned long long)pstate,
		       f(PSR_N_BIT, 'N'), f(PSR_Z_BIT, 'Z'), f(PSR_C_BIT, 'C'), f(PSR_V_BIT, 'V'), f(PSR_D_BIT, 'D'),
		       f(PSR_A_BIT, 'A'), f(PSR_I_BIT, 'I'), f(PSR_F_BIT, 'F'), (pstate & PSR_PAN_BIT) ? '+' : '-',
		       (pstate & PSR_UAO_BIT) ? '+' : '-');

	// Only kernel addresses resolve against kernel symbols; user ones are printed raw.
	if (!user_mode(regs)) {
		printk("pc : %pS\n", (void *)regs->pc);
		printk("lr : %pS\n", (void *)lr);
	} else {
		printk("pc : %016llx\n", (unsigned long long)regs->pc);
		printk("lr : %016llx\n", (unsigned long long)lr);
	}
	printk("sp : %016llx\n", (unsigned long long)sp);

	i = top_reg;
	while (i >= 0) {
		printk("x%-2d: %016llx ", i, (unsigned long long)regs->regs[i]);
		i--;
		// Pairs end on an even register: from 29 the rows are 29/28 down to 1/0, while from 12 the
		// first row holds x12 alone.
		if (i % 2 == 0) {
			printk(KERN_CONT "x%-2d: %016llx ", i, (unsigned long long)regs->regs[i]);
			i--;
		}
		printk(KERN_CONT "\n");
	}
}

void show_regs(struct pt_regs *regs)
{
	__show_regs(regs);
	dump_backtrace(regs, nullptr);
}
