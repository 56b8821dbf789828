#ifndef ASM_ARM64_PROCESSOR_H
#define ASM_ARM64_PROCESSOR_H

#include <ombri/types.h>

#include <asm/percpu.h>
#include <asm/thread_records.h>


/* cpu_switch_to stores and loads the saved registers as one run, fp, sp and pc last. */
static_assert(__builtin_offsetof(struct thread_struct, cpu_context) == 0, "asm offset");
static_assert(__builtin_offsetof(struct cpu_context, fp) == 80 && sizeof(struct cpu_context) == 104, "asm offset");
static_assert(__builtin_offsetof(struct thread_struct, uw.fpsimd_state) == 128, "thread_struct layout");

#include <asm/task_layout.h>

/* The tagged-address control of the process-control call. */
#define PR_TAGGED_ADDR_ENABLE (1UL << 0)

/* Set in an address space's context flags when it runs 32-bit code. */
#define MMCF_AARCH32 0x1

static inline void cpu_relax(void) { __asm__ __volatile__("yield" ::: "memory"); }

/* Each CPU's number is in its own per-CPU copy, found through TPIDR_EL1. */
__BEGIN_DECLS
extern unsigned int cpu_number;
__END_DECLS
static inline unsigned int raw_smp_processor_id(void)
{
	return *(const unsigned int *)((unsigned long)&cpu_number + __my_cpu_offset());
}

__BEGIN_DECLS
int arch_task_copy(struct task_struct *dst, struct task_struct *src);
void arch_release_task_struct(struct task_struct *tsk);
void flush_thread(void);
void arch_setup_new_exec(void);
struct pt_regs;
/* The registers of a new image: entry pc, stack sp, everything else zero. */
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void compat_start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void tls_preserve_current_state(void);
void uao_thread_switch(struct task_struct *next);
unsigned long get_wchan(struct task_struct *p);
unsigned long arch_align_stack(unsigned long sp);
long set_tagged_addr_ctrl(unsigned long arg);
/* The idle notifier chain: IDLE_START as a CPU goes idle, IDLE_END as it leaves idle. */
#define IDLE_START 1
#define IDLE_END 2
struct notifier_block;
void idle_notifier_register(struct notifier_block *n);
void idle_notifier_unregister(struct notifier_block *n);
void idle_notifier_call_chain(unsigned long val);
/* The dying CPU's last code, from its idle task. */
__noreturn void cpu_die(void);
long get_tagged_addr_ctrl(void);
extern int tagged_addr_disabled;
/* The first code a new task runs: the kernel thread's function, or the return to user space. */
void fork_return(void);
__END_DECLS

#endif
