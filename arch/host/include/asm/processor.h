#ifndef ASM_HOST_PROCESSOR_H
#define ASM_HOST_PROCESSOR_H

#include <ombri/types.h>

__BEGIN_DECLS
/* The CPU a host thread plays; tests set it to exercise per-CPU paths. */
extern __thread unsigned int host_cpu_id;
__END_DECLS

#include "../../../arm64/include/asm/thread_records.h"

/* The per-task state the portable code sees of an architecture: the arm64 record, field for
 * field, so that the portable code sees one layout in both builds. */
struct thread_struct {
	struct cpu_context cpu_context;
	/* The only part that may be copied to or from user space directly. */
	struct {
		unsigned long tp_value; /* TPIDR_EL0; for a 32-bit task the TPIDRRO_EL0 value */
		unsigned long tp2_value; /* TPIDR_EL0 of a 32-bit task */
		struct user_fpsimd_state fpsimd_state;
	} uw;
	u64 vendor_data1;     /* kept for vendor modules; the kernel never reads it */
	unsigned int fpsimd_cpu; /* the CPU whose registers hold this task's FP state; NR_CPUS: none */
	void *sve_state;
	unsigned int sve_vl;
	unsigned int sve_vl_onexec;
	unsigned long fault_address; /* the latest user fault, as the signal frame reports it */
	unsigned long fault_code;    /* its sanitised syndrome */
	struct debug_info debug;
	struct ptrauth_keys keys_user;
	/* The host thread that runs the task (arch/host/kernel/host_threads.cpp). */
	struct host_task *host;
};

static inline void cpu_relax(void) { __asm__ __volatile__("" ::: "memory"); }
static inline unsigned int raw_smp_processor_id(void) { return host_cpu_id; }

#endif
