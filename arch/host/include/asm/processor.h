#ifndef ASM_HOST_PROCESSOR_H
#define ASM_HOST_PROCESSOR_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The CPU a host thread plays; tests set it to exercise per-CPU paths. */
extern __thread unsigned int host_cpu_id;
__END_DECLS

/* The per-task state the portable code sees of an architecture. */
struct thread_struct {
	struct {
		unsigned long tp_value;
		unsigned long tp2_value;
	} uw;
	unsigned long fault_address;
	unsigned long fault_code;
	/* The host thread that runs the task (arch/host/kernel/host_threads.cpp). */
	struct host_task *host;
};

static inline void cpu_relax(void) { __asm__ __volatile__("" ::: "memory"); }
static inline unsigned int raw_smp_processor_id(void) { return host_cpu_id; }

#endif
