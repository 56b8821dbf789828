// The per-CPU state the exception entry works with: the task it reloads on entry from user
// space, the IRQ and overflow stacks, and the installed interrupt handler. Only the boot CPU
// runs until secondary bring-up lands, so each is one object for now.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <ombri/errno.h>
#include <ombri/sched.h>

struct task_struct *__entry_task = &init_task;
__aligned(16) u8 overflow_stack[4096];
// Allocated with the interrupt set-up; until then interrupts run on the task stack.
void *irq_stack_ptr;
void *irq_shadow_call_stack_ptr;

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
	// Preemption on interrupt exit waits for the CPU capabilities to be final, which the
	// CPU-feature work decides; until then an interrupt returns to what it interrupted.
}
