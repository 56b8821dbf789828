/* Masking interrupts on the local CPU. */
#ifndef OMBRI_IRQFLAGS_H
#define OMBRI_IRQFLAGS_H

#include <asm/irqflags.h>

/* Maps the generic masking names onto the architecture's primitives; save and restore must be
   paired on one CPU, so that a nested section puts back the earlier state instead of unmasking. */
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
/* A macro because it assigns to the caller's variable; an ordinary function would get a copy. */
#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled() arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

#endif
