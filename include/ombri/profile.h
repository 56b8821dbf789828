/* The kernel profiler: a histogram of where the CPUs spend their time in kernel text,
 * switched on by the "profile=" option or by writing that option to /sys/kernel/profiling;
 * and the task exit, task free (hand-off) and munmap notifier chains. */
#ifndef OMBRI_PROFILE_H
#define OMBRI_PROFILE_H

#include <ombri/types.h>

#define CPU_PROFILING 1
#define SCHED_PROFILING 2
#define SLEEP_PROFILING 3
#define KVM_PROFILING 4

struct notifier_block;
struct task_struct;
struct mm_struct;

enum profile_type : int {
	PROFILE_TASK_EXIT,
	PROFILE_MUNMAP,
};

__BEGIN_DECLS
/* The profiling mode; 0 while off. */
extern int prof_on;

int profile_setup(char *str);
int profile_init(void);
int create_proc_profile(void);
void create_prof_cpu_mask(void);

/* Hits at an address of kernel text, counted when profiling is in that mode. */
void profile_hits(int type, void *ip, unsigned int nr_hits);
/* A timer tick: one hit where it interrupted the kernel, on a CPU of the mask. */
void profile_tick(int type);

/* The chains: an exiting task, a task structure about to be freed (a listener answering
 * NOTIFY_OK takes it over), an unmapped range. */
void profile_task_exit(struct task_struct *task);
int profile_handoff_task(struct task_struct *task);
void profile_munmap(unsigned long addr);
int task_handoff_register(struct notifier_block *n);
int task_handoff_unregister(struct notifier_block *n);
int profile_event_register(enum profile_type type, struct notifier_block *n);
int profile_event_unregister(enum profile_type type, struct notifier_block *n);
__END_DECLS

static inline void profile_hit(int type, void *ip) { profile_hits(type, ip, 1); }

#endif
