/* Control groups: what the rest of the kernel calls. Process creation and exit keep every
 * task on its css_set; controllers find their states through the group walks and the
 * effective-state lookups; files, mounts and namespaces live in kernel/cgroup/. */
#ifndef OMBRI_CGROUP_H
#define OMBRI_CGROUP_H

#include <ombri/cgroup-defs.h>
#include <ombri/kernfs.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/spinlock.h>
#include <ombri/utsname.h>

/* Declares the control group interface and implements its small, frequent operations inline:
   reference counting, ancestry tests, a task's way to its group, and CPU time charging. A task
   reaches everything through task->cgroups: that css_set gives the default-hierarchy group
   directly and a state per controller, and a state leads back to its group. The lookups take no
   reference, so a caller needs an RCU read section or some other hold on the set while it uses the
   result. A group's lifetime is the count of its embedded self state, which the get, tryget and
   put helpers all work on. */
struct user_namespace;
struct ucounts;
struct nsproxy;
struct pid_namespace;
struct pid;
struct dentry;

struct cgroup_namespace {
	refcount_t count;
	struct ns_common ns;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	/* A css_set rather than a single group, because one set names a group in every hierarchy; a
	   single pointer thus gives the namespace a root in each of them. */
	struct css_set *root_cset;
};

__BEGIN_DECLS
extern struct mutex cgroup_mutex;
extern spinlock_t css_set_lock;
extern struct rw_semaphore cgroup_threadgroup_rwsem;
extern struct css_set init_css_set;
extern struct cgroup_root cgrp_dfl_root;
extern struct cgroup_namespace init_cgroup_ns;
/* The controller table: a null slot is a controller this kernel does not build. */
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
extern const struct proc_ns_operations cgroupns_operations;

int cgroup_init_early(void);
int cgroup_init(void);
bool cgroup_psi_enabled(void);

/* Process creation and exit. */
void cgroup_fork(struct task_struct *p);
int cgroup_can_fork(struct task_struct *p);
void cgroup_cancel_fork(struct task_struct *p);
void cgroup_post_fork(struct task_struct *p);
void cgroup_exit(struct task_struct *p);
void cgroup_release(struct task_struct *p);
void cgroup_free(struct task_struct *p);
void cgroup_threadgroup_change_begin(struct task_struct *tsk);
void cgroup_threadgroup_change_end(struct task_struct *tsk);

/* The default hierarchy's freezer trap, entered and left by the current task. */
void cgroup_enter_frozen(void);
void cgroup_leave_frozen(bool always_leave);

/* Effective states and walks. */
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);
bool css_has_online_children(struct cgroup_subsys_state *css);

/* Task iteration. */
void css_task_iter_start(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);

/* Migration, for controllers' can_attach and attach. */
struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
/* Legacy hierarchies: a task into the groups another task is in, every task of one legacy
 * group into another, and a legacy group's task counts by state. */
/* The legacy freezer controller, and whether a task's legacy group is freezing. */
extern struct cgroup_subsys freezer_cgrp_subsys;
bool cgroup_freezing(struct task_struct *task);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);
struct cgroupstats;
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);

/* Controller files. */
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
void cgroup_file_notify(struct cgroup_file *cfile);
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);

/* Paths and lookups. */
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
struct cgroup *cgroup_get_from_path(const char *path);
struct cgroup *cgroup_get_from_fd(int fd);
int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v);

/* Namespaces. */
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns);
void free_cgroup_ns(struct cgroup_namespace *ns);

/* Recursive statistics: the scheduler charges CPU time to the task's default-hierarchy
 * group; readers flush first. */
void cgroup_rstat_updated(struct cgroup *cgrp, int cpu);
void cgroup_rstat_flush(struct cgroup *cgrp);
void cgroup_rstat_flush_irqsafe(struct cgroup *cgrp);
void cgroup_rstat_flush_hold(struct cgroup *cgrp);
void cgroup_rstat_flush_release(void);
void __cgroup_account_cputime(struct cgroup *cgrp, u64 delta_exec);
void __cgroup_account_cputime_field(struct cgroup *cgrp, int index, u64 delta_exec);

/* Pressure-stall hooks of a group. */
int psi_cgroup_alloc(struct cgroup *cgrp);
void psi_cgroup_free(struct cgroup *cgrp);
void cgroup_move_task(struct task_struct *task, struct css_set *to);
__END_DECLS

/* ---- references ---- */

