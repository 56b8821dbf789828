// The host port's root interrupt handler slot: tests play the exception entry by calling
// the installed handler themselves.
#include <asm/irq.h>
#include <ombri/errno.h>

void (*handle_arch_irq)(struct pt_regs *regs);

int set_handle_irq(void (*handle_irq)(struct pt_regs *regs))
{
	if (handle_arch_irq)
		return -EBUSY;
	handle_arch_irq = handle_irq;
	return 0;
}
