#ifndef ASM_HOST_PROCESSOR_H
#define ASM_HOST_PROCESSOR_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The CPU a host thread plays; tests set it to exercise per-CPU paths. */
extern __thread unsigned int host_cpu_id;
struct task_struct;
/* Where a sleeping task waits; the host port never knows (0). */
unsigned long get_wchan(struct task_struct *p);
__END_DECLS

/* The per-task state the portable code sees of an architecture: the arm64 record, field for
 * field, so that the portable code sees one layout in both builds, and last the host thread
 * that runs the task (arch/host/kernel/host_threads.cpp). */
struct host_task;
#define THREAD_STRUCT_PORT_FIELDS struct host_task *host;
#include "../../../arm64/include/asm/thread_records.h"
#include "../../../arm64/include/asm/task_layout.h"

/* The user address-space sizes of the arm64 port, which the host's areas model. */
#define TASK_SIZE_64 (1UL << 39)
#define TASK_SIZE_32 0xfffff000UL

static inline void cpu_relax(void) { __asm__ __volatile__("" ::: "memory"); }
static inline unsigned int raw_smp_processor_id(void) { return host_cpu_id; }

#endif
