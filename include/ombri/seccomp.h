/* System-call filtering: a task's mode and filter chain, the entry check, and the calls
 * fork, exit, prctl and the sysctls make into it. */
#ifndef OMBRI_SECCOMP_H
#define OMBRI_SECCOMP_H

#include <ombri/types.h>
#include <uapi/ombri/seccomp.h>

/* A thread whose kill did not take effect: its next call kills it. */
#define SECCOMP_MODE_DEAD (SECCOMP_MODE_FILTER + 1)

#define SECCOMP_FILTER_FLAG_MASK                                                                 \
	(SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG | SECCOMP_FILTER_FLAG_SPEC_ALLOW |   \
	 SECCOMP_FILTER_FLAG_NEW_LISTENER)

/* Over a thread's whole chain; each older filter counts its length plus this. */
#define MAX_INSNS_PER_PATH 32768
#define SECCOMP_PATH_INSN_OVERHEAD 4

struct seccomp_filter;
struct sock_filter;
struct task_struct;

/* Per task: the mode only moves forward; the chain is read with acquire semantics by the
 * task itself once it sees TIF_SECCOMP. */
struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};

__BEGIN_DECLS
/* 0 to run the call, -1 to skip it (its return value is set). */
int __secure_computing(const struct seccomp_data *sd);
void get_seccomp_filter(struct task_struct *tsk);
void put_seccomp_filter(struct task_struct *tsk);
/* Fork, under the parent's siglock: the child takes the mode and a chain reference. */
void copy_seccomp(struct task_struct *p);
long prctl_get_seccomp(void);
long prctl_set_seccomp(unsigned long seccomp_mode, void __user *filter);
/* The filter checker run on a copied program: rewrites the data loads, refuses the rest. */
int seccomp_check_filter(struct sock_filter *filter, unsigned int flen);
/* The chain's verdict for a call, newest filter first, the lowest action winning. */
u32 seccomp_run_filters(const struct seccomp_data *sd, struct seccomp_filter **match);
__END_DECLS

#endif
