/* The trap services the portable debug code calls, on the host port: the debug-event table
 * that start-up fills (read back by tests), and the signal a trap sends to the current task. */
#ifndef ASM_HOST_TRAPS_H
#define ASM_HOST_TRAPS_H

#include <ombri/types.h>

struct pt_regs;

struct fault_info {
	int (*fn)(unsigned long addr, unsigned int esr, struct pt_regs *regs);
	int sig;
	int code;
	const char *name;
};

__BEGIN_DECLS
extern struct fault_info arm64_debug_fault_table[8];
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
			   const char *name);
void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str);
void arm64_show_signal(int signo, const char *str);
__END_DECLS

#endif
