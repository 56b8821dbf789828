/* A task's set of namespaces: one shared, reference-counted, copy-on-write record. A set is
 * never changed once installed; a task switches to a new one. */
#ifndef OMBRI_NSPROXY_H
#define OMBRI_NSPROXY_H

#include <ombri/atomic.h>
#include <ombri/types.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;
struct task_struct;
struct fs_struct;
struct cred;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct cgroup_namespace *cgroup_ns;
};

__BEGIN_DECLS
extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
void nsproxy_cache_init(void);
/* The calling task joins the namespace of the file fd (nstype 0, or that kind's clone flag). */
long ksys_setns(int fd, int nstype);
__END_DECLS

static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}

#endif
