// The ID registers of the CPU the host plays: a test points the reader at its model of a
// CPU (a table of register values), so the feature code sees the CPUs it describes.
#include <asm/cpufeature.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <ombri/sched.h>
#include <ombri/smp.h>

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

// The host CPU model's answers to the capability code's register checks, and its record of
// what the mitigation code asked of it.
bool host_cpu_pstate_ssbs[NR_CPUS];
int host_cpu_vector_slot[NR_CPUS];

bool cpu_gic_sysreg_usable(void)
{
	return true;
}

bool cpu_runs_at_el2(void)
{
	return false;
}

bool cpus_booted_at_el2(void)
{
	return false;
}

bool host_image_displaced;

bool kernel_image_displaced(void)
{
	return host_image_displaced;
}

void cpu_set_pstate_ssbs(bool on)
{
	host_cpu_pstate_ssbs[raw_smp_processor_id()] = on;
}

// Every slot exists in the model: a test sees which one a CPU was given (-1 before any).
bool this_cpu_set_vectors(enum arm64_bp_harden_el1_vectors slot)
{
	host_cpu_vector_slot[raw_smp_processor_id()] = (int)slot;
	return true;
}

// The key registers of each CPU the host plays, loaded as the image loads them: the four
// address keys with address authentication, the generic key with generic authentication.
struct ptrauth_keys host_cpu_ptrauth_keys[NR_CPUS];

void ptrauth_thread_switch(struct task_struct *next)
{
	struct ptrauth_keys *regs = &host_cpu_ptrauth_keys[raw_smp_processor_id()];
	const struct ptrauth_keys &keys = next->thread.keys_user;
	if (system_supports_address_auth()) {
		regs->apia = keys.apia;
		regs->apib = keys.apib;
		regs->apda = keys.apda;
		regs->apdb = keys.apdb;
	}
	if (system_supports_generic_auth())
		regs->apga = keys.apga;
}
