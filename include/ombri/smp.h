/* Several CPUs: cross-CPU function calls and the architecture's side of bringing CPUs up and
 * down, which each port implements. */
#ifndef OMBRI_SMP_H
#define OMBRI_SMP_H

#include <ombri/types.h>
#include <ombri/llist.h>
#include <asm/processor.h>

/* The build supports at most 32 CPUs. */
#define NR_CPUS 32

__BEGIN_DECLS
/* The test image's check of per-CPU use (kernel/percpu_check.cpp): while it is on, every
 * smp_processor_id() and this-CPU access is looked at, and one made where the task could
 * move to another CPU (preemptible, not bound to one CPU) is reported, unless its function
 * is on the list of uses whose stale answer is harmless by intent. The raw_ forms are never
 * checked: they are for callers that know an answer from another CPU is fine. */
extern bool percpu_use_checked;
void percpu_use_check(void);
__END_DECLS
#define percpu_use_note() \
	((void)(__builtin_expect(__atomic_load_n(&percpu_use_checked, __ATOMIC_RELAXED), 0) ? percpu_use_check() : (void)0))

#define smp_processor_id() ({ percpu_use_note(); raw_smp_processor_id(); })
/* The CPU number, kept valid by disabling preemption until put_cpu. */
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

struct cpumask;
struct task_struct;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/* Record flags: in use (cleared by the target when done), and the caller waits. */
#define CSD_FLAG_LOCK 0x01U
#define CSD_FLAG_SYNCHRONOUS 0x02U

/* A call record, aligned to its size so that it never straddles a cache line. */
struct __call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
} __attribute__((aligned(32)));
typedef struct __call_single_data call_single_data_t;
static_assert(sizeof(call_single_data_t) == 32);

__BEGIN_DECLS
/* ---- What the architecture provides. ---- */
/* Starts cpu running idle; returns once it runs the portable secondary path, or an error. */
int __cpu_up(unsigned int cpu, struct task_struct *idle);
/* On the dying CPU, interrupts off: takes it out of the online mask and moves its
 * interrupts away. */
int __cpu_disable(void);
/* On a surviving CPU: waits for the dead CPU to leave. */
void __cpu_die(unsigned int cpu);
/* On the dying CPU, from its idle task: leaves for good. */
__noreturn void cpu_die(void);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_send_call_function_single_ipi(int cpu);
/* Sends `cpu` the reschedule interrupt. */
void smp_send_reschedule(int cpu);
/* Sends `cpu` the single-call interrupt, which drains its cross-call queue and runs its
 * irq work (the architecture's; sent only once it has inter-processor interrupts). */
void arch_send_call_function_single_ipi(int cpu);
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
void smp_send_stop(void);

/* ---- Cross-CPU calls. ---- */
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp,
			   const struct cpumask *mask);
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
/* The call IPIs' handler: runs this CPU's queued calls. */
void generic_smp_call_function_single_interrupt(void);
#define generic_smp_call_function_interrupt generic_smp_call_function_single_interrupt
void call_function_init(void);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

/* Boot limits. */
extern unsigned int setup_max_cpus;
void setup_nr_cpu_ids(void);
__END_DECLS

#endif
