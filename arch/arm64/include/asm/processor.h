#ifndef ASM_ARM64_PROCESSOR_H
#define ASM_ARM64_PROCESSOR_H

#include <ombri/types.h>

/* The callee-saved registers a switched-out task keeps: x19..x28, the frame pointer, the
 * stack pointer and the address it resumes at. */
struct cpu_context {
	unsigned long x19;
	unsigned long x20;
	unsigned long x21;
	unsigned long x22;
	unsigned long x23;
	unsigned long x24;
	unsigned long x25;
	unsigned long x26;
	unsigned long x27;
	unsigned long x28;
	unsigned long fp;
	unsigned long sp;
	unsigned long pc;
};

/* The architecture's per-task state. */
struct thread_struct {
	struct cpu_context cpu_context;
	struct {
		unsigned long tp_value; /* the user TLS register (TPIDR_EL0, or TPIDRRO_EL0 for 32-bit tasks) */
		unsigned long tp2_value;
	} uw;
	unsigned long fault_address; /* the latest user fault, as the signal frame reports it */
	unsigned long fault_code;    /* its sanitised syndrome */
};

/* The user address limit of 64-bit tasks and of 32-bit tasks. */
#define TASK_SIZE_64 (1UL << 39)
#define TASK_SIZE_32 0xfffff000UL

static inline void cpu_relax(void) { __asm__ __volatile__("yield" ::: "memory"); }

/* Only the boot CPU runs until secondary bring-up exists. */
static inline unsigned int raw_smp_processor_id(void) { return 0; }

#endif
