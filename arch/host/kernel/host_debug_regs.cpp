// The host port's debug registers: one bank of MDSCR_EL1, OS-lock and breakpoint and
// watchpoint registers per simulated CPU, as the running CPU's code would reach them.
#include <asm/debug_regs.h>
#include <asm/processor.h>
#include <asm/suspend.h>
#include <asm/traps.h>
#include <ombri/signal.h>
#include <ombri/smp.h>

namespace {
struct host_debug_regs debug_regs[NR_CPUS];
}

struct host_debug_regs *host_debug_regs_of(unsigned int cpu)
{
	return &debug_regs[cpu];
}

u32 mdscr_read(void)
{
	return debug_regs[raw_smp_processor_id()].mdscr;
}

void mdscr_write(u32 mdscr)
{
	debug_regs[raw_smp_processor_id()].mdscr = mdscr;
}

void debug_clear_os_lock(void)
{
	debug_regs[raw_smp_processor_id()].os_lock_clears++;
}

bool debug_kernel_at_el2(void)
{
	return debug_regs[raw_smp_processor_id()].at_el2;
}

u64 debug_bank_read(int bank, int n)
{
	return debug_regs[raw_smp_processor_id()].bank[bank + n];
}

void debug_bank_write(int bank, int n, u64 val)
{
	debug_regs[raw_smp_processor_id()].bank[bank + n] = val;
}

int (*host_debug_restorer)(unsigned int cpu);

void cpu_suspend_set_debug_restorer(int (*hw_bp_restore)(unsigned int))
{
	host_debug_restorer = hw_bp_restore;
}

struct fault_info arm64_debug_fault_table[8];

void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name)
{
	arm64_debug_fault_table[nr] = {fn, sig, code, name};
}

// The host keeps no unhandled-signal log.
void arm64_show_signal(int, const char *) {}

// The signal as the trap path sends it.
void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *)
{
	force_sig_fault(signo, code, far);
}
