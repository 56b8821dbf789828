#ifndef OMBRI_SMP_H
#define OMBRI_SMP_H

#include <ombri/types.h>
#include <asm/processor.h>

/* The build supports at most 32 CPUs. */
#define NR_CPUS 32

#define smp_processor_id() raw_smp_processor_id()

__BEGIN_DECLS
/* Sends `cpu` the reschedule interrupt (the architecture's). */
void smp_send_reschedule(int cpu);
/* Sends `cpu` the single-call interrupt, which drains its cross-call queue and runs its
 * irq work (the architecture's; sent only once it has inter-processor interrupts). */
void arch_send_call_function_single_ipi(int cpu);
__END_DECLS

#endif
