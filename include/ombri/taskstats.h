/* Task statistics: the "TASKSTATS" generic-netlink family's kernel side, the exit
 * notification and the extended-accounting integrals that feed its records. */
#ifndef OMBRI_TASKSTATS_H
#define OMBRI_TASKSTATS_H

#include <ombri/types.h>
#include <uapi/ombri/taskstats.h>

struct task_struct;
struct signal_struct;
struct user_namespace;
struct pid_namespace;

__BEGIN_DECLS
/* start_kernel: the record cache and every possible CPU's listener list. */
void taskstats_init_early(void);
/* Process exit, while the task still has its address space. */
void taskstats_exit(struct task_struct *tsk, int group_dead);
/* The group's shared record goes with its signal structure. */
void taskstats_tgid_free(struct signal_struct *sig);

void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
		   struct task_struct *tsk);
void xacct_add_tsk(struct taskstats *stats, struct task_struct *p);
void acct_update_integrals(struct task_struct *tsk);
void acct_account_cputime(struct task_struct *tsk);
void acct_clear_integrals(struct task_struct *tsk);
__END_DECLS

#endif
