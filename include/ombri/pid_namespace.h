/* Pid namespaces: the number map of one level. This build has only the initial one. */
#ifndef OMBRI_PID_NAMESPACE_H
#define OMBRI_PID_NAMESPACE_H

#include <ombri/idr.h>
#include <ombri/pid.h>
#include <ombri/uidgid.h>

/* Set in pid_allocated while the namespace still accepts new pids. */
#define PIDNS_ADDING (1U << 31)
/* Numbers at or below this are handed out only before the first wrap. */
#define RESERVED_PIDS 300
/* Boot sizing of the number space: numbers per possible CPU, and the floor per CPU. */
#define PIDS_PER_CPU_DEFAULT 1024
#define PIDS_PER_CPU_MIN 8

struct dentry;
struct kmem_cache;
struct vfsmount;

struct pid_namespace {
	struct idr idr;
	unsigned int pid_allocated;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	/* Proc's view of the namespace: its internal mount, the "self" and "thread-self"
	 * links, and the mount options every proc mount of it shares. */
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	int hide_pid;
};

__BEGIN_DECLS
extern struct pid_namespace init_pid_ns;
__END_DECLS

static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

#endif
