// The per-CPU state the exception entry works with: the task it reloads on entry from user
// space, the IRQ and overflow stacks (each CPU its own, found by the entry through
// TPIDR_EL1), and the installed interrupt handler.
#include <asm/alternative.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/cpufeature.h>
#include <asm/traps.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/errno.h>
#include <asm/boot.h>
#include <asm/irq.h>
#include <ombri/irqchip.h>
#include <ombri/panic.h>
#include <ombri/cpumask.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

DEFINE_PER_CPU(struct task_struct *, __entry_task) = &init_task;
// Set by the architecture set-up on CPUs without hardware PAN; see <asm/uaccess_ttbr0.h>.
u64 arm64_use_ttbr0_pan;
DEFINE_PER_CPU(u8[OVERFLOW_STACK_SIZE], overflow_stack) __aligned(16);

__BEGIN_DECLS
void ttbr0_pan_patch(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
__END_DECLS

// The EL0 entry and return skip the switch of user access by page tables with one branch,
// which gives way to a NOP where the switch is made, so that neither form tests the flag.
void ttbr0_pan_patch(struct alt_instr *, u32 *, u32 *updptr, int nr_inst)
{
	BUG_ON(nr_inst != 1);
	if (arm64_use_ttbr0_pan)
		*updptr = aarch64_insn_gen_nop();
}
// Allocated with the interrupt set-up; until then interrupts run on the task stack.
DEFINE_PER_CPU(void *, irq_stack_ptr);
DEFINE_PER_CPU(void *, irq_shadow_call_stack_ptr);

namespace {
// An interrupt before a controller driver has installed its handler cannot be taken.
void default_handle_irq(struct pt_regs *regs)
{
	arm64_bad_mode(regs, BAD_IRQ, 0);
}
} // namespace

void (*handle_arch_irq)(struct pt_regs *regs) = default_handle_irq;

int set_handle_irq(void (*handle_irq)(struct pt_regs *regs))
{
	if (handle_arch_irq != default_handle_irq)
		return -EBUSY;
	handle_arch_irq = handle_irq;
	return 0;
}

void arm64_preempt_from_irq(void)
{
	// Preemption on interrupt exit waits for the CPU capabilities to be final: a task must
	// not be switched out in the middle of code that is still to be patched.
	if (!arm64_const_caps_ready)
		return;
	preempt_schedule_irq();
}

namespace {
// The entry code finds out whether it is already on the IRQ stack by masking the stack
// pointer, so each stack must start on a boundary of twice its size.
void init_irq_stacks(void)
{
	constexpr unsigned long align = 2 * THREAD_SIZE;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *raw = vmalloc(THREAD_SIZE + align);
		if (!raw)
			panic("Failed to allocate the IRQ stack");
		void *stack = (void *)(((unsigned long)raw + align - 1) & ~(align - 1));
		memset(stack, 0, THREAD_SIZE);
		*per_cpu_ptr(&irq_stack_ptr, cpu) = stack;
	}
}

// Interrupts must not run on the interrupted code's x18: a library built for user space
// (the decompressors) uses that register as a temporary, so the entry code switches to this
// stack whenever it switches to the IRQ stack.
void irq_scs_alloc_all(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *scs = vzalloc(4096);
		if (!scs)
			panic("Failed to allocate the IRQ shadow call stack");
		*per_cpu_ptr(&irq_shadow_call_stack_ptr, cpu) = scs;
	}
}
} // namespace

void init_IRQ(void)
{
	init_irq_stacks();
	irq_scs_alloc_all();
	irqchip_init();
	if (handle_arch_irq == default_handle_irq)
		panic("No interrupt controller found.");
}