static inline void css_get(struct cgroup_subsys_state *css)
{
	/* Get and put both test CSS_NO_REF and skip the counter when it is set. The flag must
	   therefore not change while references are out, or gets and puts would no longer balance.
	   This is the unconditional form: the caller must already have something that keeps the state
	   alive, such as a reference of its own. */
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get(&css->refcnt);
}
static inline void css_get_many(struct cgroup_subsys_state *css, unsigned int n)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get_many(&css->refcnt, n);
}
/* For a state found without a reference, as under RCU: it fails once the count has reached zero,
   and then the caller must not keep the pointer. It can still succeed on a state that is being
   taken down while others hold it; css_tryget_online refuses those. */
static inline bool css_tryget(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget(&css->refcnt);
	return true;
}
static inline bool css_tryget_online(struct cgroup_subsys_state *css)
{
	/* The live variant fails as soon as the counter has been killed, even if references remain.
	   The test is on the counter and not on CSS_ONLINE, so a state with CSS_NO_REF succeeds
	   whatever its other flags say. */
	if (!(css->flags & CSS_NO_REF))
		return percpu_ref_tryget_live(&css->refcnt);
	return true;
}
static inline bool css_is_dying(struct cgroup_subsys_state *css)
{
	/* Reads the killed mark of the counter, not the CSS_DYING flag. A state with CSS_NO_REF never
	   reports dying here. */
	return !(css->flags & CSS_NO_REF) && percpu_ref_is_dying(&css->refcnt);
}
static inline void css_put(struct cgroup_subsys_state *css)
{
	/* Dropping the last reference runs the counter's release callback, so the caller must not
	   touch the state afterwards unless something else holds it. */
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put(&css->refcnt);
}
static inline void css_put_many(struct cgroup_subsys_state *css, unsigned int n)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put_many(&css->refcnt, n);
}
static inline void cgroup_get(struct cgroup *cgrp) { css_get(&cgrp->self); }
static inline bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->self); }
static inline void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->self); }

/* ---- relations ---- */

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent_css = cgrp->self.parent;
	/* A parent link points at the self state embedded in the parent group, so container_of
	   recovers the group from it. The root has no parent link and gives null. */
	return parent_css ? container_of(parent_css, struct cgroup, self) : nullptr;
}
/* Answers in constant time from the stored ancestor ids, without walking parents. A group counts
   as its own descendant, since its own id sits at its own level. */
static inline bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	/* Ids come from a per-hierarchy allocator, so equal numbers in two hierarchies mean nothing;
	   hence the root check. The level check keeps the index inside ancestor_ids, which ends at the
	   group's own level. */
	if (cgrp->root != ancestor->root || cgrp->level < ancestor->level)
		return false;
	/* With ancestor_ids {1, 4, 9, 12} at level 3, an ancestor at level 1 with id 4 matches slot 1,
	   while a level 1 group with id 5 does not. */
	return cgrp->ancestor_ids[ancestor->level] == ancestor->id;
}
/* Climbs parent links until the level matches: from level 3 to level 1 takes two steps, and asking
   for the group's own level returns the group itself. A level deeper than the group gives null,
   and so does a negative one, because the climb runs past the root. No reference is taken on the
   result. */
static inline struct cgroup *cgroup_ancestor(struct cgroup *cgrp, int ancestor_level)
{
	if (cgrp->level < ancestor_level)
		return nullptr;
	while (cgrp && cgrp->level > ancestor_level)
		cgrp = cgroup_parent(cgrp);
	return cgrp;
}
static inline bool cgroup_is_populated(struct cgroup *cgrp)
{
	/* The sum becomes a bool, so one nonzero counter is enough: tasks in the group's own sets, or
	   populated children of either kind. */
	return cgrp->nr_populated_csets + cgrp->nr_populated_domain_children + cgrp->nr_populated_threaded_children;
}
static inline u64 cgroup_ino(struct cgroup *cgrp) { return cgrp->kn ? cgrp->kn->id.ino : 0; }
static inline int cgroup_name(struct cgroup *cgrp, char *buf, size_t buflen) { return kernfs_name(cgrp->kn, buf, buflen); }
static inline int cgroup_path(struct cgroup *cgrp, char *buf, size_t buflen) { return kernfs_path(cgrp->kn, buf, buflen); }

/* ---- a task's records ---- */

