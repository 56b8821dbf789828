/* Per-CPU kernel statistics: interrupt counts and the split of CPU time. */
#ifndef OMBRI_KERNEL_STAT_H
#define OMBRI_KERNEL_STAT_H

#include <ombri/percpu.h>
#include <ombri/softirq.h>

struct task_struct;

enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

struct kernel_stat {
	unsigned long irqs_sum;
	/* Runs of each softirq vector on the CPU. */
	unsigned int softirqs[NR_SOFTIRQS];
};

/* Interrupt time of one CPU, ns. */
struct irq_time_record {
	u64 total;
	u64 tick_backlog;
	u64 start_time;
};

__BEGIN_DECLS
DECLARE_PER_CPU(struct kernel_stat, kstat);
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
DECLARE_PER_CPU(struct irq_time_record, cpu_irqtime);
extern bool irq_time_accounting_on;
void enable_sched_clock_irqtime(void);
void disable_sched_clock_irqtime(void);
void irqtime_account_irq(struct task_struct *curr);
void account_user_time(struct task_struct *p, u64 cputime);
void account_guest_time(struct task_struct *p, u64 cputime);
void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index);
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime);
void account_idle_time(u64 cputime);
void account_process_tick(struct task_struct *p, int user_tick);
void account_idle_ticks(unsigned long ticks);
void cputime_adjust(u64 stime, u64 utime, u64 rtime, struct prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
/* The same for the whole thread group, its dead threads included. */
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
/* The task's scheduler run time in ns, including what it has run since the last tick. */
u64 task_sched_runtime(struct task_struct *p);
__END_DECLS

#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

static inline void kstat_incr_softirqs_this_cpu(unsigned int irq) { kstat_this_cpu->softirqs[irq]++; }
static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return kstat_cpu(cpu).softirqs[irq]; }

#endif
