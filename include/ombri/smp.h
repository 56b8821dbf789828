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
__END_DECLS

#endif
