/* The records inside a task's architecture state: the saved callee registers, the user
 * FP/SIMD registers, the breakpoint slots and the pointer-authentication keys. The host port
 * keeps the same records, so that the portable code sees one layout in both builds. */
#ifndef ASM_ARM64_THREAD_RECORDS_H
#define ASM_ARM64_THREAD_RECORDS_H

#include <ombri/types.h>

/* The number of breakpoint and watchpoint slots a task can own. */
#define ARM_MAX_BRP 16
#define ARM_MAX_WRP 16

struct perf_event;
struct task_struct;

/* A switched-out task's callee-saved registers: exactly what cpu_switch_to stores and loads. */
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

/* The user FP/SIMD registers as signal frames and register sets show them. */
struct user_fpsimd_state {
	__uint128_t vregs[32];
	u32 fpsr;
	u32 fpcr;
	u32 __reserved[2];
};

/* Hardware breakpoint state of a task. */
struct debug_info {
	int suspended_step;
	int bps_disabled;
	int wps_disabled;
	struct perf_event *hbp_break[ARM_MAX_BRP];
	struct perf_event *hbp_watch[ARM_MAX_WRP];
};

struct ptrauth_key {
	unsigned long lo, hi;
};

/* The user pointer-authentication keys, in the order the key registers are loaded. */
struct ptrauth_keys {
	struct ptrauth_key apia;
	struct ptrauth_key apib;
	struct ptrauth_key apda;
	struct ptrauth_key apdb;
	struct ptrauth_key apga;
};

static_assert(sizeof(struct user_fpsimd_state) == 528, "user_fpsimd_state layout");
static_assert(sizeof(struct debug_info) == 272, "debug_info layout");
static_assert(sizeof(struct ptrauth_keys) == 80, "ptrauth_keys layout");

/* A port may append fields of its own (the host port's thread record) by defining
 * THREAD_STRUCT_PORT_FIELDS before including this header. */
#ifndef THREAD_STRUCT_PORT_FIELDS
#define THREAD_STRUCT_PORT_FIELDS
#endif

/* The architecture's per-task state. */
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
	THREAD_STRUCT_PORT_FIELDS
};

#endif
