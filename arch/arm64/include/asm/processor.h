#ifndef ASM_ARM64_PROCESSOR_H
#define ASM_ARM64_PROCESSOR_H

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
};

/* The switch code addresses the saved registers through these offsets. */
#define THREAD_CPU_CONTEXT_X19 0
#define THREAD_CPU_CONTEXT_FP 80
#define THREAD_CPU_CONTEXT_PC 96
static_assert(__builtin_offsetof(struct thread_struct, cpu_context.x19) == THREAD_CPU_CONTEXT_X19, "asm offset");
static_assert(__builtin_offsetof(struct thread_struct, cpu_context.fp) == THREAD_CPU_CONTEXT_FP, "asm offset");
static_assert(__builtin_offsetof(struct thread_struct, cpu_context.pc) == THREAD_CPU_CONTEXT_PC, "asm offset");
static_assert(__builtin_offsetof(struct thread_struct, uw.fpsimd_state) == 128, "thread_struct layout");
static_assert(sizeof(struct user_fpsimd_state) == 528, "user_fpsimd_state layout");
static_assert(sizeof(struct debug_info) == 272, "debug_info layout");
static_assert(sizeof(struct ptrauth_keys) == 80, "ptrauth_keys layout");

/* The user address limit of 64-bit tasks and of 32-bit tasks. */
#define TASK_SIZE_64 (1UL << 39)
#define TASK_SIZE_32 0xfffff000UL

/* The tagged-address control of the process-control call. */
#define PR_TAGGED_ADDR_ENABLE (1UL << 0)

/* Set in an address space's context flags when it runs 32-bit code. */
#define MMCF_AARCH32 0x1

static inline void cpu_relax(void) { __asm__ __volatile__("yield" ::: "memory"); }

/* Only the boot CPU runs until secondary bring-up exists. */
static inline unsigned int raw_smp_processor_id(void) { return 0; }

__BEGIN_DECLS
int arch_task_copy(struct task_struct *dst, struct task_struct *src);
int copy_thread_tls(unsigned long clone_flags, unsigned long stack_start, unsigned long stk_sz,
		    struct task_struct *p, unsigned long tls);
void arch_release_task_struct(struct task_struct *tsk);
void release_thread(struct task_struct *dead_task);
void flush_thread(void);
void arch_setup_new_exec(void);
void tls_preserve_current_state(void);
void uao_thread_switch(struct task_struct *next);
unsigned long get_wchan(struct task_struct *p);
unsigned long arch_align_stack(unsigned long sp);
long set_tagged_addr_ctrl(unsigned long arg);
long get_tagged_addr_ctrl(void);
extern int tagged_addr_disabled;
/* The first code a new task runs: the kernel thread's function, or the return to user space. */
void fork_return(void);
__END_DECLS

#endif
