/* The scheduler's debug output that other subsystems show: the per-task "sched" file of the
 * proc file system and the per-CPU dump of the system-request key. */
#ifndef OMBRI_SCHED_DEBUG_H
#define OMBRI_SCHED_DEBUG_H

struct pid_namespace;
struct seq_file;
struct task_struct;

__BEGIN_DECLS
/* The task's scheduling figures, its pid as ns sees it. */
void proc_sched_show_task(struct task_struct *p, struct pid_namespace *ns, struct seq_file *m);
/* A write to the file: the task's statistics start again from 0. */
void proc_sched_set_task(struct task_struct *p);
/* Makes "sched_debug" in the proc root (start-up). */
int sched_debug_init(void);
/* Registers the "sched_domain" sysctl directory (start-up); domain rebuilds renew it. */
int domain_sysctl_init(void);
/* The header and every online CPU's block of "sched_debug", on the console. */
void debug_dump_console(void);
__END_DECLS

#endif
