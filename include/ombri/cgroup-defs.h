/* Control groups: the records every part of the subsystem shares. A group is a directory of
 * a hierarchy; each controller enabled in it has a state there (a "css"); a task points at
 * one shared css_set that names its group in every hierarchy and its state of every
 * controller. The controller table has six fixed slots; a slot whose controller is not built
 * is empty and absent from every listing. */
#ifndef OMBRI_CGROUP_DEFS_H
#define OMBRI_CGROUP_DEFS_H

#include <ombri/bpf-cgroup.h>
#include <ombri/idr.h>
#include <ombri/kernfs.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/percpu-refcount.h>
#include <ombri/psi.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/rwsem.h>
#include <ombri/sched.h>
#include <ombri/signal_struct.h>
#include <ombri/sock_cgroup.h>
#include <ombri/timer.h>
#include <ombri/types.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct cgroup_taskset;
struct kernfs_node;
struct kernfs_ops;
struct kernfs_open_file;
struct seq_file;
struct poll_table_struct;

/* The slots of the controller table, in id order. */
enum cgroup_subsys_id {
	cpuset_cgrp_id = 0,
	cpu_cgrp_id = 1,
	cpuacct_cgrp_id = 2,
	io_cgrp_id = 3,
	memory_cgrp_id = 4,
	freezer_cgrp_id = 5,
	CGROUP_SUBSYS_COUNT = 6,
};

/* cgroup_subsys_state.flags */
enum {
	CSS_NO_REF = 0x1,
	CSS_ONLINE = 0x2,
	CSS_RELEASED = 0x4,
	CSS_VISIBLE = 0x8,
	CSS_DYING = 0x10,
};

/* cgroup.flags bits */
enum {
	CGRP_NOTIFY_ON_RELEASE = 0,
	CGRP_CPUSET_CLONE_CHILDREN = 1,
	CGRP_FREEZE = 2,
	CGRP_FROZEN = 3,
};

/* cgroup_root.flags */
enum {
	CGRP_ROOT_NOPREFIX = 0x2,
	CGRP_ROOT_XATTR = 0x4,
	CGRP_ROOT_NS_DELEGATE = 0x8,
	CGRP_ROOT_CPUSET_V2_MODE = 0x10,
	CGRP_ROOT_MEMORY_LOCAL_EVENTS = 0x20,
};

/* cftype.flags */
enum {
	CFTYPE_ONLY_ON_ROOT = 0x1,
	CFTYPE_NOT_ON_ROOT = 0x2,
	CFTYPE_NS_DELEGATABLE = 0x4,
	CFTYPE_NO_PREFIX = 0x8,
	CFTYPE_WORLD_WRITABLE = 0x10,
	CFTYPE_DEBUG = 0x20,
	CFTYPE_PRESSURE = 0x40,
	__CFTYPE_ONLY_ON_DFL = 0x10000,
	__CFTYPE_NOT_ON_DFL = 0x20000,
};

#define CGROUP_FILE_NAME_MAX 98 /* 97 characters and the terminator */
#define MAX_CFTYPE_NAME 64
#define MAX_CGROUP_ROOT_NAMELEN 64
#define CGROUP_PATH_MAX 4096

struct cgroup_subsys_state {
	struct cgroup *cgroup;
	struct cgroup_subsys *ss;
	struct percpu_ref refcnt;
	struct list_head sibling;
	struct list_head children;
	struct list_head rstat_css_node;
	int id;
	unsigned int flags;
	u64 serial_nr;
	atomic_t online_cnt;
	struct work_struct destroy_work;
	struct rcu_work destroy_rwork;
	struct cgroup_subsys_state *parent;
};

/* One task membership record: a group per hierarchy, a state per controller. */
struct css_set {
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	refcount_t refcount;
	struct css_set *dom_cset;
	struct cgroup *dfl_cgrp;
	int nr_tasks;
	struct list_head tasks;
	struct list_head mg_tasks;
	struct list_head dying_tasks;
	struct list_head task_iters;
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	struct list_head threaded_csets;
	struct list_head threaded_csets_node;
	struct hlist_node hlist;
	struct list_head cgrp_links;
	struct list_head mg_preload_node;
	struct list_head mg_node;
	struct cgroup *mg_src_cgrp;
	struct cgroup *mg_dst_cgrp;
	struct css_set *mg_dst_cset;
	bool dead;
	struct rcu_head rcu_head;
	/* A record can be a migration's source and destination at once: one link each. */
	struct list_head mg_src_preload_node;
	struct list_head mg_dst_preload_node;
};

struct cgroup_file {
	struct kernfs_node *kn;
	unsigned long notified_at;
	struct timer_list notify_timer;
};

/* CPU time charged to a group: system, user and run time, ns. */
struct cgroup_base_stat {
	struct task_cputime cputime;
};

/* One group's statistics on one CPU, and its links in that CPU's tree of updated groups:
 * a list of updated children ends at the group itself, so null marks "not on the list". */
