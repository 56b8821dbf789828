/* Process identifiers: a pid record outlives the tasks that use it, carries its number in
 * each namespace level and links the tasks using it as thread, thread-group, process-group
 * or session id. Records are freed after an RCU grace period, so lookups run under RCU. */
#ifndef OMBRI_PID_H
#define OMBRI_PID_H

#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/pid_types.h>
#include <ombri/types.h>
#include <ombri/wait.h>


struct pid_namespace;
struct task_struct;

struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	struct hlist_head tasks[PIDTYPE_MAX];
	struct wait_queue_head wait_pidfd;
	struct rcu_head rcu;
	/* One entry per level; this build has only level 0. */
	struct upid numbers[1];
};

__BEGIN_DECLS
/* The pid every idle task carries: number 0, never in a namespace's map. */
extern struct pid init_struct_pid;
extern int pid_max, pid_max_min, pid_max_max;

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void disable_pid_allocation(struct pid_namespace *ns);
/* Sizes the number space for the CPUs and creates the record cache; once, at boot. */
void pid_idr_init(void);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);

void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old, struct task_struct *new_, enum pid_type type);

struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_get_task_by_vpid(pid_t nr);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
__END_DECLS

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

/* The number in the initial namespace. */
static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }

/* Whether any task still uses the record as the given kind of id. */
static inline bool pid_has_task(struct pid *pid, enum pid_type type) { return !hlist_empty(&pid->tasks[type]); }

#include <ombri/sched.h>

static inline struct pid *task_pid(struct task_struct *task) { return task->thread_pid; }
static inline pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
static inline pid_t task_tgid_nr(struct task_struct *tsk) { return tsk->tgid; }
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }
static inline pid_t task_pgrp_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr); }

#endif