static inline struct css_set *task_css_set(struct task_struct *task) { return rcu_dereference_raw(task->cgroups); }
static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int subsys_id)
{
	return task_css_set(task)->subsys[subsys_id];
}
static inline bool task_css_is_root(struct task_struct *task, int subsys_id)
{
	/* Compares state pointers, not groups: true when the task shares the very state that the
	   initial set has for this controller. */
	return task_css(task, subsys_id) == init_css_set.subsys[subsys_id];
}
static inline struct cgroup *task_cgroup(struct task_struct *task, int subsys_id)
{
	/* The state is dereferenced unchecked, so subsys_id must name a slot that holds one; the slot
	   of a controller that is not built is empty. */
	return task_css(task, subsys_id)->cgroup;
}
static inline struct cgroup *task_dfl_cgroup(struct task_struct *task) { return task_css_set(task)->dfl_cgrp; }
/* A user task whose group freezes must enter the trap; the mark of one that is in it. */
static inline bool cgroup_task_freeze(struct task_struct *task)
{
	/* Kernel threads are left out even when their group has the freeze bit set. */
	if (task->flags & PF_KTHREAD)
		return false;
	rcu_read_lock();
	/* CGRP_FREEZE is a bit number, as test_bit wants, not a mask: 2 stands for the value 0x4 in
	   flags. The answer is a snapshot that may be out of date once the read section ends. */
	bool ret = test_bit(CGRP_FREEZE, &task_dfl_cgroup(task)->flags);
	rcu_read_unlock();
	return ret;
}
static inline bool cgroup_task_frozen(struct task_struct *task) { return task->frozen; }

/* The root group's time is the whole system's, counted elsewhere; a task that never joined
 * a css_set (a bare task of a host test) has no group to charge. */
static inline struct cgroup *cgroup_account_target(struct task_struct *task)
{
	struct css_set *cset = task_css_set(task);
	if (!cset)
		return nullptr;
	struct cgroup *cgrp = cset->dfl_cgrp;
	/* Parsed as (cgrp && cgroup_parent(cgrp)) ? cgrp : nullptr, so a group without a parent, the
	   root, yields null and goes uncharged. */
	return cgrp && cgroup_parent(cgrp) ? cgrp : nullptr;
}
static inline void cgroup_account_cputime(struct task_struct *task, u64 delta_exec)
{
	/* The read section covers both the lookup and the charge, because the lookup hands back a
	   group pointer without a reference. */
	rcu_read_lock();
	struct cgroup *cgrp = cgroup_account_target(task);
	if (cgrp)
		__cgroup_account_cputime(cgrp, delta_exec);
	rcu_read_unlock();
}
static inline void cgroup_account_cputime_field(struct task_struct *task, int index, u64 delta_exec)
{
	rcu_read_lock();
	struct cgroup *cgrp = cgroup_account_target(task);
	if (cgrp)
		__cgroup_account_cputime_field(cgrp, index, delta_exec);
	rcu_read_unlock();
}

/* The file's kernfs node carries its cftype in priv, so this holds only for nodes created for
   control group files. */
static inline struct cftype *of_cft(struct kernfs_open_file *of) { return (struct cftype *)of->kn->priv; }
static inline struct cftype *seq_cft(struct seq_file *seq)
{
	/* For these files the seq_file's private pointer is the kernfs open file, which leads on to
	   the cftype here and to the state in seq_css. */
	return of_cft((struct kernfs_open_file *)seq->private_);
}
static inline struct cgroup_subsys_state *seq_css(struct seq_file *seq)
{
	return of_css((struct kernfs_open_file *)seq->private_);
}

/* The caller must already hold a reference: refcount_inc warns on a count of zero rather than
   reviving the object. */
static inline void get_cgroup_ns(struct cgroup_namespace *ns) { refcount_inc(&ns->count); }
static inline void put_cgroup_ns(struct cgroup_namespace *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_cgroup_ns(ns);
}

/* The next child is looked up from pos after the body has run, so the body must leave pos valid
   and unchanged. The parent argument is evaluated again at each step and should have no side
   effects. */
#define for_each_css_child(pos, parent) \
	for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))
#define css_for_each_descendant_pre(pos, css) \
	for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos); (pos) = css_next_descendant_pre((pos), (css)))
#define css_for_each_descendant_post(pos, css) \
	for ((pos) = css_next_descendant_post(nullptr, (css)); (pos); (pos) = css_next_descendant_post((pos), (css)))
#define css_for_each_child for_each_css_child
/* dst_css is passed by address and refilled along with each task, so it must be a plain state
   pointer variable, not an expression. */
#define cgroup_taskset_for_each(task, dst_css, tset) \
	for ((task) = cgroup_taskset_first((tset), &(dst_css)); (task); (task) = cgroup_taskset_next((tset), &(dst_css)))
/* Walks every task in the set but runs the body for group leaders only: with tasks 100 and 101 led
   by 100, and 200 leading itself, the body sees 100 and 200. The inverted test with an empty
   branch and a closing else makes the caller's statement the else part, so an else written after
   the loop cannot bind to the hidden if. */
#define cgroup_taskset_for_each_leader(leader, dst_css, tset) \
	cgroup_taskset_for_each(leader, dst_css, tset) if ((leader) != (leader)->group_leader) ; else

#endif
