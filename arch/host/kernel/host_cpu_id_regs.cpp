// The ID registers of the CPU the host plays: a test points the reader at its model of a
// CPU (a table of register values), so the feature code sees the CPUs it describes.
#include <asm/cpufeature.h>
#include <asm/ptrace.h>

u64 (*host_id_reg_reader)(u32 sys_id);

__BEGIN_DECLS
void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size);
__END_DECLS

u64 read_cpu_id_reg(u32 sys_id)
{
	return host_id_reg_reader ? host_id_reg_reader(sys_id) : 0;
}

// A trapped instruction the kernel has emulated is passed over; the host has no single-step
// state to carry along.
void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size)
{
	regs->pc += size;
}