struct cgroup_rstat_cpu {
	struct cgroup_base_stat bstat;
	struct cgroup_base_stat last_bstat;
	struct cgroup *updated_children;
	struct cgroup *updated_next;
};

/* The default hierarchy's freezer counters a group keeps from birth. */
struct cgroup_freezer_state {
	bool freeze;
	int e_freeze;
	int nr_frozen_descendants;
	int nr_frozen_tasks;
};

struct cgroup {
	struct cgroup_subsys_state self;
	unsigned long flags;
	int id;
	int level;
	int max_depth;
	int nr_descendants;
	int nr_dying_descendants;
	int max_descendants;
	int nr_populated_csets;
	int nr_populated_domain_children;
	int nr_populated_threaded_children;
	int nr_threaded_children;
	struct kernfs_node *kn;
	struct cgroup_file procs_file;
	struct cgroup_file events_file;
	u16 subtree_control;
	u16 subtree_ss_mask;
	u16 old_subtree_control;
	u16 old_subtree_ss_mask;
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct cgroup_root *root;
	struct list_head cset_links;
	struct list_head e_csets[CGROUP_SUBSYS_COUNT];
	struct cgroup *dom_cgrp;
	struct cgroup *old_dom_cgrp;
	struct cgroup_rstat_cpu __percpu *rstat_cpu;
	struct list_head rstat_css_list;
	/* Deltas the children passed up and the flush has not folded in yet; the total. */
	struct cgroup_base_stat pending_bstat;
	struct cgroup_base_stat bstat;
	struct prev_cputime prev_cputime;
	struct list_head pidlists;
	struct mutex pidlist_mutex;
	struct wait_queue_head offline_waitq;
	struct work_struct release_agent_work;
	struct psi_group *psi;
	atomic_t congestion_count;
	struct cgroup_freezer_state freezer;
	/* Programs attached to the group and what runs for it. */
	struct cgroup_bpf bpf;
	/* Ids of all ancestors by level, the group's own at its level: the storage follows the
	 * group (the root's is in its hierarchy record). */
	int *ancestor_ids;
};

struct cgroup_root {
	struct kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	/* The root group; its one ancestor id follows it. */
	struct cgroup cgrp;
	int cgrp_ancestor_id_storage;
	atomic_t nr_cgrps;
	struct list_head root_list;
	unsigned int flags;
	struct idr cgroup_idr;
	char release_agent_path[PATH_MAX];
	char name[MAX_CGROUP_ROOT_NAMELEN];
};

struct cftype {
	char name[MAX_CFTYPE_NAME];
	unsigned long private_;
	size_t max_write_len;
	unsigned int flags;
	unsigned int file_offset;
	struct cgroup_subsys *ss;
	struct list_head node;
	struct kernfs_ops *kf_ops;
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
	__poll_t (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
};

struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_released)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	void (*css_reset)(struct cgroup_subsys_state *css);
	void (*css_rstat_flush)(struct cgroup_subsys_state *css, int cpu);
	int (*css_extra_stat_show)(struct seq_file *seq, struct cgroup_subsys_state *css);
	int (*can_attach)(struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_taskset *tset);
	void (*post_attach)(void);
	int (*can_fork)(struct task_struct *task);
	void (*cancel_fork)(struct task_struct *task);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct task_struct *task);
	void (*release)(struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);

	bool early_init : 1;
	bool implicit_on_dfl : 1;
	bool threaded : 1;
	bool broken_hierarchy : 1;
	bool warned_broken_hierarchy : 1;

	int id;
	const char *name;
	const char *legacy_name;
	struct cgroup_root *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	unsigned int depends_on;
};

/* Group-to-record link. */
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link; /* in cgrp->cset_links */
	struct list_head cgrp_link; /* in cset->cgrp_links */
};

/* Task iterator. */
enum {
	CSS_TASK_ITER_PROCS = 0x1,
	CSS_TASK_ITER_THREADED = 0x2,
	CSS_TASK_ITER_SKIPPED = 0x10000,
};

struct css_task_iter {
	struct cgroup_subsys *ss;
	unsigned int flags;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *tcset_pos;
	struct list_head *tcset_head;
	struct list_head *task_pos;
	struct list_head *tasks_head;
	struct list_head *mg_tasks_head;
	struct list_head *dying_tasks_head;
	struct list_head *cur_tasks_head;
	struct css_set *cur_cset;
	struct css_set *cur_dcset;
	struct task_struct *cur_task;
	struct list_head iters_node;
};

/* The set of tasks a migration moves, as controllers see it. */
struct cgroup_taskset {
	struct list_head src_csets;
	struct list_head dst_csets;
	int nr_tasks;
	int ssid;
	struct list_head *csets;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};

struct cgroup_mgctx {
	struct list_head preloaded_src_csets;
	struct list_head preloaded_dst_csets;
	struct cgroup_taskset tset;
	u16 ss_mask;
};

#endif
